// The RSA mechanisms of the token factories: which engine serves which
// mechanism, with its padding kind and the mechanism value it keeps.
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CEngineRsa.h"

#include <new>

CEngine* CreateRsaEngine(CK_MECHANISM_TYPE type, Session* session)
{
    switch (type)
    {
    case CKM_RSA_PKCS:
        return new (std::nothrow) CEngineRsa(session, type, CEngineAssymetric::kPaddingPkcs1);
    case CKM_RSA_X_509:
        return new (std::nothrow) CEngineRsa(session, type, CEngineAssymetric::kPaddingNone);
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        return new (std::nothrow) CEngineRsa(session, type, CEngineAssymetric::kPaddingPkcs1);
    // OAEP and plain PSS keep the raw RSA value as their own.
    case CKM_RSA_PKCS_OAEP:
        return new (std::nothrow) CEngineRsa(session, CKM_RSA_X_509, CEngineAssymetric::kPaddingOaep);
    case CKM_RSA_PKCS_PSS:
        return new (std::nothrow) CEngineRsa(session, CKM_RSA_X_509, CEngineAssymetric::kPaddingPss);
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
        return new (std::nothrow) CEngineRsa(session, type, CEngineAssymetric::kPaddingPss);
    default:
        return nullptr;
    }
}

CEngine* CreateRsaLocalEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token)
{
    switch (type)
    {
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        return new (std::nothrow) CEngineRsaLocal(session, type, CEngineAssymetric::kPaddingPkcs1, token);
    case CKM_RSA_X_509:
        return new (std::nothrow) CEngineRsaLocal(session, type, CEngineAssymetric::kPaddingNone, token);
    case CKM_RSA_PKCS_OAEP:
        return new (std::nothrow)
            CEngineRsaLocal(session, CKM_RSA_X_509, CEngineAssymetric::kPaddingOaep, token);
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        return new (std::nothrow) CEngineKeyGenRsaLocal(session, token);
    default:
        return nullptr;
    }
}

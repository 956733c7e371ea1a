// The elliptic-curve and key-pair generation mechanisms of the plain token
// factory: which engine serves which mechanism.
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineKeyGen.h"

#include <new>

CEngine* CreateEccEngine(CK_MECHANISM_TYPE type, Session* session)
{
    switch (type)
    {
    // ECDSA on a given hash, and the leaves that hash first.
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
        return new (std::nothrow) CEngineEcc(session, type);
    case CKM_ECDH1_DERIVE:
        return new (std::nothrow) CEngineEccDH(session);
    case CKM_EC_KEY_PAIR_GEN:
        return new (std::nothrow) CEngineKeyGenEcc(session);
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        return new (std::nothrow) CEngineKeyGenRsa(session);
    default:
        return nullptr;
    }
}

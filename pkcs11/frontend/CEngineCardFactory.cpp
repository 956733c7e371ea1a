// The factory of smart-card tokens: the card variant of each mechanism whose
// private-key step a card runs, with the padding kind and the mechanism
// value it keeps; every other mechanism is left to the plain factory.
#include "pkcs11/frontend/CEngineCard.h"

#include <new>

CEngine* CreateCardEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token)
{
    switch (type)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        return new (std::nothrow) CEngineKeyGenRsaSC(session, token);
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        return new (std::nothrow) CEngineRsaSC(session, type, CEngineAssymetric::kPaddingPkcs1, token);
    case CKM_RSA_X_509:
        return new (std::nothrow) CEngineRsaSC(session, type, CEngineAssymetric::kPaddingNone, token);
    // OAEP keeps the raw RSA value until the card says it pads itself.
    case CKM_RSA_PKCS_OAEP:
        return new (std::nothrow)
            CEngineRsaSC(session, CKM_RSA_X_509, CEngineAssymetric::kPaddingOaep, token);
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
        return new (std::nothrow) CEngineRsaSC(session, type, CEngineAssymetric::kPaddingPss, token);
    case CKM_EC_KEY_PAIR_GEN:
        return new (std::nothrow) CEngineKeyGenEccSC(session, token);
    // CKM_ECDSA too: the software engine cannot sign with a card key whose
    // private value it cannot read.
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
        return new (std::nothrow) CEngineEccSC(session, type, token);
    case CKM_ECDH1_DERIVE:
        return new (std::nothrow) CEngineEccDH1SC(session, token);
    case CKM_DES3_CBC_PAD:
        return new (std::nothrow) CEngineSecretDES3CBCPAD_SC(session, token);
    default:
        return nullptr;
    }
}

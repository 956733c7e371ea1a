// The plain engine factory: the software engine of every mechanism the
// module runs itself.  Soft tokens use it as it is; card, local and
// provider tokens hand it every mechanism they do not run themselves.
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/CTokenSC.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/CEngineCard.h"
#include "pkcs11/frontend/CEngineDigest.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEnginePKCS5PBKD2.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <new>

CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    switch (type)
    {
    // Digests and MACs: one family, told apart by the mechanism value.
    // SHA-384 and SHA-512 with their HMAC forms are in the mechanism list,
    // so they get their engines like the others.
    case CKM_MD5:
    case CKM_SHA_1:
    case CKM_SHA224:
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512:
    case CKM_SHA_1_HMAC:
    case CKM_SHA224_HMAC:
    case CKM_SHA256_HMAC:
    case CKM_SHA384_HMAC:
    case CKM_SHA512_HMAC:
    case CKM_AES_CMAC:
        return new (std::nothrow) CEngineDigest(session, type);
    case CKM_PKCS5_PBKD2:
        return new (std::nothrow) CEnginePKCS5PBKD2(session);
    default:
        break;
    }
    // The RSA and elliptic-curve families (with the key-pair generators),
    // then the secret-key ciphers and generators are asked next; each gives
    // an engine, or null for a mechanism that is not theirs.
    if (CEngine* engine = CreateRsaEngine(type, session))
        return engine;
    if (CEngine* engine = CreateEccEngine(type, session))
        return engine;
    if (CEngine* engine = CreateSecretEngine(type, session))
        return engine;
    TraceWrite("Token - Mechanism %s not supported", Pkcs11MechanismName(type));
    return nullptr;
}

CEngine* CTokenSC::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    if (CEngine* engine = CreateCardEngine(type, session, this))
        return engine;
    return CToken::CreateEngine(type, session);
}

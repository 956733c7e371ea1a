// The secret-key mechanisms of the plain token factory: which cipher, mode
// and key sizes serve which mechanism, and the secret-key generators.
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/frontend/CEngineSecretKeyGen.h"

#include <new>

namespace
{

struct CipherData
{
    CK_KEY_TYPE keyType;
    CK_ULONG minimumBits;
    CK_ULONG maximumBits;
    uint8_t blockSize;
};

constexpr CipherData kDes{CKK_DES, 64, 64, 8};
constexpr CipherData kDes3{CKK_DES3, 192, 192, 8};
constexpr CipherData kRc2{CKK_RC2, 40, 1024, 8};
constexpr CipherData kRc4{CKK_RC4, 40, 2048, 0};
constexpr CipherData kAes{CKK_AES, 128, 256, 16};

CEngine* Cipher(CK_MECHANISM_TYPE type, Session* session, const CipherData& data, uint64_t mode)
{
    return new (std::nothrow)
        CEngineSecret(session, type, data.keyType, data.minimumBits, data.maximumBits, data.blockSize, mode);
}

CEngine* Generator(CK_MECHANISM_TYPE type, Session* session, const CipherData& data)
{
    return new (std::nothrow)
        CEngineSecretKeyGen(session, type, data.keyType, data.minimumBits, data.maximumBits);
}

constexpr uint64_t kEcb = CEngineSecret::kModeEcb;
constexpr uint64_t kCbc = CEngineSecret::kModeCbc;
constexpr uint64_t kCbcPad = CEngineSecret::kModeCbc | CEngineSecret::kModePadding;

} // namespace

CEngine* CreateSecretEngine(CK_MECHANISM_TYPE type, Session* session)
{
    switch (type)
    {
    case CKM_RC2_KEY_GEN:
        return Generator(type, session, kRc2);
    case CKM_RC2_ECB:
        return Cipher(type, session, kRc2, kEcb);
    case CKM_RC2_CBC:
        return Cipher(type, session, kRc2, kCbc);
    case CKM_RC2_CBC_PAD:
        return Cipher(type, session, kRc2, kCbcPad);
    case CKM_RC4_KEY_GEN:
        return Generator(type, session, kRc4);
    case CKM_RC4:
        return Cipher(type, session, kRc4, CEngineSecret::kModeStream);
    case CKM_DES_KEY_GEN:
        return Generator(type, session, kDes);
    case CKM_DES_ECB:
        return Cipher(type, session, kDes, kEcb);
    case CKM_DES_CBC:
        return Cipher(type, session, kDes, kCbc);
    case CKM_DES_CBC_PAD:
        return Cipher(type, session, kDes, kCbcPad);
    case CKM_DES3_KEY_GEN:
        return Generator(type, session, kDes3);
    case CKM_DES3_ECB:
        return Cipher(type, session, kDes3, kEcb);
    case CKM_DES3_CBC:
        return Cipher(type, session, kDes3, kCbc);
    case CKM_DES3_CBC_PAD:
        return Cipher(type, session, kDes3, kCbcPad);
    case CKM_AES_KEY_GEN:
        return Generator(type, session, kAes);
    case CKM_AES_ECB:
        return Cipher(type, session, kAes, kEcb);
    case CKM_AES_CBC:
        return Cipher(type, session, kAes, kCbc);
    case CKM_AES_CBC_PAD:
        return Cipher(type, session, kAes, kCbcPad);
    default:
        return nullptr;
    }
}

// The secret-key mechanisms of the plain token factory: the cipher or key
// generator of each row of the mechanism table whose software factory is
// the secret-key family, with the row's key type, key sizes and mode.
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/frontend/CEngineSecretKeyGen.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <new>

namespace
{

// The block size of a cipher's key type; 0 for the stream cipher.
uint8_t BlockSize(CK_KEY_TYPE keyType)
{
    switch (keyType)
    {
    case CKK_AES:
        return 16;
    case CKK_RC4:
        return 0;
    default:
        return 8;
    }
}

} // namespace

CEngine* CreateSecretEngine(CK_MECHANISM_TYPE type, Session* session)
{
    const MechanismRow* row = MechanismTable::Find(type);
    if (!row || row->factory != SoftFactory::kSecret)
        return nullptr;
    switch (row->soft.kind)
    {
    case EngineKind::kCipher:
        return new (std::nothrow) CEngineSecret(session, row->SoftValue(), row->keyType, row->minKeySize,
                                                row->maxKeySize, BlockSize(row->keyType), row->soft.variant);
    case EngineKind::kSecretKeyGen:
        return new (std::nothrow)
            CEngineSecretKeyGen(session, row->SoftValue(), row->keyType, row->minKeySize, row->maxKeySize);
    default:
        return nullptr;
    }
}

// The RSA mechanisms of the token factories: the engine of each row of the
// mechanism table whose software factory is the RSA family, with the
// padding kind and the mechanism value the row gives it.
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <new>

CEngine* CreateRsaEngine(CK_MECHANISM_TYPE type, Session* session)
{
    const MechanismRow* row = MechanismTable::Find(type);
    if (!row || row->factory != SoftFactory::kRsa || row->soft.kind != EngineKind::kRsa)
        return nullptr;
    return new (std::nothrow) CEngineRsa(session, row->SoftValue(), row->soft.variant);
}

CEngine* CreateRsaLocalEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token)
{
    const MechanismRow* row = MechanismTable::Find(type);
    if (!row || !row->Local())
        return nullptr;
    switch (row->soft.kind)
    {
    case EngineKind::kRsa:
        return new (std::nothrow) CEngineRsaLocal(session, row->SoftValue(), row->soft.variant, token);
    case EngineKind::kRsaKeyGen:
        return new (std::nothrow) CEngineKeyGenRsaLocal(session, token);
    default:
        return nullptr;
    }
}

// The elliptic-curve and key-pair generation mechanisms of the plain token
// factory: the engine of each row of the mechanism table whose software
// factory is the elliptic-curve family.
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <new>

CEngine* CreateEccEngine(CK_MECHANISM_TYPE type, Session* session)
{
    const MechanismRow* row = MechanismTable::Find(type);
    if (!row || row->factory != SoftFactory::kEcc)
        return nullptr;
    switch (row->soft.kind)
    {
    case EngineKind::kEcdsa:
        return new (std::nothrow) CEngineEcc(session, row->SoftValue());
    case EngineKind::kEcdh:
        return new (std::nothrow) CEngineEccDH(session);
    case EngineKind::kEcKeyGen:
        return new (std::nothrow) CEngineKeyGenEcc(session);
    case EngineKind::kRsaKeyGen:
        return new (std::nothrow) CEngineKeyGenRsa(session);
    default:
        return nullptr;
    }
}

// The factory of smart-card tokens: the card variant of each row of the
// mechanism table that names one (the mechanisms whose private-key step a
// card runs), with the padding kind and the mechanism value the row gives
// it; every other mechanism is left to the plain factory.
#include "pkcs11/frontend/CEngineCard.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <new>

CEngine* CreateCardEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token)
{
    const MechanismRow* row = MechanismTable::Find(type);
    if (!row)
        return nullptr;
    switch (row->card.kind)
    {
    case EngineKind::kRsa:
        return new (std::nothrow) CEngineRsaSC(session, row->CardValue(), row->card.variant, token);
    case EngineKind::kRsaKeyGen:
        return new (std::nothrow) CEngineKeyGenRsaSC(session, token);
    case EngineKind::kEcdsa:
        return new (std::nothrow) CEngineEccSC(session, row->CardValue(), token);
    case EngineKind::kEcdh:
        return new (std::nothrow) CEngineEccDH1SC(session, token);
    case EngineKind::kEcKeyGen:
        return new (std::nothrow) CEngineKeyGenEccSC(session, token);
    case EngineKind::kDes3CbcPad:
        return new (std::nothrow) CEngineSecretDES3CBCPAD_SC(session, token);
    default:
        return nullptr;
    }
}

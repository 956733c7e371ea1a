// The plain engine factory: the software engine of every mechanism the
// module runs itself, built by the factory family its row of the mechanism
// table names.  Soft tokens use it as it is; card, local and provider
// tokens hand it every mechanism they do not run themselves.
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/CTokenSC.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/CEngineCard.h"
#include "pkcs11/frontend/CEngineDigest.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEnginePKCS5PBKD2.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <new>

namespace
{

// Digests, MACs and key derivation: one family, told apart by the
// mechanism value.
CEngine* CreateDigestEngine(const MechanismRow& row, Session* session)
{
    switch (row.soft.kind)
    {
    case EngineKind::kDigest:
        return new (std::nothrow) CEngineDigest(session, row.SoftValue());
    case EngineKind::kPbkdf2:
        return new (std::nothrow) CEnginePKCS5PBKD2(session);
    default:
        return nullptr;
    }
}

} // namespace

CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    CEngine* engine = nullptr;
    const MechanismRow* row = MechanismTable::Find(type);
    switch (row ? row->factory : SoftFactory::kNone)
    {
    case SoftFactory::kDigest:
        engine = CreateDigestEngine(*row, session);
        break;
    case SoftFactory::kRsa:
        engine = CreateRsaEngine(type, session);
        break;
    case SoftFactory::kEcc:
        engine = CreateEccEngine(type, session);
        break;
    case SoftFactory::kSecret:
        engine = CreateSecretEngine(type, session);
        break;
    case SoftFactory::kNone:
        break;
    }
    if (!engine)
        TraceWrite("Token - Mechanism %s not supported", Pkcs11MechanismName(type));
    return engine;
}

CEngine* CTokenSC::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    if (!Lists(type))
    {
        TraceWrite("TokenSC - Mechanism %s not offered", Pkcs11MechanismName(type));
        return nullptr;
    }
    if (CEngine* engine = CreateCardEngine(type, session, this))
        return engine;
    return CToken::CreateEngine(type, session);
}

#include "pkcs11/tokens/CTokenCSP.h"

#include "foundation/trace/Trace.h"

CTokenCSP::~CTokenCSP() = default;

CK_RV CTokenCSP::Open(CK_SLOT_ID, const char* providerDefinition, CK_ULONG flags)
{
    try
    {
        m_providerDefinition = providerDefinition ? providerDefinition : "";
        m_providerFlags = flags;
    }
    catch (...)
    {
        return CKR_HOST_MEMORY;
    }
    TraceWrite("TokenCSP - Provider tokens are not available on this system");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

const char* CTokenCSP::GetDescription()
{
    return m_description.empty() ? nullptr : m_description.c_str();
}

CTokenCNG::~CTokenCNG() = default;

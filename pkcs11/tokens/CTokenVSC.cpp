#include "pkcs11/tokens/CTokenVSC.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/CriticalHold.h"

#include <cstring>

CK_RV CTokenVSC::Open(CK_SLOT_ID slotId, const char* path)
{
    CriticalHold hold(m_lock);
    const CK_RV rv = Initialize(slotId);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - Generic initialization failed");
        return rv;
    }

    // The manufacturer is the company name up to its first ','.
    char company[33];
    StrCopyN(company, ProductIdentityCompanyName(), sizeof company - 1);
    if (char* comma = std::strchr(company, ','))
        *comma = 0;
    SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, company);
    m_info.flags = CKF_RNG;

    if (path)
    {
        // Token files are read by the soft-token file layer; until a token
        // file can be read the token is not offered.
        TraceWrite("TokenVSC - Adding %s", path);
        TraceWrite("TokenVSC - Failed to read token from file");
        return CKR_FUNCTION_FAILED;
    }
    TraceWrite("TokenVSC - Adding session token");
    BuildSessionTokenInfo();
    return CKR_OK;
}

void CTokenVSC::BuildSessionTokenInfo()
{
    m_path[0] = 0;
    // Ready for use as it is: no PIN to set, no login required.
    m_info.flags |= CKF_TOKEN_INITIALIZED;
    SetPaddedText(m_info.label, sizeof m_info.label, "Virtual Token");
    SetPaddedText(m_info.model, sizeof m_info.model, "Virtual");
    m_info.hardwareVersion = CK_VERSION{6, 9};
    m_info.firmwareVersion = CK_VERSION{6, 9};
    // The serial number is the module's own file version as four two-digit
    // numbers ("06090000").
    char version[32];
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, version);
}

const char* CTokenVSC::GetFileName()
{
    return m_path;
}

bool CTokenVSC::IsTokenPresent(bool)
{
    return true;
}

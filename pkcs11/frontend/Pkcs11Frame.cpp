/*
 * Carries an export call from its entry trace to the code its caller receives. A Pkcs11Call counts
 * itself into the core before the body runs, and its destructor counts it out again; in between,
 * Finish passes the body's result through the whitelist row of the export and traces what is left.
 * The rows are found by the numeric value of Pkcs11Row, so table and enum must stay in the same
 * order. The slot and session lookups at the end serve the bodies, turning a missing slot, token
 * or session into a traced failure.
 */
#include "pkcs11/frontend/Pkcs11Frame.h"

#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardCommandTime.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdlib>

namespace
{

// One row of the table; its position, not its text, ties it to an enumerator.
struct WhitelistRow
{
    // Descriptive only: Pkcs11RowName returns it, while the filter never reads it.
    const char* exports;
    // Hexadecimal codes separated by ", "; "a-b" includes both ends.
    const char* codes;
};

// The codes each export lets through besides the common set, written as
// the exports' PKCS#11 descriptions list them.
constexpr WhitelistRow kPkcs11FrameWhitelist[] = {
    {"C_Initialize", "7, A, 191"},
    {"C_Finalize", "7, 190"},
    {"C_Reinitialize", "190"},
    {"C_GetSlotList", "150, 190"},
    {"C_GetSlotInfo", "3, 30, 190"},
    {"C_GetTokenInfo", "3, 30-32, E0, E1, 190"},
    {"C_GetMechanismList", "3, 30-32, E0, E1, 150, 190"},
    {"C_GetMechanismInfo", "3, 30-32, 70, E0, E1, 190"},
    {"C_InitToken", "3, 30-32, A0, A1, A4, B6, E0-E2, 190"},
    {"C_InitPIN", "30-32, A1, A2, B0, B3, B5, E2, 101, 190"},
    {"C_SetPIN, C_SetPINEx", "30-32, A0-A2, A4, B0, B3, B5, E2, 190"},
    {"C_OpenSession", "3, 30-32, B1, B4, B6, B8, E0-E2, 190"},
    {"C_CloseSession", "30-32, B0, B3, 190"},
    {"C_CloseAllSessions", "3, 30-32, E0, 190"},
    {"C_GetSessionInfo", "30-32, B0, B3, 190"},
    {"C_GetOperationState", "30-32, 91, B0, B3, 150, 180, 190"},
    {"C_SetOperationState", "30-32, 64-66, B0, B3, 160, 190"},
    {"C_Login", "30-32, A0-A4, B0, B3, B7, 100, 102-105, 190"},
    {"C_Logout", "30-32, B0, B3, 101, 190"},
    {"C_CreateObject", "10, 12, 13, 30-32, 6B, B0, B3, B5, D0, D1, E2, 101, 190"},
    {"C_CopyObject", "10-13, 30-32, 82, B0, B3, B5, D1, E2, 101, 190"},
    {"C_DestroyObject", "30-32, 82, B0, B3, B5, E2, 101, 190"},
    {"C_GetAttributeValue", "11, 12, 30-32, 82, B0, B3, 150, 190"},
    {"C_SetAttributeValue", "10, 12, 13, 30-32, 82, B0, B3, B5, D1, E2, 150, 190"},
    {"C_FindObjectsInit", "12, 13, 30-32, 90, B0, B3, D1, 190"},
    {"C_FindObjects, C_FindObjectsFinal", "30-32, 91, B0, B3, 190"},
    {"C_EncryptInit, C_DecryptInit, C_SignInit, C_SignRecoverInit, C_VerifyInit, C_VerifyRecoverInit",
     "30-32, 50, 60, 62, 63, 68, 70, 71, 90, B0, B3, 101, 190"},
    {"C_Encrypt", "20, 21, 30-32, 50, 91, B0, B3, 150, 190"},
    {"C_EncryptUpdate", "20, 21, 30-32, 50, 68, 91, B0, B3, 150, 190"},
    {"C_EncryptFinal", "21, 30-32, 50, 91, B0, B3, 150, 190"},
    {"C_Decrypt, C_DecryptFinal", "30-32, 40, 41, 50, 91, B0, B3, 150, 190"},
    {"C_DecryptUpdate", "30-32, 40, 41, 50, 68, 91, B0, B3, 150, 190"},
    {"C_DigestInit", "30-32, 50, 70, 71, 90, B0, B3, 101, 190"},
    {"C_Digest, C_DigestFinal", "21, 30-32, 50, 91, B0, B3, 150, 190"},
    {"C_DigestUpdate", "21, 30-32, 50, 91, B0, B3, 190"},
    {"C_DigestKey", "30-32, 50, 60, 62, 67, 91, B0, B3, 190"},
    {"C_Sign", "20, 21, 30-32, 50, 91, A0, B0, B3, 150, 190"},
    {"C_SignUpdate, C_VerifyUpdate", "20, 21, 30-32, 50, 91, B0, B3, 190"},
    {"C_SignFinal, C_SignRecover", "20, 21, 30-32, 50, 91, B0, B3, 150, 190"},
    {"C_Verify, C_VerifyFinal", "20, 21, 30-32, 50, 91, B0, B3, C0, C1, 190"},
    {"C_VerifyRecover", "20, 21, 30-32, 50, 91, B0, B3, C0, C1, 150, 190"},
    {"C_GenerateKey", "10, 12, 13, 30-32, 50, 70, 71, 90, B0, B3, B5, D0, D1, E2, 101, 190"},
    {"C_GenerateKeyPair", "10, 12, 13, 30-32, 50, 6B, 70, 71, 90, B0, B3, B5, D0, D1, E2, 101, 190"},
    {"C_WrapKey", "30-32, 50, 60, 62, 68-6B, 70, 71, 90, B0, B3, 101, 113-115, 150, 190"},
    {"C_UnwrapKey",
     "12, 13, 30-32, 50, 68, 6B, 70, 71, 90, B0, B3, B5, D0, D1, E2, F0-F2, 101, 110, 112, 150, 190"},
    {"C_DeriveKey", "12, 13, 30-32, 50, 60, 62, 63, 70, 71, 90, B0, B3, B5, D0, D1, E2, 101, 190"},
    {"C_SeedRandom", "30-32, 50, 90, B0, B3, 101, 120, 121, 190"},
    {"C_GenerateRandom", "30-32, 50, 90, B0, B3, 101, 121, 190"},
    {"C_ResetToken", "3, 30-32, A0-A2, A4, B6, E0-E2, 190"},
    {"C_UnlockPIN, C_UnblockPIN", "30, 32, A0-A4, B3, E0"},
    {"C_GenerateChallenge", "30-32, B0, B3, 190"},
    {"C_SetTokenTimeout", "3, E0, 190"},
    {"C_AddExternalSlot, C_RemoveExternalSlot", "190"},
    {"C_SetVariable, C_GetVariable", ""},
};
// Catches a missing or surplus row only. Two rows in the wrong order still compile and would give
// exports each other's codes, so a new enumerator and its row go in at the same position.
static_assert(sizeof kPkcs11FrameWhitelist / sizeof kPkcs11FrameWhitelist[0] ==
                  static_cast<size_t>(Pkcs11Row::Count),
              "one whitelist row per Pkcs11Row");

// True when the code is one of the list's codes or ranges.
bool ListHolds(const char* codes, CK_RV rv)
{
    // Example: for "3, 30-32" and code 0x31, the first pass reads 3 as both low and high and does
    // not match; the second reads 0x30 to 0x32 and does. An empty list ends at once with false.
    const char* p = codes;
    while (*p)
    {
        char* end;
        const unsigned long low = std::strtoul(p, &end, 16);
        unsigned long high = low;
        // No digits were read, so p could not advance; without this exit a malformed list would
        // loop forever.
        if (end == p)
            return false;
        p = end;
        if (*p == '-')
        {
            high = std::strtoul(p + 1, &end, 16);
            p = end;
        }
        if (rv >= low && rv <= high)
            return true;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    return false;
}

// Codes that can come from any export, kept here so that the rows need not repeat them.
bool InCommonSet(CK_RV rv)
{
    return rv == CKR_CANCEL || rv == CKR_HOST_MEMORY || rv == CKR_GENERAL_ERROR ||
           rv == CKR_FUNCTION_FAILED || rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_INVALID_VERSION;
}

} // namespace

const char* Pkcs11RowName(Pkcs11Row row)
{
    const size_t index = static_cast<size_t>(row);
    // Count itself is a legal argument, as C_GetInfo has no row and passes it; the bound keeps it
    // from reading past the table.
    return index < static_cast<size_t>(Pkcs11Row::Count) ? kPkcs11FrameWhitelist[index].exports : "";
}

bool Pkcs11FrameWhitelist(Pkcs11Row row, CK_RV rv)
{
    const size_t index = static_cast<size_t>(row);
    // A missing output pointer is refused the same way by every export.
    if (rv == CKR_OK || rv == CKR_ARGUMENTS_BAD || InCommonSet(rv))
        return true;
    return index < static_cast<size_t>(Pkcs11Row::Count) && ListHolds(kPkcs11FrameWhitelist[index].codes, rv);
}

// The same code can pass one row and not another: 0xA0 is within "A0-A4" of C_Login and is
// returned as it is, but C_GetSlotList lists only 150 and 190, so there it becomes
// CKR_GENERAL_ERROR. The trace line is then the only place where the original code still shows.
CK_RV Pkcs11FrameFilter(Pkcs11Row row, CK_RV rv)
{
    if (Pkcs11FrameWhitelist(row, rv))
        return rv;
    TraceWrite("Pkcs11 - Invalid return code %s, CKR_GENERAL_ERROR returned instead",
               Pkcs11ReturnCodeName(rv));
    return CKR_GENERAL_ERROR;
}

void Pkcs11TraceException()
{
    TraceWrite("Pkcs11 - Exception");
}

Pkcs11Call::Pkcs11Call(const char* name, Pkcs11Row row, unsigned flags)
    : m_row(row), m_flags(flags), m_timed(false), m_start(0)
{
    // Comes before any trace line, since completing the attach is what sets up the trace settings.
    Pkcs11CompleteAttach();
    if (!(flags & kFrameNoEntryAllowance))
        TraceAllowOneLine();
    TraceWrite("Pkcs11 - %s ...", name);
    // Decided once at entry and kept in m_timed, so Finish never reports a time without a start
    // value. The first C_Initialize is therefore not timed: its body reads the setting only after
    // this point.
    if (Pkcs11Settings().traceExecuteTime)
    {
        m_timed = true;
        m_start = HelperMillisecondsSince(0);
        // Zeroed so that the card time Finish prints covers this call and not earlier ones.
        CardCommandTimeReset();
    }
}

Pkcs11Call::~Pkcs11Call()
{
    // Only a call that CheckInitialized counted and let through is counted out here; exports with
    // kFrameNoInitCheck were never counted.
    if (m_entered)
        Pkcs11LeaveCall();
}

bool Pkcs11Call::CheckInitialized()
{
    if (m_flags & kFrameNoInitCheck)
        return true;
    // Counted before the check: C_Finalize lowers the counter before it
    // looks at the calls, so either it waits for this one or this one sees
    // the module finalised.
    Pkcs11EnterCall();
    m_entered = true;
    if (Pkcs11IsInitialized())
        return true;
    // Undone at once and m_entered cleared, or the destructor would lower the counters a second
    // time for one entry.
    Pkcs11LeaveCall();
    m_entered = false;
    TraceWrite("Pkcs11 - Initialization of CryptoKi not done");
    return false;
}

CK_RV Pkcs11Call::Finish(CK_RV rv, bool filter)
{
    // Pkcs11Frame passes filter as false for CKR_CRYPTOKI_NOT_INITIALIZED, because some rows, such
    // as that of C_UnlockPIN, do not list 190 and would hide it. Filtering comes before the return
    // trace, so that line shows the code the caller really gets.
    if (filter && !(m_flags & kFrameNoFilter))
        rv = Pkcs11FrameFilter(m_row, rv);
    if (m_timed)
        TraceWrite("Pkcs11 - Execute: %d %llu", HelperMillisecondsSince(m_start),
                   static_cast<unsigned long long>(CardCommandTimeGet()));
    TraceAllowOneLine();
    // The code's name is looked up only for a line that is written.
    if (TraceIsOn())
        TraceWrite("Pkcs11 - Return %s", Pkcs11ReturnCodeName(rv));
    return rv;
}

CK_RV Pkcs11LookupSlot(CK_SLOT_ID id, Slot** slot, CToken** token)
{
    Slot* found = CryptoKi::Global().FindSlot(id);
    if (!found)
    {
        TraceWrite("Pkcs11 - Failed to get slot");
        return CKR_SLOT_ID_INVALID;
    }
    // Stored before the token is looked at, so a caller that gets CKR_TOKEN_NOT_PRESENT still has
    // its slot.
    if (slot)
        *slot = found;
    if (token)
    {
        *token = found->GetToken(false);
        if (!*token)
        {
            TraceWrite("Pkcs11 - Failed to get token");
            return CKR_TOKEN_NOT_PRESENT;
        }
    }
    return CKR_OK;
}

// A failed lookup does not throw; the caller must check Result before using the pointer, which is
// null then.
Pkcs11SessionHold::Pkcs11SessionHold(CK_SESSION_HANDLE handle)
    : m_handle(handle), m_session(CryptoKi::Global().GetSession(handle))
{
    if (!m_session)
        TraceWrite("Pkcs11 - Failed to get session");
}

Pkcs11SessionHold::~Pkcs11SessionHold()
{
    // Destructors are noexcept by default, so an exception leaving this one would end the process
    // instead of reaching the handler in Pkcs11Frame.
    try
    {
        // Released by handle and only after a successful lookup, so each GetSession that found a
        // session is matched by one release.
        if (m_session)
            CryptoKi::Global().ReleaseSession(m_handle);
    }
    catch (...)
    {
        Pkcs11TraceException();
    }
}

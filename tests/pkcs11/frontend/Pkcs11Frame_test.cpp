// The result-code filter of the export frame, row by row.
#include "pkcs11/frontend/Pkcs11Frame.h"

#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

// Runs Pkcs11FrameFilter over a table of row and code pairs and checks that a code comes back
// either unchanged or as CKR_GENERAL_ERROR. The first test walks kCases with no trace callback
// set, so its many replacements leave nothing in g_lines. The second installs Collect for two
// calls and checks the trace text that one replacement leaves behind. Both tests share g_lines
// under g_linesLock, and the exact line count in the second relies on nothing having been
// collected before it.
struct FilterCase
{
    Pkcs11Row row;
    CK_RV code;
    // Equals code when the row lets it pass, otherwise kGeneral: CKR_KEY_SIZE_RANGE stays as it is
    // for OperationInit but is replaced for Encrypt.
    CK_RV expected;
};

constexpr CK_RV kGeneral = CKR_GENERAL_ERROR;

// Codes and rows as the exports' PKCS#11 descriptions allow them.
const FilterCase kCases[] = {
    {Pkcs11Row::Encrypt, CKR_KEY_SIZE_RANGE, kGeneral},
    {Pkcs11Row::OperationInit, CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE},
    {Pkcs11Row::UnlockPIN, CKR_SESSION_CLOSED, kGeneral},
    {Pkcs11Row::UnlockPIN, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
    {Pkcs11Row::UnlockPIN, CKR_DEVICE_MEMORY, kGeneral},
    {Pkcs11Row::UnlockPIN, CKR_CRYPTOKI_NOT_INITIALIZED, kGeneral},
    {Pkcs11Row::Initialize, CKR_CANT_LOCK, CKR_CANT_LOCK},
    {Pkcs11Row::Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED},
    {Pkcs11Row::Initialize, CKR_CRYPTOKI_NOT_INITIALIZED, kGeneral},
    {Pkcs11Row::GetSlotList, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
    {Pkcs11Row::GetSlotList, CKR_TOKEN_NOT_PRESENT, kGeneral},
    {Pkcs11Row::GetSlotInfo, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    {Pkcs11Row::GetSlotInfo, CKR_DEVICE_REMOVED, kGeneral},
    {Pkcs11Row::GetTokenInfo, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {Pkcs11Row::GetMechanismInfo, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
    {Pkcs11Row::GetMechanismList, CKR_MECHANISM_INVALID, kGeneral},
    {Pkcs11Row::Login, CKR_USER_NOT_LOGGED_IN, kGeneral},
    {Pkcs11Row::Login, CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN},
    {Pkcs11Row::Login, CKR_USER_TOO_MANY_TYPES, CKR_USER_TOO_MANY_TYPES},
    {Pkcs11Row::WrapKey, CKR_KEY_UNEXTRACTABLE, CKR_KEY_UNEXTRACTABLE},
    {Pkcs11Row::WrapKey, 0x6C, kGeneral},
    {Pkcs11Row::WrapKey, CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
    {Pkcs11Row::WrapKey, 0x116, kGeneral},
    {Pkcs11Row::UnwrapKey, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {Pkcs11Row::UnwrapKey, CKR_WRAPPED_KEY_LEN_RANGE, CKR_WRAPPED_KEY_LEN_RANGE},
    {Pkcs11Row::UnwrapKey, 0x111, kGeneral},
    {Pkcs11Row::Verify, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_INVALID},
    {Pkcs11Row::SignUpdate, CKR_SIGNATURE_INVALID, kGeneral},
    {Pkcs11Row::GetOperationState, CKR_STATE_UNSAVEABLE, CKR_STATE_UNSAVEABLE},
    {Pkcs11Row::SetOperationState, CKR_KEY_CHANGED, CKR_KEY_CHANGED},
    {Pkcs11Row::SetTokenTimeout, CKR_DEVICE_ERROR, kGeneral},
    {Pkcs11Row::ExternalSlot, CKR_SLOT_ID_INVALID, kGeneral},
    {Pkcs11Row::Variable, CKR_CRYPTOKI_NOT_INITIALIZED, kGeneral},
    // The common set and CKR_ARGUMENTS_BAD pass every row.
    {Pkcs11Row::Variable, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
    {Pkcs11Row::Variable, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
    {Pkcs11Row::DigestUpdate, CKR_CANCEL, CKR_CANCEL},
    {Pkcs11Row::DigestUpdate, CKR_HOST_MEMORY, CKR_HOST_MEMORY},
    {Pkcs11Row::DigestUpdate, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
    {Pkcs11Row::DigestUpdate, CKR_INVALID_VERSION, CKR_INVALID_VERSION},
    {Pkcs11Row::DigestUpdate, CKR_PINS_NOT_EQUAL, kGeneral},
    {Pkcs11Row::DigestUpdate, CKR_OK, CKR_OK},
};

// Guards g_lines, so that Collect may also be called from a thread other than the one that runs
// the test.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// Takes the text by its length and so does not depend on a terminating null.
void Collect(const char* line, int32_t length)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    std::string text(line, static_cast<size_t>(length));
    // Line ends are cut so that the comparison sees the message alone: "abc\r\n" is kept as "abc".
    // The empty check comes first because back() must not be called on an empty string.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    g_lines.push_back(text);
}

TEST(Pkcs11Frame, FilterLetsOnlyTheRowAndTheCommonSetThrough)
{
    // EXPECT_EQ lets the loop go on after a mismatch; the row name and hex code tell which case
    // failed, as all of them report the same source line.
    for (const FilterCase& c : kCases)
        EXPECT_EQ(Pkcs11FrameFilter(c.row, c.code), c.expected)
            << Pkcs11RowName(c.row) << " with 0x" << std::hex << c.code;
}

TEST(Pkcs11Frame, ReplacedCodesAreTracedByName)
{
    TraceSetCallback(Collect);
    EXPECT_EQ(Pkcs11FrameFilter(Pkcs11Row::Encrypt, CKR_KEY_SIZE_RANGE), CKR_GENERAL_ERROR);
    // An accepted code must not be traced; a line from this call would make the count below 2.
    EXPECT_EQ(Pkcs11FrameFilter(Pkcs11Row::OperationInit, CKR_KEY_SIZE_RANGE), CKR_KEY_SIZE_RANGE);
    // Collect is taken out before g_lines is read, so later traces cannot add to it.
    TraceSetCallback(nullptr);
    std::lock_guard<std::mutex> guard(g_linesLock);
    // Stops the test when the count is wrong, since g_lines[0] does not exist in an empty vector.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0],
              "Pkcs11 - Invalid return code CKR_KEY_SIZE_RANGE, CKR_GENERAL_ERROR returned instead");
}

} // namespace

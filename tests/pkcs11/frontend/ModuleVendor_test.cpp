// The vendor exports through the loaded module: those that work without a
// session, the session-bound PIN and challenge exports, and the card
// layer's exports.
#include "ModuleFixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{

// Clears UVN_TEST_LIST before each test, because the list tests compare the whole variable and an
// inherited value would show up in the result.
class ModuleVendor : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        m_config.Environment().Unset("UVN_TEST_LIST");
    }
};

// The steps build on one another, each starting from the value the previous one left, so their
// order matters.
TEST_F(ModuleVendor, SetVariableKeepsEachValueOnceNewestFirst)
{
    auto set = m_module.Symbol<CK_C_SetVariable>("C_SetVariable");
    ASSERT_NE(set, nullptr);
    // Works before C_Initialize.
    EXPECT_EQ(set("UVN_TEST_LIST", "first"), CKR_OK);
    EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), "first");
    EXPECT_EQ(set("UVN_TEST_LIST", "first"), CKR_OK);
    EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), "first");
    EXPECT_EQ(set("UVN_TEST_LIST", "second"), CKR_OK);
    EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), "second;first");
    // Setting a value that is already in the list leaves it where it is: "first" stays behind
    // "second" and is not moved to the front.
    EXPECT_EQ(set("UVN_TEST_LIST", "first"), CKR_OK);
    EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), "second;first");
    // An empty name is reported as success. The null value after it removes the whole variable,
    // where a string would have been added to the list.
    EXPECT_EQ(set("", "x"), CKR_OK);
    EXPECT_EQ(set("UVN_TEST_LIST", nullptr), CKR_OK);
    EXPECT_EQ(std::getenv("UVN_TEST_LIST"), nullptr);
}

TEST_F(ModuleVendor, GetVariableNeedsRoomForTheTerminator)
{
    auto get = m_module.Symbol<CK_C_GetVariable>("C_GetVariable");
    ASSERT_NE(get, nullptr);
    // Ten characters need eleven bytes with the terminator, so a size of 10 is the largest that
    // must fail and 11 the smallest that must succeed.
    m_config.Environment().Set("UVN_TEST_LIST", "0123456789");
    char buffer[16];
    // The filler makes the zero in buffer[0] proof that the refused call emptied the buffer.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(get("UVN_TEST_LIST", buffer, 10), CKR_FUNCTION_FAILED);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(get("UVN_TEST_LIST", buffer, 11), CKR_OK);
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(get("UVN_TEST_NOT_SET_ANYWHERE", buffer, sizeof buffer), CKR_FUNCTION_FAILED);
    EXPECT_EQ(get(nullptr, buffer, sizeof buffer), CKR_FUNCTION_FAILED);
    // The ten-byte call accounts for this single line: the successful call traces none, and the
    // two later failures do not use this name.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Variable 'UVN_TEST_LIST' missing "), 1u);
}

TEST_F(ModuleVendor, TraceFileTakesTheLinesOfTheModule)
{
    auto setFile = m_module.Symbol<CK_C_SetTraceFile>("C_SetTraceFile");
    ASSERT_NE(setFile, nullptr);
    const std::string path = m_config.Path("module-trace.txt");
    // The file is set before C_Initialize so that the trace lines of that call can land in it.
    EXPECT_EQ(setFile(path.c_str()), CKR_OK);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The null path comes before the file is read back, so the checks below rely on the lines
    // having reached the file by the time this call returns.
    EXPECT_EQ(setFile(nullptr), CKR_OK);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Pkcs11 - C_Initialize ..."), std::string::npos);
    EXPECT_NE(text.str().find("Pkcs11 - Return CKR_OK"), std::string::npos);
}

TEST_F(ModuleVendor, TokenTimeoutAndResetFollowTheSlot)
{
    // Token and settings are put in place before C_Initialize; the calls on slot 100 below depend
    // on them.
    m_config.SoftToken();
    m_config.Global("[Pkcs11]\n");
    auto timeout = m_module.Symbol<CK_C_SetTokenTimeout>("C_SetTokenTimeout");
    auto reset = m_module.Symbol<CK_C_ResetToken>("C_ResetToken");
    ASSERT_NE(timeout, nullptr);
    ASSERT_NE(reset, nullptr);
    // Unlike C_SetVariable and C_SetTraceFile, this export is refused until C_Initialize has run.
    EXPECT_EQ(timeout(100, 30), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(timeout(100, 30), CKR_OK);
    EXPECT_EQ(timeout(42, 30), CKR_SLOT_ID_INVALID);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    // The slot is found and the request gets as far as the token, which declines it; the trace
    // line tells this apart from a refusal further up.
    EXPECT_EQ(reset(100, pin, sizeof pin), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(TraceLines::Instance().Count("Token - Reset token not supported"), 1u);
}

TEST_F(ModuleVendor, NewPinsAreCheckedAgainstTheDigitPolicyBeforeTheSession)
{
    m_config.Global("[Pkcs11]\nPinMinDigits=4\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    CK_UTF8CHAR oldPin[] = {'0', '0', '0', '0'};
    // Four characters but three digits: with PinMinDigits=4 this fails because digits are counted,
    // not the length of the PIN.
    CK_UTF8CHAR three[] = {'a', '1', '2', '3'};
    // No session 12345 was opened. CKR_PIN_INVALID in place of a session handle error shows that
    // the policy is checked first.
    EXPECT_EQ(m_functions->C_SetPIN(12345, oldPin, sizeof oldPin, three, sizeof three), CKR_PIN_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Pin not according to pin policy"), 1u);
    auto setEx = m_module.Symbol<CK_C_SetPINEx>("C_SetPINEx");
    ASSERT_NE(setEx, nullptr);
    EXPECT_EQ(setEx(12345, CKU_USER, oldPin, sizeof oldPin, three, sizeof three), CKR_PIN_INVALID);
}

// A logged-in read/write session on the in-memory session token (slot 100).
class ModuleVendorSession : public ModuleVendor
{
protected:
    // Leaves a logged-in session in m_session. The settings are appended to the [Pkcs11] section,
    // so each one needs its own line end. The return type has to be void because the ASSERT macros
    // leave the function with a plain return.
    void OpenUserSession(const std::string& settings = "")
    {
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n" + settings);
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_functions->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                             &m_session),
                  CKR_OK);
        ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, m_pin, sizeof m_pin), CKR_OK);
    }

    CK_SESSION_HANDLE m_session = 0;
    // An array without a terminator, so that sizeof gives the PIN length, 4, as the PKCS#11 calls
    // expect it.
    CK_UTF8CHAR m_pin[4] = {'1', '2', '3', '4'};
};

TEST_F(ModuleVendorSession, ChallengeComesFromTheTokenEvenWithRandomDisabled)
{
    OpenUserSession("RandomDisabled=1\n");
    auto challenge = m_module.Symbol<CK_C_GenerateChallenge>("C_GenerateChallenge");
    ASSERT_NE(challenge, nullptr);
    CK_BYTE random[16];
    // Confirms that the setting is in force; otherwise the challenges below would prove nothing
    // about RandomDisabled.
    EXPECT_EQ(m_functions->C_GenerateRandom(m_session, random, sizeof random), CKR_FUNCTION_NOT_SUPPORTED);

    CK_BYTE first[32] = {};
    CK_BYTE second[32] = {};
    CK_ULONG length = sizeof first;
    ASSERT_EQ(challenge(m_session, first, &length), CKR_OK);
    EXPECT_EQ(length, sizeof first);
    length = sizeof second;
    ASSERT_EQ(challenge(m_session, second, &length), CKR_OK);
    // Two independent 32-byte random values practically never match, so equality would mean a
    // constant or unwritten result.
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    // Both buffers start as zeros, so this catches a call that reports success without filling the
    // buffer.
    const CK_BYTE zeros[32] = {};
    EXPECT_NE(std::memcmp(first, zeros, sizeof first), 0);

    // A null buffer is accepted when the length is zero, and it is no size query: the length stays
    // 0. With a length of 8 the same null buffer is a bad argument.
    length = 0;
    EXPECT_EQ(challenge(m_session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    length = 8;
    EXPECT_EQ(challenge(m_session, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(challenge(m_session, first, nullptr), CKR_ARGUMENTS_BAD);
    length = 8;
    // The test has opened a single session, so the shifted handle belongs to none.
    EXPECT_EQ(challenge(m_session + 77, first, &length), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ModuleVendorSession, UnlockAndUnblockReachTheTokenAlike)
{
    OpenUserSession();
    auto unlock = m_module.Symbol<CK_C_UnlockPIN>("C_UnlockPIN");
    auto unblock = m_module.Symbol<CK_C_UnblockPIN>("C_UnblockPIN");
    ASSERT_NE(unlock, nullptr);
    ASSERT_NE(unblock, nullptr);
    CK_UTF8CHAR puk[] = {'8', '8', '8', '8', '8', '8', '8', '8'};
    CK_UTF8CHAR newPin[] = {'5', '6', '7', '8'};
    // The session token has no unblocking code: both ask the token, which
    // refuses.
    const CK_RV byUnlock = unlock(m_session, puk, sizeof puk, newPin, sizeof newPin);
    // The PIN pairs are swapped here: this export is given the new PIN first and the unblocking
    // code second, the reverse of C_UnlockPIN.
    const CK_RV byUnblock = unblock(m_session, newPin, sizeof newPin, puk, sizeof puk);
    EXPECT_EQ(byUnlock, CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(byUnblock, byUnlock);
    // One line for each of the two calls above shows that they take the same path. The count is
    // taken before the calls with bad arguments.
    EXPECT_EQ(TraceLines::Instance().Count("Session - Unlock pin on token failed"), 2u);
    EXPECT_EQ(unlock(m_session, nullptr, 3, newPin, sizeof newPin), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(unlock(m_session + 77, puk, sizeof puk, newPin, sizeof newPin), CKR_SESSION_HANDLE_INVALID);
    // The PIN is unchanged.
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
    // Logging out first makes this a real check of the PIN: the old one must still be accepted
    // after the two refused changes.
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, m_pin, sizeof m_pin), CKR_OK);
}

TEST_F(ModuleVendorSession, SetPinExChangesThePinOfTheNamedUser)
{
    OpenUserSession();
    auto setEx = m_module.Symbol<CK_C_SetPINEx>("C_SetPINEx");
    ASSERT_NE(setEx, nullptr);
    // Five digits against the four of the old PIN, so a length mixed up between the two would
    // show.
    CK_UTF8CHAR newPin[] = {'4', '3', '2', '1', '0'};
    CK_UTF8CHAR wrong[] = {'9', '9', '9', '9'};
    EXPECT_EQ(setEx(m_session, CKU_USER, wrong, sizeof wrong, newPin, sizeof newPin), CKR_PIN_INCORRECT);
    // The login is repeated after the refused change and has to succeed before the change is tried
    // with the right PIN.
    ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, m_pin, sizeof m_pin), CKR_OK);
    EXPECT_EQ(setEx(m_session, CKU_USER, m_pin, sizeof m_pin, newPin, sizeof newPin), CKR_OK);
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, m_pin, sizeof m_pin), CKR_PIN_INCORRECT);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, newPin, sizeof newPin), CKR_OK);

    // A read-only session may not change it.
    CK_SESSION_HANDLE readOnly = 0;
    // Opened without CKF_RW_SESSION. The call below passes the PIN that is now valid as the old
    // one, so the session mode is the one reason left for the refusal.
    ASSERT_EQ(m_functions->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &readOnly), CKR_OK);
    EXPECT_EQ(setEx(readOnly, CKU_USER, newPin, sizeof newPin, m_pin, sizeof m_pin), CKR_SESSION_READ_ONLY);
}

TEST_F(ModuleVendor, ListCardsFollowsTheLengthProtocol)
{
    auto list = m_module.Symbol<CK_C_ListCards>("C_ListCards");
    ASSERT_NE(list, nullptr);
    CK_ULONG length = 0;
    // A null buffer asks for the size, and the answer includes the terminator, as the check of
    // text.back() confirms.
    EXPECT_EQ(list(1, nullptr, &length), CKR_OK);
    ASSERT_GT(length, 1u);
    std::string text(length, 'x');
    CK_ULONG size = length;
    EXPECT_EQ(list(1, text.data(), &size), CKR_OK);
    EXPECT_EQ(size, length);
    EXPECT_EQ(text.back(), '\0');
    EXPECT_EQ(text.rfind("SetCOS;", 0), 0u) << text;
    // One byte short: the call must report the full size again, so that a caller can allocate and
    // retry, and must leave an empty string behind.
    size = length - 1;
    EXPECT_EQ(list(1, text.data(), &size), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, length);
    EXPECT_EQ(text[0], '\0') << "a list that did not fit is not handed out in part";
    size = 0;
    EXPECT_EQ(list(0, nullptr, &size), CKR_OK);
    EXPECT_LT(size, length) << "without names the list is shorter";
    EXPECT_EQ(list(0, text.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleVendor, TestCardRunsOnlyWithACommandFileAndAppendsItsReport)
{
    auto test = m_module.Symbol<CK_TestCard>("TestCard");
    ASSERT_NE(test, nullptr);
    // Without -file there is nothing to execute, and this still counts as success.
    EXPECT_EQ(test(nullptr, nullptr, "-loop 3", 1), CKR_OK);

    const std::string commands = m_config.Path("select.txt");
    // The temporary stream is closed at the end of this statement, so the command file is complete
    // before TestCard reads it.
    std::ofstream(commands) << "; SELECT of the master file\n00 A4 00 00 02 3F 00\n";
    const std::string report = m_config.Path("report.txt");
    const std::string line = "-file \"" + commands + "\" -loop 2 -report \"" + report + "\"";
    EXPECT_EQ(test(nullptr, nullptr, line.c_str(), 1), CKR_OK);
    // Both runs name the same report file, so the second must leave the first one's text in place;
    // two lines starting with "Execute " are read back below.
    EXPECT_EQ(test(nullptr, nullptr, line.c_str(), 1), CKR_OK);
    std::ifstream in(report);
    std::string first;
    std::string second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.rfind("Execute ", 0), 0u) << first;
    EXPECT_EQ(second.rfind("Execute ", 0), 0u) << second;
    EXPECT_NE(first.find(" seconds"), std::string::npos);
}

} // namespace

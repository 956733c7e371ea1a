// Sessions and logins as an application sees them through the loaded module,
// on the in-memory session token (slot 100): opening and closing sessions,
// session information, operation states, PINs, logins with their time-out,
// and the report program that a failed login starts.
#include "ModuleFixture.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace
{

// Drives session and login calls of the loaded module against slot 100 and checks return codes,
// reported states and trace lines. The shared helper calls go through one function table pointer,
// which both fixtures inherit and set in SetUp before a helper may run. Tests write the
// configuration first, then initialize the module, then open sessions. Trace lines collect in one
// shared instance, so a test clears it where earlier calls could spoil a count. The login report
// tests load a copy of the module from a folder with a small shell script and read back the
// arguments that the script recorded.
constexpr CK_SLOT_ID kSessionToken = 100;
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// A handle no session has.
constexpr CK_SESSION_HANDLE kUnknownSession = 200;

// The PKCS#11 prototypes take a non-const pointer, hence the const_cast. The result points into
// the string's own buffer, so it is valid only as long as the string: a temporary such as
// Pin("1111") lives until the surrounding call has returned. The length has to be passed
// separately.
CK_UTF8CHAR_PTR Pin(const std::string& pin)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}

// On Linux /proc/self/exe links to the running executable. Only its last path component is kept,
// which is the form the report is expected to carry after "-app".
std::string ProgramFileName()
{
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// Calls of a module through its function table on the session token.
class SessionCalls
{
public:
    // A refused open is recorded as a test failure but does not stop the test; the caller then
    // normally gets 0, which PKCS#11 reserves as the invalid handle.
    CK_SESSION_HANDLE Open(CK_FLAGS flags)
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(m_calls->C_OpenSession(kSessionToken, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    // Hands the return code back unchecked, because many tests expect a refusal. It logs in as
    // CKU_USER only; tests of other user types call C_Login directly.
    CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin)
    {
        return m_calls->C_Login(session, CKU_USER, Pin(pin), pin.size());
    }
    CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        // This check matters: a failed call could leave the zeroed state, and 0 is also the value
        // of CKS_RO_PUBLIC_SESSION.
        EXPECT_EQ(m_calls->C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }
    CK_ULONG SessionCount()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m_calls->C_GetTokenInfo(kSessionToken, &info), CKR_OK);
        return info.ulSessionCount;
    }

protected:
    // Null until the fixture's SetUp assigns it; the helpers above use it without a check.
    CK_FUNCTION_LIST* m_calls = nullptr;
};

class ModuleSessions : public ModuleTest, public SessionCalls
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // Copied after the base set-up has run, so that the helpers and the tests use the same
        // function table.
        m_calls = m_functions;
    }
    // The settings are put right behind the section header, so each has to be a "Key=value" line
    // with its own newline. Both configuration calls come before C_Initialize, so the module
    // starts with them in place.
    void Start(const std::string& settings = "")
    {
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n" + settings);
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    }
};

TEST_F(ModuleSessions, OpenSessionNeedsTheSerialFlagAndAKnownSlot)
{
    Start();
    CK_SESSION_HANDLE session = 0;
    // CKF_RW_SESSION alone lacks CKF_SERIAL_SESSION, which PKCS#11 demands for every session.
    EXPECT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // The refused open must not leave a session behind in the token's count.
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_EQ(m_functions->C_OpenSession(7, kReadOnly, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("CryptoKi - Invalid slot id (7)"), 1u);
    EXPECT_EQ(m_functions->C_OpenSession(kSessionToken, kReadOnly, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    // Three opens were refused up to here but the message is expected twice, so one kind of
    // refusal ends without it.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to open new session"), 2u);

    TraceLines::Instance().Clear();
    const CK_SESSION_HANDLE first = Open(kReadOnly);
    const CK_SESSION_HANDLE second = Open(kReadWrite);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Session " + std::to_string(first) + " opened"), 1u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_functions->C_GetTokenInfo(kSessionToken, &info), CKR_OK);
    // The total includes both kinds of session, while the read/write count covers only the second
    // one.
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
}

TEST_F(ModuleSessions, ClosingSessionsOneByOneAndPerSlot)
{
    Start();
    const CK_SESSION_HANDLE one = Open(kReadOnly);
    const CK_SESSION_HANDLE two = Open(kReadWrite);
    const CK_SESSION_HANDLE three = Open(kReadOnly);

    EXPECT_EQ(m_functions->C_CloseSession(one), CKR_OK);
    EXPECT_EQ(SessionCount(), 2u);
    CK_SESSION_INFO info;
    // Only the return code is of interest, so info may stay uninitialized here.
    EXPECT_EQ(m_functions->C_GetSessionInfo(one, &info), CKR_SESSION_HANDLE_INVALID);

    // The core reports an unknown handle itself; the export's lookup
    // message does not appear.
    TraceLines::Instance().Clear();
    // A closed handle is treated just like one that was never given out.
    EXPECT_EQ(m_functions->C_CloseSession(one), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m_functions->C_CloseSession(kUnknownSession), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get session"), 0u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to close session"), 2u);

    EXPECT_EQ(m_functions->C_CloseAllSessions(7), CKR_SLOT_ID_INVALID);
    // Two of the three sessions are still open here; this call ends both, and their handles are
    // refused afterwards.
    EXPECT_EQ(m_functions->C_CloseAllSessions(kSessionToken), CKR_OK);
    EXPECT_EQ(SessionCount(), 0u);
    EXPECT_EQ(m_functions->C_GetSessionInfo(two, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m_functions->C_GetSessionInfo(three, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ModuleSessions, EveryExportThatLooksItsSessionUpRefusesAnUnknownHandle)
{
    Start();
    CK_SESSION_INFO info;
    CK_ULONG length = 0;
    // Sixteen bytes are more than the eight that are refused as an invalid saved state on a known
    // session, so the unknown handle is what this case tests.
    CK_BYTE state[16] = {};
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    const std::string pin = "123456";
    struct Case
    {
        const char* name;
        // Wrapping each call in a function without parameters lets exports with different
        // signatures share one table. The lambdas capture by reference, so the locals above have
        // to outlive the loop.
        std::function<CK_RV()> call;
    };
    CK_FUNCTION_LIST* f = m_functions;
    const Case cases[] = {
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(kUnknownSession, &info); }},
        {"C_GetOperationState", [&] { return f->C_GetOperationState(kUnknownSession, nullptr, &length); }},
        {"C_SetOperationState",
         [&] { return f->C_SetOperationState(kUnknownSession, state, sizeof state, 0, 0); }},
        {"C_Login", [&] { return f->C_Login(kUnknownSession, CKU_USER, Pin(pin), pin.size()); }},
        {"C_Logout", [&] { return f->C_Logout(kUnknownSession); }},
        {"C_InitPIN", [&] { return f->C_InitPIN(kUnknownSession, Pin(pin), pin.size()); }},
        {"C_SetPIN",
         [&] { return f->C_SetPIN(kUnknownSession, Pin(pin), pin.size(), Pin(pin), pin.size()); }},
        {"C_CreateObject", [&] { return f->C_CreateObject(kUnknownSession, pattern, 1, &object); }},
        {"C_CopyObject", [&] { return f->C_CopyObject(kUnknownSession, 1, pattern, 1, &object); }},
        {"C_DestroyObject", [&] { return f->C_DestroyObject(kUnknownSession, 1); }},
        {"C_GetAttributeValue", [&] { return f->C_GetAttributeValue(kUnknownSession, 1, pattern, 1); }},
        {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(kUnknownSession, 1, pattern, 1); }},
        {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(kUnknownSession, pattern, 1); }},
        {"C_FindObjects", [&] { return f->C_FindObjects(kUnknownSession, &object, 1, &count); }},
        {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(kUnknownSession); }},
    };
    for (const Case& c : cases)
    {
        // Cleared for each case so that the count of one belongs to this call alone; otherwise the
        // second case would already find two lines.
        TraceLines::Instance().Clear();
        EXPECT_EQ(c.call(), CKR_SESSION_HANDLE_INVALID) << c.name;
        EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get session"), 1u) << c.name;
    }
}

TEST_F(ModuleSessions, SessionInfoNamesTheStateOfTheSession)
{
    Start();
    const CK_SESSION_HANDLE reader = Open(kReadOnly);
    const CK_SESSION_HANDLE writer = Open(kReadWrite);
    CK_SESSION_INFO info{};
    info.ulDeviceError = 0;
    ASSERT_EQ(m_functions->C_GetSessionInfo(reader, &info), CKR_OK);
    EXPECT_EQ(info.slotID, kSessionToken);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    // The flags come back as they were given to C_OpenSession.
    EXPECT_EQ(info.flags, kReadOnly);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Session state CKS_RO_PUBLIC_SESSION"), 1u);

    ASSERT_EQ(m_functions->C_GetSessionInfo(writer, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.flags, kReadWrite);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Session state CKS_RW_PUBLIC_SESSION"), 1u);

    // A login shows in every session of the token.
    ASSERT_EQ(Login(writer, "135790"), CKR_OK);
    // Each State call also leaves a trace line. The test never clears the trace, but it queries
    // each of the four states once, which is why every count is one.
    EXPECT_EQ(State(writer), CKS_RW_USER_FUNCTIONS);
    // The login was made on the other session; this one changes state with it but stays read-only.
    EXPECT_EQ(State(reader), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Session state CKS_RW_USER_FUNCTIONS"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Session state CKS_RO_USER_FUNCTIONS"), 1u);

    EXPECT_EQ(m_functions->C_GetSessionInfo(reader, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSessions, OperationStatesNeedARunningOperation)
{
    Start();
    const CK_SESSION_HANDLE session = Open(kReadOnly);
    CK_ULONG length = 77;
    // A null buffer asks for the needed length, and even that is refused while no operation runs.
    EXPECT_EQ(m_functions->C_GetOperationState(session, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    CK_BYTE state[64];
    length = sizeof state;
    EXPECT_EQ(m_functions->C_GetOperationState(session, state, &length), CKR_OPERATION_NOT_INITIALIZED);
    // No operation runs here either, so this code shows that the missing length pointer is noticed
    // before the operation is looked for.
    EXPECT_EQ(m_functions->C_GetOperationState(session, state, nullptr), CKR_ARGUMENTS_BAD);

    // A saved state ends in its 8-byte mechanism type; 8 bytes hold nothing
    // to restore.
    CK_BYTE eight[8] = {};
    EXPECT_EQ(m_functions->C_SetOperationState(session, eight, sizeof eight, 0, 0), CKR_SAVED_STATE_INVALID);
    // The claimed 12 bytes are more than the 8 refused above, so the null pointer and not the
    // length decides the result.
    EXPECT_EQ(m_functions->C_SetOperationState(session, nullptr, 12, 0, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSessions, FirstLoginSetsThePinOfTheSessionTokenAndLaterOnesCheckIt)
{
    Start();
    const CK_SESSION_HANDLE session = Open(kReadWrite);
    EXPECT_EQ(m_functions->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    // No PIN exists yet, so this login sets "246810", and the later logins are measured against
    // it.
    ASSERT_EQ(Login(session, "246810"), CKR_OK);
    EXPECT_EQ(Login(session, "246810"), CKR_USER_ALREADY_LOGGED_IN);
    // The same PIN for another user type gets a different code than a repeated login of the same
    // user.
    EXPECT_EQ(m_functions->C_Login(session, CKU_SO, Pin("246810"), 6), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(m_functions->C_Logout(session), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);

    TraceLines::Instance().Clear();
    // A wrong PIN after the logout shows that the PIN set by the first login was kept.
    EXPECT_EQ(Login(session, "999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to login"), 1u);
    // The PIN never reaches the trace.
    EXPECT_EQ(TraceLines::Instance().Count("999999"), 0u);
    // PKCS#11 defines the user types 0 to 2, so 7 names none.
    EXPECT_EQ(m_functions->C_Login(session, 0x7, Pin("246810"), 6), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(m_functions->C_Login(session, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD);
    // The refused attempts before do not keep the right PIN from working.
    EXPECT_EQ(Login(session, "246810"), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
}

TEST_F(ModuleSessions, SetPinChecksThePolicyBeforeTheSessionAndChangesThePin)
{
    Start("PinMinDigits=4\n");
    TraceLines::Instance().Clear();
    // Both the new PIN and the handle are wrong: three digits are fewer than the minimum of four,
    // and the session is unknown. CKR_PIN_INVALID shows that the policy is checked first.
    EXPECT_EQ(m_functions->C_SetPIN(kUnknownSession, Pin("1111"), 4, Pin("123"), 3), CKR_PIN_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Pin not according to pin policy"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get session"), 0u);
    // Four digits meet the policy, so the same unknown handle is now what fails.
    EXPECT_EQ(m_functions->C_SetPIN(kUnknownSession, Pin("1111"), 4, Pin("1234"), 4),
              CKR_SESSION_HANDLE_INVALID);
    // The missing old PIN is reported ahead of the unknown handle.
    EXPECT_EQ(m_functions->C_SetPIN(kUnknownSession, nullptr, 4, Pin("1234"), 4), CKR_ARGUMENTS_BAD);

    const CK_SESSION_HANDLE writer = Open(kReadWrite);
    const CK_SESSION_HANDLE reader = Open(kReadOnly);
    ASSERT_EQ(Login(writer, "1111"), CKR_OK);
    // The login covers this session too, so the refusal comes from its being read-only and not
    // from a missing login.
    EXPECT_EQ(m_functions->C_SetPIN(reader, Pin("1111"), 4, Pin("2222"), 4), CKR_SESSION_READ_ONLY);
    // Four changes were refused since the trace was cleared, but only one such line is expected.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to set pin"), 1u);
    ASSERT_EQ(m_functions->C_SetPIN(writer, Pin("1111"), 4, Pin("2222"), 4), CKR_OK);
    // Without this logout the next logins would answer that the user is already logged in, and
    // neither PIN would be tested.
    ASSERT_EQ(m_functions->C_Logout(writer), CKR_OK);
    EXPECT_EQ(Login(writer, "1111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(writer, "2222"), CKR_OK);
}

TEST_F(ModuleSessions, InitPinIsForTheSecurityOfficer)
{
    Start();
    const CK_SESSION_HANDLE session = Open(kReadWrite);
    EXPECT_EQ(m_functions->C_InitPIN(session, Pin("1234"), 4), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to init pin"), 1u);
    // Nobody is logged in here either, so the argument check comes before the login check.
    EXPECT_EQ(m_functions->C_InitPIN(session, nullptr, 4), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSessions, LoginTimeoutEndsTheLoginAfterItsSeconds)
{
    Start("LoginTimeout=1\n");
    const CK_SESSION_HANDLE session = Open(kReadWrite);
    ASSERT_EQ(Login(session, "5555"), CKR_OK);
    // Made at once, within the one second allowed, so the first login still holds.
    EXPECT_EQ(Login(session, "5555"), CKR_USER_ALREADY_LOGGED_IN);
    // The expiry has a resolution of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    TraceLines::Instance().Clear();
    EXPECT_EQ(Login(session, "5555"), CKR_OK);
    // The trace was cleared after the wait, so this line was written with the Login call above and
    // not during the sleep.
    EXPECT_EQ(TraceLines::Instance().Count("Token - Automatic logout"), 1u);
}

TEST_F(ModuleSessions, WithoutLoginTimeoutTheLoginStays)
{
    Start();
    const CK_SESSION_HANDLE session = Open(kReadWrite);
    ASSERT_EQ(Login(session, "5555"), CKR_OK);
    // Longer than the one-second limit of the test before, so a time-out of that length would show
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Login(session, "5555"), CKR_USER_ALREADY_LOGGED_IN);
}

// ---- The report program of a failed login -------------------------------------------

// The module copied into a folder of its own, beside a stand-in launcher
// that appends its arguments, one a line, to "report.txt" there and ends the
// record with a line "--".  The module starts the launcher it finds beside
// itself, without waiting for it.
class ReportedModule
{
public:
    explicit ReportedModule(const std::string& folder) : m_folder(folder + "/bin")
    {
        std::filesystem::create_directories(m_folder);
        std::filesystem::copy_file(ModulePath(), m_folder + "/uvnp11.so");
        const std::string launcher = m_folder + "/uvn";
        // The script writes its record to a file named after its process id and appends it to
        // report.txt only when complete, so a half-written record is not built up there. Quoting
        // "$@" keeps an argument with blanks on one line. The temporary stream closes at the end
        // of the statement, before the script can be started.
        std::ofstream(launcher) << "#!/bin/sh\n"
                                   "dir=$(dirname \"$0\")\n"
                                   "{ printf '%s\\n' \"$@\"; echo --; } > \"$dir/record.$$\"\n"
                                   "cat \"$dir/record.$$\" >> \"$dir/report.txt\" && rm \"$dir/record.$$\"\n";
        // A newly written file has no execute permission, and without it the script could not be
        // started.
        std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
        m_environment.Set("UVN_BIN_DIR", m_folder);
    }
    std::string Report() const
    {
        // Before the first record the file does not exist; the read then yields an empty string,
        // which counts as no records.
        std::ifstream in(m_folder + "/report.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits until the launcher has written count records; a moment longer
    // so that a further, unexpected record would show.  The records.
    std::vector<std::string> AwaitRecords(size_t count) const
    {
        std::vector<std::string> records;
        // Polls up to 1000 times with 10 ms pauses, so it gives up after roughly ten seconds; the
        // caller's size check then reports the shortage.
        for (int round = 0; round < 1000; ++round)
        {
            records = Records();
            if (records.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Read again instead of returning the earlier result, so that a record written during the
        // last pause is included.
        return Records();
    }
    const std::string& Folder() const { return m_folder; }

private:
    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        std::string text = Report();
        size_t start = 0;
        // Each record ends before its "--" line, and the search goes on 3 characters later, behind
        // that separator. From "a\nb\n--\nc\n" comes the single record "a\nb\n"; the rest has no
        // end line yet and is left out.
        for (size_t end; (end = text.find("--\n", start)) != std::string::npos; start = end + 3)
            records.push_back(text.substr(start, end - start));
        return records;
    }

    std::string m_folder;
    ScopedEnvironment m_environment;
};

// True when the module left a child process of the test behind.
bool ChildLeftBehind()
{
    int status = 0;
    // waitpid fails with ECHILD only when the process has no children. A child still running gives
    // 0 and a finished one gives its process id, and both count as left behind.
    return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

// Does not build on ModuleTest, because here the module has to be loaded from the copied file
// beside the launcher script.
class ModuleLoginReport : public ::testing::Test, public SessionCalls
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.IsLoaded()) << dlerror();
        m_functions = m_module.Functions();
        ASSERT_NE(m_functions, nullptr);
        m_calls = m_functions;
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, and then there is no function table. The
        // loop finalizes until the module answers with another code, so it also fits tests that
        // finalized already.
        if (m_functions)
            while (m_functions->C_Finalize(nullptr) == CKR_OK)
            {
            }
    }
    // A session on the soft token whose user PIN is 4711, logged out.
    CK_SESSION_HANDLE PreparedSession()
    {
        const CK_SESSION_HANDLE session = Open(kReadWrite);
        // The first login sets the PIN and is no failure.
        EXPECT_EQ(Login(session, "4711"), CKR_OK);
        // Logged out so that the next Login has its PIN checked instead of being refused as a
        // repeated login.
        EXPECT_EQ(m_functions->C_Logout(session), CKR_OK);
        return session;
    }

    // The declaration order matters: the copy needs the configuration folder, and the module is
    // loaded only after the copy and the environment variable are in place. Destruction runs in
    // reverse, so the module goes first.
    PrivateConfiguration m_config;
    ReportedModule m_copy{m_config.Folder()};
    LoadedModule m_module;
    CK_FUNCTION_LIST* m_functions = nullptr;
};

TEST_F(ModuleLoginReport, AWrongPinStartsTheLauncherWithTheReportArguments)
{
    const std::string injected = m_config.Path("injected");
    m_config.SoftToken();
    // The quotes must keep "two words" together as one argument. The last word would create the
    // file "injected" if a shell evaluated it, so the absence of that file is a test of its own.
    m_config.Global("[Pkcs11]\nPinReportError=audit \"two words\" ;touch${IFS}" + injected + "\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = PreparedSession();

    EXPECT_EQ(Login(session, "1174"), CKR_PIN_INCORRECT);
    // 160 is CKR_PIN_INCORRECT (0xA0) in decimal and 100 is the slot. The fixed arguments come
    // first, then the configured words in their order, one per line.
    const std::string expected = "-report\n-result\n160\n-app\n" + ProgramFileName() +
                                 "\n-slot\n100\naudit\ntwo words\n;touch${IFS}" + injected + "\n";
    std::vector<std::string> records = m_copy.AwaitRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], expected);
    // The text reached the launcher as arguments; no shell ran it.
    EXPECT_FALSE(std::filesystem::exists(injected));
    // The launcher is not the application's child to reap.
    EXPECT_FALSE(ChildLeftBehind());

    // Logins refused because the user is logged in already report nothing:
    // after them only the next wrong PIN adds a record.
    ASSERT_EQ(Login(session, "4711"), CKR_OK);
    EXPECT_EQ(Login(session, "4711"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(m_functions->C_Login(session, CKU_SO, Pin("4711"), 4), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(m_functions->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(session, "1174"), CKR_PIN_INCORRECT);
    // The report file keeps growing, so the first record is still counted and the new one is at
    // index 1.
    records = m_copy.AwaitRecords(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], expected);
}

TEST_F(ModuleLoginReport, WithoutReportTextAWrongPinStartsNothing)
{
    m_config.SoftToken();
    m_config.Global("[Pkcs11]\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = PreparedSession();
    EXPECT_EQ(Login(session, "1174"), CKR_PIN_INCORRECT);
    // Finalized so that the next C_Initialize starts with the new configuration.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);

    // The same wrong PIN with a report text: exactly one record, of this run.
    m_config.SoftToken();
    m_config.Global("[Pkcs11]\nPinReportError=second\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    session = PreparedSession();
    EXPECT_EQ(Login(session, "1174"), CKR_PIN_INCORRECT);
    // Both runs append to the same report file, so a record from the first run would make two
    // here.
    const std::vector<std::string> records = m_copy.AwaitRecords(1);
    ASSERT_EQ(records.size(), 1u);
    // The newlines on both sides make sure that "second" is a whole argument and not part of
    // another.
    EXPECT_NE(records[0].find("\nsecond\n"), std::string::npos) << records[0];
}

} // namespace

// The engine's token and PIN operations and its ePassport reading: the face
// image of hand-built data groups, then PIN changes, challenges, random
// numbers and the reset of the user's data through the engine's requests,
// on a soft token of our module and on softhsm2, with pkcs11-tool (another
// process) as the oracle of which PIN opens the token.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/support/Softhsm.h"
#include "dialogs/CDlgChangePin.h"
#include "platform/UiDialogScript.h"
#include "plugin/CPlg.h"
#include "plugin/PlgPassport.h"
#include "plugin/support/PlgFixture.h"
#include "plugin/support/PlgTestToken.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// The template of the message box that confirms a changed PIN.
constexpr uint32_t kMessageBox = 268;

// A DER element with a one- or two-byte tag (short or long form length).
Bytes Element(std::initializer_list<uint8_t> tag, const Bytes& contents)
{
    Bytes out(tag);
    const size_t n = contents.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Data group 2 as a passport holds it: 75 { 7F61 { 02 01 01, 7F60 { A1
// header, 5F2E block } } }.
Bytes DataGroup2(const Bytes& block, uint8_t blockTag1 = 0x5F, uint8_t infoTag2 = 0x60,
                 uint8_t groupTag2 = 0x61)
{
    const Bytes header = Element({0xA1}, {0x80, 0x02, 0x01, 0x01});
    const Bytes info = Element({0x7F, infoTag2}, Join({header, Element({blockTag1, 0x2E}, block)}));
    return Element({0x75}, Element({0x7F, groupTag2}, Join({{0x02, 0x01, 0x01}, info})));
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// ---- The face image --------------------------------------------------------------------

TEST(PlgPassportImage, TheImageIsTheBlockFromItsFirstFFOrNothing)
{
    // A record header before the code stream, which begins at the first FF.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0xFF, 0xD9};
    const Bytes jp2 = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F};
    const Bytes record = {'F', 'A', 'C', 0x00, 0x30, 0x31, 0x30};
    const Bytes large(300, 0xAB);
    Bytes truncated = DataGroup2(Join({record, jpeg}));
    truncated.pop_back();
    Bytes longBlock = DataGroup2(Join({record, jpeg}));
    // The block's own length claims one byte more than its parent holds.
    longBlock[longBlock.size() - jpeg.size() - record.size() - 1] += 1;
    struct Case
    {
        const char* name;
        Bytes value;
        Bytes image; // empty: no image
    };
    const Case cases[] = {
        {"jpeg", DataGroup2(Join({record, jpeg})), jpeg},
        {"jpeg 2000", DataGroup2(Join({record, jp2})), jp2},
        {"long-form lengths", DataGroup2(Join({large, jpeg})), jpeg},
        {"older block tag 7F2E", DataGroup2(Join({record, jpeg}), 0x7F), jpeg},
        {"no FF in the block", DataGroup2(record), {}},
        {"wrong 7F61", DataGroup2(Join({record, jpeg}), 0x5F, 0x60, 0x62), {}},
        {"wrong 7F60", DataGroup2(Join({record, jpeg}), 0x5F, 0x61), {}},
        {"block tag 6F2E", DataGroup2(Join({record, jpeg}), 0x6F), {}},
        {"truncated value", truncated, {}},
        {"block past its parent", longBlock, {}},
        {"empty", {}, {}},
        {"outer element only", {0x75, 0x00}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A copy of exactly the value's bytes: a read past them is caught by
        // the sanitizer tree.
        std::unique_ptr<uint8_t[]> value(new uint8_t[c.value.size() + 1]);
        std::copy(c.value.begin(), c.value.end(), value.get());
        const uint8_t* image = nullptr;
        size_t length = 0;
        const bool found = PlgPassportExtractImage(value.get(), c.value.size(), &image, &length);
        EXPECT_EQ(found, !c.image.empty());
        if (found)
        {
            EXPECT_EQ(Bytes(image, image + length), c.image);
            EXPECT_GE(image, value.get());
            EXPECT_LE(image + length, value.get() + c.value.size());
        }
    }
}

// ---- PINs, challenges and random numbers on tokens -----------------------------------

class TokenPlg : public CPlg
{
public:
    using CPlg::SetActiveSlotCopies;
    ~TokenPlg() override { Finalize(); }
};

struct PinTokenCase
{
    const char* name;
    bool ours;
};

class PlgToken : public ::testing::TestWithParam<PinTokenCase>
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        PlgTestToken token;
        std::string skip;
        PlgMakeTestToken(GetParam().ours, "pins", m_folder.Path(), m_environment, token, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_FALSE(HasFatalFailure());
        if (GetParam().ours)
            token.slot = 100;
        m_module = token.module;
        m_pin = token.pin;
        m_selection = token.selection;
        m_slot = token.slot;
        m_settings["Pkcs11/Library"] = m_module;
        HostTrace::Start();
        Open();
        // Our soft token takes the PIN of its first login.
        if (GetParam().ours)
        {
            Set("Password", m_pin);
            ASSERT_EQ(Invoke("Login"), 0) << HostTrace::Text();
            ASSERT_EQ(Invoke("Reset"), 0);
            m_engine->SetActiveSlotCopies(m_slot);
        }
    }
    void Open()
    {
        m_engine.reset(new TokenPlg());
        ASSERT_EQ(m_engine->Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(m_engine->EnsurePkcs11());
        m_engine->SetActiveSlotCopies(m_slot);
    }
    void TearDown() override
    {
        m_engine.reset();
        WrapperPkcs11().Release();
        UiScriptUseHeadless(false);
        HostTrace::Stop();
    }
    void Set(const char* name, const std::string& value) { m_engine->SetProperty(name, value.c_str()); }
    std::string Get(const char* name)
    {
        const char* text = m_engine->GetProperty(name);
        return text ? text : "(null)";
    }
    int Invoke(const char* method) { return m_engine->Invoke(method); }
    // Whether pkcs11-tool, another process, logs in with the PIN.
    bool PeerLogsIn(const std::string& pin) const
    {
        std::string command;
        for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
            command += name + "='" + value + "' ";
        command += "pkcs11-tool --module " + m_module + " " + m_selection + " --login --pin '" + pin +
                   "' --list-objects >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    ScopedTempFolder m_folder;
    GlobalSettings m_settings;
    ScopedEnvironment m_environment;
    std::unique_ptr<TokenPlg> m_engine;
    std::string m_module, m_pin, m_selection;
    uint64_t m_slot = 0;
};

// The change as a table: each row's texts, its result and which PIN opens
// the token afterwards (pkcs11-tool's view).
TEST_P(PlgToken, ChangePasswordChangesOnlyWithTheRightPinAndAnEqualConfirmation)
{
    struct Case
    {
        const char* name;
        std::string old, newPin, confirm;
        int result;
        bool changed;
    };
    const Case cases[] = {
        {"confirmation in other letter case", m_pin, "abcDEF12", "ABCdef12", static_cast<int>(0x80000002),
         false},
        {"wrong old PIN", "999999", "abcDEF12", "abcDEF12", static_cast<int>(CKR_PIN_INCORRECT), false},
        {"the right PIN, no confirmation", m_pin, "abcDEF12", "", 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostTrace::Clear();
        Set("Password", c.old);
        Set("NewPassword", c.newPin);
        Set("ConfirmPassword", c.confirm);
        EXPECT_EQ(Invoke("ChangePassword"), c.result) << HostTrace::Text();
        if (c.result == static_cast<int>(0x80000002))
        {
            EXPECT_TRUE(HostTrace::Has("Plg - New and confirm password not equal"));
        }
        EXPECT_EQ(PeerLogsIn(c.newPin), c.changed);
        EXPECT_EQ(PeerLogsIn(m_pin), !c.changed);
    }
    // The new PIN logs the engine in; the PIN texts never reach the trace.
    Set("Password", "abcDEF12");
    EXPECT_EQ(Invoke("Login"), 0);
    EXPECT_EQ(Get("LoggedIn"), "true");
    EXPECT_FALSE(HostTrace::Has("abcDEF12")) << HostTrace::Text();
    EXPECT_EQ(Invoke("Logout"), 0);
    EXPECT_EQ(Get("LoggedIn"), "false");
}

// PasswordType 0 changes the security officer's PIN after the SO login,
// which the change undoes.
TEST_P(PlgToken, TheOfficersPinChangesAfterItsLogin)
{
    if (GetParam().ours)
        GTEST_SKIP() << "our soft tokens have no security officer";
    Set("PasswordType", "CKU_SO");
    Set("Password", "87654321");
    Set("NewPassword", "12345678");
    EXPECT_EQ(Invoke("ChangePassword"), 0) << HostTrace::Text();
    // The peer's SO login (in the read-write session of a PIN
    // initialisation, which sets the same user PIN again).
    for (const char* so : {"12345678", "87654321"})
    {
        const std::string command = "pkcs11-tool --module " + m_module + " " + m_selection +
                                    " --login --login-type so --so-pin " + so + " --init-pin --new-pin " +
                                    m_pin + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()) == 0, std::string(so) == "12345678") << so;
    }
    EXPECT_TRUE(PeerLogsIn(m_pin));
}

// Without any of the three texts the dialog changes the PIN: its OK is 0,
// its cancel 1 with the PIN unchanged.
TEST_P(PlgToken, WithoutTextsTheDialogDecidesTheResult)
{
    UiScriptReset();
    UiScriptUseHeadless(true);
    const uint32_t change = kDlgChangePinTemplate;
    UiScriptPress(change, IDCANCEL);
    EXPECT_EQ(Invoke("ChangePassword"), 1);
    EXPECT_TRUE(PeerLogsIn(m_pin));
    UiScriptType(change, kDlgChangeOldField, m_pin);
    UiScriptType(change, kDlgChangeNewField, "24680246");
    UiScriptType(change, kDlgChangeConfirmField, "24680246");
    UiScriptPress(change, IDOK);
    UiScriptPress(kMessageBox, IDOK);
    EXPECT_EQ(Invoke("ChangePassword"), 0) << HostTrace::Text();
    EXPECT_TRUE(UiScriptErrors().empty());
    EXPECT_TRUE(PeerLogsIn("24680246"));
}

// A challenge of our module is 8 bytes of hex under a 600-second token
// time-out that a logout takes back; softhsm2 has no such extension (84).
// Random numbers are 16 hex digits, new each time.
TEST_P(PlgToken, ChallengeAndRandomNumbers)
{
    const int challenge = Invoke("GenerateChallenge");
    if (GetParam().ours)
    {
        EXPECT_EQ(challenge, 0) << HostTrace::Text();
        const std::string text = Get("Challenge");
        EXPECT_EQ(text.size(), 16u) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        Set("Password", m_pin);
        ASSERT_EQ(Invoke("Login"), 0);
        // The login forgets the challenge and takes the time-out back.
        EXPECT_EQ(Get("Challenge"), "(null)");
    }
    else
    {
        EXPECT_EQ(challenge, static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED));
        EXPECT_EQ(Get("Challenge"), "(null)");
    }
    const std::string first = Get("Random"), second = Get("Random");
    for (const std::string& random : {first, second})
    {
        EXPECT_EQ(random.size(), 16u) << random;
        EXPECT_EQ(random.find_first_not_of("0123456789ABCDEF"), std::string::npos) << random;
    }
    EXPECT_NE(first, second);
    Set("Seed", "some entropy");
    EXPECT_FALSE(HostTrace::Has("Plg - Failed to open session for random seed"));
}

// ResetToken hands the signer's "Data" to the module as "uvnreset" and
// empties the variable afterwards; without "Data" it deletes the [Reset]
// section of the local configuration instead.  InitToken wants "Password".
TEST_P(PlgToken, ResetTokenHandsItsDataOrDropsTheResetSection)
{
    if (!GetParam().ours)
        GTEST_SKIP() << "the reset data and the local configuration are our module's";
    const std::string local = m_folder / "local.cfg";
    std::ofstream(local, std::ios::app) << "[Reset]\nStep=1\n";
    // The module keeps its variables in the process environment, a value
    // set added to the list the variable holds; emptying it removes the
    // whole list.
    m_environment.Set("uvnreset", "earlier");
    Set("Data", "cmVzZXQgYmxvYg=="); // "reset blob" in Base64
    Set("Password", m_pin);
    Invoke("ResetToken");
    EXPECT_EQ(std::getenv("uvnreset"), nullptr) << std::getenv("uvnreset");
    EXPECT_NE(FileText(local).find("[Reset]"), std::string::npos) << FileText(local);
    Invoke("Reset");
    m_engine->SetActiveSlotCopies(m_slot);
    Set("Password", m_pin);
    setenv("uvnreset", "earlier", 1);
    Invoke("ResetToken");
    EXPECT_EQ(FileText(local).find("[Reset]"), std::string::npos) << FileText(local);
    // Without "Data" the module's variable is not touched.
    EXPECT_STREQ(std::getenv("uvnreset"), "earlier");
    HostTrace::Clear();
    Invoke("Reset");
    EXPECT_EQ(Invoke("InitToken"), 6);
    EXPECT_TRUE(HostTrace::Has("Plg - Parameter 'Password' not specified")) << HostTrace::Text();
}

// A page that [AllowedServers] does not list is refused the PIN operations
// (level 2); a page of mode "use" the reset of the user's data and the
// picture's path (level 3).  Each refusal is traced and audited, and the
// token keeps its PIN.
TEST_P(PlgToken, RefusedPagesChangeNoPin)
{
    const std::string audit = m_folder / "audit.txt";
    m_settings["Plugin/Audit"] = "1," + audit;
    m_settings["AllowedServers/https://shop.example"] = "2";
    Open();
    Set("Server", "https://other.example.net");
    Set("Password", m_pin);
    Set("NewPassword", "abcDEF12");
    EXPECT_EQ(Invoke("Login"), 1);
    EXPECT_EQ(Invoke("ChangePassword"), 1);
    Open();
    Set("Server", "https://shop.example");
    Set("FilePicture", m_folder / "face.jpg");
    EXPECT_EQ(Invoke("ResetUserData"), 1);
    for (const char* line :
         {"Plg - Invoke 'Login' BLOCKED", "Plg - Invoke 'ChangePassword' BLOCKED",
          "Plg - SetProperty 'NewPassword' BLOCKED", "Plg - SetProperty 'FilePicture' BLOCKED",
          "Plg - Invoke 'ResetUserData' BLOCKED"})
        EXPECT_TRUE(HostTrace::Has(line)) << line;
    m_engine.reset();
    const std::string lines = FileText(audit);
    for (const char* line : {"https://other.example.net,Invoke,Login,BLOCKED",
                             "https://other.example.net,Invoke,ChangePassword,BLOCKED",
                             "https://shop.example,SetProperty,FilePicture,BLOCKED",
                             "https://shop.example,Invoke,ResetUserData,BLOCKED"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
    EXPECT_TRUE(PeerLogsIn(m_pin));
    EXPECT_FALSE(PeerLogsIn("abcDEF12"));
}

INSTANTIATE_TEST_SUITE_P(Tokens, PlgToken,
                         ::testing::Values(PinTokenCase{"ours", true}, PinTokenCase{"softhsm", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows of the token, PIN and ePassport names with their levels.
TEST(PlgTokenAccess, TheAccessTablesHoldTheTokenAndPassportNames)
{
    GlobalSettings settings;
    ConfigureModule(settings);
    TokenPlg engine;
    ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    const int GET = PLG_ACCESS_GET, SET = PLG_ACCESS_SET, INVOKE = PLG_ACCESS_INVOKE;
    const struct
    {
        int kind;
        const char* name;
        const char* value;
        uint32_t level;
    } cases[] = {
        {GET, "Challenge", nullptr, 2},
        {GET, "Random", nullptr, 2},
        {GET, "PasswordStatus", nullptr, 2},
        {INVOKE, "GenerateChallenge", nullptr, 2},
        {INVOKE, "Login", nullptr, 2},
        {INVOKE, "Logout", nullptr, 2},
        {INVOKE, "ChangePassword", nullptr, 2},
        {INVOKE, "UnlockPassword", nullptr, 2},
        {INVOKE, "InitToken", nullptr, 2},
        {INVOKE, "ResetToken", nullptr, 2},
        {INVOKE, "ReadPassport", nullptr, 2},
        {INVOKE, "ResetUserData", nullptr, 3},
        {SET, "Timeout", "30", 1},

        {SET, "NewPassword", "abc", 2},
        {SET, "ConfirmPassword", "abc", 2},
        {SET, "UnlockPassword", "abc", 2},
        {SET, "Profile", "cardos", 1},
        {SET, "Seed", "entropy", 1},
        {SET, "TokenLabel", "mine", 1},
        {SET, "FileSOD", "/tmp/sod.bin", 3},
        {SET, "FileCOM", "/tmp/com.bin", 3},
        {SET, "FileDG1", "/tmp/dg1.bin", 3},
        {SET, "FileDG2", "/tmp/dg2.bin", 3},
        {SET, "FilePicture", "/tmp/face.jpg", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.GetAccessLevel(c.kind, c.name, c.value), c.level) << c.kind << " " << c.name;
}

// ---- The user's data ---------------------------------------------------------------------

// The reset keeps every other section of the user's configuration byte for
// byte, drops the soft-token registrations and [Temp], leaves nothing in
// the temp folder, replaces a planted link instead of writing through it,
// and goes on when the soft token refuses to reset without its PIN.
TEST(PlgUserData, ResetUserDataKeepsTheOtherSections)
{
    ScopedTempFolder folder;
    GlobalSettings settings;
    ConfigureModule(settings);
    ScopedEnvironment environment;
    const std::filesystem::path appData = folder / "appdata", data = appData / "uvn", temp = folder / "tmp";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(temp);
    environment.Set("UVN_FOLDER_APPDATA", appData);
    environment.Set("TMPDIR", temp);
    environment.Set("uvnconfiglocal", folder / "local.cfg");
    environment.Set("XDG_CACHE_HOME", folder / "cache");
    std::ofstream(folder / "local.cfg") << "[SoftToken]\n1=" << (folder / "user.tkn") << "\n";
    // The configuration files' own line ends.
    std::ofstream(data / "uvn.cfg")
        << "[Dialog]\r\nLanguage=de\r\n[SoftToken]\r\n1=" << (folder / "user.tkn")
        << "\r\n2=/nowhere/other.tkn\r\n[Temp]\r\nLeft=1\r\n[Cache]\r\nKept=yes\r\n";
    std::ofstream(data / "leftover.txt") << "old";
    // A planted link beside the configuration must not be written through.
    std::ofstream(folder / "victim.txt") << "untouched";
    std::filesystem::create_symlink(folder / "victim.txt", data / "planted");
    HostTrace::Start();
    {
        TokenPlg engine;
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(engine.EnsurePkcs11());
        // The soft token is made by its first login.
        engine.SetProperty("ActiveSlot", "100");
        engine.SetProperty("Password", "135790");
        ASSERT_EQ(engine.Invoke("Login"), 0) << HostTrace::Text();
        EXPECT_EQ(engine.Invoke("ResetUserData"), 0);
    }
    HostTrace::Stop();
    EXPECT_TRUE(HostTrace::Has("Plg - Reset user application data")) << HostTrace::Text();
    EXPECT_TRUE(HostTrace::Has("Plg - Reset slot 100 failed")) << HostTrace::Text();
    const std::string config = FileText(data / "uvn.cfg");
    EXPECT_NE(config.find("[Dialog]\r\nLanguage=de\r\n"), std::string::npos) << config;
    EXPECT_NE(config.find("[Cache]\r\nKept=yes\r\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("[Temp]"), std::string::npos) << config;
    EXPECT_EQ(config.find("user.tkn"), std::string::npos) << config;
    EXPECT_EQ(config.find("other.tkn"), std::string::npos) << config;
    struct stat info
    {
    };
    ASSERT_EQ(stat((data / "uvn.cfg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(data / "leftover.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink(data / "planted"));
    EXPECT_EQ(FileText(folder / "victim.txt"), "untouched");
    // No copy of the configuration in the temp folder (the test's own
    // settings live there too).
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
        EXPECT_EQ(entry.path().filename().string().find("uvn.cfg"), std::string::npos) << entry.path();
    // Only the configuration is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

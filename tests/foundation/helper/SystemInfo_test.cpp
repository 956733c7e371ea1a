/*
 * Checks what the program reports about its surroundings: system name, time stamps, user names,
 * cryptographic generators and whether it may show dialogs. Where the machine itself decides the
 * answer, the expected text comes from a shell command such as uname, date or id; elsewhere the
 * tests install a fake version, program path or desktop and take it out again. The tests on
 * ConfiguredTest have configuration files of their own in a temporary folder, so a setting written
 * by one case lasts for the later cases of that test. Trace output is gathered in g_lines through
 * a callback.
 */
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/SystemInfo.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/OsVersion.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/UserNames.h"
#include "foundation/trace/Trace.h"
#include "platform/CryptoApi.h"
#include "platform/UiDialog.h"
#include "platform/UiDialogScript.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Runs the command in a shell and returns its first line without the line end. If the command
// cannot be started or prints nothing the result is empty, so the comparison with it fails rather
// than passing unnoticed.
std::string FirstLine(const char* command)
{
    std::string out;
    if (FILE* pipe = popen(command, "r"))
    {
        char line[512];
        if (fgets(line, sizeof line, pipe))
            out = line;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(SystemInfoTest, WindowsNames)
{
    // A version without a name of its own falls back to its numbers, as in "4.20" or "NT 11.2".
    // For 10.0 the build decides: 21999 is still Windows 10 and 22000 is Windows 11, while type 3
    // turns 17762 into 2016 and 17763 into 2019. Blanks after a service pack are cut, and one made
    // of blanks adds no brackets.
    const struct
    {
        uint32_t platform, major, minor, build;
        uint8_t type;
        const char* servicePack;
        const char* name;
    } cases[] = {
        {0, 3, 1, 0, 1, "", "Microsoft Win32s"},
        {1, 4, 0, 0, 1, "", "Microsoft Windows 95"},
        {1, 4, 10, 0, 1, "", "Microsoft Windows 98"},
        {1, 4, 90, 0, 1, "", "Microsoft Windows Me"},
        {1, 4, 20, 0, 1, "", "Microsoft Windows 4.20"},
        {7, 1, 2, 0, 1, "", "Microsoft Windows 1.2"},
        {2, 5, 1, 2600, 1, "Service Pack 3  ", "Microsoft Windows XP (Service Pack 3)"},
        {2, 6, 0, 0, 1, "", "Microsoft Windows Vista"},
        {2, 6, 0, 0, 3, "", "Microsoft Windows 2008"},
        {2, 6, 1, 0, 1, "   ", "Microsoft Windows 7"},
        {2, 6, 3, 0, 2, "", "Microsoft Windows 2012 R2"},
        {2, 10, 0, 21999, 1, "", "Microsoft Windows 10"},
        {2, 10, 0, 22000, 1, "", "Microsoft Windows 11"},
        {2, 10, 0, 17762, 3, "", "Microsoft Windows 2016"},
        {2, 10, 0, 17763, 3, "", "Microsoft Windows 2019"},
        {2, 10, 0, 20287, 3, "", "Microsoft Windows 2022"},
        {2, 11, 2, 0, 1, "", "Microsoft Windows NT 11.2"},
    };
    for (const auto& c : cases)
    {
        OsVersionInfo v;
        v.platformId = c.platform;
        v.major = c.major;
        v.minor = c.minor;
        v.build = c.build;
        v.productType = c.type;
        std::snprintf(v.servicePack, sizeof v.servicePack, "%s", c.servicePack);
        HelperSetOsVersion(&v);
        char name[64];
        ASSERT_TRUE(HelperGetWindowsName(name, sizeof name));
        EXPECT_STREQ(name, c.name);
        // The buffer must have at least 64 bytes even for a name as short as "Microsoft Windows
        // 7", so 63 is refused in every case.
        EXPECT_FALSE(HelperGetWindowsName(name, 63));
    }
    // Null ends the pretending and brings back the built-in version.
    HelperSetOsVersion(nullptr);
    // Built in: the newest branch, naming the real kernel.
    char name[192];
    ASSERT_TRUE(HelperGetWindowsName(name, sizeof name));
    EXPECT_EQ(std::string(name), "Microsoft Windows 11 (" + FirstLine("uname -s") + " " +
                                     FirstLine("uname -r") + " " + FirstLine("uname -m") + ")");
}

TEST(SystemInfoTest, UtcTimeStamps)
{
    // The epoch, the leap day 2000-02-29, an ordinary moment and the last second of 2099.
    for (long when : {0L, 951782400L, 1700000000L, 4102444799L})
    {
        char stamp[16];
        ASSERT_TRUE(HelperFormatUtcTimeStamp(time_t(when), stamp, sizeof stamp));
        const std::string command = "date -u -d @" + std::to_string(when) + " +%Y%m%d%H%M%SZ";
        EXPECT_EQ(std::string(stamp), FirstLine(command.c_str()));
    }
    // A stamp has 14 digits and a 'Z', so it needs 16 bytes with the terminator; 15 must fail.
    char small[15];
    EXPECT_FALSE(HelperUtcTimeStamp(small, sizeof small));
    char now[16];
    ASSERT_TRUE(HelperUtcTimeStamp(now, sizeof now));
    EXPECT_EQ(std::strlen(now), 15u);
    EXPECT_EQ(now[14], 'Z');
}

TEST(SystemInfoTest, MillisecondsOfTheDay)
{
    const uint64_t midnight = 1700006400000ull; // 2023-11-15 00:00:00 UTC
    ASSERT_EQ(midnight / 1000 % 86400, 0u);
    const uint32_t before = HelperMillisecondsSinceAt(0, midnight - 1000);
    EXPECT_EQ(before, 86399000u);
    // The start lies one second before midnight and the end one second after it. The plain
    // difference, 1000 - 86399000, is negative; a day of 86400000 added to it gives 2000.
    EXPECT_EQ(HelperMillisecondsSinceAt(before, midnight + 1000), 2000u);
    EXPECT_EQ(HelperMillisecondsSinceAt(0, midnight + 12345), 12345u);
    // 3600750 ms into the day less the start at 500 leaves 3600250.
    EXPECT_EQ(HelperMillisecondsSinceAt(500, midnight + 3600000 + 750), 3600250u);
    EXPECT_LT(HelperMillisecondsSince(0), 86400000u);
}

TEST(SystemInfoTest, DevicePrefix)
{
    const struct
    {
        const char* text;
        bool flag;
        const char* result;
    } cases[] = {
        {"\\\\.\\Reader 0\\My key (1)", false, "My key (1)"},
        {"\\\\.\\Reader 0\\My key (1)", true, "My key (1)"},
        {"\\\\.\\Reader 0\\My key", true, "\\\\.\\Reader 0\\My key"},
        {"\\\\.\\Reader 0\\My key", false, "My key"},
        {"\\\\.\\Reader 0\\", false, "\\\\.\\Reader 0\\"},
        {"\\\\.\\Reader 0", false, "\\\\.\\Reader 0"},
        {"\\\\.\\\\x", false, "\\\\.\\\\x"},
        {"Container", false, "Container"},
        {"", true, ""},
    };
    for (const auto& c : cases)
    {
        // The prefix is removed in place, so each case works on a copy.
        char text[64];
        std::snprintf(text, sizeof text, "%s", c.text);
        StrStripDevicePrefix(text, c.flag);
        EXPECT_STREQ(text, c.result) << c.text;
    }
}

TEST(SystemInfoTest, ApplicationNumbers)
{
    // A list holds "pattern,number" items separated by ';', and the first match wins: Firefox gets
    // 0x10 = 16, not the 3 of the later "*". A pattern ending in a slash covers everything below
    // that folder, which leaves out /opt/toolsx; another one must equal the whole file name.
    // Letter case is ignored, and an item without a number does not match.
    const struct
    {
        const char* program;
        const char* list;
        bool match;
        uint32_t number;
    } cases[] = {
        {"/usr/bin/anything", "*,2", true, 2},
        {"/opt/tools/bin/viewer", "/opt/tools/,5", true, 5},
        {"/OPT/Tools/bin/viewer", "/opt/tools/,5", true, 5},
        {"/opt/toolsx/viewer", "/opt/tools/,5", false, 0},
        {"/usr/bin/Firefox", "chrome,1;firefox,0x10;*,3", true, 16},
        {"/usr/bin/firefox-esr", "firefox,7", false, 0},
        {"/usr/bin/firefox", "firefox;*,9", true, 9}, // an item without ',' never matches
        {"/usr/bin/firefox", ";;firefox,4", true, 4},
        {"/usr/bin/firefox", "firefox,", false, 0},
        {"/usr/bin/firefox", "", false, 0},
    };
    for (const auto& c : cases)
    {
        uint32_t number = 0;
        EXPECT_EQ(HelperMatchApplication(c.program, c.list, &number), c.match) << c.program << " " << c.list;
        EXPECT_EQ(number, c.number) << c.program << " " << c.list;
    }
}

TEST(SystemInfoTest, UserNames)
{
    char name[100];
    ASSERT_TRUE(HelperGetSessionUserName(name, sizeof name));
    EXPECT_EQ(std::string(name), FirstLine("id -un"));
    // One byte holds the terminator but no name.
    char tiny[1];
    EXPECT_FALSE(HelperGetSessionUserName(tiny, sizeof tiny));
    // With no function installed, the login name stands in for the principal name.
    ASSERT_TRUE(HelperGetUserPrincipalName(name, sizeof name));
    EXPECT_EQ(std::string(name), FirstLine("id -un"));

    // The lambda captures nothing and so converts to the plain function pointer wanted here.
    HelperSetPrincipalNameFunction(
        [](char* buffer, size_t size)
        {
            std::snprintf(buffer, size, "%s", "alice@EXAMPLE.ORG");
            return true;
        });
    ASSERT_TRUE(HelperGetUserPrincipalName(name, sizeof name));
    EXPECT_STREQ(name, "alice");
    // The realm is cut off before the size is checked: "alice" and its terminator need 6 bytes,
    // though the full principal name is much longer.
    char six[6];
    EXPECT_TRUE(HelperGetUserPrincipalName(six, sizeof six));
    char five[5];
    EXPECT_FALSE(HelperGetUserPrincipalName(five, sizeof five));
    HelperSetPrincipalNameFunction(nullptr);
}

TEST(SystemInfoTest, OpenSslGeneratorAgainstTheCommand)
{
    uint32_t version = 0;
    char text[64] = "";
    ASSERT_TRUE(HelperOpenSslGeneratorInfo(&version, text, sizeof text));
    EXPECT_NE(version, 0u);
    const std::string command = FirstLine("openssl version");
    // The command prints more after the version, so the helper's text only has to be the start of
    // its line.
    EXPECT_EQ(command.compare(0, std::strlen(text), text), 0) << command << " / " << text;
    // An empty text would pass the comparison above, being the start of any line; this check rules
    // that out.
    EXPECT_EQ(std::string(text).compare(0, 8, "OpenSSL "), 0);
}

class ConfiguredTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/uvn-sysinfo-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        m_global = m_dir + "/global.cfg";
        setenv(CONFIG_GLOBAL_VARIABLE, m_global.c_str(), 1);
        setenv("uvnconfiglocal", (m_dir + "/local.cfg").c_str(), 1);
        std::ofstream(m_global) << "[Other]\nKey=1\n";
    }
    void TearDown() override
    {
        unsetenv(CONFIG_GLOBAL_VARIABLE);
        unsetenv("uvnconfiglocal");
        // The fakes are global to the process and would otherwise answer in later tests too.
        HelperSetProgramPathFunction(nullptr);
        HelperSetDesktopVisibleFunction(nullptr);
        std::filesystem::remove_all(m_dir);
    }
    // Saves one setting to the global file. The view is closed before returning because its
    // changes reach the file only then, where the helper under test can read them.
    void Write(const char* section, const char* key, const char* value)
    {
        CConfig config;
        ASSERT_EQ(config.Open(1, m_global.c_str()), 0u);
        ASSERT_EQ(config.SetString(section, key, value, false), 0u);
        ASSERT_EQ(config.Close(true), 0u);
    }
    std::string m_dir, m_global;
};

// Kept outside the function because a plain function pointer cannot carry the path with it.
std::string g_program;
bool FakeProgram(char* buffer, size_t size)
{
    std::snprintf(buffer, size, "%s", g_program.c_str());
    return true;
}

TEST_F(ConfiguredTest, UserInterfaceByProgramAndDesktop)
{
    HelperSetProgramPathFunction(FakeProgram);
    HelperSetDesktopVisibleFunction([] { return true; });
    // The order matters: the rows with null must run before the first list is written, as a
    // written list stays. An empty list means the default one, but any other replaces it entirely,
    // so under "view;" lsass.exe may show dialogs and viewer may not. "view" already matches a
    // part of "viewer".
    const struct
    {
        const char* program;
        const char* list; // null: not configured
        bool show;
    } cases[] = {
        {"/usr/lib/lsass.exe", nullptr, false},
        {"/usr/bin/chrome.exe", nullptr, false},
        {"/usr/bin/Firefox.exe", nullptr, false},
        {"/usr/bin/viewer", nullptr, true},
        {"/usr/bin/viewer", "", true},
        {"/usr/bin/iexplore.exe", "", false}, // empty: the default list
        {"/usr/bin/viewer", "view;", false},
        {"/usr/bin/lsass.exe", "view;", true},
    };
    for (const auto& c : cases)
    {
        g_program = c.program;
        if (c.list)
            Write("Dialog", "NoUserInterface", c.list);
        EXPECT_EQ(HelperCanShowUserInterface(), c.show) << c.program << " " << (c.list ? c.list : "-");
    }
    g_program = "/usr/bin/viewer";
    HelperSetDesktopVisibleFunction([] { return false; });
    EXPECT_FALSE(HelperCanShowUserInterface());
}

TEST_F(ConfiguredTest, TheDefaultDesktopIsADisplayWithItsDialogBackendOrTheScript)
{
    HelperSetProgramPathFunction(FakeProgram);
    g_program = "/usr/bin/viewer";
    // The headless backend's scripted person sees every dialog.
    UiScriptUseHeadless(true);
    EXPECT_TRUE(HelperCanShowUserInterface());
    UiScriptUseHeadless(false);
    // With a real backend the answer depends on the machine's display, so the check below would
    // not hold. Skipping here leaves before DISPLAY is touched.
    if (UiDialogBackendName()[0] != 0)
        GTEST_SKIP() << "a dialog backend (" << UiDialogBackendName() << ") is there";
    // No backend: whatever the display variables say.
    const char* display = std::getenv("DISPLAY");
    // Copied, because setenv may invalidate the text that getenv returned.
    const std::string kept = display ? display : "";
    setenv("DISPLAY", ":99", 1);
    EXPECT_FALSE(HelperCanShowUserInterface());
    if (display)
        setenv("DISPLAY", kept.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST_F(ConfiguredTest, CompanionProgram)
{
    char path[260];
    // Three stages follow: no install directory, a directory without the program, and both. Only
    // the last gives a path.
    EXPECT_FALSE(HelperGetCompanionProgramPath(path, sizeof path));
    Write("Install", "Directory", m_dir.c_str());
    EXPECT_FALSE(HelperGetCompanionProgramPath(path, sizeof path));
    EXPECT_STREQ(path, "");
    const std::string expected = m_dir + "/uvnxcmt";
    // The file needs neither a program's contents nor execute permission; being there is enough.
    std::ofstream(expected) << "x";
    ASSERT_TRUE(HelperGetCompanionProgramPath(path, sizeof path));
    EXPECT_EQ(std::string(path), expected);
    char small[8];
    EXPECT_FALSE(HelperGetCompanionProgramPath(small, sizeof small));
}
} // namespace

namespace
{
std::vector<std::string> g_lines;
// The line is copied by its given length, so nothing depends on a terminator or on how long the
// caller's buffer lives.
void Collect(const char* line, int32_t length)
{
    g_lines.emplace_back(line, size_t(length));
}

// Looks for the text anywhere within a line, so whatever a line holds around it does not matter.
bool HasLine(const std::string& wanted)
{
    for (const std::string& line : g_lines)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

TEST_F(ConfiguredTest, InfoTraceLines)
{
    OsVersionInfo version;
    version.build = 19045;
    HelperSetOsVersion(&version);
    Write("Install", "Build", "6.9.0.1234");
    g_lines.clear();
    // The callback must be in place before the first call below, since the virtualized key is
    // traced once per process and would not come again.
    TraceSetCallback(Collect);
    HelperLogSystemInfo();
    HelperLogSystemInfo();
    TraceSetCallback(nullptr);
    HelperSetOsVersion(nullptr);
    char product[128] = "";
    EXPECT_TRUE(HasLine("Info - Microsoft Windows 10"));
    EXPECT_TRUE(HasLine(std::string("Info - '") + GetProductName(product, sizeof product) +
                        "' package '6.9.0.1234'"));
    // The registry root is named after the user, S-1-22-1- followed by the numeric user id, so it
    // has to be built at run time.
    const std::string virtualized =
        "Helper - Virtualized 'HKEY_USERS\\S-1-22-1-" + std::to_string(getuid()) + "_Classes\\VirtualStore'";
    size_t count = 0;
    for (const std::string& line : g_lines)
        count += line.find(virtualized) != std::string::npos;
    EXPECT_EQ(count, 1u); // once per process
    char copy[4096];
    size_t rootLength = 0;
    // An empty path yields the virtual store's root; only its first rootLength characters are
    // expected in the trace.
    ASSERT_TRUE(HelperGetVirtualizedPath("", copy, sizeof copy, &rootLength));
    EXPECT_TRUE(HasLine("Helper - Virtualized '" + std::string(copy, rootLength) + "'"));
}
} // namespace

namespace
{
TEST_F(ConfiguredTest, CryptoApiGeneratorMakesItsContainer)
{
    // Key containers go into the test's own folder, and so disappear with it.
    setenv("UVN_REGISTRY", (m_dir + "/registry").c_str(), 1);
    for (int round = 0; round < 2; ++round) // an existing container is made anew
    {
        g_lines.clear();
        TraceSetCallback(Collect);
        uint32_t version = 0;
        char text[65] = "";
        const bool ok = HelperCryptoApiGeneratorInfo(&version, text, sizeof text);
        TraceSetCallback(nullptr);
        ASSERT_TRUE(ok);
        EXPECT_EQ(version, 0x0200u);
        EXPECT_STREQ(text, MS_STRONG_PROV_A);
        EXPECT_TRUE(HasLine("Helper - CryptoAPI generator 'Microsoft Strong Cryptographic Provider' 0x0200"));
        HCRYPTPROV provider = 0;
        // Flags of 0 open an existing container and do not create one, so success shows that the
        // helper left its container behind.
        ASSERT_TRUE(CryptAcquireContextA(&provider, ProductIdentityPrefix(), nullptr, PROV_RSA_FULL, 0));
        CryptReleaseContext(provider, 0);
    }
    // Room for 9 characters: a long provider name is cut to "Microsoft" and still counts as
    // success, unlike the other helpers here, which refuse a small buffer. The version may be
    // null.
    char small[10];
    ASSERT_TRUE(HelperCryptoApiGeneratorInfo(nullptr, small, sizeof small));
    EXPECT_STREQ(small, "Microsoft");
    // Without a place for containers the provider cannot answer.
    setenv("UVN_REGISTRY", (m_dir + "/global.cfg/registry").c_str(), 1);
    // The registry path now leads through global.cfg, an ordinary file, so no folder can be made
    // below it.
    EXPECT_FALSE(HelperCryptoApiGeneratorInfo(nullptr, small, sizeof small));
    // TearDown does not know this variable, so the test has to remove it.
    unsetenv("UVN_REGISTRY");
}
} // namespace

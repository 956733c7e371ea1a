/*
 * Looks up the install folders of browsers from their registry entries and checks the trace lines
 * that list them. Each test gets a temporary folder that holds its registry and two stub programs,
 * one marked 64-bit and one 32-bit. The tests register a stub as a browser's program or make it
 * the calling program, because the lookups depend on the kind of program found there.
 * Registrations are written first, then the lookup or HelperLogSystemInfo reads them back through
 * UVN_REGISTRY.
 */
#include "foundation/helper/BrowserFolders.h"

#include "foundation/helper/FileServices.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/SystemInfo.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

// The hook is a plain function without access to the fixture, so the path it reports is kept in a
// global. A test can change it between two lookups without setting the hook again.
std::string g_caller;
bool Caller(char* buffer, size_t size)
{
    std::snprintf(buffer, size, "%s", g_caller.c_str());
    return true;
}

// A registry of browser registrations in a fresh root; the calling program
// is a file of the test's choice.
class BrowserFoldersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/uvn-browsers-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("UVN_REGISTRY", (m_dir + "/registry").c_str(), 1);
        m_program64 = m_dir + "/bin64";
        m_program32 = m_dir + "/bin32";
        WriteProgram(m_program64, ELFCLASS64);
        WriteProgram(m_program32, ELFCLASS32);
        g_caller = m_program32;
        HelperSetCallingProgramFunction(Caller);
    }
    void TearDown() override
    {
        // The hook is process-wide state and is taken back here, so that later tests do not get a
        // path in a deleted folder.
        HelperSetCallingProgramFunction(nullptr);
        unsetenv("UVN_REGISTRY");
        fs::remove_all(m_dir);
    }
    static void WriteProgram(const std::string& path, unsigned char elfClass)
    {
        // Only the identification and the type are filled in; the rest stays zero. The 64-bit
        // header struct serves for both classes because these two fields lie at the same offsets
        // in a 32-bit header.
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = elfClass;
        header.e_type = ET_DYN;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
    }
    static void Set(HKEY root, const std::string& key, const char* name, const std::string& value)
    {
        // A failed ASSERT leaves only this helper: the test is marked as failed but goes on.
        ASSERT_EQ(RegistrySetString(root, key.c_str(), name, value.c_str()), 0);
    }
    // A browser registration: CurrentVersion and its Main key.
    void Register(int browser, const std::string& current, const std::string& subkey,
                  const std::string& program, const std::string& directory)
    {
        // The current version and the subkey are passed separately, so a test can register a
        // version that differs from the name of the key holding its Main data.
        const std::string key = NetscapeBrowserKey(browser);
        Set(HKEY_LOCAL_MACHINE, key, "CurrentVersion", current);
        Set(HKEY_LOCAL_MACHINE, key + "\\" + subkey + "\\Main", "PathToExe", program);
        Set(HKEY_LOCAL_MACHINE, key + "\\" + subkey + "\\Main", "Install Directory", directory);
    }
    void RegisterChrome(HKEY root, const char* client, const std::string& uninstall)
    {
        Set(root, std::string("SOFTWARE\\Google\\Update\\ClientState\\") + client, "UninstallString",
            uninstall);
    }

    std::string m_dir, m_program64, m_program32;
};

TEST_F(BrowserFoldersTest, InstallFoldersOfTheNetscapeFamily)
{
    Register(kFirefox, "115.0 (x64 en-US)", "115.0 (x64 en-US)", m_program64, m_dir + "/firefox");
    // The current version says "102.1 ESR (x64)" while the key is named "102.1 (x64)", so the
    // lookup has to drop the ESR word to find it. The folder already ends in a slash, which must
    // not be doubled.
    Register(kFirefoxEsr, "102.1 ESR (x64)", "102.1 (x64)", m_program64, m_dir + "/esr/");
    // The registered program is the 32-bit stub, and such a registration is not accepted here.
    Register(kThunderbird, "102.0", "102.0", m_program32, m_dir + "/thunderbird");
    Register(kMozilla, "1.7", "1.8", m_program64, m_dir + "/mozilla"); // version names a missing key
    // The key is complete, but the program it names does not exist, so the browser counts as not
    // found.
    Register(kNetscape, "9.0", "9.0", m_dir + "/missing", m_dir + "/netscape");
    const struct
    {
        // Besides the registered browsers, the cases cover two without a registration and the
        // indexes just outside the valid range, -1 and the count itself.
        int browser;
        const char* folder; // below m_dir; null: not found
    } cases[] = {
        {kFirefox, "/firefox/"},     {kFirefoxEsr, "/esr/"}, {kThunderbird, nullptr},
        {kMozilla, nullptr},         {kNetscape, nullptr},   {kNetscapeNavigator, nullptr},
        {kNetscapeBrowser, nullptr}, {-1, nullptr},          {kNetscapeBrowserCount, nullptr},
    };
    for (const auto& c : cases)
    {
        // The buffer starts with text in it, so the comparison also proves that a failed lookup
        // empties it.
        char folder[260] = "x";
        EXPECT_EQ(NetscapeGetInstallDirectory(c.browser, folder, sizeof folder), c.folder != nullptr)
            << c.browser;
        EXPECT_EQ(std::string(folder), c.folder ? m_dir + c.folder : "") << c.browser;
    }
    // Eight bytes cannot hold even the temporary folder's path; the lookup must fail and not
    // return a cut path.
    char small[8];
    EXPECT_FALSE(NetscapeGetInstallDirectory(kFirefox, small, sizeof small));
}

TEST_F(BrowserFoldersTest, ChromeFolderFromTheUpdaterRegistration)
{
    // Three clients are registered for the user, and the folder of {8A} is the expected one. It is
    // the uninstall command cut before its Installer part: ".../120.0.6099.130/Installer/setup
    // --uninstall" gives ".../120.0.6099.130/".
    RegisterChrome(HKEY_CURRENT_USER, "{0A}", "/home/u/tools/remove.sh");
    RegisterChrome(HKEY_CURRENT_USER, "{8A}",
                   "/home/u/chrome/Application/120.0.6099.130/Installer/setup --uninstall");
    RegisterChrome(HKEY_CURRENT_USER, "{9A}", "/home/u/other/1.0/Installer/setup");
    // The machine-wide entry uses backslashes, and the folder found keeps them.
    RegisterChrome(HKEY_LOCAL_MACHINE, "{8A}", "C:\\Chrome\\Application\\119.0.1\\Installer\\setup.exe");
    const struct
    {
        bool perUser;
        std::string caller;
        const char* folder; // null: not found
    } cases[] = {
        {true, m_program32, "/home/u/chrome/Application/120.0.6099.130/"},
        {false, m_program32, "C:\\Chrome\\Application\\119.0.1\\"},
        {true, m_program64, nullptr}, // only for a calling program that is not a 64-bit one
    };
    for (const auto& c : cases)
    {
        g_caller = c.caller;
        char folder[260] = "x";
        EXPECT_EQ(NetscapeGetChromeDirectory(c.perUser, folder, sizeof folder), c.folder != nullptr);
        EXPECT_STREQ(folder, c.folder ? c.folder : "");
    }
    g_caller = m_program32;
    // The folder found above has 42 characters, so 20 bytes are too few.
    char small[20];
    EXPECT_FALSE(NetscapeGetChromeDirectory(true, small, sizeof small));
    unsetenv("UVN_REGISTRY");
    // Points to a registry without entries. It still lies below m_dir, so TearDown removes
    // whatever is created there.
    setenv("UVN_REGISTRY", (m_dir + "/empty").c_str(), 1);
    char folder[260];
    EXPECT_FALSE(NetscapeGetChromeDirectory(true, folder, sizeof folder));
}

TEST_F(BrowserFoldersTest, InfoTraceNamesTheBrowsersFound)
{
    Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", "9.11.19041.0");
    // The two version numbers come from different keys and are joined in one trace line, the
    // second in parentheses.
    Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "MinorVersion",
        "11.0.19041");
    Register(kNetscapeBrowser, "8.1", "8.1", m_program64, m_dir + "/nsb");
    Register(kMozilla, "1.7", "1.7", m_program64, m_dir + "/mozilla");
    Register(kFirefox, "115.0", "115.0", m_program64, m_dir + "/firefox");
    Register(kFirefoxEsr, "102.1 ESR", "102.1", m_program64, m_dir + "/esr");
    Register(kThunderbird, "102.0", "102.0", m_program64, m_dir + "/tb");
    // No version value is registered for Chrome: the 119.0.1 in its trace line can only come from
    // the folder name in the uninstall command.
    RegisterChrome(HKEY_LOCAL_MACHINE, "{8A}", "/opt/chrome/119.0.1/Installer/setup");
    RegisterChrome(HKEY_CURRENT_USER, "{8A}", "/home/u/chrome/120.0.2/Installer/setup");
    TraceCapture trace;
    HelperLogSystemInfo();
    for (const std::string& line :
         {std::string("Info - Internet Explorer 9.11.19041.0 (11.0.19041)"),
          "Info - Netscape 8.1 '" + m_dir + "/nsb/'", "Info - Mozilla 1.7 '" + m_dir + "/mozilla/'",
          "Info - FireFox 115.0 '" + m_dir + "/firefox/'", "Info - Thunderbird 102.0 '" + m_dir + "/tb/'",
          std::string("Info - Chrome 119.0.1 '/opt/chrome/119.0.1/'"),
          std::string("Info - Chrome 120.0.2 '/home/u/chrome/120.0.2/'")})
        EXPECT_TRUE(trace.Contains(line)) << line << "\n" << trace.All();
    EXPECT_FALSE(trace.Contains("/esr/")) << trace.All(); // the ESR entry is not listed
}

TEST_F(BrowserFoldersTest, InfoTraceWithoutBrowsers)
{
    g_caller = m_program64;
    TraceCapture trace;
    HelperLogSystemInfo();
    // The Internet Explorer line is written even without any version, with both places left empty,
    // while the other browsers get no line at all.
    EXPECT_TRUE(trace.Contains("Info - Internet Explorer  ()")) << trace.All();
    for (const char* name : {"Netscape", "Mozilla", "FireFox", "Thunderbird", "Chrome"})
        EXPECT_FALSE(trace.Contains(std::string("Info - ") + name)) << trace.All();
}

} // namespace

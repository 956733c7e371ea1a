/*
 * Checks how the process finds its folders: temp, system, user data, install, program and module
 * folder, and the order in which environment, registry and configuration are asked. The fixture
 * redirects these sources into a temp folder, an in-memory registry and a configuration of its
 * own. Several answers are kept for the process after the first call, so a test that changes a
 * source has to call HelperResetFolderCaches before it asks again, or it shows on purpose that the
 * old answer stays. One test has threads make that first call together.
 */
#include "foundation/helper/Folders.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/HelperSeams.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
GlobalSettings g_config;                       // the global configuration
std::map<std::string, std::string> g_registry; // "key/name" -> value

// Stands in for the system registry. The result false means that the value is not registered and
// leaves the output as it was.
bool ReadRegistry(const char* key, const char* name, std::string& value)
{
    const auto it = g_registry.find(std::string(key) + "/" + name);
    if (it == g_registry.end())
        return false;
    value = it->second;
    return true;
}

// On Linux this link names the running executable, so the expected folder is found without the
// helpers under test. The "/" is added because parent_path drops it.
std::string ProgramFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

// Every folder of the process below one temp folder; caches and seams reset.
class FoldersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Variables inherited from the shell or build machine would otherwise decide the results.
        for (const char* name : {"UVN_FOLDER_APPDATA", "UVN_FOLDER_SYSTEM", "UVN_FOLDER_WINDOWS",
                                 "UVN_FOLDER_PROGRAM_FILES", "UVN_FOLDER_INTERNET_CACHE", "XDG_CONFIG_HOME",
                                 "XDG_CACHE_HOME", "TEMP", "TMP", "uvnconfiglocal"})
            m_environment.Unset(name);
        m_environment.Set("HOME", m_folder / "home");
        // The folder does not exist until a test creates it, so a product installed on the machine
        // cannot be found by accident.
        m_environment.Set("UVN_FOLDER_PROGRAM_FILES", m_folder / "programs");
        g_config.Install();
        g_registry.clear();
        HelperSetRegistryReader(ReadRegistry);
        // Comes after the sources are set up, so that the first lookup of the test reads these and
        // nothing kept from the test before.
        HelperResetFolderCaches();
    }

    void TearDown() override
    {
        g_config.Remove();
        HelperSetRegistryReader(nullptr);
        HelperResetFolderCaches();
    }

    // Calls a getter with a normal buffer and turns failure into "(none)", which differs from an
    // empty answer. The result is used as a truth value; getters that report 0 for success, such
    // as OsGetFolder, are wrapped in a lambda by the caller.
    template <typename Getter> static std::string Text(Getter getter)
    {
        char buffer[260] = "";
        return getter(buffer, sizeof buffer) ? std::string(buffer) : "(none)";
    }

    // The buffer of GetInstallDirectory is input and output: its content on entry can choose the
    // folder, so it is filled first. The size passed on may be smaller than the real buffer to
    // test the limits.
    static std::string InstallDirectory(const std::string& content, size_t size = 260)
    {
        char buffer[260];
        std::snprintf(buffer, sizeof buffer, "%s", content.c_str());
        return GetInstallDirectory(buffer, size) ? std::string(buffer) : "(none)";
    }

    ScopedTempFolder m_folder;
    // Declared after the folder and so destroyed before it: the environment is put back while the
    // folder it names still exists.
    ScopedEnvironment m_environment;
};

TEST_F(FoldersTest, TempPathTakesTempThenTmpThenSystemTemp)
{
    fs::create_directories(m_folder / "system");
    // With size 8, "/t/temp" has 7 characters and just fits with its terminator, so no "/" is
    // added. "/t/temp-long" does not fit and the search goes on to TMP, where "/t/tmp/" fills the
    // 8 bytes exactly. An empty variable counts as unset. The last row shows that a system temp
    // folder must exist, while TEMP and TMP are taken as they are.
    const struct
    {
        const char* temp; // null: unset
        const char* tmp;
        std::string tmpdir;
        size_t size;
        std::string expected; // "" for none
    } cases[] = {
        {"/t/temp", "/t/tmp", "", 260, "/t/temp/"},
        {"/t/temp/", nullptr, "", 260, "/t/temp/"},
        {"", "/t/tmp", "", 260, "/t/tmp/"},
        {nullptr, "/t/tmp", "", 260, "/t/tmp/"},
        // The variable must be shorter than the buffer; the "/" is added only when it fits.
        {"/t/temp", "/t/tmp", "", 8, "/t/temp"},
        {"/t/temp-long", "/t/tmp", "", 8, "/t/tmp/"},
        {nullptr, nullptr, m_folder / "system", 260, m_folder / "system/"},
        {nullptr, nullptr, m_folder / "missing", 260, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.temp ? c.temp : "-") << " " << (c.tmp ? c.tmp : "-") << " "
                                        << c.tmpdir << " " << c.size);
        ScopedEnvironment environment;
        c.temp ? environment.Set("TEMP", c.temp) : environment.Unset("TEMP");
        c.tmp ? environment.Set("TMP", c.tmp) : environment.Unset("TMP");
        environment.Set("TMPDIR", c.tmpdir);
        char buffer[260] = "unchanged";
        const size_t length = HelperGetTempPath(buffer, c.size);
        // The length includes the added "/" but not the terminator; 0 means no folder.
        EXPECT_EQ(length, c.expected.size());
        if (length)
        {
            EXPECT_EQ(std::string(buffer), c.expected);
        }
    }
}

TEST_F(FoldersTest, TempFileNameStaysInTheTempFolder)
{
    m_environment.Set("TEMP", m_folder.Path());
    char name[260];
    ASSERT_TRUE(HelperTempFileName("gz", name, sizeof name));
    char pid[32];
    // The process number is padded to at least four digits, so 42 gives "0042".
    std::snprintf(pid, sizeof pid, "%.4u", static_cast<unsigned>(getpid()));
    EXPECT_EQ(std::string(name), m_folder.Path() + "/~uvngz" + pid + ".txt");
    // A prefix with a "/" could lead out of the temp folder and is refused. The two calls after
    // that fail for lack of room, one through a long prefix and one through a small buffer.
    EXPECT_FALSE(HelperTempFileName("../escape", name, sizeof name));
    EXPECT_FALSE(HelperTempFileName("a/b", name, sizeof name));
    EXPECT_FALSE(HelperTempFileName(std::string(240, 'n').c_str(), name, sizeof name));
    EXPECT_FALSE(HelperTempFileName("gz", name, 10));
}

TEST_F(FoldersTest, SpecialFoldersEndInSeparator)
{
    m_environment.Set("UVN_FOLDER_SYSTEM", "/sys/lib");
    m_environment.Set("UVN_FOLDER_WINDOWS", "/win/");
    m_environment.Set("UVN_FOLDER_INTERNET_CACHE", m_folder / "cache");
    EXPECT_EQ(Text(OsGetSystemFolder), "/sys/lib/");
    EXPECT_EQ(Text(OsGetWindowsFolder), "/win/");
    EXPECT_EQ(Text(OsGetInternetCacheFolder), m_folder / "cache/");
    // OsGetFolder and OsGetKnownFolder give the path as it is set, without the added separator. An
    // unknown number such as 999 is a failure, and so is a buffer too small for the path.
    EXPECT_EQ(Text([](char* b, size_t s) { return OsGetFolder(CSIDL_SYSTEM, b, s) == 0; }), "/sys/lib");
    EXPECT_EQ(Text([](char* b, size_t s) { return OsGetFolder(999, b, s) == 0; }), "(none)");
    EXPECT_EQ(Text([](char* b, size_t s) { return OsGetKnownFolder(FOLDERID_InternetCache, b, s); }),
              m_folder / "cache");
    EXPECT_EQ(Text([](char* b, size_t) { return OsGetFolder(CSIDL_SYSTEM, b, 4) == 0; }), "(none)");

    // Kept for the process: a later change of the environment is not seen.
    m_environment.Set("UVN_FOLDER_SYSTEM", "/other");
    m_environment.Set("UVN_FOLDER_INTERNET_CACHE", "/other");
    EXPECT_EQ(Text(OsGetSystemFolder), "/sys/lib/");
    EXPECT_EQ(Text(OsGetInternetCacheFolder), m_folder / "cache/");
}

TEST_F(FoldersTest, UserDataFolderIsCreatedPrivateAndKept)
{
    m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "appdata");
    EXPECT_EQ(Text(OsGetUserDataFolder), m_folder / "appdata/uvn/");
    struct stat status
    {
    };
    ASSERT_EQ(stat((m_folder / "appdata/uvn").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The folder holds user data, so group and others get no access.
    EXPECT_EQ(status.st_mode & 077, 0u);

    m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "elsewhere");
    EXPECT_EQ(Text(OsGetUserDataFolder), m_folder / "appdata/uvn/");
    // Without the reset the folder kept above would be returned again. The steps from here on show
    // the fallback: XDG_CONFIG_HOME comes next, then ".config" below HOME.
    HelperResetFolderCaches();
    m_environment.Unset("UVN_FOLDER_APPDATA");
    m_environment.Set("XDG_CONFIG_HOME", m_folder / "xdg");
    EXPECT_EQ(Text(OsGetUserDataFolder), m_folder / "xdg/uvn/");
    HelperResetFolderCaches();
    m_environment.Unset("XDG_CONFIG_HOME");
    EXPECT_EQ(Text(OsGetUserDataFolder), m_folder / "home/.config/uvn/");
}

TEST_F(FoldersTest, InstallFolderTakesRegistryThenProductFolderThenModuleFolder)
{
    // Built as ReadRegistry looks it up: the key with its backslashes, a "/", then the value name.
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\uvn/InstallLocation";
    const struct
    {
        const char* registered; // null: not registered
        bool productFolder;
        std::string expected;
    } cases[] = {
        {"/opt/registered", true, "/opt/registered/"},
        {"/opt/registered/", false, "/opt/registered/"},
        {"\\opt\\from\\windows", false, "/opt/from/windows/"},
        {nullptr, true, m_folder / "programs/Vexlo/"},
        {nullptr, false, ProgramFolder()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // The sources are emptied for each row, the folder on disk included, because an answer or
        // folder from the row before would decide this one.
        HelperResetFolderCaches();
        g_registry.clear();
        if (c.registered)
            g_registry[key] = c.registered;
        fs::remove_all(m_folder / "programs");
        if (c.productFolder)
            fs::create_directories(m_folder / "programs/Vexlo");
        char buffer[260];
        const size_t length = OsGetInstallFolder(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, length), c.expected);
    }
    // Kept: a registration made later is not seen in this process.
    g_registry[key] = "/opt/later";
    // The last row found neither a registration nor a product folder, so the program folder is
    // what was kept.
    EXPECT_EQ(Text([](char* b, size_t s) { return OsGetInstallFolder(b, s) != 0; }), ProgramFolder());
    char tiny[4];
    EXPECT_EQ(OsGetInstallFolder(tiny, sizeof tiny), 0u);
}

TEST_F(FoldersTest, InstallDirectoryFromConfigurationOrBufferContent)
{
    m_environment.Set("UVN_H8_PROGRAMS", "/pf");
    m_environment.Set("UVN_FOLDER_SYSTEM", "/sys32");
    // A configured directory wins over the buffer content. Without one, "%SYSTEM%" in any case of
    // letters gives the system folder and a text with a variable is expanded, while an empty text
    // or a plain path leads to the product folder. That folder is never created here, so it is
    // named without having to exist. For "/abc" the sum is 6: size 6 leaves the "/" out, size 7
    // adds it.
    const struct
    {
        const char* configured; // null: no [Install] Directory
        std::string content;
        size_t size;
        std::string expected;
    } cases[] = {
        {"%UVN_H8_PROGRAMS%\\X", "", 260, "/pf/X/"},
        {"/opt/already/", "", 260, "/opt/already/"},
        {"/opt/configured", "%SYSTEM%", 260, "/opt/configured/"},
        {nullptr, "%SYSTEM%", 260, "/sys32/"},
        {nullptr, "%system%", 260, "/sys32/"},
        {nullptr, "%UVN_H8_PROGRAMS%/Y", 260, "/pf/Y/"},
        {nullptr, "", 260, m_folder / "programs/Vexlo/"},
        {nullptr, "/ignored/path", 260, m_folder / "programs/Vexlo/"},
        // The "/" is added only when length + 2 stays below the size.
        {"/abc", "", 6, "/abc"},
        {"/abc", "", 7, "/abc/"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.content + " " + (c.configured ? c.configured : "-"));
        HelperResetFolderCaches();
        g_config.clear();
        if (c.configured)
            g_config["Install/Directory"] = c.configured;
        EXPECT_EQ(InstallDirectory(c.content, c.size), c.expected);
    }
    // The configured directory is kept for the process.
    g_config["Install/Directory"] = "/opt/changed";
    // Still the answer of the last row, since the caches were not reset after the change.
    EXPECT_EQ(InstallDirectory(""), "/abc/");
}

TEST_F(FoldersTest, ProgramAndModulePaths)
{
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(Text(HelperGetApplicationPath), program);
    EXPECT_EQ(Text(HelperGetApplicationFolder), ProgramFolder());
    // Code linked into the program: the module is the program.
    EXPECT_EQ(Text(OsGetModulePath), program);
    EXPECT_EQ(Text([](char* b, size_t s) { return OsGetModuleFolder(b, s) != 0; }), ProgramFolder());
    // The two getters differ on a buffer that is too small: the path getter leaves the content
    // alone, the folder getter empties it.
    char small[4] = "abc";
    EXPECT_FALSE(HelperGetApplicationPath(small, sizeof small));
    EXPECT_STREQ(small, "abc");
    EXPECT_FALSE(HelperGetApplicationFolder(small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST_F(FoldersTest, ThreadsRacingOnFirstUseGetOneFolder)
{
    m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "appdata");
    for (int round = 0; round < 5; ++round)
    {
        // Done before the threads start, so that they all meet empty caches and compete for the
        // first lookup.
        HelperResetFolderCaches();
        // Sized beforehand: each thread writes its own element and the vector never moves. The
        // results are read after the joins.
        std::vector<std::string> results(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back(
                [&results, i]
                {
                    char buffer[260] = "";
                    char install[260] = "";
                    OsGetUserDataFolder(buffer, sizeof buffer);
                    OsGetInstallFolder(install, sizeof install);
                    results[i] = std::string(buffer) + "|" + install;
                });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::string& result : results)
            EXPECT_EQ(result, m_folder / "appdata/uvn/|" + ProgramFolder());
    }
}
} // namespace

/*
 * Checks where the local and global configuration files are looked for, and what reading, writing
 * and deleting do once those locations are installed. Each test builds a small installation from
 * environment variables, a registry folder and files below a temp folder, then adds sources one by
 * one to see which wins. The tests call the finding functions directly for precedence, and install
 * them as the location provider when the configuration view is under test. Folder names are cached
 * by the process, so the caches must be reset whenever the folders behind them change.
 */
#include "foundation/config/ConfigLocations.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/config/ConfigRegistryPath.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\uvn";

// Reads in binary mode, so that the CR LF line ends of rewritten files stay visible to the
// comparison.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a test can name a file in a folder that does not exist yet.
// The stream is closed at the end of its statement.
void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The folder of this test program, with "/".
std::string ProgramFolder()
{
    // readlink adds no terminator, so the length it returns decides. If it fails, the program name
    // is empty, rfind gives npos, and npos + 1 wraps to 0, which makes the result empty too.
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program(path, length > 0 ? static_cast<size_t>(length) : 0);
    return program.substr(0, program.rfind('/') + 1);
}

std::vector<std::string> g_trace;
void RecordTrace(const char* line, int32_t length)
{
    // Drops the last character of the line; the length must therefore be at least 1.
    g_trace.emplace_back(line, static_cast<size_t>(length) - 1);
}

// A fresh installation: registry, folders and environment in a temp folder.
class ConfigLocationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("UVN_REGISTRY", m_folder / "registry");
        m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "appdata");
        m_environment.Set("UVN_FOLDER_PROGRAM_FILES", m_folder / "programs");
        m_environment.Unset("uvnconfiglocal");
        m_environment.Unset("UVN_CONFIG_GLOBAL");
        // Comes after the variables are set: folders cached by an earlier test would otherwise
        // still be answered.
        HelperResetFolderCaches();
    }
    void TearDown() override
    {
        ConfigSetLocationProvider(nullptr);
        TraceSetCallback(nullptr);
        HelperResetFolderCaches();
    }

    // Turns a failed lookup into an empty string, so a test can compare the path in one step and a
    // failure shows as a mismatch.
    std::string Local()
    {
        char path[260];
        return ConfigFindLocalPath(path, sizeof path) == CKR_OK ? path : "";
    }
    std::string Global()
    {
        char path[260];
        return ConfigFindGlobalPath(path, sizeof path) == CKR_OK ? path : "";
    }

    // Destroyed after m_environment, which is declared later and holds variables that point into
    // this folder.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

TEST_F(ConfigLocationsTest, LocalPathFromVariableRegistryOrUserFolder)
{
    EXPECT_EQ(Local(), m_folder / "appdata/uvn/uvn.cfg");

    ASSERT_EQ(
        RegistrySetString(HKEY_LOCAL_MACHINE, kUninstallKey, "ConfigurationLocal", "%HOME%/registered.cfg"),
        0);
    // HOME is changed after the value was registered, and the lookup follows the new HOME: the
    // registry keeps the %HOME% notation and it is expanded when read.
    m_environment.Set("HOME", m_folder.Path());
    EXPECT_EQ(Local(), m_folder / "registered.cfg");

    m_environment.Set("TEMP", m_folder / "temp");
    m_environment.Set("uvnconfiglocal", "%TEMP%/mine.cfg");
    // The variable wins over the registered path, and its own %TEMP% is expanded as well.
    EXPECT_EQ(Local(), m_folder / "temp/mine.cfg");

    // A variable of 260 characters or more is passed over.
    m_environment.Set("uvnconfiglocal", "/" + std::string(300, 'x'));
    // Passing over the variable leads to the next source, the registered path, and not straight to
    // the default in the user folder.
    EXPECT_EQ(Local(), m_folder / "registered.cfg");

    ASSERT_TRUE(ConfigSetLocalPath((m_folder / "set.cfg").c_str()));
    // The overlong variable is still set and still passed over, so the path just set is the one
    // found.
    EXPECT_EQ(Local(), m_folder / "set.cfg");
}

TEST_F(ConfigLocationsTest, GlobalPathInOrderOfPrecedence)
{
    // Nothing registered, no file: the own module's folder.
    EXPECT_EQ(Global(), ProgramFolder() + "uvn.cfg");

    // The registry configuration key of the product, when it exists.
    char registryPath[260];
    // False says that the key does not exist yet, but the path is filled in all the same and is
    // used to create the key in the next step.
    EXPECT_FALSE(ConfigGetRegistryGlobalPath(registryPath, sizeof registryPath));
    // Adding 5 skips the leading "HKLM\", as the root key is passed separately.
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, registryPath + 5, "x", "1"), 0);
    EXPECT_EQ(Global(), registryPath);

    // A file in the install folder comes before it.
    const std::string installed = m_folder / "programs/Vexlo/uvn.cfg";
    WriteText(installed, "[Install]\n");
    // The lookups above may have cached the install folder before it existed, so the caches are
    // reset before asking again.
    HelperResetFolderCaches();
    EXPECT_EQ(Global(), installed);

    // A registered path comes first, even when there is no such file.
    ASSERT_TRUE(ConfigRegisterUninstall("/nowhere/registered.cfg"));
    EXPECT_EQ(Global(), "/nowhere/registered.cfg");
    char registered[260];
    ASSERT_TRUE(ConfigGetRegisteredPath(false, registered, sizeof registered));
    EXPECT_STREQ(registered, "/nowhere/registered.cfg");
    // The first argument chooses local (true) or global (false). Only a global path has been
    // registered, so asking for the local one fails.
    EXPECT_FALSE(ConfigGetRegisteredPath(true, registered, sizeof registered));

    // A path that looks like value notation is stored as text.
    ASSERT_TRUE(ConfigRegisterUninstall("hex:41,42"));
    EXPECT_EQ(Global(), "hex:41,42");

    m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "override.cfg");
    // The override variable beats even the registered path, which is still in place here.
    EXPECT_EQ(Global(), m_folder / "override.cfg");
}

TEST_F(ConfigLocationsTest, InstalledLocationsServeTheConfigurationView)
{
    ASSERT_TRUE(ConfigRegisterUninstall((m_folder / "global.cfg").c_str()));
    ASSERT_TRUE(ConfigSetLocalPath((m_folder / "user/local.cfg").c_str()));
    WriteText(m_folder / "global.cfg", "[S]\nA=global\nB=global\nN=0x1F\nF=1\n");
    WriteText(m_folder / "user/local.cfg", "[S]\nA=local\nZ=0\n");
    // From here on the ConfigGet functions take their paths from the registered locations set up
    // above.
    ConfigLocationsInstall();

    char path[260];
    ASSERT_EQ(ConfigGetGlobalPath(path, sizeof path), CKR_OK);
    EXPECT_EQ(std::string(path), m_folder / "global.cfg");
    ASSERT_EQ(ConfigGetLocalPath(path, sizeof path), CKR_OK);
    EXPECT_EQ(std::string(path), m_folder / "user/local.cfg");

    char text[32];
    EXPECT_EQ(ConfigGetString("S", "A", text, sizeof text), CKR_OK);
    // A stands in both files and the local value wins; B is only in the global file and is found
    // there. For C, which is in neither, the call fails and leaves an empty text.
    EXPECT_STREQ(text, "local");
    EXPECT_EQ(ConfigGetString("S", "B", text, sizeof text), CKR_OK);
    EXPECT_STREQ(text, "global");
    EXPECT_NE(ConfigGetString("S", "C", text, sizeof text), CKR_OK);
    EXPECT_STREQ(text, "");

    int64_t number = 0;
    EXPECT_EQ(ConfigGetInt("S", "N", &number), CKR_OK);
    // The text 0x1F is read as hexadecimal: 16 + 15 = 31.
    EXPECT_EQ(number, 31);
    bool flag = false;
    EXPECT_EQ(ConfigGetBool("S", "F", &flag), CKR_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(ConfigGetBool("S", "Z", &flag), CKR_OK);
    EXPECT_FALSE(flag);
    // Preset to true, so that a failed call that cleared the flag would be noticed.
    flag = true;
    EXPECT_NE(ConfigGetBool("S", "missing", &flag), CKR_OK);
    EXPECT_TRUE(flag) << "written only when found";

    // Writes go to the local file only (the local view alone is open, so a
    // value equal to the global one is written too).
    EXPECT_EQ(ConfigSetLocalString("S", "New", "v"), CKR_OK);
    EXPECT_EQ(ConfigSetLocalString("S", "B", "global"), CKR_OK);
    // New entries go to the end of their section, and rewriting turns the whole file to CR LF. The
    // global file keeps its plain line feeds, which shows that it was not rewritten.
    EXPECT_EQ(ReadText(m_folder / "user/local.cfg"), "[S]\r\nA=local\r\nZ=0\r\nNew=v\r\nB=global\r\n");
    EXPECT_EQ(ReadText(m_folder / "global.cfg"), "[S]\nA=global\nB=global\nN=0x1F\nF=1\n");

    // Data entries are text of at most 255 characters.
    {
        CConfig config;
        ASSERT_EQ(config.Open(1, (m_folder / "user/local.cfg").c_str()), CKR_OK);
        ASSERT_EQ(config.SetData("short", "hello", 5), CKR_OK);
        const std::string big(256, 'b');
        ASSERT_EQ(config.SetData("long", big.data(), big.size()), CKR_OK);
        // The view is closed before the entries are read back, because ConfigGetData is to find
        // them in the file.
        ASSERT_EQ(config.Close(true), CKR_OK);
    }
    char data[CONFIG_DATA_TEXT_SIZE];
    EXPECT_EQ(ConfigGetData("short", data, sizeof data), CKR_OK);
    EXPECT_STREQ(data, "hello");
    // The 256 characters could be stored but are one over the limit for reading as text. The
    // output is emptied rather than cut.
    EXPECT_EQ(ConfigGetData("long", data, sizeof data), CKR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(data, "");
    EXPECT_NE(ConfigGetData("none", data, sizeof data), CKR_OK);
}

TEST_F(ConfigLocationsTest, SetLocalStringReportsAFailedWrite)
{
    // The local configuration's folder is a file: nothing can be written.
    WriteText(m_folder / "blocked", "x");
    ASSERT_TRUE(ConfigSetLocalPath((m_folder / "blocked/local.cfg").c_str()));
    ConfigLocationsInstall();
    // A file stands where the folder should be, so neither the folder nor the configuration in it
    // can be created, and the caller must get an error.
    EXPECT_NE(ConfigSetLocalString("S", "K", "v"), CKR_OK);
}

TEST_F(ConfigLocationsTest, DeletingConfigurations)
{
    g_trace.clear();
    TraceSetCallback(RecordTrace);

    // The local file goes with its folder once that is empty.
    const std::string local = m_folder / "user/uvn.cfg";
    WriteText(local, "[S]\nA=1\n");
    ASSERT_TRUE(ConfigSetLocalPath(local.c_str()));
    ConfigLocationsInstall();
    // True selects the local configuration, found through the installed locations. The file is the
    // only one in its folder, so the folder goes as well.
    EXPECT_TRUE(ConfigDelete(true));
    EXPECT_FALSE(HelperFileExists(local.c_str()));
    EXPECT_FALSE(HelperFileExists((m_folder / "user").c_str()));
    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"Config - Delete local ...", "Config - Delete local ... OK"}));

    // The global file leaves its folder; a missing file counts as deleted.
    const std::string global = m_folder / "machine/uvn.cfg";
    WriteText(global, "[S]\nA=1\n");
    EXPECT_TRUE(ConfigDeleteFile(false, global.c_str()));
    EXPECT_FALSE(HelperFileExists(global.c_str()));
    EXPECT_TRUE(HelperFileExists((m_folder / "machine").c_str()));
    EXPECT_TRUE(ConfigDeleteFile(false, global.c_str()));

    // A registry configuration goes with the parents it leaves empty.
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keep\\Cfg\\Trace", "Level", "1"), 0);
    // This value keeps the parent key from being empty, so the deletion has to stop at Keep.
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keep", "Other", "1"), 0);
    EXPECT_TRUE(ConfigDeleteFile(false, "HKLM\\SOFTWARE\\Keep\\Cfg"));
    EXPECT_FALSE(RegistryKeyPathExists("HKLM\\SOFTWARE\\Keep\\Cfg"));
    EXPECT_TRUE(RegistryKeyPathExists("HKLM\\SOFTWARE\\Keep"));

    // The static configuration is part of the program and is never deleted.
    g_trace.clear();
    EXPECT_FALSE(ConfigDeleteFile(false, "static"));
    // The trace reports the refusal as a failure, unlike a missing file, which counts as success.
    EXPECT_EQ(g_trace.back(), "Config - Delete global ... FAILED");
}

} // namespace

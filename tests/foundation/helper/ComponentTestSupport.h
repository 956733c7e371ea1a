// Shared pieces of the library and component tests: the test modules built
// beside the tests, the launcher, a scratch folder, redirected install and
// system folders, and a trace recorder.
#pragma once

#include "support/TraceCapture.h"

#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Folders.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

inline std::string TestBinDir()
{
    const char* dir = std::getenv("UVN_TEST_BIN_DIR");
    return dir ? dir : "";
}
inline std::string TestModule(const char* name)
{
    return TestBinDir() + "/modules/" + name;
}
inline std::string LauncherProgram()
{
    return fs::weakly_canonical(TestBinDir() + "/../bin/uvn").string();
}
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
inline std::string Pid()
{
    return std::to_string(getpid());
}

using TraceRecorder = TraceCapture;

// A scratch folder with install directory <scratch>/programs/Vexlo/ and
// system folder <scratch>/system/ (also for the programs this test starts);
// the global configuration answers nothing.
class ComponentFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/uvn-h13-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_scratch = pattern;
        m_install = m_scratch + "/programs/Vexlo/";
        m_system = m_scratch + "/system/";
        fs::create_directories(m_install);
        fs::create_directories(m_system);
        setenv("UVN_FOLDER_PROGRAM_FILES", (m_scratch + "/programs").c_str(), 1);
        setenv("UVN_FOLDER_SYSTEM", m_system.c_str(), 1);
        // A global configuration that is not there answers nothing.
        m_environment.emplace();
        m_environment->Set(CONFIG_GLOBAL_VARIABLE, m_scratch + "/global.cfg");
        HelperResetFolderCaches();
        ASSERT_TRUE(fs::exists(TestModule("uvnxtest.so"))) << "build the test modules";
    }
    void TearDown() override
    {
        for (const std::string& file : m_ownFiles)
            fs::remove(file);
        m_environment.reset();
        unsetenv("UVN_FOLDER_PROGRAM_FILES");
        unsetenv("UVN_FOLDER_SYSTEM");
        HelperResetFolderCaches();
        fs::remove_all(m_scratch);
    }
    // Copies a test module into a folder under another name.
    std::string Place(const std::string& folder, const std::string& name, const char* module = "uvnxtest.so")
    {
        const std::string path = folder + name;
        fs::copy_file(TestModule(module), path, fs::copy_options::overwrite_existing);
        return path;
    }
    // The same beside the test program (removed after the test).
    std::string PlaceOwn(const std::string& name, const char* module = "uvnxtest.so")
    {
        const std::string path = Place(TestBinDir() + "/", name, module);
        m_ownFiles.push_back(path);
        return path;
    }
    std::string OwnFolder() const { return fs::canonical(TestBinDir()).string() + "/"; }
    void RememberOwn(const std::string& path) { m_ownFiles.push_back(path); }

    std::string m_scratch, m_install, m_system;
    std::vector<std::string> m_ownFiles;
    std::optional<ScopedEnvironment> m_environment;
};

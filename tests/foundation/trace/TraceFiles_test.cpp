#include "ChannelServerSupport.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Folders.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/trace/TraceControl.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> g_moduleFiles;
unsigned long RecordModuleFile(const char* path)
{
    g_moduleFiles.emplace_back(path);
    return 0;
}

// Local and global configuration, the user's folders, the shell record and
// the install directory all in a fresh folder.
class TraceFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/uvn-tracefiles-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        m_local = m_dir + "/local.cfg";
        m_shell = m_dir + "/shell.txt";
        std::ofstream(m_dir + "/global.cfg") << "[Install]\nDirectory=" << m_dir << "\n";
        setenv(CONFIG_GLOBAL_VARIABLE, (m_dir + "/global.cfg").c_str(), 1);
        setenv("uvnconfiglocal", m_local.c_str(), 1);
        setenv("UVN_FOLDER_LOCAL_APPDATA_LOW", (m_dir + "/low").c_str(), 1);
        setenv("UVN_FOLDER_INTERNET_CACHE", (m_dir + "/cache").c_str(), 1);
        setenv(PROCESS_SHELL_RECORD_VARIABLE, m_shell.c_str(), 1);
        fs::create_directories(m_dir + "/low");
        HelperResetFolderCaches();
        m_default = m_dir + "/low/uvn/uvn.txt";
        g_moduleFiles.clear();
    }
    void TearDown() override
    {
        TraceOpen(nullptr);
        TraceSetModuleFileFunction(nullptr);
        for (const char* name : {CONFIG_GLOBAL_VARIABLE, "uvnconfiglocal", "UVN_FOLDER_LOCAL_APPDATA_LOW",
                                 "UVN_FOLDER_INTERNET_CACHE", PROCESS_SHELL_RECORD_VARIABLE})
            unsetenv(name);
        HelperResetFolderCaches();
        fs::remove_all(m_dir);
    }
    // [Trace] File of the local configuration; "<none>" when missing.
    std::string LocalTraceFile()
    {
        CConfig config;
        if (config.OpenLocal(0, false) != CKR_OK)
            return "<none>";
        char value[512] = "";
        return config.GetString("Trace", "File", value, sizeof value, false) == CKR_OK ? value : "<none>";
    }
    void SetLocalTraceFile(const std::string& value)
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        ASSERT_EQ(config.SetString("Trace", "File", value.c_str(), false), CKR_OK);
        ASSERT_EQ(config.Close(true), CKR_OK);
    }

    std::string m_dir, m_local, m_shell, m_default;
};

TEST_F(TraceFilesTest, LocalTraceFilesSwitchOnAndOff)
{
    TraceSetModuleFileFunction(RecordModuleFile);
    for (int round = 0; round < 2; ++round)
    {
        fs::create_directories(m_dir + "/low/uvn");
        std::ofstream(m_default) << "OLD LINES\n";
        TraceFilesCommand();
        EXPECT_EQ(LocalTraceFile(), m_default);
        const std::string written = ReadAll(m_default);
        EXPECT_EQ(written.find("OLD LINES"), std::string::npos) << "an old file is replaced";
        EXPECT_NE(written.find("Info - Microsoft Windows"), std::string::npos) << written;
        TraceWrite("Test - while on %d", round);
        EXPECT_NE(ReadAll(m_default).find("Test - while on"), std::string::npos);

        TraceFilesCommand();
        EXPECT_EQ(LocalTraceFile(), "<none>");
        EXPECT_FALSE(fs::exists(m_default));
        TraceWrite("Test - while off");
        EXPECT_FALSE(fs::exists(m_default));
    }
    EXPECT_EQ(g_moduleFiles, (std::vector<std::string>{m_default, "", m_default, ""}));
    // Without the client's module call the switch works the same.
    TraceSetModuleFileFunction(nullptr);
    TraceFilesCommand();
    EXPECT_TRUE(fs::exists(m_default));
    TraceFilesCommand();
    EXPECT_FALSE(fs::exists(m_default));
}

TEST_F(TraceFilesTest, SwitchingOffDeletesOnlyATraceFile)
{
    const struct
    {
        const char* name;
        bool deleted;
    } cases[] = {{"notes.doc", false}, {"trace.LOG", true}, {"trace.txt", true}, {"noextension", false}};
    for (const auto& c : cases)
    {
        const std::string path = m_dir + "/" + c.name;
        std::ofstream(path) << "content\n";
        SetLocalTraceFile(path);
        TraceFilesCommand();
        EXPECT_EQ(LocalTraceFile(), "<none>") << c.name;
        EXPECT_EQ(fs::exists(path), !c.deleted) << c.name;
    }
}

TEST_F(TraceFilesTest, ViewOpensTheFileAndItsVirtualisedCopy)
{
    TraceViewFile(); // no trace file: nothing opens
    EXPECT_FALSE(fs::exists(m_shell));
    const std::string file = m_dir + "/view.txt";
    SetLocalTraceFile(file);
    std::ofstream(file) << "x\n";
    TraceViewFile();
    EXPECT_EQ(ReadAll(m_shell), "open\t" + file + "\t\t1\n");
    const std::string copy = m_dir + "/cache/Virtualized" + file;
    fs::create_directories(fs::path(copy).parent_path());
    std::ofstream(copy) << "y\n";
    fs::remove(m_shell);
    TraceViewFile();
    EXPECT_EQ(ReadAll(m_shell), "open\t" + file + "\t\t1\nopen\t" + copy + "\t\t1\n");
}

// A trace server on a thread of this process, on a channel of its own: it
// answers "-active" with its current file, follows "-enable" and
// "-disable", and carries out "-copy" by writing the target file.
class TestServer
{
public:
    explicit TestServer(const std::string& channel) : m_name(channel), m_server(channel, Answer, this) {}
    ~TestServer() { RemoveChannelObjects(m_name); }
    bool Ok() const { return m_server.Ok(); }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands;
    }
    std::string Lines()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }
    void SetActive(const std::string& file)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_active = file;
    }

private:
    static long Answer(void* context, const char* message, size_t length, char* reply, size_t size)
    {
        auto* self = static_cast<TestServer*>(context);
        const std::string text(message, length);
        std::lock_guard<std::mutex> hold(self->m_lock);
        if (text.empty() || text[0] != '-')
        {
            self->m_lines += text;
            return -1;
        }
        self->m_commands.push_back(text);
        std::string answer;
        if (text == "-active")
            answer = self->m_active;
        else if (text.rfind("-enable ", 0) == 0)
            self->m_active = text.substr(8);
        else if (text == "-disable")
            self->m_active.clear();
        else if (text.rfind("-copy ", 0) == 0)
            std::ofstream(text.substr(6)) << "copied\n";
        const size_t count = std::min(answer.size(), size);
        std::memcpy(reply, answer.data(), count);
        return static_cast<long>(count);
    }

    std::string m_name;
    std::mutex m_lock;
    std::vector<std::string> m_commands;
    std::string m_lines;
    std::string m_active;
    // Last, so that the serving thread stops before the records above go.
    ChannelServerThread m_server;
};

TEST_F(TraceFilesTest, ServedTraceFilesSwitchThroughTheServer)
{
    HelperResetSharedPrefix();
    const std::string channel = "TraceFiles-" + std::to_string(getpid());
    TraceServerSetChannelName(channel.c_str());
    {
        TestServer server(channel);
        ASSERT_TRUE(server.Ok());
        std::ofstream(m_dir + "/uvnxtrace.so") << "";
        SetLocalTraceFile("server");
        TraceSetModuleFileFunction(RecordModuleFile);

        TraceFilesCommand(); // none active: the server is asked to write one
        TraceFilesCommand(); // active there: off again
        TraceFilesCommand();
        const std::vector<std::string> expected = {"-active", "-enable /tmp/uvn.txt", "-active", "-disable",
                                                   "-active", "-enable /tmp/uvn.txt"};
        EXPECT_EQ(server.Commands(), expected);
        EXPECT_NE(server.Lines().find("Helper - Version"), std::string::npos) << server.Lines();
        EXPECT_NE(server.Lines().find("Info - Microsoft Windows"), std::string::npos);
        EXPECT_TRUE(g_moduleFiles.empty()); // the module is not involved
        EXPECT_EQ(LocalTraceFile(), "server");

        // Viewing takes the server's file as a copy in the user's default place.
        TraceViewFile();
        EXPECT_EQ(server.Commands().back(), "-copy " + m_default);
        EXPECT_EQ(ReadAll(m_shell), "open\t" + m_default + "\t\t1\n");
        TraceOpen(nullptr);
    }
    TraceServerSetChannelName(nullptr);
}

} // namespace

// Writing back: protected files, outside changes, crashes while writing and
// several writers at once.
#include "foundation/config/CConfigFile.h"
#include "foundation/config/ConfigTestFiles.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utime.h>
#include <vector>

namespace
{

// The trace callback is a plain function with no fixture to write to, so the lines are kept in a
// static list that outlives single tests; SetUp empties it.
std::vector<std::string>& Traces()
{
    static std::vector<std::string> lines;
    return lines;
}

void CollectTrace(const char* line, int32_t length)
{
    Traces().emplace_back(line, static_cast<size_t>(length));
}

bool Traced(const std::string& text)
{
    for (const auto& line : Traces())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// A test protection: "P:" and the text in hex digits.
bool HexProtector(bool protect, const char* nameText, char* text, size_t size)
{
    if (strcmp(nameText, ".edb") != 0)
        return false;
    static const char digits[] = "0123456789ABCDEF";
    const std::string in(text);
    std::string out;
    if (protect)
    {
        // A byte becomes two digits: a line feed, value 10, gives digits[0] and digits[10], so
        // "0A".
        out = "P:";
        for (unsigned char c : in)
            out += std::string{digits[c >> 4], digits[c & 15]};
    }
    else
    {
        // The prefix and the digit pairs both have an even length, so an odd total cannot be a
        // protected text.
        if (in.compare(0, 2, "P:") != 0 || in.size() % 2)
            return false;
        for (size_t i = 2; i < in.size(); i += 2)
            out += static_cast<char>(std::stoi(in.substr(i, 2), nullptr, 16));
    }
    // The result replaces the text in the caller's buffer, whose size includes the terminating
    // zero. Protecting doubles the length and adds two, so the room is tested before copying.
    if (out.size() + 1 > size)
        return false;
    memcpy(text, out.c_str(), out.size() + 1);
    return true;
}

class ConfigWriteTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Traces().clear();
        TraceSetCallback(CollectTrace);
    }
    // The callback, the protector and the write function are set for the whole process, so the
    // next test would run with them if they stayed.
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        ConfigFileSetProtector(nullptr);
        HelperSetFileWriteFunction(nullptr);
    }
    std::string Path(const std::string& name = "uvn.cfg") const { return m_folder / name; }

    // Opens the file writable in a child process, which must get the lock
    // and finish within the time.
    bool WritableOpenSucceeds(const std::string& path, int timeoutMs = 5000)
    {
        // IsFileOpen is asked as well because Open gives CKR_OK even when the file could not be
        // opened. In a separate process a lock that cannot be had blocks just the child, and the
        // time-out turns that into false.
        ChildProcess child(
            [&]
            {
                CConfigFile item;
                return item.Open(true, path.c_str(), true) == CKR_OK && item.IsFileOpen() ? 0 : 1;
            });
        return child.Wait(timeoutMs) == 0;
    }

    ScopedTempFolder m_folder;
};

// Runs one path through three states: no protector, a matching protector, and a text the protector
// refuses. Opening succeeds each time; where the text could not be unprotected, the failure comes
// up at Close, which leaves the file alone instead of replacing it by the new entry.
TEST_F(ConfigWriteTest, ProtectedFileNeedsTheProtection)
{
    const std::string path = Path("uvn.edb");
    WriteText(path, "P:0A5B415D0A783D310A"); // "\n[A]\nx=1\n"
    {
        CConfigFile item;
        ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(ItemValue(item, "A", "x"), "<missing>");
        EXPECT_TRUE(Traced("Config - Cannot unprotect '" + path + "'"));
        ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
        EXPECT_EQ(item.SetValue("A", "y", "2", false), CKR_OK);
        EXPECT_EQ(item.Close(true), CKR_FUNCTION_FAILED);
        EXPECT_EQ(ReadText(path), "P:0A5B415D0A783D310A");
    }
    ConfigFileSetProtector(HexProtector);
    {
        CConfigFile item;
        ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
        EXPECT_EQ(ItemValue(item, "A", "x"), "1");
        EXPECT_EQ(item.SetValue("A", "y", "2", false), CKR_OK);
        EXPECT_EQ(item.Close(false), CKR_OK);
        // The added digits 793D320A are "y=2" and a line feed. Inside the protected text lines end
        // in LF alone, unlike in plain files.
        EXPECT_EQ(ReadText(path), "P:0A5B415D0A783D310A793D320A");
        EXPECT_EQ(ItemValue(item, "A", "y"), "2"); // the item keeps the plain text
    }
    // A protected file that does not unprotect is never written over.
    WriteText(path, "garbled");
    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    EXPECT_EQ(item.SetValue("A", "z", "3", false), CKR_OK);
    EXPECT_EQ(item.Close(true), CKR_FUNCTION_FAILED);
    EXPECT_EQ(ReadText(path), "garbled");
}

TEST_F(ConfigWriteTest, OutsideChangeIsWarnedAndOverwritten)
{
    const std::string path = Path();
    WriteText(path, "[A]\r\nx=1\r\n");
    // The first time stamp is put far into the past so that the second write surely gets a
    // different one; two quick writes could share a stamp and hide the change.
    const utimbuf old{1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    WriteText(path, "[A]\r\nx=outside\r\n"); // an editor that ignores the lock
    item.SetValue("A", "y", "2", false);
    EXPECT_EQ(item.Close(true), CKR_OK);
    EXPECT_TRUE(Traced("Config - WARNING: File '" + path + "' modified"));
    // The item writes the text it read at Open plus its own edit, so x goes back to 1 and the
    // outside value is lost.
    EXPECT_EQ(ReadText(path), "[A]\r\nx=1\r\ny=2\r\n");
}

// A failed open still leaves a usable item: edits work in memory, and Close tells the caller that
// they did not reach the disk.
TEST_F(ConfigWriteTest, UnwritableFileIsReportedNotLost)
{
    const std::string path = m_folder / "missing-folder/uvn.cfg";
    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    EXPECT_TRUE(Traced("Config - Failed to open"));
    EXPECT_EQ(item.SetValue("A", "x", "1", false), CKR_OK);
    EXPECT_EQ(ItemValue(item, "A", "x"), "1");
    EXPECT_EQ(item.Close(true), CKR_FUNCTION_FAILED);
}

// Pipe end for the write function below, which has no argument to carry it. The forked child sets
// it.
int g_pauseSignal = -1;

// Writes half of the first piece, tells the test and waits to be killed.
ssize_t WriteHalfAndPause(int fd, const void* data, size_t size)
{
    if (write(fd, data, size / 2) < 0)
        _exit(3);
    const char c = 'w';
    if (write(g_pauseSignal, &c, 1) != 1)
        _exit(4);
    // pause returns after a handled signal, so the loop keeps the process here until SIGKILL.
    while (true)
        pause();
}

TEST_F(ConfigWriteTest, CrashWhileWritingLeavesTheOldFile)
{
    const std::string path = Path();
    const std::string old = "; keep\r\n[A]\r\nx=1\r\n\r\n<Pic = \r\nAAEC\r\n/>";
    WriteText(path, old);
    int signal[2];
    ASSERT_EQ(pipe(signal), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit so that it does not go on into the exit handlers and test code
    // copied from the parent.
    if (pid == 0)
    {
        g_pauseSignal = signal[1];
        HelperSetFileWriteFunction(WriteHalfAndPause);
        CConfigFile item;
        if (item.Open(true, path.c_str(), true) != CKR_OK)
            _exit(1);
        item.SetValue("A", "x", std::string(5000, 'n').c_str(), false);
        item.Close(true);
        _exit(2);
    }
    // The parent drops its copy of the write end. If the child dies early, the pipe is then
    // closed: poll returns at once and read gives 0, so the test fails there instead of waiting
    // ten seconds.
    close(signal[1]);
    pollfd p{signal[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c = 0;
    ASSERT_EQ(read(signal[0], &c, 1), 1);
    close(signal[0]);
    // The child is inside the write of the new content, holding the lock.
    EXPECT_FALSE(WritableOpenSucceeds(path, 300)); // waits for the lock: times out
    // SIGKILL cannot be caught, so no destructor or clean-up runs in the child, as in a real
    // crash.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadText(path), old);
    // The half-written temporary file shows the write was under way.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
    // The dead writer's lock is gone.
    EXPECT_TRUE(WritableOpenSucceeds(path));
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    EXPECT_EQ(ItemValue(item, "A", "x"), "1");
}

TEST_F(ConfigWriteTest, KillAtRandomPointsLeavesAWholeFile)
{
    const std::string path = Path();
    const std::string a(60000, 'a');
    const std::string b(40000, 'b');
    // The three complete texts differ in length and letters, so a cut or mixed file matches none
    // of them.
    const std::set<std::string> whole = {"[S]\r\nx=init\r\n", "[S]\r\nx=" + a + "\r\n",
                                         "[S]\r\nx=" + b + "\r\n"};
    WriteText(path, "[S]\r\nx=init\r\n");
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round)
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // Runs until killed. An even i writes b and an odd one a, so shorter and longer texts
            // alternate.
            for (int i = 0;; ++i)
            {
                CConfigFile item;
                item.Open(true, path.c_str(), true);
                item.SetValue("S", "x", (i % 2 ? a : b).c_str(), false);
                item.Close(true);
            }
        }
        const timespec wait{0, static_cast<long>(random() % 4000000)};
        nanosleep(&wait, nullptr);
        kill(pid, SIGKILL);
        // Waiting for the child's end first makes sure that it no longer writes when the file is
        // read.
        waitpid(pid, nullptr, 0);
        const std::string now = ReadText(path);
        ASSERT_EQ(whole.count(now), 1u) << "round " << round << ": " << now.size() << " bytes";
    }
    EXPECT_TRUE(WritableOpenSucceeds(path));
}

// Each key is added by an item of its own, and Open to Close must act as one step under the lock:
// a writer that read the file before getting the lock would write back a text without the others'
// keys. Threads and processes are mixed because a lock owned by the process alone would not keep
// its threads apart.
TEST_F(ConfigWriteTest, ConcurrentWritersLoseNothing)
{
    const std::string path = Path();
    constexpr int kProcesses = 2;
    constexpr int kThreads = 2;
    constexpr int kKeys = 20;
    auto writer = [&](int process)
    {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&, t]
                {
                    for (int k = 0; k < kKeys; ++k)
                    {
                        const std::string key =
                            "p" + std::to_string(process) + "t" + std::to_string(t) + "k" + std::to_string(k);
                        CConfigFile item;
                        if (item.Open(true, path.c_str(), true) != CKR_OK ||
                            item.SetValue("Keys", key.c_str(), "1", false) != CKR_OK ||
                            item.Close(true) != CKR_OK)
                            ++failures;
                    }
                });
        for (auto& thread : threads)
            thread.join();
        return failures.load() == 0 ? 0 : 1;
    };
    {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int p = 0; p < kProcesses; ++p)
            children.push_back(std::make_unique<ChildProcess>([&, p] { return writer(p); }));
        // The children were all started before the first Wait, so they overlap.
        for (auto& child : children)
            EXPECT_EQ(child->Wait(60000), 0);
    }
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    int found = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int t = 0; t < kThreads; ++t)
            for (int k = 0; k < kKeys; ++k)
            {
                const std::string key =
                    "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
                found += ItemValue(item, "Keys", key.c_str()) == "1";
            }
    EXPECT_EQ(found, kProcesses * kThreads * kKeys);
    EXPECT_FALSE(Traced("modified"));
}

TEST_F(ConfigWriteTest, NestedWritableOpenInOneThreadDoesNotWaitForItself)
{
    const std::string path = Path();
    // Run in a child so that a thread waiting for its own lock shows up as a time-out instead of
    // hanging the tests.
    ChildProcess child(
        [&]
        {
            CConfigFile outer;
            CConfigFile inner;
            if (outer.Open(true, path.c_str(), true) != CKR_OK ||
                inner.Open(true, path.c_str(), true) != CKR_OK)
                return 1;
            inner.SetValue("A", "inner", "1", false);
            outer.SetValue("A", "outer", "1", false);
            // inner closes first and writes its key; outer then writes its own text, read while
            // the file was still empty, so inner's key is gone. The trace is examined in here
            // because the lines are collected in the process that opened the items.
            const bool ok = inner.Close(true) == CKR_OK && outer.Close(true) == CKR_OK;
            return ok && Traced("Config - WARNING: File '" + path + "' already open for writing") ? 0 : 2;
        });
    EXPECT_EQ(child.Wait(5000), 0);
    EXPECT_EQ(ReadText(path), "\r\n[A]\r\nouter=1\r\n"); // the last close wins
}

} // namespace

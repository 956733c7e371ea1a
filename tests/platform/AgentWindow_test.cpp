/*
 * Drives named message windows through lookup, sends that bring an answer back, posts that bring
 * none, and the refusal of another user. A window answers only while its loop runs, so the tests
 * run that loop in a thread of their own or in a child process and talk to it by name. Shutdown
 * follows one order: quit the loop, wait for it to end, then destroy the window. The window's
 * socket lies below the runtime folder that the fixture sets for each test.
 */
#include "platform/AgentWindow.h"

#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

// Each test has a window folder of its own (XDG_RUNTIME_DIR).
class AgentWindowTest : public ::testing::Test
{
protected:
    // A failed assertion here makes gtest skip the test body, so no test runs against the user's
    // real runtime folder.
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("XDG_RUNTIME_DIR", m_folder.Path());
    }
    ScopedEnvironment m_environment;
    ScopedTempFolder m_folder;
};

// Answers every message with a mix of all its bits, so that a lost or
// truncated bit changes the answer; WM_CLOSE ends the loop.
intptr_t Mixer(AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam, void*)
{
    if (message == WM_CLOSE)
    {
        // The 7 becomes the return value of AgentWindowRunLoop; the two-process test expects it as
        // the child's exit code.
        AgentWindowQuit(window, 7);
        return 0;
    }
    // The message is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Message 1, wParam 2 and lParam 4 give 0x100000006.
    return static_cast<intptr_t>((static_cast<uint64_t>(message) << 32) ^ wParam ^
                                 static_cast<uint64_t>(lParam));
}

// A window served by a thread of this process.
struct ServedWindow
{
    ServedWindow(const char* name, AgentWindowProc proc)
        : window(AgentWindowCreate(name, proc, nullptr, 10000))
    {
        // The thread starts in the body, after every member is initialised, so the -1 of exitCode
        // cannot overwrite what the loop returns. Without a window no thread starts.
        if (window)
            loop = std::thread([this] { exitCode = AgentWindowRunLoop(window); });
    }
    ~ServedWindow()
    {
        if (window)
        {
            // The join must come between quit and destroy: the loop uses the window until it
            // returns, and destroying a std::thread that is still joinable terminates the process.
            AgentWindowQuit(window, 0);
            loop.join();
            AgentWindowDestroy(window);
        }
    }
    AgentWindow* window;
    std::thread loop;
    int exitCode = -1;
};

TEST_F(AgentWindowTest, NamesFoundExactlyAsCreatedWhateverTheirLength)
{
    // Short names keep their escaped text; long ones a digest, whose
    // endpoint still tells one long name from its neighbour.
    const std::string longName(255, 'n');
    // Differs from longName in the last of 255 characters only, so a name cut short anywhere would
    // make the two collide.
    const std::string neighbour = longName.substr(0, 254) + "m";
    for (const std::string& name : {std::string("Vexlo - Window"), std::string("a/b\\c\"d%e"), longName})
    {
        SCOPED_TRACE(name.size());
        std::string path;
        ASSERT_TRUE(AgentWindowPath(name.c_str(), path));
        EXPECT_EQ(path.rfind(m_folder.Path() + "/uvn/", 0), 0u);
        // The 5 skips "/uvn/", so a slash found after it would come from the window's name, as in
        // "a/b", and would lead into another folder.
        EXPECT_EQ(path.find('/', m_folder.Path().size() + 5), std::string::npos) << path;
        // Destroyed at the end of each pass, which the checks after the loop that nothing is left
        // rely on.
        ServedWindow served(name.c_str(), Mixer);
        ASSERT_NE(served.window, nullptr) << std::strerror(errno);
        EXPECT_TRUE(AgentWindowExists(name.c_str()));
        EXPECT_FALSE(AgentWindowExists((name + "x").c_str()));
    }
    std::string a, b;
    ASSERT_TRUE(AgentWindowPath(longName.c_str(), a));
    ASSERT_TRUE(AgentWindowPath(neighbour.c_str(), b));
    EXPECT_NE(a, b);
    // Gone with its window: no socket left behind to be found.
    EXPECT_FALSE(AgentWindowExists("Vexlo - Window"));
    struct stat status;
    EXPECT_NE(lstat(a.c_str(), &status), 0);
    struct stat folder;
    ASSERT_EQ(stat((m_folder.Path() + "/uvn").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(AgentWindowTest, SendCarriesAllBitsAcrossProcessesAndPostOnlyItsReceipt)
{
    SignalPipe ready, done;
    ChildProcess child(
        [&]
        {
            AgentWindow* window = AgentWindowCreate("Mixer - Window", Mixer, nullptr, 10000);
            if (!window)
                return 10;
            // Sent once the window exists, so the parent's first send cannot come before there is
            // a name to find.
            ready.Send('r');
            const int code = AgentWindowRunLoop(window);
            AgentWindowDestroy(window);
            return code;
        });
    ASSERT_EQ(ready.Receive(), 'r');
    intptr_t answer = 0;
    const uint32_t message = 0xFEDCBA98u;
    const uintptr_t wParam = 0x8000000180000001ull;
    const intptr_t lParam = -2;
    ASSERT_TRUE(AgentWindowSend("Mixer - Window", message, wParam, lParam, &answer));
    // For these values the answer is 0x812345667FFFFFFF; a wParam or lParam cut to 32 bits would
    // change its upper half.
    EXPECT_EQ(static_cast<uint64_t>(answer),
              (static_cast<uint64_t>(message) << 32) ^ wParam ^ static_cast<uint64_t>(lParam));
    EXPECT_FALSE(AgentWindowSend("Other - Window", 1, 0, 0, &answer));
    // WM_CLOSE ends the child's loop with the code its procedure gave.
    EXPECT_TRUE(AgentWindowPost("Mixer - Window", WM_CLOSE, 0, 0));
    // Waiting for the child comes first: it destroys its window before it exits, so the name is
    // surely gone for the two checks below.
    EXPECT_EQ(child.Wait(), 7);
    EXPECT_FALSE(AgentWindowExists("Mixer - Window"));
    EXPECT_FALSE(AgentWindowPost("Mixer - Window", WM_CLOSE, 0, 0));
}

TEST_F(AgentWindowTest, TwoProcessesCreatingOneNameAtOnceMakeOneWindow)
{
    // Each child creates the name when told and reports 1 for a window, 2
    // for EEXIST; the creator keeps its window until the pipe closes.
    constexpr int kChildren = 4;
    std::vector<std::unique_ptr<SignalPipe>> go, answers;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kChildren; ++i)
    {
        go.push_back(std::make_unique<SignalPipe>());
        answers.push_back(std::make_unique<SignalPipe>());
        // Bound to the pipe itself, not to the vector's element, so the reference stays good when
        // the vector grows.
        SignalPipe& start = *go.back();
        SignalPipe& answer = *answers.back();
        children.push_back(std::make_unique<ChildProcess>(
            [&]
            {
                if (start.Receive() != 'g')
                    return 20;
                AgentWindow* window = AgentWindowCreate("Once - Window", nullptr, nullptr, 10000);
                // errno is read right after the failed creation, before Send could change it. A
                // '3' fails both counts below and shows up in their message.
                answer.Send(window ? '1' : errno == EEXIST ? '2' : '3');
                if (window)
                {
                    std::thread loop([window] { AgentWindowRunLoop(window); });
                    start.Receive(20000);
                    AgentWindowQuit(window, 0);
                    loop.join();
                    AgentWindowDestroy(window);
                }
                return 0;
            }));
    }
    // Starts only when all children exist, so that their creations overlap as far as possible.
    for (auto& pipe : go)
        pipe->Send('g');
    std::string outcomes;
    for (auto& pipe : answers)
        outcomes += static_cast<char>(pipe->Receive(20000));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '1'), 1) << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '2'), kChildren - 1) << outcomes;
    // Comes after all the answers are read. If the creator let go earlier, a slower child could
    // create the name as well and report a second '1'.
    for (auto& pipe : go)
        pipe->Send('q');
    for (auto& child : children)
        EXPECT_EQ(child->Wait(20000), 0);
}

TEST_F(AgentWindowTest, TextReachesTheProcedureWithItsTerminator)
{
    // Static, because the lambda below captures nothing and could not otherwise reach it.
    static std::string seen;
    const AgentWindowProc keep = [](AgentWindow*, uint32_t message, uintptr_t, intptr_t lParam,
                                    void*) -> intptr_t
    {
        if (message != 0x000C)
            return 0;
        // Reads up to the first zero byte, so "stop" gives size 4 only if the terminator arrived
        // with the text.
        seen = reinterpret_cast<const char*>(lParam);
        return static_cast<intptr_t>(seen.size());
    };
    ServedWindow served("Text - Window", keep);
    ASSERT_NE(served.window, nullptr);
    intptr_t answer = 0;
    ASSERT_TRUE(AgentWindowSendText("Text - Window", 0x000C, 0, "stop", &answer));
    EXPECT_EQ(seen, "stop");
    EXPECT_EQ(answer, 4);
}

// Guards g_refused, which the trace function fills while the window is served on another thread.
// Both are globals because that function captures nothing.
std::mutex g_refusedLock;
std::vector<std::string> g_refused;

TEST_F(AgentWindowTest, AnotherUsersConnectionIsClosedUnanswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    AgentWindowSetTrace(
        [](const char* text)
        {
            std::lock_guard<std::mutex> hold(g_refusedLock);
            g_refused.push_back(text);
        });
    static std::atomic<int> handled{0};
    const AgentWindowProc count = [](AgentWindow*, uint32_t message, uintptr_t, intptr_t, void*) -> intptr_t
    {
        // Creation itself may bring a message, so only others count as coming from a client.
        if (message != WM_CREATE)
            ++handled;
        return 1;
    };
    ServedWindow served("Guarded - Window", count);
    ASSERT_NE(served.window, nullptr);
    std::string path;
    ASSERT_TRUE(AgentWindowPath("Guarded - Window", path));
    // Open the way to the socket, so that only the endpoint's own check
    // stands between the other user and the window.
    ASSERT_EQ(chmod(m_folder.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((m_folder.Path() + "/uvn").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    // The shell passes the script inside double quotes, hence the single quotes in it. It sends a
    // 32-byte head and the 16-byte name; an end of stream or a reset leaves d empty and exits with
    // 0.
    const std::string script = "import socket,struct,sys\n"
                               "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
                               "s.connect(sys.argv[1])\n"
                               "n=b'Guarded - Window'\n"
                               "s.settimeout(10)\n"
                               "try:\n"
                               " s.sendall(struct.pack('<IIQqII',1,0x111,9,1,len(n),0)+n)\n"
                               " d=s.recv(16)\n"
                               "except (ConnectionResetError,BrokenPipeError):\n"
                               " d=b''\n"
                               "sys.exit(0 if d==b'' else 1)\n";
    const std::string command =
        "setpriv --reuid nobody --regid nogroup --clear-groups /usr/bin/python3 -c \"" + script + "\" '" +
        path + "' 2>&1";
    const int status = std::system(command.c_str());
    AgentWindowSetTrace(nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the other user got an answer; other codes: the client did not run";
    EXPECT_EQ(handled.load(), 0);
    std::lock_guard<std::mutex> hold(g_refusedLock);
    ASSERT_EQ(g_refused.size(), 1u);
    EXPECT_NE(g_refused[0].find("AgentWindow - Connection of user 65534 to 'Guarded - Window' refused"),
              std::string::npos)
        << g_refused[0];
}

} // namespace

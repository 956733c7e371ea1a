/*
 * Runs real programs, mostly short /bin/sh scripts, through the process functions and judges them
 * by what comes back. Direct children from ProcessStart and ProcessStartWith are collected with
 * ProcessWait, whose result and exit code carry the verdict. Launched and detached programs are
 * not children of the test, so their effects are read from files and their end is polled with
 * ProcessIsRunning. Two tests finish by expecting waitpid(-1) to fail with ECHILD, which holds
 * only while no earlier test in the same process has left a child uncollected.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Follows symbolic links, because /bin/sleep may be a link while a running process reports the
// file behind it. A path that cannot be resolved gives an empty string.
std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

TEST(ProcessTest, ExitCodesOfChildren)
{
    const struct
    {
        const char* script;
        // What ProcessWait must return. A child ended by a signal gives false but still fills in
        // the code, as 128 plus the signal number: 137 for signal 9, 143 for signal 15.
        bool exited;
        int code;
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 1", true, 1},
        {"exit 7", true, 7},
        {"exit 255", true, 255},
        {"kill -9 $$", false, 128 + 9},
        {"kill -15 $$", false, 128 + 15},
    };
    for (const auto& c : cases)
    {
        const pid_t pid = ProcessStart("/bin/sh", {"-c", c.script});
        ASSERT_GT(pid, 0) << c.script;
        // No child can yield -1, so a code that ProcessWait failed to fill in shows up.
        int code = -1;
        EXPECT_EQ(ProcessWait(pid, -1, &code), c.exited) << c.script;
        EXPECT_EQ(code, c.code) << c.script;
    }
}

TEST(ProcessTest, ArgumentsReachTheProgramVerbatim)
{
    // Blanks, quotes and shell syntax are data of one argument, never run.
    const char* value = "a b;$(touch /tmp/never) 'q' \"x\" | y";
    // After the script, "sh" becomes $0 and the two values become $1 and $2. A value split at its
    // blanks would raise $# above 2, and an expanded one would no longer arrive as a single equal
    // pair.
    const pid_t pid =
        ProcessStart("/bin/sh", {"-c", "test \"$1\" = \"$2\" && test $# = 2", "sh", value, value});
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(ProcessWait(pid, 10000, &code));
    EXPECT_EQ(code, 0);
}

TEST(ProcessTest, InputAndEnvironmentReachTheProgram)
{
    // One variable must be inherited untouched and the other overridden by the list passed below.
    setenv("UVN_PROCESS_TEST_KEPT", "kept", 1);
    setenv("UVN_PROCESS_TEST_REPLACED", "old", 1);
    // The second line has no line end, so the script's second read reports end of file. It still
    // fills its variable, and the script ignores the result of read.
    const std::string input = "135790\nsecond line";
    // The program checks what it got; its exit code says which check failed.
    const char* script = "read -r first; read -r second; "
                         "test \"$first\" = 135790 || exit 1; test \"$second\" = 'second line' || exit 2; "
                         "test \"$UVN_PROCESS_TEST_KEPT\" = kept || exit 3; "
                         "test \"$UVN_PROCESS_TEST_REPLACED\" = new || exit 4; "
                         "test \"$UVN_PROCESS_TEST_ADDED\" = 'a b' || exit 5; "
                         "test \"$(env | grep -c '^UVN_PROCESS_TEST_REPLACED=')\" = 1 || exit 6; "
                         "test \"$1\" = 'x y' || exit 7";
    // These entries are laid over the caller's environment instead of replacing it: KEPT is not
    // listed yet must arrive. The grep in the script makes sure that the replaced variable appears
    // once, not as an old and a new entry.
    const std::vector<std::string> environment = {"UVN_PROCESS_TEST_REPLACED=new",
                                                  "UVN_PROCESS_TEST_ADDED=a b"};
    pid_t pid = ProcessStartWith("/bin/sh", {"-c", script, "sh", "x y"}, environment, &input);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(ProcessWait(pid, 10000, &code));
    EXPECT_EQ(code, 0);

    // An empty input is the end of the file at once; a program that never
    // reads its input does not hold the caller up.
    const std::string empty;
    // cat returns only when every write end of its input is closed. One left open would block it
    // until ProcessWait gives up after 10 seconds.
    pid = ProcessStartWith("/bin/sh", {"-c", "test -z \"$(cat)\""}, {}, &empty);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ProcessWait(pid, 10000, &code));
    EXPECT_EQ(code, 0);
    // PIPE_BUF bytes are still accepted; one byte more is refused with EINVAL below.
    const std::string unread(PIPE_BUF, 'x');
    pid = ProcessStartWith("/bin/true", {}, {}, &unread);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ProcessWait(pid, 10000, &code));
    EXPECT_EQ(code, 0);

    const std::string tooLong(PIPE_BUF + 1, 'x');
    // Cleared so that an EINVAL left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(ProcessStartWith("/bin/true", {}, {}, &tooLong), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ProcessStartWith("/nonexistent/program", {}, {}, &input), -1);
    // The environment belongs to the whole test process, so programs started by later tests would
    // inherit these.
    unsetenv("UVN_PROCESS_TEST_KEPT");
    unsetenv("UVN_PROCESS_TEST_REPLACED");
}

TEST(ProcessTest, MissingProgramAndBadArguments)
{
    // A program that cannot be executed is reported by the start itself, not later as the exit
    // code of a child.
    EXPECT_EQ(ProcessStart("/nonexistent/program", {}), -1);
    EXPECT_EQ(ProcessStart("", {}), -1);
    EXPECT_EQ(ProcessStart(nullptr, {}), -1);
    // For waitpid, 0 and -1 mean any child of a group or any child at all, so passing them on
    // could collect an unrelated child.
    EXPECT_FALSE(ProcessWait(0, 10, nullptr));
    EXPECT_FALSE(ProcessWait(-1, 10, nullptr));
}

TEST(ProcessTest, RunningChildIsListedWithItsPathAndTimesOut)
{
    // Thirty seconds outlast the checks below; the child is killed long before that.
    const pid_t pid = ProcessStart("/bin/sleep", {"30"});
    ASSERT_GT(pid, 0);
    std::vector<pid_t> ids;
    ASSERT_TRUE(ProcessListIds(ids));
    // binary_search needs ascending order, so the list must come back sorted as well as complete.
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), pid));
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), ProcessCurrentId()));
    std::string path;
    // Asked right after the start, so the child must already be running its program; before that
    // its path would be the test's own.
    ASSERT_TRUE(ProcessGetPath(pid, path));
    EXPECT_EQ(path, RealPath("/bin/sleep"));

    int code = -1;
    EXPECT_FALSE(ProcessWait(pid, 30, &code)); // still running
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The wait that timed out did not collect the child, so this one still finds it. It returns
    // false because a signal ended the child.
    EXPECT_FALSE(ProcessWait(pid, -1, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_FALSE(ProcessGetPath(pid, path)); // reaped: gone
    // The path found earlier must not survive a failed call.
    EXPECT_TRUE(path.empty());
}
} // namespace

TEST(ProcessTest, DetachedProgramRunsAndLeavesNoChild)
{
    // The process id in the name keeps runs going on at the same time from reading each other's
    // file.
    const std::string marker = testing::TempDir() + "detached-" + std::to_string(ProcessCurrentId());
    std::remove(marker.c_str());
    ASSERT_TRUE(ProcessStartDetached("/bin/sh", {"-c", "echo \"$1\" > \"$2\"", "sh", "two words", marker}));
    // Nothing is left for the caller to reap.
    int status = 0;
    // With WNOHANG a running child would give 0 and an ended one its id; -1 with ECHILD means
    // there is no child at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string text;
    // No process id is returned to wait on, so the file is polled for up to 500 times 10 ms, about
    // 5 seconds. A file that exists but is still empty keeps the loop going.
    for (int i = 0; i < 500 && text.empty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(marker);
        std::getline(in, text);
    }
    EXPECT_EQ(text, "two words");
    std::remove(marker.c_str());

    // The exec error has to travel back to the caller even though the program is not its child.
    errno = 0;
    EXPECT_FALSE(ProcessStartDetached("/nonexistent/program", {}));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ProcessStartDetached(nullptr, {}));
}

namespace
{
// Waits until a launched program (not our child) has ended.
bool WaitEnded(pid_t pid, int milliseconds)
{
    // Polls because waitpid works only on children. Only the sleeps are counted, so the real wait
    // can be a little longer than asked, and a limit of 0 gives false without a look.
    for (int waited = 0; waited < milliseconds; waited += 20)
    {
        if (!ProcessIsRunning(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProcessLaunchTest, AsAnotherUserWithoutInheritedDescriptors)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char folder[] = "/tmp/uvn-launch-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // mkdtemp makes the folder for its owner only, but the program may run as another user and has
    // to create its output there.
    chmod(folder, 0777);
    const std::string out = std::string(folder) + "/out.txt";
    // A descriptor the caller holds open without close-on-exec.
    const int leaked = open("/dev/null", O_RDONLY);
    // A number below 3 would be a standard stream, which says nothing about inherited descriptors.
    ASSERT_GE(leaked, 3);
    // Only root can switch to another user. Otherwise the caller's own ids are used, and the
    // descriptor check still counts.
    const bool root = geteuid() == 0;
    const uid_t uid = root ? 65534 : geteuid();
    const gid_t gid = root ? 65534 : getegid();
    const std::string script = "echo $(id -u) $(id -g) $HOME; test -e /proc/self/fd/" +
                               std::to_string(leaked) + " && echo leaked; true";
    // The braces let one redirection catch the output of both commands.
    const pid_t pid = ProcessStartAsUser(uid, gid, "/bin/sh", {"-c", "{ " + script + "; } > " + out});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitEnded(pid, 10000));
    close(leaked);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    // rfind from position 0 can match only at the start. The blank after the group id keeps 100
    // from matching 1000; the home folder that follows is left open.
    EXPECT_EQ(line.rfind(std::to_string(uid) + " " + std::to_string(gid) + " ", 0), 0u) << line;
    std::string more;
    // A second line would be the script's "leaked".
    EXPECT_FALSE(std::getline(in, more)) << more;
    std::remove(out.c_str());
    rmdir(folder);
}

TEST(ProcessLaunchTest, RunningStateAndFailures)
{
    ProcessLaunchOptions options;
    // Long enough to be seen running, short enough to end well within the 5 seconds below.
    const pid_t pid = ProcessLaunch("/bin/sleep", {"0.3"}, options);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessIsRunning(pid));
    EXPECT_TRUE(WaitEnded(pid, 5000));
    EXPECT_EQ(ProcessLaunch("/nonexistent/program", {}, options), -1);
    EXPECT_EQ(errno, ENOENT);
    // Lets a bare name such as "true" be looked up; a name found nowhere still gives -1.
    options.searchPath = true;
    const pid_t found = ProcessLaunch("true", {}, options);
    EXPECT_GT(found, 0);
    EXPECT_EQ(ProcessLaunch("no-such-program-anywhere", {}, options), -1);
    // Calls such as kill() take 0 and negative ids as process groups, so these must not count as a
    // running process.
    EXPECT_FALSE(ProcessIsRunning(0));
    EXPECT_FALSE(ProcessIsRunning(-5));
}

// Reads the process id a started shell wrote to file (written to a side file
// and renamed, so a partial line is never seen); 0 when none came in time.
pid_t WaitForWrittenId(const std::string& file)
{
    // Up to 1000 times 10 ms, about 10 seconds. The file is opened anew each time because it may
    // not exist yet.
    for (int i = 0; i < 1000; ++i)
    {
        std::ifstream in(file);
        long id = 0;
        if (in >> id)
            return pid_t(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Many threads start programs at once, as a loaded service does: every failed
// start gives exactly the error of its own exec (never a process id or
// another start's error), every successful start gives the id of the program
// that really runs, and nothing is left behind to reap.
TEST(ProcessLaunchTest, ConcurrentStartsReportTheirOwnOutcome)
{
    const std::string folder = testing::TempDir() + "launch-race-" + std::to_string(ProcessCurrentId());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A file without execute rights: refused even for the administrator.
    const std::string plain = folder + "/plain";
    // The temporary stream closes at the end of the statement, so the file is no longer open for
    // writing when it is executed.
    std::ofstream(plain) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const struct
    {
        std::string path;
        // Selects only closeHandles below: true launches with it switched off.
        bool detached;
        int error;
    } failures[] = {
        {"/nonexistent/program", false, ENOENT},
        {"/nonexistent/program", true, ENOENT},
        {folder + "/missing", false, ENOENT},
        {plain, false, EACCES},
        {plain, true, EACCES},
    };

    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    struct Outcome
    {
        // Each thread fills its own Outcome, so no lock is needed, and the main thread checks them
        // after the joins. Only the first mistake is kept as text.
        int wrongFailures = 0;
        std::string firstWrong;
        int wrongStarts = 0;
        std::string firstWrongStart;
    };
    // Sized before the threads start, as they hold references to elements and growth would move
    // them.
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                Outcome& outcome = outcomes[size_t(t)];
                for (int round = 0; round < kRounds; ++round)
                {
                    for (const auto& failure : failures)
                    {
                        errno = 0;
                        ProcessLaunchOptions options;
                        options.closeHandles = !failure.detached;
                        const pid_t pid = ProcessLaunch(failure.path.c_str(), {}, options);
                        // errno is separate for each thread, but building the message below may
                        // change it, so it is copied at once.
                        const int error = errno;
                        if (pid != -1 || error != failure.error)
                        {
                            if (outcome.wrongFailures++ == 0)
                                outcome.firstWrong = failure.path + ": pid " + std::to_string(pid) +
                                                     " errno " + std::to_string(error);
                        }
                    }
                    // A launched program: the id returned is the one it sees as its own.
                    const std::string file =
                        folder + "/id-" + std::to_string(t) + "-" + std::to_string(round);
                    const pid_t launched = ProcessLaunch(
                        "/bin/sh", {"-c", "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"", "sh", file},
                        ProcessLaunchOptions{});
                    // A failed launch writes no file, so waiting 10 seconds for it would be
                    // pointless.
                    const pid_t seen = launched > 0 ? WaitForWrittenId(file) : 0;
                    // A direct child: its exit code comes back.
                    const int expected = (t * kRounds + round) % 100;
                    const pid_t child = ProcessStart("/bin/sh", {"-c", "exit " + std::to_string(expected)});
                    int code = -1;
                    const bool exited = child > 0 && ProcessWait(child, -1, &code);
                    if (launched <= 0 || seen != launched || !exited || code != expected)
                    {
                        if (outcome.wrongStarts++ == 0)
                            outcome.firstWrongStart = "launched " + std::to_string(launched) + " seen " +
                                                      std::to_string(seen) + " exit " + std::to_string(code) +
                                                      " of " + std::to_string(expected);
                    }
                    std::remove(file.c_str());
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (const Outcome& outcome : outcomes)
    {
        EXPECT_EQ(outcome.wrongFailures, 0) << outcome.firstWrong;
        EXPECT_EQ(outcome.wrongStarts, 0) << outcome.firstWrongStart;
    }
    // Neither the intermediate children nor the failed programs are left to reap.
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::remove(plain.c_str());
    rmdir(folder.c_str());
}

TEST(ProcessLaunchTest, ShellRequestsAreRecorded)
{
    char folder[] = "/tmp/uvn-shell-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string record = std::string(folder) + "/shell.txt";
    // While this variable is set, accepted requests add a line to the file it names.
    setenv(PROCESS_SHELL_RECORD_VARIABLE, record.c_str(), 1);
    EXPECT_EQ(ProcessShellExecute("open", "/d/a\tb.txt", {"-x", "y"}, true), 0);
    EXPECT_EQ(ProcessShellExecute("runas", "/opt/setup", {}, false), 0);
    // An empty file name is refused and must leave no line in the record.
    EXPECT_EQ(ProcessShellExecute("open", "", {}, true), -1);
    unsetenv(PROCESS_SHELL_RECORD_VARIABLE);
    std::ifstream in(record);
    // The extra parentheses keep this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields are separated by tabs, so the tab inside the path is recorded as a backslash and a t.
    // Arguments are joined with blanks, and an empty list leaves an empty field, hence the two
    // tabs in a row.
    EXPECT_EQ(text, "open\t/d/a\\tb.txt\t-x y\t1\nrunas\t/opt/setup\t\t0\n");
    std::remove(record.c_str());
    rmdir(folder);
}
} // namespace

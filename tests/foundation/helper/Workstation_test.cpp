/*
 * Checks the workstation helpers against scripted surroundings: environment variables supply the
 * desktop state and the network connections, and requested system actions land as text lines in a
 * recorder file instead of taking effect. A fixture prepares a private folder, registry and
 * recorder, a test calls a helper, and the result is read back from the recorder, the trace, the
 * registry or the configuration. A derived fixture also starts a small probe script that writes
 * down its user and arguments. Status, retry pause, principal function and security attributes are
 * state of the whole process, so tests set or reset them around their work.
 */
#include "foundation/helper/Workstation.h"
#include "platform/support/NamedObjects.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/HelperTestFolder.h"
#include "foundation/helper/ProcessHelper.h"
#include "foundation/helper/UserNames.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/Registry.h"
#include "platform/SharedMemory.h"
#include "platform/SystemActions.h"
#include "platform/support/RegistryValues.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Waits for a file that a started program writes last; its text or "".
std::string WaitForFile(const std::string& path)
{
    // 500 rounds of 10 ms give a program about five seconds; after that the caller gets an empty
    // text, the same as for an empty file.
    for (int round = 0; round < 500; ++round)
    {
        if (access(path.c_str(), F_OK) == 0)
        {
            // A grace period for a writer that creates the file under its final name and fills it
            // afterwards. The probe script does not depend on it, because it renames a finished
            // file.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ReadWholeFile(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// Splits at line feeds. A final line feed adds no empty entry, so "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The search goes on one character behind the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The principal name the tests pretend to run as.
std::string g_principal;
// Reads g_principal at the time of the call, so once this function is installed a test changes its
// identity by assigning the string alone.
bool TestPrincipal(char* buffer, size_t size)
{
    return CopyAnswer(g_principal, buffer, size);
}

// Each test gets its own configuration, registry and recorder files.
class WorkstationTest : public HelperFolderTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the paths below are built from its m_dir.
        HelperFolderTest::SetUp();
        SetVariable("UVN_REGISTRY", m_dir + "/registry");
        SetVariable(SYSTEM_ACTIONS_VARIABLE, Recorder());
        SetVariable(SYSTEM_DESKTOP_VARIABLE, "unlocked");
        // With no scripted connections the helpers see the interfaces of the machine, which
        // ConnectionsOfTheMachine relies on. A test that needs known names sets the variable
        // itself.
        UnsetVariable(SYSTEM_CONNECTIONS_VARIABLE);
        mkdir((m_dir + "/registry").c_str(), 0700);
        HelperResetWorkstationStatus();
        // The failing lock tests go through about thirty attempts each, so the pause between them
        // must be zero here.
        HelperSetWorkstationRetryPause(0);
    }
    void TearDown() override
    {
        // The pause, the status and the principal function live outside the fixture object, so a
        // test's values would otherwise reach the next test in the same process.
        HelperSetWorkstationRetryPause(999);
        HelperResetWorkstationStatus();
        HelperSetPrincipalNameFunction(nullptr);
        HelperFolderTest::TearDown();
    }

    // The path that SetUp put into the environment. Removing this file starts an empty list, and
    // Recorded() reads it directly, even after a test has unset the variable.
    std::string Recorder() const { return m_dir + "/actions.txt"; }
    std::vector<std::string> Recorded() const { return Lines(ReadWholeFile(Recorder())); }
};

// ---- SIDs ------------------------------------------------------------------------

TEST(WorkstationSid, TextForms)
{
    // The authority must list exactly six bytes and the sub-authorities must fit the array of
    // SecuritySid, because the loop copies both without a check.
    struct Case
    {
        uint8_t revision;
        std::vector<uint8_t> authority;
        std::vector<uint32_t> subs;
        const char* text;
    } cases[] = {
        {1, {0, 0, 0, 0, 0, 5}, {18}, "S-1-5-18"},
        {1, {0, 0, 0, 0, 0, 5}, {}, "S-1-5"},
        // Domain accounts: sub-authorities above 2^31 print unsigned.
        {1,
         {0, 0, 0, 0, 0, 5},
         {21, 3623811015u, 3361044348u, 30300820u, 1013},
         "S-1-5-21-3623811015-3361044348-30300820-1013"},
        {1, {0, 0, 0, 0, 0, 22}, {1, 0xFFFFFFFFu}, "S-1-22-1-4294967295"},
        // The low four bytes as one unsigned number while the high two are 0.
        {1, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {7}, "S-1-4294967295-7"},
        {1, {0, 0, 0x01, 0x02, 0x03, 0x04}, {}, "S-1-16909060"},
        // Any high byte set: all six bytes in hex.
        {1, {0, 1, 0, 0, 0, 5}, {32, 544}, "S-1-0x000100000005-32-544"},
        {1, {0xAB, 0, 0, 0, 0, 0}, {0}, "S-1-0xab0000000000-0"},
        {255, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {1}, "S-255-0xffffffffffff-1"},
    };
    for (const Case& c : cases)
    {
        SecuritySid sid{};
        sid.revision = c.revision;
        // The count is what limits the text: with a count of 0 the result ends behind the
        // authority, as in "S-1-5".
        sid.subAuthorityCount = uint8_t(c.subs.size());
        std::copy(c.authority.begin(), c.authority.end(), sid.authority);
        std::copy(c.subs.begin(), c.subs.end(), sid.subAuthority);
        char text[HELPER_SID_TEXT_SIZE];
        ASSERT_TRUE(HelperFormatSid(&sid, text, sizeof text)) << c.text;
        EXPECT_STREQ(text, c.text);
        // The text and its terminator must fit; one byte less fails.
        const size_t length = std::strlen(c.text);
        // "S-1-5" has five characters, for example: a size of 6 holds it with its terminator, a
        // size of 5 must fail.
        EXPECT_TRUE(HelperFormatSid(&sid, text, length + 1)) << c.text;
        EXPECT_FALSE(HelperFormatSid(&sid, text, length)) << c.text;
    }
}

TEST(WorkstationSid, LongestSidFitsTheProcessBuffer)
{
    // Takes the widest value in each field: a three-digit revision, the hexadecimal authority and
    // ten-digit sub-authorities in the highest permitted number. If this fits
    // HELPER_SID_TEXT_SIZE, shorter SIDs fit too.
    SecuritySid sid{};
    sid.revision = 255;
    sid.subAuthorityCount = SECURITY_MAX_SUB_AUTHORITIES;
    std::fill(std::begin(sid.authority), std::end(sid.authority), 0xFF);
    std::fill(std::begin(sid.subAuthority), std::end(sid.subAuthority), 0xFFFFFFFFu);
    char text[HELPER_SID_TEXT_SIZE];
    ASSERT_TRUE(HelperFormatSid(&sid, text, sizeof text));
    EXPECT_EQ(
        std::string(text), "S-255-0xffffffffffff" +
                               []
                               {
                                   // The prefix has 20 characters and each sub-authority adds 11,
                                   // the hyphen included.
                                   std::string subs;
                                   for (int i = 0; i < SECURITY_MAX_SUB_AUTHORITIES; ++i)
                                       subs += "-4294967295";
                                   return subs;
                               }());
    // Only the count changes, so the refusal can come from nothing else.
    sid.subAuthorityCount = SECURITY_MAX_SUB_AUTHORITIES + 1;
    EXPECT_FALSE(HelperFormatSid(&sid, text, sizeof text)) << "not a valid SID";
    EXPECT_FALSE(HelperFormatSid(nullptr, text, sizeof text));
}

TEST(WorkstationSid, UsersOfThePasswordDatabase)
{
    char text[HELPER_SID_TEXT_SIZE];
    ASSERT_TRUE(HelperGetProcessUserSid(text));
    EXPECT_EQ(std::string(text), SecurityCurrentUserSid());
    EXPECT_EQ(std::string(text), "S-1-22-1-" + std::to_string(getuid()));

    // 4000000000 lies above 2^31; printed as a signed 32-bit number it would read -294967296. The
    // group id 5 must not show up in the SID of the user.
    const SecurityToken token{uid_t(4000000000u), gid_t(5)};
    SecuritySid* sid = nullptr;
    ASSERT_TRUE(HelperGetTokenUserSid(&token, &sid));
    ASSERT_TRUE(HelperFormatSid(sid, text, sizeof text));
    EXPECT_STREQ(text, "S-1-22-1-4000000000");
    // The SID belongs to the caller, who releases it with std::free.
    std::free(sid);

    TraceCapture trace;
    ASSERT_TRUE(HelperGetUserSid("root", text, sizeof text));
    EXPECT_STREQ(text, "S-1-22-1-0");
    EXPECT_TRUE(trace.Contains("Helper - User 'root'"));
    // The text has ten characters, so a buffer of ten leaves no room for the terminator.
    EXPECT_FALSE(HelperGetUserSid("root", text, std::strlen("S-1-22-1-0")))
        << "must be shorter than the buffer";
    // A name that only the group database knows is a group.
    if (getgrnam("nogroup") && !getpwnam("nogroup"))
    {
        // A group differs from a user in the number before the id, 2 instead of 1. The condition
        // above keeps a user of the same name from answering instead.
        ASSERT_TRUE(HelperGetUserSid("nogroup", text, sizeof text));
        EXPECT_EQ(std::string(text), "S-1-22-2-" + std::to_string(getgrnam("nogroup")->gr_gid));
    }
    EXPECT_FALSE(HelperGetUserSid("no-such-account-uvn", text, sizeof text));
    EXPECT_TRUE(trace.Contains("HelperWin32 - Failed to lookup account name ("));
}

// ---- Workstation state -------------------------------------------------------------

TEST_F(WorkstationTest, StatusIsMirroredInTheLocalConfiguration)
{
    EXPECT_EQ(HelperGetWorkstationStatus(), -1) << "nothing known yet";
    HelperSetWorkstationStatus(HELPER_SESSION_LOCK);
    EXPECT_EQ(HelperGetWorkstationStatus(), HELPER_SESSION_LOCK);
    // Opens the configuration separately from the helper, which shows that setting the status
    // wrote it through and did not only change the value in the process.
    CConfig config;
    ASSERT_EQ(config.Open(0, m_local.c_str()), 0u);
    uint64_t stored = 0;
    ASSERT_EQ(config.GetUInt("Temp", "WorkstationStatus", &stored), 0u);
    // Pins the number itself, because the stored entry is read by other processes that must agree
    // on it.
    EXPECT_EQ(stored, 7u);
    config.Close(false);

    // Another process of the user (a fresh process value) reads it back.
    HelperResetWorkstationStatus();
    EXPECT_EQ(HelperGetWorkstationStatus(), HELPER_SESSION_LOCK);
    // The entry was read above as an unsigned number, which makes the negative "unknown" the value
    // most easily changed on its way through the configuration.
    HelperSetWorkstationStatus(-1);
    HelperResetWorkstationStatus();
    EXPECT_EQ(HelperGetWorkstationStatus(), -1) << "-1 survives the round trip";
}

TEST_F(WorkstationTest, LockStateFromStatusAndDesktop)
{
    // Desktop and status contradict each other in most rows on purpose, so an answer taken from
    // the wrong source fails. With status 8 and a "locked" desktop the answer is unlocked, and
    // forcing the same pair turns it into locked.
    struct Case
    {
        int32_t status;
        const char* desktop;
        bool force;
        bool locked;
    } cases[] = {
        // The status decides without the desktop: "none" would say unlocked.
        {7, "none", false, true},
        {2, "none", false, true},
        {4, "none", false, true},
        {8, "locked", false, false},
        {5, "locked", false, false},
        // Unknown status: the desktop test.
        {-1, "locked", false, true},
        {-1, "unlocked", false, false},
        {-1, "none", false, false},
        // Forced: the desktop test whatever the status.
        {8, "locked", true, true},
        {7, "unlocked", true, false},
    };
    for (const Case& c : cases)
    {
        SetVariable(SYSTEM_DESKTOP_VARIABLE, c.desktop);
        HelperSetWorkstationStatus(c.status);
        EXPECT_EQ(HelperIsWorkstationLocked(c.force), c.locked)
            << c.status << " " << c.desktop << " " << c.force;
    }
}

// ---- Actions -------------------------------------------------------------------------

TEST_F(WorkstationTest, LockIsRecordedOnly)
{
    TraceCapture trace;
    // SetUp left the status unknown and the desktop "unlocked", so the request is let through and
    // leaves exactly one line in the recorder.
    EXPECT_TRUE(HelperLockWorkstation());
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"lock"}));
    EXPECT_TRUE(trace.Contains("Helper - Current status is open"));
    EXPECT_TRUE(trace.Contains("Helper - Lock workstation ... OK"));
}

TEST_F(WorkstationTest, LockRefusedOrFailing)
{
    {
        TraceCapture trace;
        // The desktop still says "unlocked"; the known status alone is enough to refuse the
        // request.
        HelperSetWorkstationStatus(HELPER_SESSION_LOCK);
        EXPECT_FALSE(HelperLockWorkstation());
        EXPECT_TRUE(trace.Contains("Helper - Workstation already locked"));
        HelperResetWorkstationStatus();
        // The blocks below need a status that does not mean locked, otherwise they would end at
        // "already locked" and never reach their own failure.
        HelperSetWorkstationStatus(HELPER_SESSION_UNLOCK);
    }
    {
        TraceCapture trace;
        SetVariable(SYSTEM_DESKTOP_VARIABLE, "none");
        EXPECT_FALSE(HelperLockWorkstation());
        // Counts the failed attempts through their trace lines, so a change to the number of
        // retries shows up here.
        EXPECT_EQ(CountOf(trace.All(), "Helper - No desktop to lock"), 29u);
        EXPECT_TRUE(trace.Contains("Helper - Current status is unknown"));
        EXPECT_TRUE(trace.Contains("Helper - Lock workstation ... FAILED"));
        // Gives the next block a desktop again, so that it gets as far as the lock request and
        // fails there.
        SetVariable(SYSTEM_DESKTOP_VARIABLE, "unlocked");
    }
    {
        // No recorder: nothing can be done, and nothing is reported as done.
        TraceCapture trace;
        UnsetVariable(SYSTEM_ACTIONS_VARIABLE);
        EXPECT_FALSE(HelperLockWorkstation());
        EXPECT_EQ(CountOf(trace.All(), "Helper - Failed to initiate lock workstation"), 31u);
        EXPECT_TRUE(trace.Contains("Helper - Lock workstation ... FAILED"));
    }
    // Covers all three blocks: neither the refused request nor the failing ones left a line.
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(WorkstationTest, ExitSuspendAndDisconnectAreRecorded)
{
    // The recorded lines are compared in order, so the privilege must be asked for before the
    // exit; logging off asks for none. Force adds 4 to the flags: a forced log off is 0 + 4 =
    // 0x04, a forced power off 8 + 4 = 0x0C.
    struct Case
    {
        const char* name;
        // Kept as a function because each action runs twice, first with a recorder and then
        // without.
        std::function<bool()> action;
        std::vector<std::string> recorded;
        const char* done;
    } cases[] = {
        {"log off",
         [] { return HelperExitWindows(HELPER_EXIT_LOGOFF, false); },
         {"exit flags=0x00000000 reason=0xFFFFFFFF"},
         "Helper - Exit windows ... SUCCESS"},
        {"forced log off",
         [] { return HelperExitWindows(HELPER_EXIT_LOGOFF, true); },
         {"exit flags=0x00000004 reason=0xFFFFFFFF"},
         "Helper - Exit windows ... SUCCESS"},
        {"shut down",
         [] { return HelperExitWindows(HELPER_EXIT_SHUTDOWN, false); },
         {"privilege SeShutdownPrivilege", "exit flags=0x00000001 reason=0xFFFFFFFF"},
         "Helper - Exit windows ... SUCCESS"},
        {"forced power off",
         [] { return HelperExitWindows(HELPER_EXIT_POWEROFF, true); },
         {"privilege SeShutdownPrivilege", "exit flags=0x0000000C reason=0xFFFFFFFF"},
         "Helper - Exit windows ... SUCCESS"},
        {"reboot",
         [] { return HelperExitWindows(HELPER_EXIT_REBOOT, false); },
         {"privilege SeShutdownPrivilege", "exit flags=0x00000002 reason=0xFFFFFFFF"},
         "Helper - Exit windows ... SUCCESS"},
        {"suspend",
         [] { return HelperSuspendWindows(false, false); },
         {"suspend hibernate=0 force=0 wake=1"},
         "Helper - Suspend windows ... SUCCESS"},
        {"hibernate",
         [] { return HelperSuspendWindows(true, true); },
         {"suspend hibernate=1 force=1 wake=1"},
         "Helper - Suspend windows ... SUCCESS"},
        {"disconnect",
         [] { return HelperDisconnectWorkstation(); },
         {"disconnect"},
         "Helper - Disconnect workstation ... OK"},
    };
    for (const Case& c : cases)
    {
        // The recorder collects lines, so the file of the previous case has to go before this one
        // is compared.
        std::remove(Recorder().c_str());
        TraceCapture trace;
        EXPECT_TRUE(c.action()) << c.name;
        EXPECT_EQ(Recorded(), c.recorded) << c.name;
        EXPECT_TRUE(trace.Contains(c.done)) << c.name;
    }
    // Without a recorder every request fails and says so.
    UnsetVariable(SYSTEM_ACTIONS_VARIABLE);
    for (const Case& c : cases)
    {
        TraceCapture trace;
        EXPECT_FALSE(c.action()) << c.name;
        EXPECT_TRUE(trace.Contains("FAILED")) << c.name;
    }
    // A shutdown without a recorder fails at the privilege already, and this message tells that
    // step from a failing exit.
    TraceCapture trace;
    HelperExitWindows(HELPER_EXIT_SHUTDOWN, false);
    EXPECT_TRUE(trace.Contains("Helper - Failed to adjust privileges"));
}

// ---- Programs in the user's session ------------------------------------------------

class WorkstationProgramTest : public WorkstationTest
{
protected:
    void SetUp() override
    {
        // The tests that look for a desktop process (or start one) run one at
        // a time, also when the suite runs its tests in parallel processes:
        // one test's "explorer.exe" must not be another's desktop.
        m_desktopLock = open("/tmp/uvn-test-desktop.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_desktopLock >= 0)
            flock(m_desktopLock, LOCK_EX);
        WorkstationTest::SetUp();
        // A program started by another user must reach its files.
        chmod(m_dir.c_str(), 0777);
        // The probe writes its user id, whether descriptor 57 is open and
        // its arguments (one a line) into the file named first.
        std::ofstream script(Probe());
        // The output is written to a ".part" file and then renamed, so the final name appears only
        // with complete content. "shift" drops the output path from the arguments, and the quoted
        // "$@" keeps an argument with blanks on one line.
        script << "#!/bin/sh\n"
                  "out=\"$1\"; shift\n"
                  "{ id -u; if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi;"
                  " for a in \"$@\"; do echo \"$a\"; done; } > \"$out.part\"\n"
                  "mv \"$out.part\" \"$out\"\n";
        // Closed before the first start: the text must be complete on disk, and Linux refuses to
        // execute a file that is still open for writing.
        script.close();
        chmod(Probe().c_str(), 0755);
        // Stands for an ordinary user. Tests that play a service assign "SYSTEM" instead.
        g_principal = "alice";
        HelperSetPrincipalNameFunction(&TestPrincipal);
    }

    void TearDown() override
    {
        // Clears the settings first and waits for the desktop process second. The lock is given up
        // last, because until then another test process could find this test's explorer.exe.
        WorkstationTest::TearDown();
        // A desktop a test started is gone before the next test looks.
        for (int round = 0; round < 200 && HelperFindProcess("explorer.exe") != 0; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Closing the descriptor releases the lock and lets the next waiting test process go on.
        if (m_desktopLock >= 0)
            close(m_desktopLock);
    }

    std::string Probe() const { return m_dir + "/probe.sh"; }
    std::string Out() const { return m_dir + "/out.txt"; }

    // Lines of the probe: user id, descriptor 57, arguments.
    std::vector<std::string> Run(bool asDesktopUser, const std::string& arguments, bool* started)
    {
        *started = HelperCreateProcessAsUser(asDesktopUser,
                                             ("\"" + Probe() + "\" \"" + Out() + "\" " + arguments).c_str());
        // A refused start returns at once without waiting for a file. Nothing here removes Out(),
        // so a test can make only one successful start; a second one would read the file of the
        // first.
        return *started ? Lines(WaitForFile(Out())) : std::vector<std::string>{};
    }

private:
    // -1 means that no lock is held.
    int m_desktopLock = -1;
};

TEST_F(WorkstationProgramTest, ArgumentsReachTheProgramLiterallyAndNoHandleIsInherited)
{
    // A descriptor the caller left inheritable.
    const int fd = open(Probe().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor that dup2 makes has no close-on-exec flag, so 57 would reach the program
    // unless the helper keeps it back. The probe looks for exactly this number.
    ASSERT_EQ(dup2(fd, 57), 57);
    close(fd);
    TraceCapture trace;
    bool started = false;
    // Double quotes group words and disappear, while single quotes, ";" and "$(...)" mean nothing
    // special. A shell in between would split the line at the semicolon and run touch_me.
    const std::vector<std::string> lines = Run(false, "\"a b\" x;y $(touch_me) '*' -pin 1234", &started);
    // Closed before the checks, so that a failing one does not leave the descriptor to later
    // tests.
    close(57);
    ASSERT_TRUE(started);
    EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(getuid()), "closed", "a b", "x;y",
                                               "$(touch_me)", "'*'", "-pin", "1234"}));
    EXPECT_TRUE(trace.Contains("Helper - Create '[null]' '\"" + Probe() + "\""));
    EXPECT_TRUE(trace.Contains("-pin ****")) << "the PIN of a command line is not traced";
    // The program itself did receive the number, as the last line of the probe shows; only the
    // trace hides it.
    EXPECT_FALSE(trace.Contains("1234"));
}

TEST_F(WorkstationProgramTest, NormalUserStartsNormallyEvenWhenAskedForTheDesktopUser)
{
    bool started = false;
    // The principal is "alice" here, so the request for the desktop user changes nothing and the
    // probe reports the user id of the test itself.
    const std::vector<std::string> lines = Run(true, "one", &started);
    ASSERT_TRUE(started);
    EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(getuid()), "closed", "one"}));
}

TEST_F(WorkstationProgramTest, FailedStarts)
{
    TraceCapture trace;
    // The four starts fail for different reasons: no text, blanks only, a full path without a
    // file, and a bare name that has to be searched for.
    EXPECT_FALSE(HelperCreateProcessAsUser(false, ""));
    EXPECT_FALSE(HelperCreateProcessAsUser(false, "   "));
    EXPECT_FALSE(HelperCreateProcessAsUser(false, (m_dir + "/missing-program").c_str()));
    EXPECT_TRUE(
        trace.Contains("Helper - Unable to create process (The system cannot find the file specified.)"));
    EXPECT_FALSE(HelperCreateProcessAsUser(false, "no-such-program-on-path-uvn"));
}

TEST_F(WorkstationProgramTest, ServiceWithoutDesktopUserStartsNothing)
{
    // SYSTEM asks for the user's session while no desktop user is found: the
    // program must not run with the service's rights instead.
    ASSERT_EQ(HelperFindProcess("explorer.exe"), 0u) << "a desktop process runs on this machine";
    g_principal = "SYSTEM";
    TraceCapture trace;
    // Begins as true, so the check below can pass only through the answer of Run.
    bool started = true;
    Run(true, "x", &started);
    EXPECT_FALSE(started);
    EXPECT_TRUE(trace.Contains("Helper - Unable to open process token"));
    EXPECT_TRUE(trace.Contains("Helper - Failed to get user token"));
    // Time for a wrongly started probe to write its file; without the pause the check for its
    // absence could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(access(Out().c_str(), F_OK), 0) << "nothing ran";
    // Without the flag a service starts as itself.
    const std::vector<std::string> lines = Run(false, "x", &started);
    ASSERT_TRUE(started);
    // The first line of the probe is the user id. at() throws if the probe wrote nothing, which
    // fails the test instead of reading past the end.
    EXPECT_EQ(lines.at(0), std::to_string(getuid()));
}

TEST_F(WorkstationProgramTest, ServiceStartsAsTheDesktopUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs the administrator";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(HelperFindProcess("explorer.exe"), 0u) << "a desktop process runs on this machine";
    // The desktop: a program named explorer.exe run by another user.
    const std::string explorer = m_dir + "/explorer.exe";
    // The desktop is found by its program name, so a copy of sleep under that name is enough to
    // play it.
    std::filesystem::copy_file("/bin/sleep", explorer);
    chmod(explorer.c_str(), 0755);
    const SecurityToken user{nobody->pw_uid, nobody->pw_gid};
    // The 30 seconds bound its life: should an assertion end the test early, the process still
    // disappears by itself.
    ASSERT_TRUE(SecurityStartProcess(&user, explorer.c_str(), {"30"}));
    uint32_t desktop = 0;
    // The start does not wait until the new process can be found by name, so the search is
    // repeated for about two seconds.
    for (int round = 0; round < 200 && desktop == 0; ++round)
    {
        desktop = HelperFindProcess("explorer.exe");
        if (desktop == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(desktop, 0u);

    SecurityToken* token = HelperGetDesktopUserToken();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->uid, nobody->pw_uid);
    EXPECT_EQ(token->gid, nobody->pw_gid);
    // The token is handed over to the caller, who gives it back with HelperCloseToken.
    HelperCloseToken(token);

    g_principal = "SYSTEM";
    bool started = false;
    const std::vector<std::string> lines = Run(true, "as-user", &started);
    // Ended before the checks, so a failing one does not leave the desktop running into TearDown,
    // which waits for it to vanish.
    kill(pid_t(desktop), SIGTERM);
    ASSERT_TRUE(started);
    EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(nobody->pw_uid), "closed", "as-user"}));
    struct stat info
    {
    };
    ASSERT_EQ(stat(Out().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid) << "the file belongs to the user, not to the service";
}

// ---- Shared security attributes ------------------------------------------------------

TEST(WorkstationSecurity, SharedAttributesMapToOwnerOnlyObjects)
{
    // Drops a record that an earlier test in this process may have built and returns to the
    // default descriptor.
    HelperResetSecurityAttributes(nullptr);
    SECURITY_ATTRIBUTES* attributes = HelperSecurityAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(HelperSecurityAttributes(), attributes) << "one record for the process";
    // The layout of the Windows structure on a 64-bit platform: a 4-byte length, 4 bytes of
    // padding, an 8-byte pointer, a 4-byte flag and again 4 bytes of padding.
    EXPECT_EQ(attributes->nLength, 24u);
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), 24u);
    ASSERT_NE(attributes->lpSecurityDescriptor, nullptr);
    const auto* descriptor = static_cast<const SecurityDescriptor*>(attributes->lpSecurityDescriptor);
    EXPECT_EQ(descriptor->owner, geteuid());
    EXPECT_EQ(descriptor->mode, 0600u) << "interactive users get no access to another user's objects";

    // The named objects are made with that mode, and only the owner's.
    const std::string name = "Global\\uvn0workstation-test-" + std::to_string(getpid());
    NamedMutex* mutex = NamedMutexOpen(name.c_str());
    NamedEvent* event = NamedEventCreate(name.c_str());
    SharedMemory* memory = SharedMemoryCreate(name.c_str(), 4096);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(memory, nullptr);
    char object[512];
    std::vector<std::string> files;
    ASSERT_TRUE(NamedMutexObjectName(name.c_str(), object, sizeof object));
    files.push_back(object);
    ASSERT_TRUE(NamedObjectFileName("event", name.c_str(), object, sizeof object));
    files.push_back(object);
    ASSERT_TRUE(NamedObjectFileName("map", name.c_str(), object, sizeof object));
    files.push_back(object);
    // The loop passes over a file it cannot find; comparing this count with the number of names
    // afterwards keeps a missing file from going unnoticed.
    size_t checked = 0;
    for (const std::string& file : files)
    {
        struct stat info
        {
        };
        if (stat(NamedObjectTestPath(file).c_str(), &info) != 0)
            continue;
        ++checked;
        // st_mode also carries the file type, so only the permission bits are compared.
        EXPECT_EQ(info.st_mode & 0777, descriptor->mode) << file;
        EXPECT_EQ(info.st_uid, descriptor->owner) << file;
    }
    EXPECT_EQ(checked, files.size()) << "every object file was found";
    NamedMutexClose(mutex);
    NamedMutexRemove(name.c_str());
    NamedEventClose(event);
    SharedMemoryClose(memory);
}

TEST(WorkstationSecurity, FailureStaysForTheProcess)
{
    TraceCapture trace;
    // A descriptor text that cannot be converted. The failure is remembered: the second call
    // returns null again without a second attempt, which the single trace line proves.
    HelperResetSecurityAttributes("D:(A;;GA;;;XX)");
    EXPECT_EQ(HelperSecurityAttributes(), nullptr);
    EXPECT_TRUE(trace.Contains("Helper - Failed to create security descriptor ("));
    EXPECT_EQ(HelperSecurityAttributes(), nullptr);
    EXPECT_EQ(CountOf(trace.All(), "Failed to create security descriptor"), 1u) << "built once, failed once";
    // Later tests in this process share the record, so the default must be usable again.
    HelperResetSecurityAttributes(nullptr);
    EXPECT_NE(HelperSecurityAttributes(), nullptr);
}

// ---- Registry report --------------------------------------------------------------------

TEST_F(WorkstationTest, RegistryReportWritesTheValues)
{
    // The account that runs the test surely exists, so its name can be resolved to a SID on any
    // machine.
    std::string own;
    ASSERT_TRUE(SecurityCurrentUserName(own));
    // The user name is the part of "-info" behind the comma, without the closing parenthesis:
    // "Card (slot 1, alice)" gives "alice", and "a, b c" gives "b c". Options left out of a
    // command still produce their value, with an empty text.
    struct Case
    {
        std::string command;
        HKEY root;
        std::string key;
        std::string user, event, number;
    } cases[] = {
        {"-report Inserted -number 0815 -registry HKLM\\Software\\Vendor\\Events -info \"Card (slot 1, "
         "alice)\"",
         HKEY_LOCAL_MACHINE, "Software\\Vendor\\Events", "alice", "Inserted", "0815"},
        {"-report Removed -registry \"HKEY_LOCAL_MACHINE\\Software\\Two Words\"", HKEY_LOCAL_MACHINE,
         "Software\\Two Words", "", "Removed", ""},
        // No value behind "-report": an empty event.
        {"-report -registry HKLM\\Software\\Empty -info \"a, b c\"", HKEY_LOCAL_MACHINE, "Software\\Empty",
         "b c", "", ""},
        // A user without SID stays in HKEY_CURRENT_USER.
        {"-report Inserted -registry HKCU\\Software\\Cards -info \"x, no-such-account-uvn)\"",
         HKEY_CURRENT_USER, "Software\\Cards", "no-such-account-uvn", "Inserted", ""},
        // The own user: the hive of that user below HKEY_USERS.
        {"-report Inserted -registry HKEY_CURRENT_USER\\Software\\Cards -info \"(x, " + own + ")\"",
         HKEY_USERS, SecurityCurrentUserSid() + "\\Software\\Cards", own, "Inserted", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(AdminDispatch(c.command.c_str(), ADMIN_SOURCE_INTERNAL), 0) << c.command;
        // Raw REG_SZ data includes the terminator, so an empty text is stored as one zero byte and
        // not as no data.
        const std::pair<uint32_t, std::string> expected[] = {
            {REG_SZ, c.user + std::string(1, '\0')},
            {REG_SZ, c.event + std::string(1, '\0')},
            {REG_SZ, c.number + std::string(1, '\0')},
        };
        // The same order as the expected values above, because one index runs through both.
        const char* names[] = {"UserName", "Event", "CardNumber"};
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(RegistryRawValue(c.root, c.key.c_str(), names[i]), expected[i])
                << c.command << " " << names[i];
    }
}

TEST_F(WorkstationTest, RegistryReportWithoutKeyWritesNothing)
{
    // A root without a key and an option without a value are both accepted as report commands,
    // hence the 0, but neither names a place to write to.
    EXPECT_EQ(AdminDispatch("-report Inserted -registry HKLM -info \"a, b c)\"", ADMIN_SOURCE_INTERNAL), 0);
    EXPECT_EQ(AdminDispatch("-report Inserted -registry", ADMIN_SOURCE_INTERNAL), 0);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/registry")) << "no hive was written";
    // Without "-registry" the registry report is not the one asked for:
    // "-eventlog" asks for the event-log report, nothing else for none.
    EXPECT_EQ(AdminDispatch("-report Inserted -eventlog", ADMIN_SOURCE_INTERNAL), 0);
    EXPECT_EQ(AdminDispatch("-report Inserted", ADMIN_SOURCE_INTERNAL), ADMIN_RESULT_UNKNOWN);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/registry"));
}

TEST_F(WorkstationTest, RegistryReportIntoAnotherUsersHiveNeedsTheRight)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string command =
        "-report Inserted -registry HKCU\\Software\\Cards -info \"Card (slot 1, nobody)\"";
    // The key below HKEY_USERS begins with the SID of the user named in "-info", not of the one
    // who runs the command.
    const std::string sidKey = "S-1-22-1-" + std::to_string(nobody->pw_uid) + "\\Software\\Cards";
    if (geteuid() == 0)
    {
        // The administrator (a service) writes into the user's hive.
        HelperRegistryReportCommand(command.c_str());
        // The length 7 takes the six letters and the terminator of the literal, as the raw value
        // holds them.
        EXPECT_EQ(RegistryRawValue(HKEY_USERS, sidKey.c_str(), "UserName"),
                  (std::pair<uint32_t, std::string>{REG_SZ, std::string("nobody", 7)}));
        // Starts over with an empty registry. The key just written by the administrator would
        // otherwise make the child's check for an existing key fail.
        std::filesystem::remove_all(m_dir + "/registry");
        mkdir((m_dir + "/registry").c_str(), 0777);
        chmod(m_dir.c_str(), 0777);
        // Another ordinary user may not: run the report as a third user.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const uid_t other = nobody->pw_uid - 1;
            // The group changes first, because after the user change the process no longer has the
            // right to do it. Exit code 3 tells a failed switch from a wrong result, which is 1.
            if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0)
                _exit(3);
            TraceCapture trace;
            HelperRegistryReportCommand(command.c_str());
            const bool denied = trace.Contains("Helper - Open '" + sidKey + "' failed: 'Access is denied.'");
            const bool written = RegistryKeyExists(HKEY_USERS, sidKey.c_str());
            // Leaves without returning into the test framework, whose report and clean-up of the
            // folder belong to the parent.
            _exit(denied && !written ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    else if (getuid() != nobody->pw_uid)
    {
        TraceCapture trace;
        HelperRegistryReportCommand(command.c_str());
        EXPECT_TRUE(trace.Contains("Helper - Open '" + sidKey + "' failed: 'Access is denied.'"));
        EXPECT_FALSE(RegistryKeyExists(HKEY_USERS, sidKey.c_str()));
    }
}

// ---- Network connections -------------------------------------------------------------

TEST_F(WorkstationTest, ConnectionsAreSwitchedByName)
{
    // Entries are separated by ";" and consist of a name and a status, decimal or hexadecimal: "2"
    // is traced as 0x0002 and "0x0007" as 0x0007.
    SetVariable(SYSTEM_CONNECTIONS_VARIABLE, "LAN-Verbindung 1=2;WLAN=0;Bluetooth-Netzwerk=0x0007");
    // An empty name selects all connections, otherwise any part of a name does, with blanks in
    // front ignored. The recorded lines follow the order of the script, and the current status
    // does not matter: WLAN with status 0 is still disconnected on request.
    struct Case
    {
        const char* command;
        std::vector<std::string> recorded;
    } cases[] = {
        {"-EnableConnection", {"connect LAN-Verbindung 1", "connect WLAN", "connect Bluetooth-Netzwerk"}},
        {"-EnableConnection ", {"connect LAN-Verbindung 1", "connect WLAN", "connect Bluetooth-Netzwerk"}},
        {"-DisableConnection wlan", {"disconnect-network WLAN"}},
        // "lan" is part of both names (letters folded).
        {"-EnableConnection    LaN", {"connect LAN-Verbindung 1", "connect WLAN"}},
        {"-DisableConnection Netz", {"disconnect-network Bluetooth-Netzwerk"}},
        {"-disableconnection nothing-like-it", {}},
    };
    for (const Case& c : cases)
    {
        std::remove(Recorder().c_str());
        TraceCapture trace;
        // The command returns 0 even if no connection matches. Only the direct call of
        // HelperSetConnection further down reports that case, with false.
        EXPECT_EQ(AdminDispatch(c.command, ADMIN_SOURCE_COMMAND_LINE), 0) << c.command;
        EXPECT_EQ(Recorded(), c.recorded) << c.command;
        // Connections are listed in the trace whether or not the name selects them, so these lines
        // are expected for "wlan" as well.
        EXPECT_TRUE(trace.Contains("Helper - Connection: 'Bluetooth-Netzwerk', status 0x0007")) << c.command;
        EXPECT_TRUE(trace.Contains("Helper - Connection: 'LAN-Verbindung 1', status 0x0002")) << c.command;
        // One " OK" for each change made; a name without a match must leave none.
        EXPECT_EQ(CountOf(trace.All(), " OK"), c.recorded.size()) << c.command;
    }
    std::remove(Recorder().c_str());
    EXPECT_TRUE(HelperSetConnection(" wlan", false));
    EXPECT_FALSE(HelperSetConnection("nothing-like-it", true));
    UnsetVariable(SYSTEM_ACTIONS_VARIABLE);
    TraceCapture trace;
    // The empty name selects all three scripted connections, and without a recorder each of them
    // fails separately, which gives the count of 3 below.
    EXPECT_FALSE(HelperSetConnection("", true)) << "nothing was changed";
    EXPECT_EQ(CountOf(trace.All(), "Helper - Connect FAILED"), 3u);
}

TEST_F(WorkstationTest, ConnectionsOfTheMachine)
{
    if (access("/sys/class/net/lo", F_OK) != 0)
        GTEST_SKIP() << "no loopback interface";
    TraceCapture trace;
    EXPECT_TRUE(HelperSetConnection("lo", false));
    const std::vector<std::string> recorded = Recorded();
    // "lo" also matches any other interface with these letters in its name, so the line is
    // searched for and the whole list is not compared.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), "disconnect-network lo"), recorded.end());
    EXPECT_TRUE(trace.Contains("Helper - Connection: 'lo', status 0x0002")) << "the loopback interface is up";
}

} // namespace

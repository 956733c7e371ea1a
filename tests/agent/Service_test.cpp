/*
 * Exercises an agent's life as a service or background program: naming and finding its window,
 * stopping and commanding it, installing and removing it, and running it under a service manager.
 * Most checks stay in this process, with a MainWindow thread standing in for the agent and
 * TraceCapture reading back what the code logged; two tests also start the real launcher and wait
 * in real time. The service name, the sleep function and the settings outlive a single call, so
 * the fixture sets them before each test and puts the name and sleep function back afterwards. The
 * registry and the autostart entries lie in a temporary folder, which lets a child process and the
 * test see the same results.
 */
#include "agent/Service.h"

#include "agent/AdminApp.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"
#include "platform/AgentWindow.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Holds the background form, one value per service name with the command line as its data. The
// tests read it through Value(), and the start test writes it directly to imitate an installation.
constexpr const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Atomic because window threads run beside the test. SetUp clears it, and a test with several
// phases has to clear it again before it counts afresh.
std::atomic<int> g_sleeps{0};
void CountSleep(unsigned milliseconds)
{
    // Only pauses of exactly 999 ms are counted. A pause of another length returns at once and
    // leaves no trace, so the expected numbers below are numbers of these polls alone.
    if (milliseconds == 999)
        ++g_sleeps;
}

// Each test has its own window folder, registry, autostart folder and
// configuration; the polls' pauses are counted, not slept.
class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on with paths
        // that start from an empty folder name.
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("XDG_RUNTIME_DIR", m_folder / "run");
        m_environment.Set("UVN_REGISTRY", m_folder / "registry");
        m_environment.Set("UVN_AUTOSTART_DIR", m_folder.Path());
        m_environment.Set("UVN_UI", "none");
        m_settings.Install(true);
        g_sleeps = 0;
        // The product's own names (the launcher "uvn"), whatever identity an
        // earlier command of this test program built from its file name.
        ProductIdentityReset();
        // From here on the polls return immediately. A test that waits for another process must
        // therefore sleep by itself, with std::this_thread.
        ServiceSetSleep(CountSleep);
        ServiceSetName(nullptr);
    }
    void TearDown() override
    {
        // The function and the name are global to the test program; left in place they would reach
        // tests outside this fixture.
        ServiceSetSleep(nullptr);
        ServiceSetName(nullptr);
    }

    // Turns every nonzero result into the marker, so an absent value and a failed read look the
    // same, while a present but empty value stays distinguishable as "".
    static std::string Value(const std::string& key, const char* name)
    {
        char value[1024] = {};
        uint32_t size = sizeof value;
        if (RegistryGetString(HKEY_LOCAL_MACHINE, key.c_str(), name, value, &size) != 0)
            return "<missing>";
        return value;
    }
    // A file that cannot be opened gives an empty string, so a later find() fails with npos and
    // the caller's check reports it.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Members are destroyed in reverse order: the settings first, then the folder, the environment
    // last. The environment is also built before the folder exists, which is why the paths are set
    // in SetUp.
    ScopedEnvironment m_environment;
    ScopedTempFolder m_folder;
    GlobalSettings m_settings;
};

// The main window of a name served by a thread of this process, which
// removes the window when its loop ends, as the agent does.
struct MainWindow
{
    // Members are initialised in the order of their declaration, so created can be computed from
    // window. The thread starts in the body, when all members it could touch exist. If the
    // creation is refused, no thread starts and Close() has nothing to do.
    explicit MainWindow(ServiceWindowProcedure procedure = nullptr, const char* suffix = nullptr)
        : window(ServiceCreateMainWindow(procedure, suffix)), created(window != nullptr)
    {
        if (window)
            loop = std::thread(
                [this]
                {
                    // The loop runs without the lock; otherwise Name() and Close() would block for
                    // as long as the window is served.
                    AgentWindowRunLoop(window);
                    // Destroying the window and clearing the pointer happen under one lock, so
                    // Close() and Name() see either a live window or null, never a destroyed one.
                    std::lock_guard<std::mutex> hold(lock);
                    AgentWindowDestroy(window);
                    window = nullptr;
                });
    }
    ~MainWindow() { Close(); }
    // Can be called repeatedly: a test may close early and the destructor calls it again. The
    // second time window is null and the thread is no longer joinable.
    void Close()
    {
        {
            // The lock ends with this block, before the join. Held any longer it would deadlock,
            // because the thread needs it to destroy the window before it can finish.
            std::lock_guard<std::mutex> hold(lock);
            if (window)
                AgentWindowQuit(window, 0);
        }
        if (loop.joinable())
            loop.join();
    }
    std::string Name()
    {
        std::lock_guard<std::mutex> hold(lock);
        return window ? AgentWindowName(window) : "";
    }
    std::mutex lock;
    AgentWindow* window;
    // Remembers the outcome of the creation. window itself turns null when the loop ends, so it
    // cannot tell a refused creation from a finished one.
    const bool created;
    std::thread loop;
};

// The lengths add up from the name, 9 for " - Window", and with a suffix 3 more for the separator
// plus the suffix itself: 5 + 3 + 4 + 9 = 21 for "tray". A 200-character suffix fits a
// 40-character name with 252 in all, but with 63 it would come to 275 and is dropped, leaving 72.
TEST_F(ServiceTest, WindowNamesAsCreatedAreFound)
{
    struct Case
    {
        size_t serviceLength;
        const char* suffix;
        size_t windowLength; // 0: no window
    };
    const std::string longSuffix(200, 's');
    const Case cases[] = {
        {5, nullptr, 5 + 9},
        {5, "tray", 5 + 3 + 4 + 9},
        // A name whose window text passes 64 characters is found too: the
        // look-up takes the creation's limit.
        {56, nullptr, 56 + 9},
        {63, nullptr, 63 + 9},
        // A suffix that would not fit is left out.
        {63, longSuffix.c_str(), 63 + 9},
        {40, longSuffix.c_str(), 40 + 3 + 200 + 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.serviceLength) + (c.suffix ? " with suffix" : ""));
        const std::string name(c.serviceLength, 'v');
        ServiceSetName(name.c_str());
        // Lives for one round only. Its destructor ends the loop and removes the window before the
        // next row, which may use the same name.
        MainWindow main(nullptr, c.suffix);
        ASSERT_TRUE(main.created);
        EXPECT_EQ(main.Name().size(), c.windowLength);
        // ServiceIsRunning looks for the name without a suffix, so it is checked only where the
        // window has none, including the row whose suffix was dropped.
        if (!c.suffix || c.windowLength == c.serviceLength + 9)
        {
            ServiceWindow found = nullptr;
            EXPECT_TRUE(ServiceIsRunning(&found));
            // EXPECT_TRUE above does not end the test, so found may still be null here, and a
            // std::string must not be built from null.
            EXPECT_EQ(std::string(found ? found : ""), name + " - Window");
        }
    }
    // The look-up's own limit: the name plus " - Window" within 255.
    TraceCapture trace;
    // 247 + 9 = 256 is over the limit, so the look-up gives up before it logs a search; 246 + 9 =
    // 255 is searched and logged as missing. The capture accumulates, so the check for no line has
    // to come before the second look-up.
    EXPECT_EQ(ServiceFindWindow(std::string(247, 'x').c_str()), nullptr);
    EXPECT_FALSE(trace.Contains("Service - Window '"));
    EXPECT_EQ(ServiceFindWindow(std::string(246, 'x').c_str()), nullptr);
    EXPECT_TRUE(trace.Contains("Service - Window '" + std::string(246, 'x') + " - Window' is missing"));
    // An older agent's bare name is found second.
    AgentWindow* old = AgentWindowCreate("Older", nullptr, nullptr, 1000);
    ASSERT_NE(old, nullptr);
    std::thread loop([old] { AgentWindowRunLoop(old); });
    EXPECT_STREQ(ServiceFindWindow("Older"), "Older");
    EXPECT_TRUE(trace.Contains("Service - Window 'Older' is available"));
    AgentWindowQuit(old, 0);
    loop.join();
    // Destroyed only after the join, when the loop no longer uses the window.
    AgentWindowDestroy(old);
}

TEST_F(ServiceTest, OneMainWindowPerName)
{
    ServiceSetName("Single");
    MainWindow first;
    ASSERT_TRUE(first.created);
    TraceCapture trace;
    // The first window is still served by its thread, so the second creation for "Single" gets
    // null instead of a window.
    EXPECT_EQ(ServiceCreateMainWindow(nullptr, nullptr), nullptr);
    EXPECT_TRUE(trace.Contains("Service - Window already exist"));
}

TEST_F(ServiceTest, StopWindowWaitsTenTimesForAWindowThatIgnoresClose)
{
    ServiceSetName("Stubborn");
    // The lambda below captures nothing, so its counter has to be static. It is set to zero by
    // hand because a static keeps its value when the test is repeated in one process.
    static std::atomic<int> closes{0};
    closes = 0;
    MainWindow stubborn(
        [](AgentWindow*, uint32_t message, uintptr_t, intptr_t, void*) -> intptr_t
        {
            closes += message == WM_CLOSE;
            // Answers WM_CLOSE without ending the loop, so the window is still there at each of
            // the ten polls.
            return 0;
        });
    ASSERT_TRUE(stubborn.created);
    TraceCapture trace;
    // True means that there was a window to stop, not that it went away: this one survives all ten
    // polls. The last call of the test, without a window, gives false.
    EXPECT_TRUE(ServiceStopWindow());
    EXPECT_EQ(g_sleeps.load(), 10);
    EXPECT_TRUE(trace.Contains("Service - Try to stop main window (1)"));
    EXPECT_TRUE(trace.Contains("Service - Try to stop main window (10)"));
    EXPECT_FALSE(trace.Contains("Service - Try to stop main window (11)"));
    // The close message is sent once; the ten tries only look again and do not repeat it.
    EXPECT_EQ(closes.load(), 1);
    // AgentWindowQuit ends the loop without asking the window procedure, so even this window can
    // be removed.
    stubborn.Close();
    // Without a window: nothing to stop.
    EXPECT_FALSE(ServiceStopWindow());
}

TEST_F(ServiceTest, DefaultProcedureEndsOnCloseAndCommandsCarryTheirParameters)
{
    ServiceSetName("Refreshed");
    static std::vector<std::pair<uintptr_t, intptr_t>> commands;
    commands.clear();
    // Handles WM_COMMAND itself and passes the rest to the default procedure, which is what makes
    // the WM_CLOSE further down work. Adding 1000 to wParam proves that the answer comes from this
    // procedure and belongs to this command.
    MainWindow main(
        [](AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
           void* context) -> intptr_t
        {
            if (message != WM_COMMAND)
                return ServiceWindowProc(window, message, wParam, lParam, context);
            commands.emplace_back(wParam, lParam);
            return static_cast<intptr_t>(wParam) + 1000;
        });
    ASSERT_TRUE(main.created);
    intptr_t answer = 0;
    // With false the window gets wParam 9 and lParam 1, hence the answer 9 + 1000 = 1009. With
    // true the given number itself becomes wParam and lParam is 0.
    EXPECT_TRUE(ServiceSendCommand(false, 0, &answer));
    EXPECT_EQ(answer, 1009);
    EXPECT_TRUE(ServiceSendCommand(true, 0xFFFFFFFFu, &answer));
    // 4294967295 + 1000 does not fit in 32 bits, so this also checks that neither the parameter
    // nor the answer is cut or sign-extended on its way.
    EXPECT_EQ(answer, 0xFFFFFFFFll + 1000);
    const std::vector<std::pair<uintptr_t, intptr_t>> sent = {{9, 1}, {0xFFFFFFFFu, 0}};
    // The vector has no lock. It is read only after both answers have arrived, and each entry is
    // added before its answer is returned.
    EXPECT_EQ(commands, sent);
    // WM_CLOSE through the default procedure ends the loop: the window goes.
    EXPECT_TRUE(ServiceStopWindow());
    // The loop's own thread removes the window, so the look-up below is reliable only after the
    // join. A default procedure that ignored WM_CLOSE would make the test hang here instead of
    // failing.
    main.loop.join();
    // The window closes on another thread, so the stop may or may not need one pause before it
    // sees the window gone.
    EXPECT_LE(g_sleeps.load(), 1);
    EXPECT_FALSE(ServiceIsRunning(nullptr));
    EXPECT_FALSE(ServiceSendCommand(false, 0));
}

// "-setup" options and what they leave in the registry.  The automatic type
// reads [General] UseService once a process, so those rows run in a child.
TEST_F(ServiceTest, SetupWritesTheCommandLineOfEachForm)
{
    const std::string folder = m_folder / "install";
    struct Case
    {
        const char* options;
        const char* useService; // null: absent
        bool asService;
        const char* name;
        std::string commandLine;
    };
    const std::string program = "\"" + folder + "/uvn\"";
    // A component becomes "-call" in front of the rest, an argument goes to the end. An explicit
    // service gets "ServiceMain" and, when a name was given, -s with it; the automatic type chosen
    // by UseService 1 leaves out -s, and with a component "ServiceMain" too. The background form
    // uses -b with the name only when it has neither component nor argument.
    const Case cases[] = {
        {"-install -service -name X -component taskbar", nullptr, true, "X",
         program + " -call taskbar ServiceMain -s \"X\""},
        {"-install -service -name X -argument quiet", nullptr, true, "X",
         program + " ServiceMain -s \"X\" quiet"},
        {"-install -service", nullptr, true, "Vexlo", program + " ServiceMain"},
        {"-install -background -name X", nullptr, false, "X", program + " -b \"X\""},
        {"-install -background -name X -component taskbar", nullptr, false, "X", program + " -call taskbar"},
        {"-install -background -name X -argument quiet", nullptr, false, "X", program + " quiet"},
        {"-install -name X", "1", true, "X", program + " ServiceMain"},
        {"-install -name X -component taskbar", "1", true, "X", program + " -call taskbar"},
        {"-install -name X", nullptr, false, "X", program + " -b \"X\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        const std::string options = std::string(c.options) + " -directory " + folder;
        int result = -2;
        // A row with neither word leaves the type to the setting, so it is sent to a child process
        // that has not read the setting yet.
        if (std::string(c.options).find("-service") == std::string::npos &&
            std::string(c.options).find("-background") == std::string::npos)
        {
            // Must be set before the child starts, because the child reads it only once.
            if (c.useService)
                m_settings["General/UseService"] = c.useService;
            ChildProcess child([&] { return ServiceCommand(options.c_str()) == 0 ? 0 : 1; });
            // A child that fails and one that does not end within 30 seconds both become -1. The
            // checks below still run here, since the child writes to the same registry and
            // autostart folder.
            result = child.Wait(30000) == 0 ? 0 : -1;
            // The next row may expect UseService to be absent.
            m_settings.clear();
        }
        else
            result = ServiceCommand(options.c_str());
        EXPECT_EQ(result, 0);
        const std::string key = ServiceManagerKey(c.name);
        std::string imagePath;
        if (c.asService)
        {
            ASSERT_EQ(ServiceManagerImagePath(c.name, imagePath), 0u);
            EXPECT_EQ(imagePath, c.commandLine);
            uint64_t type = 0, start = 0;
            EXPECT_EQ(RegistryGetNumber(HKEY_LOCAL_MACHINE, key.c_str(), "Type", &type), 0);
            EXPECT_EQ(RegistryGetNumber(HKEY_LOCAL_MACHINE, key.c_str(), "Start", &start), 0);
            EXPECT_EQ(type, 16u);
            EXPECT_EQ(start, 2u);
            EXPECT_EQ(Value(key, "ObjectName"), "LocalSystem");
            EXPECT_NE(Value(key, "Description"), "<missing>");
            // Each form must exclude the other: a service leaves no Run value, and a background
            // program, in the branch below, no service.
            EXPECT_EQ(Value(kRunKey, c.name), "<missing>");
        }
        else
        {
            EXPECT_NE(ServiceManagerImagePath(c.name, imagePath), 0u);
            EXPECT_EQ(Value(kRunKey, c.name), c.commandLine);
            const std::string entry = ReadFile(m_folder / (std::string(c.name) + ".desktop"));
            // Exec begins with the bare path, although the Run value has it in quotes, because
            // this folder contains no reserved characters. The leading newline ties the match to
            // the start of a line.
            EXPECT_NE(entry.find("\nExec=" + folder + "/uvn"), std::string::npos) << entry;
        }
        // Removes whichever form is installed by name alone. Most rows share the name X, so
        // without this a leftover could satisfy or break the next row.
        EXPECT_EQ(ServiceCommand(("-uninstall -name " + std::string(c.name)).c_str()), 0);
        EXPECT_FALSE(ServiceManagerExists(c.name));
        EXPECT_EQ(Value(kRunKey, c.name), "<missing>");
    }
}

// Goes from service to background and back, so both directions of the replacement are covered,
// each checked in the registry and the last also in the autostart folder.
TEST_F(ServiceTest, InstallingReplacesTheEarlierFormAndUninstallWithoutOneSaysSo)
{
    const std::string directory = " -directory " + (m_folder / "install");
    ASSERT_EQ(ServiceCommand(("-install -service -name Twice" + directory).c_str()), 0);
    ASSERT_EQ(ServiceCommand(("-install -background -name Twice" + directory).c_str()), 0);
    EXPECT_FALSE(ServiceManagerExists("Twice"));
    EXPECT_NE(Value(kRunKey, "Twice"), "<missing>");
    ASSERT_EQ(ServiceCommand(("-install -service -name Twice" + directory).c_str()), 0);
    EXPECT_TRUE(ServiceManagerExists("Twice"));
    EXPECT_EQ(Value(kRunKey, "Twice"), "<missing>");
    std::ifstream entry(m_folder / "Twice.desktop");
    EXPECT_FALSE(entry.good()) << "the background form's autostart entry stayed";
    ServiceUninstall("Twice");

    // Started only now, so the lines checked below come from this uninstall and not from the
    // installations above.
    TraceCapture trace;
    // Finding neither form is no error: both are reported as not installed and the result is still
    // 0.
    EXPECT_EQ(ServiceCommand("-uninstall -name Nothing"), 0);
    EXPECT_TRUE(trace.Contains("Service - Not installed (as service)"));
    EXPECT_TRUE(trace.Contains("Service - Not installed (as background)"));
    EXPECT_TRUE(trace.Contains("Service - Uninstall 'Nothing' ... OK"));
}

TEST_F(ServiceTest, RefusedInstallations)
{
    TraceCapture trace;
    // A negative UseService skips the product-named agent, successfully.
    m_settings["General/UseService"] = "-1";
    // The result 0 alone would not tell a skipped installation from a real one; the trace line and
    // the absent service do.
    EXPECT_EQ(ServiceCommand("-install -service"), 0);
    EXPECT_TRUE(trace.Contains("Service - Installation ignored"));
    EXPECT_FALSE(ServiceManagerExists("Vexlo"));
    m_settings.clear();
    // Names that would change the command line between their quotes.
    for (const char* name : {"a\"b", "tab\there"})
    {
        SCOPED_TRACE(name);
        // Called directly, so the name arrives unchanged instead of passing through an option
        // line. A quote inside it would end the quoted word early, as in -s "a"b".
        EXPECT_EQ(ServiceInstallComponent(nullptr, name, "/opt", nullptr, 1), -1);
        EXPECT_FALSE(ServiceManagerExists(name));
        EXPECT_EQ(Value(kRunKey, name), "<missing>");
    }
    EXPECT_TRUE(trace.Contains("Service - Invalid service name"));
}

TEST_F(ServiceTest, StartFromTheRunValueWaitsForTheWindow)
{
    ServiceSetName("Background");
    TraceCapture trace;
    EXPECT_EQ(ServiceStart(10), -1);
    EXPECT_TRUE(trace.Contains("Service - Configuration missing for 'Background'"));
    // Without a Run value there is nothing to start, so the call fails at once without polling.
    EXPECT_EQ(g_sleeps.load(), 0);
    // A program that never makes the window: ten polls, then -1.
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, kRunKey, "Background", "\"/bin/true\" -b \"Background\""),
              0);
    EXPECT_EQ(ServiceStart(10), -1);
    EXPECT_TRUE(trace.Contains("Service - Process created"));
    // The first call left the counter at 0, so these ten pauses belong to the second call alone.
    EXPECT_EQ(g_sleeps.load(), 10);
    // With the window there, the first poll finds it.
    MainWindow main;
    ASSERT_TRUE(main.created);
    g_sleeps = 0;
    // No pause at all: the window is looked for before the first wait, not after it.
    EXPECT_EQ(ServiceStart(10), 0);
    EXPECT_TRUE(trace.Contains("Service - Running"));
    EXPECT_EQ(g_sleeps.load(), 0);
}

// The service side in a real process: the launcher runs "ServiceMain" for
// a recorded service, whose agent (the empty command) keeps its window
// until STOP.
TEST_F(ServiceTest, ControlsOfARunningService)
{
    const std::string trace = m_folder / "trace.txt";
    // The service runs in a process of its own, where TraceCapture cannot listen, so its trace
    // goes to a file that is read at the end. The setting has to be in place before the service
    // starts.
    m_settings["Trace/File"] = trace;
    ASSERT_EQ(ServiceManagerCreate("Ctl", "Ctl", "\"" UVN_BIN_DIR "/uvn\" ServiceMain -s \"Ctl\"", nullptr),
              0u);
    ASSERT_EQ(ServiceManagerStart("Ctl"), 0u);
    SERVICE_STATUS status{};
    // Names the service in this process too; ServiceIsRunning then looks for the "Ctl - Window"
    // that the other process creates.
    ServiceSetName("Ctl");
    // Real pauses, at most 600 times 50 ms or 30 seconds, because a new process needs time that
    // the counting sleep function would not give it.
    for (int poll = 0; poll < 600 && !ServiceIsRunning(nullptr); ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ServiceIsRunning(nullptr)) << ReadFile(trace);
    ASSERT_EQ(ServiceManagerQuery("Ctl", &status), 0u);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwServiceType, 16u);
    EXPECT_EQ(status.dwControlsAccepted, 1u);
    // Pause, continue, interrogate and an unknown code are all accepted by the manager, yet the
    // service keeps reporting RUNNING: it accepts only STOP and merely logs the others.
    for (uint32_t control : {2u, 3u, 4u, 200u})
    {
        SCOPED_TRACE(control);
        ASSERT_EQ(ServiceManagerControl("Ctl", control, &status), 0u);
        EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    }
    ASSERT_EQ(ServiceManagerControl("Ctl", SERVICE_CONTROL_STOP, &status), 0u);
    for (int poll = 0; poll < 600 && status.dwCurrentState != SERVICE_STOPPED; ++poll)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Refreshes the state that the loop tests; the answer to STOP may still show the service
        // on its way down.
        ServiceManagerQuery("Ctl", &status);
    }
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(ServiceManagerControl("Ctl", SERVICE_CONTROL_STOP, &status),
              static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
    const std::string text = ReadFile(trace);
    for (const char* line : {"Service - SERVICE_CONTROL_PAUSE", "Service - SERVICE_CONTROL_CONTINUE",
                             "Service - SERVICE_CONTROL_INTERROGATE",
                             "Service - Invalid service control code 200", "Service - SERVICE_CONTROL_STOP"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    const size_t pending = text.find("Service - Service status updated (3)");
    const size_t stopped = text.find("Service - Service status updated (1)");
    ASSERT_NE(pending, std::string::npos) << text;
    ASSERT_NE(stopped, std::string::npos) << text;
    // 3 is stop pending and 1 is stopped. find() gives the first occurrence, so pending must have
    // been reported before the first stopped.
    EXPECT_LT(pending, stopped);
    // If the line were absent, find() would give npos, the largest size_t, and the comparison
    // would fail as well.
    EXPECT_LT(text.find("Service - Entry ... done"), stopped);
    ServiceManagerDelete("Ctl");
}

// "ServiceMain" in this process: the named service's dispatcher runs the
// rest of the line inside the service, under the service's name.
TEST_F(ServiceTest, ServiceMainRunsTheRestInsideTheNamedService)
{
    // Both names must be recorded first, since the dispatcher does not start for a name without a
    // service, as the last block shows.
    ASSERT_EQ(ServiceManagerCreate("Quoted Name", nullptr, "/bin/true", nullptr), 0u);
    ASSERT_EQ(ServiceManagerCreate("Current", nullptr, "/bin/true", nullptr), 0u);
    struct Case
    {
        const char* current;
        const char* text;
        const char* window;
    };
    // Covers leading blanks, a quoted name with a space, the option in upper case, and a line
    // without -s, which falls back to the name set beforehand.
    const Case cases[] = {
        {nullptr, "  -s \"Quoted Name\" -refresh", "Quoted Name - Window"},
        {nullptr, "-S Current -refresh", "Current - Window"},
        {"Current", " -refresh", "Current - Window"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ServiceSetName(c.current);
        TraceCapture trace;
        EXPECT_EQ(ServiceMainCommand(c.text), 0);
        const std::string all = trace.All();
        const size_t entry = all.find("Service - Entry ...");
        const size_t command = all.find("Admin - Command: '-refresh'");
        // No window exists for these names, so -refresh logs the one it looked for. That line
        // reveals under which service name the command ran.
        const size_t missing = all.find(std::string("Service - Window '") + c.window + "' is missing");
        const size_t stopped = all.find("Service - Service status updated (1)");
        ASSERT_NE(entry, std::string::npos) << all;
        ASSERT_NE(command, std::string::npos) << all;
        ASSERT_NE(missing, std::string::npos) << all;
        ASSERT_NE(stopped, std::string::npos) << all;
        EXPECT_LT(entry, command);
        EXPECT_LT(missing, stopped);
        SERVICE_STATUS status{};
        EXPECT_EQ(ServiceManagerQuery("Current", &status), 0u);
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    }
    // A name that no service has: the dispatcher does not start.
    TraceCapture trace;
    // The result is 0 even though nothing ran, so only the trace shows the failure.
    EXPECT_EQ(ServiceMainCommand("-s \"Unknown\""), 0);
    EXPECT_TRUE(trace.Contains("Service - Failed to start service"));
    EXPECT_FALSE(trace.Contains("Service - Entry ..."));
}

// The administration started through the launcher: [Links] Admin runs as a
// command of a new launcher process, which here reaches this process's
// agent window.
TEST_F(ServiceTest, StartAdminRunsTheLinkThroughTheLauncher)
{
    m_settings["Install/Directory"] = UVN_BIN_DIR;
    // The number comes back as wParam of the WM_COMMAND, so 77 proves that this very link was run.
    // No service name is given: the window and the launcher meet because both use the default one.
    m_settings["Links/Admin"] = "-refresh 77";
    static std::atomic<int> received{0};
    received = 0;
    MainWindow main(
        [](AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
           void* context) -> intptr_t
        {
            // Notes the number and still passes the message on. 0 can stand for "nothing yet" in
            // the loop below because the expected value differs from it.
            if (message == WM_COMMAND)
                received = static_cast<int>(wParam);
            return ServiceWindowProc(window, message, wParam, lParam, context);
        });
    ASSERT_TRUE(main.created);
    HelperStartAdmin(true, nullptr);
    for (int poll = 0; poll < 600 && received.load() == 0; ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(received.load(), 77);
}

// The autostart entry's Exec value as the Desktop Entry format reads it: a
// folder with reserved characters is one quoted word, '$' escaped and '%'
// doubled; desktop-file-validate accepts the entry.
TEST_F(ServiceTest, AutostartEntryQuotesTheFolder)
{
    const std::string folder = m_folder / "a b$c%d";
    ASSERT_EQ(ServiceInstallComponent(nullptr, "Quoting", folder.c_str(), nullptr, 2), 0);
    const std::string path = m_folder / "Quoting.desktop";
    const std::string entry = ReadFile(path);
    // The literal stands for two backslashes before the dollar sign: one escapes it inside the
    // quoted word, and the file's own string escaping doubles that backslash. The percent sign is
    // doubled because a single one starts a field code. "Quoting" is a plain word and stays
    // unquoted.
    const std::string quoted = "\"" + m_folder.Path() + "/a b\\\\$c%%d/uvn\" -b Quoting";
    EXPECT_NE(entry.find("\nExec=" + quoted + "\n"), std::string::npos) << entry;
    // The validator is optional; where it is not installed the test relies on the text comparison
    // above.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0)
    {
        EXPECT_EQ(std::system(("desktop-file-validate '" + path + "'").c_str()), 0);
    }
    ServiceUninstall("Quoting");
}

TEST_F(ServiceTest, EndOfTheUsersSessionEndsTheDefaultWindow)
{
    ServiceSetName("Session");
    MainWindow main;
    ASSERT_TRUE(main.created);
    // The 1 in wParam says that the session really is ending. The message is posted to the window
    // by its full name, and the join below returns only if the default procedure ends the loop.
    ASSERT_TRUE(AgentWindowPost("Session - Window", WM_ENDSESSION, 1, 0));
    main.loop.join();
    EXPECT_FALSE(ServiceIsRunning(nullptr));
}

} // namespace

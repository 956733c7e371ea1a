// Dialog commands in a new process: the command text handed to the
// launcher, the hand-over to the running agent's internal event, and the
// wait for the started program (a recorder script stands in for the
// launcher; /proc and the test's own kill are the oracles for a program
// that outlives the wait).
#include "dialogs/DlgNewProcess.h"
#include "dialogs/support/PinPathSupport.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Components.h"
#include "platform/Process.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace pin_test;

namespace
{

std::vector<std::string> g_handedOver;

int RecordHandOver(const char* rest, AdminSource)
{
    g_handedOver.push_back(rest);
    return 0;
}

} // namespace

TEST(DlgNewProcess, TheCommandTextCarriesTheTimeOutAndTheQuotedConfiguration)
{
    const struct
    {
        const char* arguments;
        uint32_t timeout;
        const char* path;
        const char* text;
    } cases[] = {
        {"-getpin -slot 3", 0, "/home/u/uvn.cfg", "-getpin -slot 3 -timeout 600 -config \"/home/u/uvn.cfg\""},
        {"-selectcert", 45, "/home/a b/x.cfg", "-selectcert -timeout 45 -config \"/home/a b/x.cfg\""},
        {"", 1, "", " -timeout 1 -config \"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DlgNewProcessText(c.arguments, c.timeout, c.path), c.text) << c.arguments;
    // The launcher gets the path as one word.
    const std::vector<std::string> words =
        HelperSplitCommandLine(DlgNewProcessText("-getcert", 0, "/home/a b/x.cfg").c_str());
    EXPECT_EQ(words, (std::vector<std::string>{"-getcert", "-timeout", "600", "-config", "/home/a b/x.cfg"}));
    EXPECT_EQ(DlgNewProcessGeometry((400u << 16) | 300u), "406x306+0+0");
}

TEST(DlgNewProcess, TheInternalEventTakesTheCommandUnlessASecureDesktopIsAsked)
{
    ScopedTempFolder folder;
    GlobalSettings settings;
    settings.Install(true);
    Recorder launcher(folder, "launcher", false);
    static bool registered = AdminRegisterOption(DLG_INTERNAL_EVENT_PREFIX, RecordHandOver);
    ASSERT_TRUE(registered);
    g_handedOver.clear();

    // Without "INTERNAL" in the list the program runs.
    settings["General/EventList"] = "TOKEN;Internals";
    EXPECT_FALSE(DlgHasInternalEvent());
    EXPECT_TRUE(
        DlgRunInNewProcess(0, true, launcher.Path().c_str(), "-getpin -slot 3", 5, (400u << 16) | 300u));
    EXPECT_EQ(launcher.Runs(), 1);
    EXPECT_EQ(launcher.Argv(), (std::vector<std::string>{"-getpin", "-slot", "3", "-timeout", "5", "-config",
                                                         std::getenv("uvnconfiglocal")}));
    EXPECT_EQ(launcher.Geometry(), "406x306+0+0");
    EXPECT_TRUE(g_handedOver.empty());

    settings["General/EventList"] = "TOKEN;internal";
    ASSERT_TRUE(DlgHasInternalEvent());
    EXPECT_TRUE(DlgRunInNewProcess(0, true, launcher.Path().c_str(), "-getpin -slot 3", 0, 0));
    ASSERT_EQ(g_handedOver.size(), 1u);
    EXPECT_EQ(g_handedOver[0].rfind("-getpin -slot 3 -timeout 600 -config \"", 0), 0u) << g_handedOver[0];
    EXPECT_EQ(launcher.Runs(), 1);
    // Not allowed by the caller, or on a secure desktop: the program runs.
    EXPECT_TRUE(DlgRunInNewProcess(0, false, launcher.Path().c_str(), "-a", 5, 0));
    TraceCapture trace;
    EXPECT_TRUE(DlgRunInNewProcess(1, true, launcher.Path().c_str(), "-b", 5, 0));
    EXPECT_TRUE(trace.Contains("Dlg - Secure desktop (1): dimmed screen in the new process"));
    EXPECT_EQ(launcher.Runs(), 3);
    EXPECT_EQ(g_handedOver.size(), 1u);
}

TEST(DlgNewProcess, AProgramThatOutlivesTheTimeOutIsLeftRunning)
{
    ScopedTempFolder folder;
    GlobalSettings settings;
    settings.Install(true);
    Recorder sleeper(folder, "sleeper", false, 60);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DlgRunInNewProcess(0, false, sleeper.Path().c_str(), "-x", 1, 0, &pid));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessIsRunning(pid));
    EXPECT_EQ(kill(pid, SIGKILL), 0);

    // A program that cannot be started.
    TraceCapture trace;
    EXPECT_FALSE(DlgRunInNewProcess(0, false, (folder / "missing").c_str(), "-x", 1, 0, &pid));
    EXPECT_EQ(pid, -1);
    EXPECT_TRUE(trace.Contains("Dlg - Failed to create process"));
}

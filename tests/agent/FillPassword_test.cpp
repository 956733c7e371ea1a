// Typing a password into another program's dialog, over the fake desktop of
// the headless window table.
#include "agent/FillPassword.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// Drives HelperFillPasswordCommand over a scripted window table and checks what it typed, pressed
// and traced. A test builds windows with Dialog or the UiScript calls, issues one or more command
// lines, then reads the fields back through Text or takes the recorded actions. The window script
// and g_pauses are shared by the whole process, so the fixture resets them for each test. The
// command also returns 0 when no dialog was found, so field texts, actions and traces carry the
// proof, not the return value.
constexpr uint32_t kEditStyle = UI_WS_VISIBLE;
// The style bit marks a password field, not the class: Dialog gives it to a RichEdit20W, the depth
// test to a plain Edit, and both get filled.
constexpr uint32_t kPasswordStyle = UI_WS_VISIBLE | UI_ES_PASSWORD;
// A process id no process has: its windows' owner cannot be told.
constexpr uint32_t kNoProcess = 0x7FFFFFF0u;

// One entry for each requested pause, in order. It is a global because VirtualSleep gets no
// context argument to reach the fixture with.
std::vector<uint64_t> g_pauses;

// Returns at once, so the looping cases take no real time.
void VirtualSleep(uint32_t milliseconds)
{
    g_pauses.push_back(milliseconds);
}

class FillPassword : public ::testing::Test
{
protected:
    FillPassword()
    {
        UiResetScript();
        g_pauses.clear();
        HelperSetFillPasswordSleep(VirtualSleep);
    }
    ~FillPassword() override
    {
        // Takes VirtualSleep out again, so that code run after this fixture does not go on
        // recording into g_pauses.
        HelperSetFillPasswordSleep(nullptr);
        UiResetScript();
    }

    // The test's own process surely exists, so the owner of these windows can be told, unlike that
    // of kNoProcess.
    static uint32_t Own() { return uint32_t(getpid()); }
    // A dialog on a desktop with its fields; 0 style skips a field.
    static UiWindow Dialog(const std::string& station, const std::string& desktop, const std::string& title,
                           uint32_t userStyle, uint32_t passwordStyle, bool button, uint32_t owner = Own())
    {
        const UiWindow dialog = UiScriptAddDesktopWindow(station, desktop, owner, "#32770", title);
        // The control ids are fixed: 10 for the user name, 11 for the password, 1 for the button.
        // Field and the checks on recorded actions rely on them.
        if (userStyle)
            UiScriptSetWindowStyle(UiScriptAddWindow(dialog, owner, "Edit", ""), userStyle, 0, 10);
        if (passwordStyle)
            UiScriptSetWindowStyle(UiScriptAddWindow(dialog, owner, "RichEdit20W", ""), passwordStyle, 0, 11);
        if (button)
            UiScriptSetWindowStyle(UiScriptAddWindow(dialog, owner, "Button", "OK"), UI_WS_VISIBLE, 0, 1);
        return dialog;
    }
    // The child of class "Edit"/"RichEdit" whose id is given.
    static UiWindow Field(UiWindow dialog, int id)
    {
        // Carries the wanted id into the callback and the window out of it through the single
        // intptr_t argument. The window stays 0 when no child has the id.
        struct Look
        {
            int id;
            UiWindow found;
        } look{id, 0};
        UiEnumChildWindows(
            dialog,
            [](UiWindow window, intptr_t at)
            {
                Look& l = *reinterpret_cast<Look*>(at);
                if (UiWalkGetCtrlId(window) == l.id)
                    l.found = window;
                // Going on after a hit means that the last child with the id would win; Dialog
                // uses each id once.
                return true;
            },
            reinterpret_cast<intptr_t>(&look));
        return look.found;
    }
    static std::string Text(UiWindow window)
    {
        char text[256];
        UiGetWindowText(window, text, sizeof text);
        return text;
    }
};

TEST_F(FillPassword, TitleAndPasswordAreRequired)
{
    // This dialog would be a full match, so only the missing options can keep the command from
    // filling it.
    Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "Sign in", 0, kPasswordStyle, true);
    TraceCapture trace;
    EXPECT_EQ(HelperFillPasswordCommand("-fillpassword -title \"Sign in\""), 5);
    EXPECT_EQ(HelperFillPasswordCommand("-fillpassword -password 1234"), 5);
    EXPECT_EQ(HelperFillPasswordCommand("-fillpassword -title \"\" -password 1234"), 5);
    // The refusal comes before the search: no search is traced and no action recorded.
    EXPECT_FALSE(trace.Contains("Helper - Find windows"));
    EXPECT_TRUE(UiScriptTakeActions().empty());
}

TEST_F(FillPassword, APassedOverMatchLeadsToTheNextStationAndDesktop)
{
    // Matches that are not taken: no password field, a read-only one, an
    // unknown owner; a desktop that does not open.
    Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "Sign in - plain", kEditStyle, 0, true);
    Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "Sign in - locked", 0, kPasswordStyle | UI_ES_READONLY,
           true);
    Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "Sign in - foreign", 0, kPasswordStyle, true, kNoProcess);
    // The window title must contain the whole wanted text: "Sign" is only a part of "Sign in" and
    // does not match.
    Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "Sign", 0, kPasswordStyle, true);
    // The last argument is the error that opening this desktop gives; it comes back in the trace
    // as 0x00000005.
    UiScriptAddDesktop("Service-0x0-3e7$", "Default", 5);
    const UiWindow target =
        Dialog("Service-0x0-3e7$", "Winlogon", "Sign in - card", kEditStyle, kPasswordStyle, true);
    TraceCapture trace;
    // With a single attempt, all the unsuitable matches have to be passed over within one search.
    EXPECT_EQ(
        HelperFillPasswordCommand("-fillpassword -title \"Sign in\" -username alice -password 31337 -loop 1"),
        0);
    EXPECT_EQ(Text(Field(target, 11)), "31337");
    EXPECT_EQ(Text(Field(target, 10)), "alice");
    const std::vector<UiScriptAction> actions = UiScriptTakeActions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().kind, UiScriptAction::COMMAND);
    EXPECT_EQ(actions.back().window, target);
    EXPECT_EQ(actions.back().id, 1u);
    EXPECT_EQ(Text(actions.back().control), "OK");
    // Each action must aim at the target or a direct child of it, which proves that none of the
    // passed-over dialogs was touched.
    for (const UiScriptAction& action : actions)
        EXPECT_TRUE(action.window == target || UiWalkGetParent(action.window) == target);
    EXPECT_TRUE(trace.Contains("Helper - Window of an unknown owner passed over"));
    EXPECT_TRUE(trace.Contains("Helper - Failed to open 0x00000005"));
    EXPECT_TRUE(trace.Contains("Helper - Desktop: 'Winlogon'"));
    EXPECT_TRUE(trace.Contains("Helper - Found dialog"));
    // The password must not show up anywhere in the trace, even though the dialog was found and
    // filled.
    EXPECT_EQ(trace.All().find("31337"), std::string::npos) << trace.All();
    // The search switched the process's station, and it stays switched.
    EXPECT_EQ(UiGetProcessWindowStation(), "Service-0x0-3e7$");
}

TEST_F(FillPassword, WithoutAButtonEnterIsSent)
{
    const UiWindow target =
        Dialog(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, "PIN entry", 0, kPasswordStyle, false);
    EXPECT_EQ(HelperFillPasswordCommand("-fillpassword -title PIN -password 0000"), 0);
    const std::vector<UiScriptAction> actions = UiScriptTakeActions();
    // Guards the index below: with fewer than two actions, size() - 2 would wrap around.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[actions.size() - 2].kind, UiScriptAction::FOCUS);
    EXPECT_EQ(actions[actions.size() - 2].window, target);
    EXPECT_EQ(actions.back().kind, UiScriptAction::ENTER);
    EXPECT_EQ(actions.back().window, target);
    EXPECT_EQ(Text(Field(target, 11)), "0000");
    // The first attempt succeeded, so no pause was requested although the command gave no -loop.
    EXPECT_TRUE(g_pauses.empty());
}

TEST_F(FillPassword, TheTitleIsLookedForAtMostFourLevelsDeep)
{
    for (int depth : {4, 5})
    {
        // Removes the tree of the previous depth, whose matching window would otherwise be found
        // in the second round.
        UiResetScript();
        UiWindow parent =
            UiScriptAddDesktopWindow(UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, Own(), "Host", "Host");
        // Adds depth - 1 panes under Host, so the matching window lies depth levels below it: for
        // 4 that is Host, Pane 1, Pane 2, Pane 3, then the match.
        for (int level = 1; level < depth; ++level)
            parent = UiScriptAddWindow(parent, Own(), "Pane", "Pane " + std::to_string(level));
        const UiWindow deep = UiScriptAddWindow(parent, Own(), "Pane", "Sign in deep");
        const UiWindow field = UiScriptAddWindow(deep, Own(), "Edit", "");
        UiScriptSetWindowStyle(field, kPasswordStyle, 0, 11);
        // A -level of 9 does not lift the limit of four: the field at depth 4 gets "42", the one
        // at depth 5 stays empty.
        EXPECT_EQ(HelperFillPasswordCommand("-fillpassword -title \"Sign in\" -password 42 -level 9 -loop 1"),
                  0);
        EXPECT_EQ(Text(field), depth == 4 ? "42" : "") << depth;
        // Level 3 stops above depth 4.
        if (depth == 4)
        {
            // Emptied first, since the "42" of the run before would hide whether this run typed
            // anything.
            UiWalkSetText(field, "");
            EXPECT_EQ(
                HelperFillPasswordCommand("-fillpassword -title \"Sign in\" -password 42 -level 3 -loop 1"),
                0);
            EXPECT_EQ(Text(field), "");
        }
    }
}

TEST_F(FillPassword, AttemptsArePausedOnTheVirtualClock)
{
    const struct
    {
        const char* options;
        size_t attempts;
        uint64_t pause;
    } cases[] = {
        {"-loop 3 -sleep 50", 3, 100},
        {"-loop 2 -sleep 250", 2, 250},
        {"-loop 1", 1, 0},
    };
    for (const auto& c : cases)
    {
        g_pauses.clear();
        TraceCapture trace;
        EXPECT_EQ(HelperFillPasswordCommand(
                      (std::string("-fillpassword -title Nowhere -password 1 ") + c.options).c_str()),
                  0);
        // Pauses lie between attempts, with none after the last: three attempts give {100, 100},
        // one gives an empty list. The requested 50 is raised to 100, while 250 is kept.
        EXPECT_EQ(g_pauses, std::vector<uint64_t>(c.attempts - 1, c.pause)) << c.options;
        size_t searches = 0;
        // The station line is traced once per search, so counting its occurrences counts the
        // attempts.
        for (size_t at = trace.All().find("Helper - Window Station: 'WinSta0'"); at != std::string::npos;
             at = trace.All().find("Helper - Window Station: 'WinSta0'", at + 1))
            ++searches;
        EXPECT_EQ(searches, c.attempts) << c.options;
    }
}

} // namespace

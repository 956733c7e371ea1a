/*
 * Runs dialogs on a headless backend with a scripted user and checks what their procedures, the
 * script's log and the painted output show. A test queues steps such as typing, pressing, moving
 * the mouse or advancing the clock, then opens a template from kModule; the message loop plays the
 * steps, and the procedure notes what it saw through a global pointer to a record the test owns.
 * For a modal dialog the steps must be queued beforehand, because UiDialogBoxParam returns only
 * when the dialog is over. Modeless dialogs need the test to pump UiGetMessage and
 * UiDispatchMessage itself. The fixture resets the script before a test and demands that no step
 * is left over after it.
 */
#include "platform/UiDialog.h"
#include "platform/UiDialogScript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A PIN-style dialog: text, edit, check box, radio pair, sorted list, a
// button that starts disabled and a hidden static.
const UiControlTemplate kEntryControls[] = {
    {12, UiControlKind::Static, 7, 7, 180, 16, "placeholder", 0},
    {10, UiControlKind::Edit, 7, 28, 120, 12, "", UI_CS_PASSWORD},
    {11, UiControlKind::CheckBox, 7, 44, 120, 10, "&Remember", 0},
    {13, UiControlKind::RadioButton, 7, 56, 60, 10, "A", UI_CS_GROUP},
    {14, UiControlKind::RadioButton, 70, 56, 60, 10, "B", 0},
    {15, UiControlKind::ListBox, 7, 70, 120, 30, "", UI_CS_SORT},
    {17, UiControlKind::Static, 7, 100, 20, 8, "hidden", UI_CS_HIDDEN},
    {3, UiControlKind::Button, 7, 110, 50, 14, "&Later", 0},
    {1, UiControlKind::DefaultButton, 80, 110, 50, 14, "&OK", 0},
    {2, UiControlKind::Button, 135, 110, 50, 14, "&Cancel", 0},
};
// TickProc, OwnerProc and LinkProc all run on this template. Button 2 doubles as IDCANCEL, and 16
// is the bar that TickProc fills.
const UiControlTemplate kTimerControls[] = {
    {2, UiControlKind::Button, 10, 10, 50, 14, "&Cancel", 0},
    {16, UiControlKind::Progress, 10, 30, 100, 10, "", 0},
};
// Sizes are in dialog units, not pixels. Template 100 lacks UI_DS_VISIBLE, so as a modeless dialog
// it stays hidden until UiShowWindow; 101 is visible as soon as it is created.
const UiDialogTemplate kTemplates[] = {
    {100, "Entry", 200, 130, "", 0, 0, kEntryControls, std::size(kEntryControls)},
    {101, "Ticking", 120, 50, "", 0, UI_DS_VISIBLE, kTimerControls, std::size(kTimerControls)},
};
const UiTemplateTable kModule = {kTemplates, std::size(kTemplates)};

// What the dialog procedure saw.
struct Seen
{
    std::string typed;
    // -1 means that OK was never handled, which sets it apart from 0 for an unchecked box. radioB
    // works the same way.
    int checked = -1;
    int radioB = -1;
    // Index from the last LBN_SELCHANGE of list 15, or -1 if there was none.
    int selected = -1;
    std::string selectedText;
    int ticks = 0;
    int changes = 0;
    std::thread::id appThread;
    std::vector<uint32_t> order; // WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY
};
// Points at the fixture's seen from SetUp to TearDown and is null outside that. EntryProc
// dereferences it on every message, so a dialog must be gone before TearDown clears it.
Seen* g_seen = nullptr;

intptr_t EntryProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    Seen& seen = *g_seen;
    switch (message)
    {
    case WM_INITDIALOG:
        seen.order.push_back(message);
        // The last argument of UiDialogBoxParam or UiCreateDialogParam arrives here, so tests that
        // get as far as opening this dialog must pass 0x5A.
        EXPECT_EQ(lParam, 0x5A);
        UiSetDlgItemText(window, 12, "Enter your password");
        UiEnableWindow(UiGetDlgItem(window, 3), false);
        UiCheckDlgButton(window, 13, BST_CHECKED);
        // Added out of order on purpose: UI_CS_SORT turns them into Apple, fig, pear, which makes
        // index 1 fig and index 3 the first one out of range.
        for (const char* item : {"pear", "Apple", "fig"})
            UiSendDlgItemMessage(window, 15, LB_ADDSTRING, 0, intptr_t(item));
        return 1;
    case WM_COMMAND:
        // The high word of wParam is the notification code, the low word the control id. The edit
        // control is the one that raises EN_CHANGE here.
        if (UI_HIWORD(wParam) == EN_CHANGE)
            ++seen.changes;
        if (UI_HIWORD(wParam) == LBN_SELCHANGE && UI_LOWORD(wParam) == 15)
            seen.selected = int(UiSendDlgItemMessage(window, 15, LB_GETCURSEL, 0, 0));
        // Compares the whole wParam, so only a notification code of 0 together with id 1 counts as
        // OK. Cancel below is tested in the same way.
        if (wParam == IDOK)
        {
            char text[64];
            UiGetDlgItemText(window, 10, text, sizeof text);
            seen.typed = text;
            seen.checked = UiIsDlgButtonChecked(window, 11);
            seen.radioB = UiIsDlgButtonChecked(window, 14);
            // Skipped when nothing was selected; selectedText then stays empty.
            if (seen.selected >= 0)
            {
                char item[16];
                UiGetListItemText(window, 15, seen.selected, item, sizeof item);
                seen.selectedText = item;
            }
            // The second argument becomes the return value of UiDialogBoxParam. The controls are
            // read before this call, while the dialog is still up.
            UiEndDialog(window, IDOK);
        }
        if (wParam == IDCANCEL)
            UiEndDialog(window, IDCANCEL);
        return 1;
    // A message of the test's own, posted from another thread. It notes the thread it is handled
    // on and ends the dialog with wParam as the result.
    case WM_APP + 1:
        seen.appThread = std::this_thread::get_id();
        UiEndDialog(window, intptr_t(wParam));
        return 1;
    case WM_DESTROY:
    case WM_NCDESTROY:
        // Together with the entry from WM_INITDIALOG this gives the life of the window in order,
        // which the tests compare as a whole.
        seen.order.push_back(message);
        return 0;
    default:
        return 0;
    }
}

// Ticks every second; the third tick ends the dialog with 42 (modal) or
// destroys it and quits the loop with 42 (modeless).
intptr_t TickProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t)
{
    if (message == WM_INITDIALOG)
    {
        // The range 0 to 3 is packed into one lParam, so the position 3 set at the third tick is a
        // full bar.
        UiSendDlgItemMessage(window, 16, PBM_SETRANGE, 0, intptr_t(UI_MAKEWPARAM(0, 3)));
        // True only if the timer was granted under the id asked for; the WM_TIMER branch relies on
        // that id being 7.
        return UiSetTimer(window, 7, 1000) == 7;
    }
    // The counter comes last in the condition, so it moves only for timer 7 and not for other
    // messages.
    if (message == WM_TIMER && wParam == 7 && ++g_seen->ticks == 3)
    {
        UiSendDlgItemMessage(window, 16, PBM_SETPOS, 3, 0);
        // Stops the timer at the third tick, so that ticks stays at 3.
        UiKillTimer(window, 7);
        // The dialog must be visible and be found by its class and title to end with 42. If either
        // check fails, the modal call does not return 42 and the test notices.
        if (UiIsWindowVisible(window) && UiFindWindow("#32770", "Ticking") == window)
            UiEndDialog(window, 42);
    }
    // Path of the modeless test: the dialog destroys itself and hands the ticks so far to the
    // thread loop as the exit code of WM_QUIT.
    if (message == WM_COMMAND && wParam == IDCANCEL)
    {
        UiDestroyWindow(window);
        UiPostQuitMessage(int(g_seen->ticks));
    }
    return 0;
}

// Gives each test an empty script, the headless backend and a fresh record behind g_seen.
class UiDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiResetScript();
        UiScriptReset();
        UiScriptUseHeadless(true);
        g_seen = &seen;
    }
    void TearDown() override
    {
        // A step that was queued but never played fails the test here, even if its body passed.
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        g_seen = nullptr;
        UiScriptUseHeadless(false);
    }
    Seen seen;
};

// One scripted run of template 100. The script only queues steps and runs before the dialog opens;
// the other fields are what the dialog must return, what EntryProc must have noted and the exact
// error log.
struct ScriptCase
{
    const char* name;
    std::function<void()> script;
    intptr_t code;
    std::string typed;
    int checked;
    int radioB;
    std::string selectedText;
    std::vector<std::string> errors;
};

TEST_F(UiDialogTest, ScriptedPersonReachesTheDialogProcedure)
{
    const ScriptCase cases[] = {
        {"type then OK",
         []
         {
             // Typing goes to edit control 10; pressing 1 makes EntryProc read the text back into
             // seen.typed.
             UiScriptType(100, 10, "1234");
             UiScriptPress(100, 1);
         },
         IDOK,
         "1234",
         0,
         0,
         "",
         {}},
        {"cancel button", [] { UiScriptPress(100, 2); }, IDCANCEL, "", -1, -1, "", {}},
        {"close box gives cancel", [] { UiScriptClose(100); }, IDCANCEL, "", -1, -1, "", {}},
        {"check box, radio and list",
         []
         {
             // Pressing 11 ticks the check box. Pressing 14 selects B, and item 1 of the sorted
             // list is fig.
             UiScriptPress(100, 11);
             UiScriptPress(100, 14);
             UiScriptSelect(100, 15, 1);
             UiScriptPress(100, 1);
         },
         IDOK,
         "",
         1,
         1,
         "fig",
         {}},
        {"unreachable controls are errors",
         []
         {
             // Four steps that fail for different reasons: 3 was disabled in WM_INITDIALOG, 17 is
             // hidden by its template, 99 does not exist, and the list of three has no index 3.
             // Each one is logged and passed over, so the final Cancel still ends the dialog.
             UiScriptPress(100, 3);
             UiScriptType(100, 17, "x");
             UiScriptPress(100, 99);
             UiScriptSelect(100, 15, 3);
             UiScriptPress(100, 2);
         },
         IDCANCEL,
         "",
         -1,
         -1,
         "",
         {"control 3 of dialog 100 is disabled", "control 17 of dialog 100 is hidden",
          "control 99 of dialog 100 is not there", "control 15 has no item 3"}},
    };
    for (const ScriptCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the error log of the previous case; otherwise its entries would show up in this
        // comparison.
        UiScriptReset();
        // Assigns in place, so g_seen keeps pointing at a valid record.
        seen = Seen();
        c.script();
        EXPECT_EQ(UiDialogBoxParam(&kModule, 100, 0, EntryProc, 0x5A), c.code);
        EXPECT_EQ(seen.typed, c.typed);
        EXPECT_EQ(seen.checked, c.checked);
        EXPECT_EQ(seen.radioB, c.radioB);
        EXPECT_EQ(seen.selectedText, c.selectedText);
        EXPECT_EQ(UiScriptErrors(), c.errors);
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        EXPECT_EQ(seen.order, (std::vector<uint32_t>{WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY}));
        EXPECT_EQ(UiFindWindow("#32770", "Entry"), 0u) << "the window outlived its dialog";
    }
}

TEST_F(UiDialogTest, ShownDialogIsRecordedAsInitialisationLeftIt)
{
    UiScriptType(100, 10, "9");
    UiScriptPress(100, 2);
    ASSERT_EQ(UiDialogBoxParam(&kModule, 100, 0, EntryProc, 0x5A), IDCANCEL);
    // The typed 9 raises one EN_CHANGE. Cancel does not read the edit control, so seen.typed would
    // show nothing of it.
    EXPECT_EQ(seen.changes, 1);
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, 100u);
    EXPECT_EQ(shown[0].title, "Entry");
    // Looks a control up by id in the snapshot and returns a copy. A missing id is reported as a
    // failure and gives a default control, so the checks that follow can still run.
    auto control = [&](uint32_t id)
    {
        for (const UiShownControl& c : shown[0].controls)
            if (c.id == id)
                return c;
        ADD_FAILURE() << "no control " << id;
        return UiShownControl{};
    };
    // The snapshot is taken after WM_INITDIALOG and before the first step: the placeholder is
    // already replaced and button 3 disabled, but nothing is typed yet.
    EXPECT_EQ(control(12).text, "Enter your password");
    EXPECT_FALSE(control(3).enabled);
    EXPECT_FALSE(control(17).visible);
    EXPECT_EQ(control(13).check, BST_CHECKED);
    EXPECT_EQ(control(10).text, "") << "typing came after the dialog was shown";
}

TEST_F(UiDialogTest, DialogWithoutStepsStallsInsteadOfHanging)
{
    // With no step queued the modal loop would have nothing to wait for. After 100 ms it gives up
    // and returns -1, the same value as for a dialog that cannot open, so the error text has to
    // tell them apart.
    UiScriptSetStallTime(100);
    EXPECT_EQ(UiDialogBoxParam(&kModule, 100, 0, EntryProc, 0x5A), -1);
    EXPECT_EQ(UiScriptErrors(),
              std::vector<std::string>{"a dialog loop stalled: no step and no message for 100 ms"});
    EXPECT_EQ(seen.order.back(), WM_NCDESTROY) << "a stalled dialog is still destroyed";
}

TEST_F(UiDialogTest, TimersFireOnTheVirtualClock)
{
    // Ticks are due at 1000, 2000 and 3000. The first advance passes two and stops at 2500; the
    // second reaches 3000 and the third tick, so time left over from one step counts towards the
    // next.
    UiScriptAdvance(101, 2500);
    UiScriptAdvance(101, 500);
    EXPECT_EQ(UiDialogBoxParam(&kModule, 101, 0, TickProc, 0), 42);
    EXPECT_EQ(seen.ticks, 3);
    EXPECT_EQ(UiScriptClock(), 3000u);
}

TEST_F(UiDialogTest, PostFromAnotherThreadEndsTheDialogOnItsOwnThread)
{
    std::thread poster(
        []
        {
            UiWindow window = 0;
            // The dialog opens on the test's thread at some later moment, so this polls for up to
            // 500 times 10 ms, about five seconds. A null class name leaves the title as the only
            // thing to match.
            for (int i = 0; i < 500 && !window; ++i)
            {
                window = UiFindWindow(nullptr, "Entry");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A message sent from here runs on the dialog's thread too.
            UiSetDlgItemText(window, 12, "from afar");
            char text[32];
            UiGetDlgItemText(window, 12, text, sizeof text);
            EXPECT_STREQ(text, "from afar");
            // 77 travels as wParam into EntryProc, which ends the dialog with it. That is why the
            // modal call below returns 77.
            EXPECT_TRUE(UiPostMessage(window, WM_APP + 1, 77, 0));
        });
    EXPECT_EQ(UiDialogBoxParam(&kModule, 100, 0, EntryProc, 0x5A), 77);
    poster.join();
    // EntryProc ran on the thread that opened the dialog, not on the one that posted.
    EXPECT_EQ(seen.appThread, std::this_thread::get_id());
}

TEST_F(UiDialogTest, ModelessDialogRunsInTheThreadLoop)
{
    const UiWindow window = UiCreateDialogParam(&kModule, 101, 0, TickProc, 0);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(UiIsWindowVisible(window));
    UiRect rect;
    ASSERT_TRUE(UiGetClientRect(window, &rect));
    // Four horizontal units make one character width and eight vertical units one height: 120
    // units are 30 widths, 50 units are 6.25 heights. Multiplying before dividing keeps that
    // fraction.
    EXPECT_EQ(rect.right, 120 * UI_HEADLESS_CHAR_WIDTH / 4);
    EXPECT_EQ(rect.bottom, 50 * UI_HEADLESS_CHAR_HEIGHT / 8);
    // Centred on the screen; controls at their template rectangles.
    UiRect outer, button;
    ASSERT_TRUE(UiGetWindowRect(window, &outer));
    EXPECT_EQ(outer.left, (UI_HEADLESS_SCREEN_WIDTH - rect.right) / 2);
    EXPECT_EQ(outer.top, (UI_HEADLESS_SCREEN_HEIGHT - rect.bottom) / 2);
    ASSERT_TRUE(UiGetWindowRect(UiGetDlgItem(window, 2), &button));
    int32_t x = button.left, y = button.top;
    ASSERT_TRUE(UiScreenToClient(window, &x, &y));
    EXPECT_EQ(x, 10 * UI_HEADLESS_CHAR_WIDTH / 4);
    EXPECT_EQ(y, 10 * UI_HEADLESS_CHAR_HEIGHT / 8);
    // 8 units across are two character widths and 16 units down two heights.
    UiRect units{4, 8, 8, 16};
    ASSERT_TRUE(UiMapDialogRect(window, &units));
    EXPECT_EQ(units.right, 2 * UI_HEADLESS_CHAR_WIDTH);
    EXPECT_EQ(units.bottom, 2 * UI_HEADLESS_CHAR_HEIGHT);
    ASSERT_TRUE(UiMoveWindow(window, 5, 7, 200, 100));
    ASSERT_TRUE(UiGetWindowRect(UiGetDlgItem(window, 2), &button));
    // The dialog now starts at 5, and x is the button's offset in the client area. The sum fits
    // because the headless client area begins at the window's own left edge.
    EXPECT_EQ(button.left, 5 + x) << "controls move with their dialog";
    // One second gives one tick; Cancel then makes TickProc destroy the window and post WM_QUIT
    // with 1.
    UiScriptAdvance(101, 1000);
    UiScriptPress(101, 2);
    UiMsg message;
    int got;
    // UiGetMessage returns a positive value for a message and 0 for WM_QUIT, which it still stores
    // in message for the checks below.
    while ((got = UiGetMessage(&message)) > 0)
        UiDispatchMessage(&message);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 1u) << "one tick before Cancel";
    EXPECT_FALSE(UiIsDialog(window));
    EXPECT_EQ(UiFindWindow(nullptr, "Ticking"), 0u);

    // WM_QUIT posted to a window ends the loop too; sent, the procedure
    // gets it.
    const UiWindow second = UiCreateDialogParam(&kModule, 101, 0, TickProc, 0);
    ASSERT_NE(second, 0u);
    UiPostMessage(second, WM_QUIT, 0, 0);
    while ((got = UiGetMessage(&message)) > 0)
        UiDispatchMessage(&message);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message.window, second);
    // The posted WM_QUIT ended the loop but not the window, so it has to be destroyed here, before
    // TearDown clears g_seen.
    EXPECT_TRUE(UiDestroyWindow(second));
}

TEST_F(UiDialogTest, ControlsKeepListsAndProgressAsTheDialogSetThem)
{
    // Stays queued through the direct calls below and is played only when the thread loop runs at
    // the end.
    UiScriptPress(100, 2);
    const UiWindow window = UiCreateDialogParam(&kModule, 100, 0, EntryProc, 0x5A);
    ASSERT_NE(window, 0u);
    EXPECT_FALSE(UiIsWindowVisible(window)) << "a modeless dialog without UI_DS_VISIBLE stays hidden";
    // Sorted without regard to case; item data follows its item.
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_SETITEMDATA, 1, 0x99), 0);
    // The return value is the index where the item landed. Apple stays at 0, banana takes 1 and
    // fig moves to 2, where its data 0x99 is found again below.
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_ADDSTRING, 0, intptr_t("banana")), 1);
    char text[16];
    std::vector<std::string> items;
    // A negative result marks the first index past the end and stops the loop.
    for (int i = 0; UiGetListItemText(window, 15, i, text, sizeof text) >= 0; ++i)
        items.push_back(text);
    EXPECT_EQ(items, (std::vector<std::string>{"Apple", "banana", "fig", "pear"}));
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_GETITEMDATA, 2, 0), 0x99);
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_SETCURSEL, 9, 0), LB_ERR);
    EXPECT_EQ(UiGetListItemText(window, 15, 4, text, sizeof text), -1);
    // Deleting an item before the selection moves the selection up with its
    // item; deleting the selected one leaves none.
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_SETCURSEL, 2, 0), 2);
    // LB_DELETESTRING returns how many items are left: 3 of 4 here. With Apple gone, fig moves
    // from 2 to 1 and takes the selection and its 0x99 along.
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_DELETESTRING, 0, 0), 3);
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_GETITEMDATA, 1, 0), 0x99);
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_DELETESTRING, 1, 0), 2);
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_GETCURSEL, 0, 0), LB_ERR);
    // Two items are left, so index 2 is just out of range.
    EXPECT_EQ(UiSendDlgItemMessage(window, 15, LB_DELETESTRING, 2, 0), LB_ERR);
    items.clear();
    for (int i = 0; UiGetListItemText(window, 15, i, text, sizeof text) >= 0; ++i)
        items.push_back(text);
    EXPECT_EQ(items, (std::vector<std::string>{"banana", "pear"}));
    // A text longer than the buffer is cut and terminated.
    EXPECT_EQ(UiGetDlgItemText(window, 12, text, 6), 5);
    EXPECT_STREQ(text, "Enter");
    // A control that does not exist gives length 0 and also empties the buffer, which held Enter
    // until now.
    EXPECT_EQ(UiGetDlgItemText(window, 99, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(UiIsWindowTopmost(window));
    EXPECT_TRUE(UiSetWindowTopmost(window, true));
    EXPECT_TRUE(UiIsWindowTopmost(window));
    EXPECT_FALSE(UiSetWindowTopmost(UiGetDlgItem(window, 12), true)) << "a control is no top-level window";
    EXPECT_EQ(UiGetParent(UiGetDlgItem(window, 12)), window);
    EXPECT_EQ(UiGetDlgCtrlID(UiGetDlgItem(window, 12)), 12u);
    // Once shown, it paints, and the script's Cancel reaches it through the
    // thread loop.
    UiShowWindow(window, SW_SHOW);
    UiMsg message;
    ASSERT_EQ(UiGetMessage(&message), 1);
    EXPECT_EQ(message.message, WM_PAINT);
    ASSERT_EQ(UiGetMessage(&message), 1);
    EXPECT_EQ(message.window, window);
    EXPECT_EQ(message.message, WM_COMMAND);
    EXPECT_EQ(message.wParam, uintptr_t(IDCANCEL));
    // EntryProc answers Cancel with UiEndDialog, which does not remove a modeless window: the
    // UiDestroyWindow below still finds it.
    UiDispatchMessage(&message);
    EXPECT_TRUE(UiDestroyWindow(window));
    EXPECT_FALSE(UiIsDialog(window));
}

TEST_F(UiDialogTest, MessageBoxTakesTheScriptedAnswer)
{
    // One answer for two boxes. The first box takes it; the second returns 0 and is logged as an
    // error, yet both are recorded as shown.
    UiScriptMessageBoxAnswer(IDYES);
    EXPECT_EQ(UiMessageBox(0, "Continue?", "Question", MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(UiMessageBox(0, "Unanswered", "Message", MB_OK), 0);
    const std::vector<UiShownMessageBox> boxes = UiScriptShownMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Continue?");
    EXPECT_EQ(boxes[0].caption, "Question");
    EXPECT_EQ(boxes[0].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(UiScriptErrors(), std::vector<std::string>{"message box without an answer: Unanswered"});
}

TEST_F(UiDialogTest, WithoutTemplateOrBackendNoDialogShows)
{
    // An unknown template id and a null module both give -1. UiCreateDialogParam reports failure
    // as 0 instead, as checked further down.
    EXPECT_EQ(UiDialogBoxParam(&kModule, 555, 0, EntryProc, 0), -1);
    EXPECT_EQ(UiDialogBoxParam(nullptr, 100, 0, EntryProc, 0), -1);
    // With the headless backend off, UVN_UI decides, and none leaves no backend at all. Dialogs
    // and message boxes must then fail at once rather than wait.
    UiScriptUseHeadless(false);
    setenv("UVN_UI", "none", 1);
    EXPECT_FALSE(UiDialogsAvailable());
    EXPECT_STREQ(UiDialogBackendName(), "");
    EXPECT_EQ(UiDialogBoxParam(&kModule, 100, 0, EntryProc, 0), -1);
    EXPECT_EQ(UiCreateDialogParam(&kModule, 100, 0, EntryProc, 0), 0u);
    EXPECT_EQ(UiMessageBox(0, "text", "caption", MB_OK), 0);
    // Removed again so that later tests in this process do not inherit it.
    unsetenv("UVN_UI");
    EXPECT_TRUE(seen.order.empty());
}

} // namespace

namespace
{

// A box that paints an icon, a text and a link, shows the hand over the
// link and ends with 3 when the link is clicked.
struct LinkBox
{
    // Filled in by WM_PAINT, so mouse messages can hit the link only after the first paint.
    UiRect link{};
    bool hover = false;
    int paints = 0;
    std::vector<uint32_t> cursors; // after each WM_SETCURSOR
};
// Must be set before LinkProc gets its first message, as LinkProc dereferences it unchecked.
LinkBox* g_link = nullptr;

intptr_t LinkProc(UiWindow window, uint32_t message, uintptr_t, intptr_t lParam)
{
    LinkBox& box = *g_link;
    // Mouse messages carry x in the low word and y in the high word of lParam. Other messages
    // reach this line too, but only WM_MOUSEMOVE uses the values.
    const int32_t x = int32_t(UI_LOWORD(lParam)), y = int32_t(UI_HIWORD(lParam));
    switch (message)
    {
    case WM_PAINT:
    {
        ++box.paints;
        UiBeginPaint(window);
        UiPaintIcon(window, 15, 15, 32, UI_ICON_QUESTION);
        UiPaintText(window, 60, 15, "Read more at", 0, 0x000000);
        int32_t cx = 0, cy = 0;
        // Measured rather than fixed, so the area that reacts to the mouse is as large as the text
        // that is drawn.
        UiMeasureText(window, "https://example.com", &cx, &cy);
        box.link = {60, 30, 60 + cx, 30 + cy};
        UiPaintText(window, 60, 30, "https://example.com", 0, 0xFF0000);
        UiEndPaint(window);
        return 0;
    }
    case WM_SETCURSOR:
        // Uses hover as the previous mouse message left it. WM_SETCURSOR comes ahead of the move
        // it belongs to, so the hand appears one message after the pointer enters the link.
        UiSetCursor(window, box.hover ? UI_CURSOR_HAND : UI_CURSOR_ARROW);
        box.cursors.push_back(UiGetCursor(window));
        return 1;
    case WM_MOUSEMOVE:
        // All four edges count as inside, including the right and bottom ones.
        box.hover = x >= box.link.left && x <= box.link.right && y >= box.link.top && y <= box.link.bottom;
        return 0;
    case WM_MOUSELEAVE:
        box.hover = false;
        return 0;
    case WM_LBUTTONDOWN:
        // Trusts hover and ignores the click's own position, so a click needs a move onto the link
        // before it.
        if (box.hover)
            UiEndDialog(window, 3);
        return 0;
    case WM_COMMAND:
        UiEndDialog(window, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}

} // namespace

TEST_F(UiDialogTest, PaintingCursorAndMouseFollowTheDialog)
{
    LinkBox box;
    g_link = &box;
    // The link starts at 60, 30, so this point is just inside. The cursor is still the arrow here,
    // because hover is set after WM_SETCURSOR.
    UiScriptMouse(101, WM_MOUSEMOVE, 61, 31);
    UiScriptMouse(101, WM_MOUSEMOVE, 61, 31); // now the cursor sees the hover
    UiScriptMouse(101, WM_MOUSELEAVE, 0, 0);
    UiScriptMouse(101, WM_LBUTTONDOWN, 61, 31); // not hovering: nothing
    UiScriptMouse(101, WM_MOUSEMOVE, 300, 300);
    // The link's corner counts as inside.
    UiScriptMouse(101, WM_MOUSEMOVE, 60 + 19 * UI_HEADLESS_CHAR_WIDTH, 30 + UI_HEADLESS_CHAR_HEIGHT);
    UiScriptMouse(101, WM_LBUTTONDOWN, 62, 35);
    EXPECT_EQ(UiDialogBoxParam(&kModule, 101, 0, LinkProc, 0), 3);
    // Six entries for seven steps: WM_MOUSELEAVE brings no WM_SETCURSOR. The click after it shows
    // the arrow, as do the move to 300, 300 and the move to the corner; the last click shows the
    // hand.
    EXPECT_EQ(box.cursors, (std::vector<uint32_t>{UI_CURSOR_ARROW, UI_CURSOR_HAND, UI_CURSOR_ARROW,
                                                  UI_CURSOR_ARROW, UI_CURSOR_ARROW, UI_CURSOR_HAND}));
    EXPECT_EQ(box.paints, 1) << "one WM_PAINT after the dialog appeared";
    EXPECT_EQ(box.link.right - box.link.left, 19 * UI_HEADLESS_CHAR_WIDTH);
    g_link = nullptr;
}

TEST_F(UiDialogTest, PaintedListAndFontsAreKept)
{
    UiScriptPress(100, 2);
    const UiWindow window = UiCreateDialogParam(&kModule, 100, 0, EntryProc, 0x5A);
    ASSERT_NE(window, 0u);
    UiFontSpec spec{"Arial", -20, 700, 0};
    const UiFont bold = UiCreateFont(&spec);
    UiSendDlgItemMessage(window, 12, WM_SETFONT, bold, 0);
    EXPECT_EQ(UiFont(UiSendDlgItemMessage(window, 12, WM_GETFONT, 0, 0)), bold);
    UiFontSpec back{};
    ASSERT_TRUE(UiGetFontSpec(UiFont(UiSendMessage(window, WM_GETFONT, 0, 0)), &back));
    EXPECT_STREQ(back.face, "") << "the template's font is the desktop's";
    int32_t cx = 0, cy = 0;
    // Characters, not bytes, are measured.
    ASSERT_TRUE(UiMeasureTextInFont(window, bold, "caf\xC3\xA9", &cx, &cy));
    // The text has five bytes, but the last two form one character, which makes four.
    EXPECT_EQ(cx, 4 * UI_HEADLESS_CHAR_WIDTH);
    // A handle that UiCreateFont did not give out is refused.
    EXPECT_FALSE(UiMeasureTextInFont(window, 0x7777, "x", &cx, &cy));

    const uint32_t pixels[4] = {0xFFFF0000, 0x00000000, 0xFF00FF00, 0xFF0000FF};
    ASSERT_TRUE(UiBeginPaint(window));
    UiPaintFillRect(window, UiRect{0, 0, 10, 10}, 0xFFFFFF);
    UiPaintText(window, 5, 6, "Hello", bold, 0x0000FF);
    UiPaintImage(window, 1, 2, 2, 2, pixels);
    EXPECT_TRUE(UiGetPainted(window).empty()) << "the list shows at UiEndPaint";
    ASSERT_TRUE(UiEndPaint(window));
    const std::vector<UiPaintOp> painted = UiGetPainted(window);
    // The fill, the text and the image, in the order they were painted.
    ASSERT_EQ(painted.size(), 3u);
    EXPECT_EQ(painted[1].kind, UiPaintKind::Text);
    EXPECT_EQ(painted[1].text, "Hello");
    // The painted list carries the font's description and not just its handle.
    EXPECT_EQ(painted[1].font.weight, 700);
    EXPECT_EQ(painted[1].rect.right - painted[1].rect.left, 5 * UI_HEADLESS_CHAR_WIDTH);
    EXPECT_EQ(painted[2].pixels, std::vector<uint32_t>(pixels, pixels + 4));
    EXPECT_FALSE(UiPaintIcon(window, 0, 0, 32, 99999)) << "no such icon group";
    // The first call deletes the font, so the second finds nothing to delete.
    EXPECT_TRUE(UiDeleteFont(bold));
    EXPECT_FALSE(UiDeleteFont(bold));
    // Icons are the own module's icon groups.
    EXPECT_EQ(UiSendMessage(window, WM_SETICON, ICON_BIG, 110), 0);
    // WM_SETICON returns the icon it replaces: 0 the first time, 110 now. The small icon is kept
    // apart and is still unset.
    EXPECT_EQ(UiSendMessage(window, WM_SETICON, ICON_BIG, 116), 110);
    EXPECT_EQ(UiSendMessage(window, WM_GETICON, ICON_BIG, 0), 116);
    EXPECT_EQ(UiSendMessage(window, WM_GETICON, ICON_SMALL, 0), 0);
    UiShowWindow(window, SW_SHOW);
    UiMsg message;
    // EntryProc posts no WM_QUIT, so the loop ends when UiIsDialog turns false after the destroy
    // below.
    while (UiIsDialog(window) && UiGetMessage(&message) > 0)
    {
        UiDispatchMessage(&message);
        if (message.message == WM_COMMAND)
            UiDestroyWindow(window);
    }
}

namespace
{

// What OwnerProc learned from its modal child: the child's result, and whether the owner took
// input again right after it.
struct Owner
{
    intptr_t innerCode = 0;
    bool enabledAfter = false;
};
Owner* g_owner = nullptr;

// At its first tick, opens the entry dialog as its modal child.
intptr_t OwnerProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t)
{
    if (message == WM_INITDIALOG)
        return UiSetTimer(window, 1, 1000) == 1;
    if (message == WM_TIMER)
    {
        // Must come before the child opens. The child runs its own message loop inside this
        // handler, and another tick there would open a second child.
        UiKillTimer(window, 1);
        // Returns only once the child has ended, so the next line sees the owner's state directly
        // afterwards.
        g_owner->innerCode = UiDialogBoxParam(&kModule, 100, window, EntryProc, 0x5A);
        g_owner->enabledAfter = UiIsWindowEnabled(window);
    }
    if (message == WM_COMMAND && wParam == IDCANCEL)
        UiEndDialog(window, 8);
    return 0;
}

} // namespace

TEST_F(UiDialogTest, ModalChildDisablesItsOwnerUntilItEnds)
{
    Owner owner;
    g_owner = &owner;
    // The tick at 1000 opens dialog 100 while the rest of the script waits. The press on 101 then
    // meets a disabled owner and is logged, the press on 100 cancels the child, and the last press
    // reaches the enabled owner, which ends with 8.
    UiScriptAdvance(101, 1000);
    UiScriptPress(101, 2); // the owner takes no input now
    UiScriptPress(100, 2);
    UiScriptPress(101, 2);
    EXPECT_EQ(UiDialogBoxParam(&kModule, 101, 0, OwnerProc, 0), 8);
    EXPECT_EQ(owner.innerCode, IDCANCEL);
    EXPECT_TRUE(owner.enabledAfter);
    EXPECT_EQ(UiScriptErrors(), std::vector<std::string>{"control 2 of dialog 101 is disabled"});
    g_owner = nullptr;
}

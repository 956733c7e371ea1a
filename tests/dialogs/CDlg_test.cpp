/*
 * Tests the dialog base class at two levels. The first tests call DlgProc directly with invented
 * window values, so a message goes through the window table to a CRecordingDlg, whose list of
 * calls shows which operation ran. The later ones run real modal dialogs on the headless backend,
 * where presses are queued before DoModal because it blocks until the dialog ends. Window table,
 * module templates, settings and account check are shared by the process, so the fixture sets them
 * up and puts them back. The rest covers threads, page requests, templates taken from another
 * library, help texts and the dialog mode.
 */
#include "dialogs/CDlg.h"

#include "client/PageRequest.h"
#include "dialogs/MessageBox.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "platform/UiDialogScript.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint32_t kDialogId = 400;
constexpr uint32_t kTextId = 10;
// Ids 10 and 11 are the edit field and check box that the item test fills and reads. The other
// three carry the standard ids, which the base class handles itself.
const UiControlTemplate kControls[] = {
    {kTextId, UiControlKind::Edit, 7, 7, 120, 12, "", 0},
    {11, UiControlKind::CheckBox, 7, 24, 120, 10, "&Keep", 0},
    {IDOK, UiControlKind::DefaultButton, 40, 40, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 95, 40, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 150, 40, 50, 14, "&Help", 0},
};
// The template points to kControls without copying it, so both tables have static storage and
// outlive any dialog made from them.
const UiDialogTemplate kTemplates[] = {
    {kDialogId, "Test", 210, 60, "", 0, 0, kControls, std::size(kControls)},
};
const UiTemplateTable kModule = {kTemplates, std::size(kTemplates)};

// Records which operation each message reached.
class CRecordingDlg : public CDlg
{
public:
    // The name does not choose the template, which is kDialogId for any name; the help test uses
    // it to choose the help text.
    explicit CRecordingDlg(const char* name = "Recording") : CDlg(kDialogId, name) {}

    std::vector<std::string> calls;
    // Handed back by OnInitDialog, and from there by DlgProc as the result of WM_INITDIALOG.
    intptr_t initResult = 1;

    intptr_t OnInitDialog() override
    {
        calls.push_back("OnInitDialog");
        return initResult;
    }
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override
    {
        calls.push_back("OnCommand " + std::to_string(wParam));
        // Command 77 stops here with 0, which shows that the result is passed through. Others go
        // to the base, where IDOK and IDCANCEL end the dialog.
        return wParam == 77 ? 0 : CDlg::OnCommand(wParam, lParam);
    }
    void OnClose() override
    {
        calls.push_back("OnClose");
        CDlg::OnClose();
    }
    void End(intptr_t code) override
    {
        calls.push_back("End " + std::to_string(code));
        // The base call is what really ends the modal dialog; without it DoModal would not return.
        CDlg::End(code);
    }
    intptr_t OnNotify(uintptr_t, intptr_t) override
    {
        calls.push_back("OnNotify");
        return 0;
    }
    void OnSize(uint32_t type, int32_t width, int32_t height) override
    {
        calls.push_back("OnSize " + std::to_string(type) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
    }
    void OnActivate(uintptr_t, intptr_t) override { calls.push_back("OnActivate"); }
    void OnPaint() override { calls.push_back("OnPaint"); }
    void OnTimer(uintptr_t id) override { calls.push_back("OnTimer " + std::to_string(id)); }
    intptr_t OnSetCursor(UiWindow window, uint32_t hit, uint32_t mouse) override
    {
        calls.push_back("OnSetCursor " + std::to_string(window) + " " + std::to_string(hit) + " " +
                        std::to_string(mouse));
        // An arbitrary value that no other override returns, so the test can tell that DlgProc
        // passes on this very result. OnMouseLeave does the same with 9.
        return 5;
    }
    intptr_t OnCtlColor(uintptr_t, intptr_t, uint32_t kind) override
    {
        calls.push_back("OnCtlColor " + std::to_string(kind));
        // Makes the result depend on the kind: kind 3 gives 0x103, so a mixed-up kind shows in the
        // result as well as in the recorded call.
        return 0x100 + kind;
    }
    void OnMouseMove(uintptr_t, DlgPoint p) override { calls.push_back(Point("OnMouseMove", p)); }
    void OnLButtonDown(uintptr_t, DlgPoint p) override { calls.push_back(Point("OnLButtonDown", p)); }
    void OnLButtonUp(uintptr_t, DlgPoint p) override { calls.push_back(Point("OnLButtonUp", p)); }
    void OnMouseHover(uintptr_t, intptr_t) override { calls.push_back("OnMouseHover"); }
    intptr_t OnMouseLeave(uintptr_t, intptr_t) override
    {
        calls.push_back("OnMouseLeave");
        return 9;
    }
    void OnApp(uintptr_t wParam, intptr_t lParam) override
    {
        calls.push_back("OnApp " + std::to_string(wParam) + " " + std::to_string(lParam));
        // DlgProc is also called with window values that belong to no window, and then there is
        // nothing to end. For a real dialog wParam becomes the result of DoModal.
        if (m_window && UiIsDialog(m_window))
            End(wParam);
    }

private:
    static std::string Point(const char* name, DlgPoint p)
    {
        // Coordinates are printed signed, so a position left of the window shows as -1 and not as
        // 65535.
        return std::string(name) + " " + std::to_string(p.x) + "," + std::to_string(p.y);
    }
};

// Fixture that makes kModule the source of templates and installs settings of its own, for the
// tests with invented windows as well as for those with real dialogs.
class DialogBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
        CDlg::SetModuleTemplates(&kModule);
        m_settings.Install(true);
    }
    void TearDown() override
    {
        // The template table and the account check are static state of the dialog code; left in
        // place they would reach into the next test.
        CDlg::SetModuleTemplates(nullptr);
        DlgSetSystemAccountCheck(nullptr);
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    GlobalSettings m_settings;
};

// ---- The dialog procedure ---------------------------------------------------------------------

TEST_F(DialogBase, TheProcedureTurnsEachMessageIntoItsOperation)
{
    // No window has this value; the window table alone links it to the dialog. It is 28673 in
    // decimal, as the OnSetCursor row expects.
    constexpr UiWindow kWindow = 0x7001;
    struct Row
    {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        const char* call;
        intptr_t result;
    };
    // Sizes and points are packed with the first number in the low 16 bits: 640 | (480 << 16)
    // gives 640x480. Mouse coordinates are signed, so a low word of 0xFFFF is read as -1.
    const Row rows[] = {
        {WM_COMMAND, 77, 0, "OnCommand 77", 0},
        {WM_COMMAND, UI_MAKEWPARAM(IDOK, BN_CLICKED), 0, "OnCommand 1", 1},
        {WM_NOTIFY, 3, 0, "OnNotify", 0},
        {WM_SIZE, 2, intptr_t(640 | (480 << 16)), "OnSize 2 640x480", 0},
        {WM_ACTIVATE, 1, 0, "OnActivate", 0},
        {WM_PAINT, 0, 0, "OnPaint", 0},
        {WM_TIMER, 42, 0, "OnTimer 42", 0},
        {WM_SETCURSOR, kWindow, intptr_t(HTCLIENT | (WM_MOUSEMOVE << 16)), "OnSetCursor 28673 1 512", 5},
        {WM_MOUSEMOVE, 0, intptr_t(12 | (34 << 16)), "OnMouseMove 12,34", 0},
        {WM_LBUTTONDOWN, 1, intptr_t(0xFFFF | (3 << 16)), "OnLButtonDown -1,3", 0},
        {WM_LBUTTONUP, 0, intptr_t(5 | (6 << 16)), "OnLButtonUp 5,6", 0},
        {WM_MOUSEHOVER, 0, 0, "OnMouseHover", 0},
        {WM_MOUSELEAVE, 0, 0, "OnMouseLeave", 9},
        {WM_APP, 3, 4, "OnApp 3 4", 0},
    };
    CRecordingDlg dialog;
    // Entered by hand, since no WM_INITDIALOG is sent in this test.
    ASSERT_TRUE(DlgWindowTableAdd(kWindow, &dialog));
    for (const Row& row : rows)
    {
        dialog.calls.clear();
        EXPECT_EQ(DlgProc(kWindow, row.message, row.wParam, row.lParam), row.result) << row.call;
        ASSERT_FALSE(dialog.calls.empty()) << row.call;
        // Only the first entry is compared, because the base class can add more: the IDOK command
        // goes on to End.
        EXPECT_EQ(dialog.calls.front(), row.call);
    }
    // The seven colour messages have consecutive numbers from WM_CTLCOLORMSGBOX on, and the kind
    // handed to the operation is the distance from that first one.
    for (uint32_t kind = 0; kind <= 6; ++kind)
    {
        dialog.calls.clear();
        EXPECT_EQ(DlgProc(kWindow, WM_CTLCOLORMSGBOX + kind, 0, 0), intptr_t(0x100 + kind));
        EXPECT_EQ(dialog.calls, std::vector<std::string>{"OnCtlColor " + std::to_string(kind)});
    }
    // Messages of no operation and windows without an entry give 0.
    dialog.calls.clear();
    EXPECT_EQ(DlgProc(kWindow, WM_USER + 5, 0, 0), 0);
    EXPECT_EQ(DlgProc(0x7002, WM_COMMAND, IDOK, 0), 0);
    EXPECT_TRUE(dialog.calls.empty());
    // WM_QUIT takes the window out of the table.
    EXPECT_EQ(DlgProc(kWindow, WM_QUIT, 0, 0), 1);
    // The entry points to a local object, so it has to be gone before the test returns.
    EXPECT_EQ(DlgWindowTableFind(kWindow), nullptr);
}

TEST_F(DialogBase, InitDialogEntersTheWindowOnlyWithAnObject)
{
    constexpr UiWindow kWindow = 0x7101;
    // An lParam of 0 brings no object, so nothing is entered and the message counts as not
    // handled.
    EXPECT_EQ(DlgProc(kWindow, WM_INITDIALOG, 0, 0), 0);
    EXPECT_EQ(DlgWindowTableCount(), 0u);

    CRecordingDlg dialog;
    // A result of 0 from OnInitDialog is passed on, yet the window stays entered: it is recorded
    // whatever the operation returns.
    dialog.initResult = 0;
    EXPECT_EQ(DlgProc(kWindow, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&dialog)), 0);
    EXPECT_EQ(dialog.Window(), kWindow);
    EXPECT_EQ(DlgWindowTableFind(kWindow), &dialog);
    EXPECT_EQ(dialog.calls, std::vector<std::string>{"OnInitDialog"});
    // The base operation wants a window.
    CDlg bare(kDialogId, nullptr);
    // This dialog was never given a window, so the operation has nothing to work on and gives 0.
    EXPECT_EQ(bare.OnInitDialog(), 0);
}

TEST_F(DialogBase, AReusedHandleValueReachesTheNewObject)
{
    constexpr UiWindow kWindow = 0x7201;
    CRecordingDlg first, second;
    ASSERT_TRUE(DlgWindowTableAdd(kWindow, &first));
    // The first dialog ended without WM_CLOSE; a new window got its value.
    DlgProc(kWindow, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&second));
    // The existing entry is taken over, not doubled. With two entries for one value a search could
    // still find the first dialog.
    EXPECT_EQ(DlgWindowTableCount(), 1u);
    DlgProc(kWindow, WM_TIMER, 8, 0);
    EXPECT_EQ(second.calls.back(), "OnTimer 8");
    EXPECT_EQ(first.calls, std::vector<std::string>{});
}

TEST_F(DialogBase, TheTableGrowsByFourAndGivesItsStorageBackWhenEmpty)
{
    // Created at full size and never resized, so the addresses stored in the table stay valid.
    std::vector<CRecordingDlg> dialogs(9);
    for (size_t i = 0; i < dialogs.size(); ++i)
    {
        ASSERT_TRUE(DlgWindowTableAdd(0x7300 + i, &dialogs[i]));
        // Capacity goes up in steps of four: 4 for the first four entries, 8 from the fifth and 12
        // from the ninth.
        EXPECT_EQ(DlgWindowTableCapacity(), (i / 4 + 1) * 4);
    }
    // Takes an entry out of the middle; its neighbour must still be found under its own value
    // afterwards.
    DlgWindowTableRemove(0x7300 + 4);
    EXPECT_EQ(DlgWindowTableCount(), 8u);
    EXPECT_EQ(DlgWindowTableFind(0x7300 + 5), &dialogs[5]);
    EXPECT_EQ(DlgWindowTableFind(0x7300 + 4), nullptr);
    // This loop also removes 0x7304 a second time. Removing a value that is not there changes
    // nothing, so the count still ends at exactly 0.
    for (size_t i = 0; i < dialogs.size(); ++i)
        DlgWindowTableRemove(0x7300 + i);
    EXPECT_EQ(DlgWindowTableCount(), 0u);
    EXPECT_EQ(DlgWindowTableCapacity(), 0u);
}

// ---- Modal dialogs ---------------------------------------------------------------------------------

TEST_F(DialogBase, ButtonsEndTheDialogAndTheWindowLeavesTheTable)
{
    struct Row
    {
        uint32_t pressed;
        intptr_t code;
    };
    // The results are the button ids themselves: IDOK is 1 and IDCANCEL is 2.
    for (const Row row : {Row{IDOK, 1}, Row{IDCANCEL, 2}})
    {
        CRecordingDlg dialog;
        UiScriptPress(kDialogId, row.pressed);
        EXPECT_EQ(dialog.DoModal(), row.code);
        // Ended by a button, without WM_CLOSE: the destroyed window leaves.
        EXPECT_EQ(DlgWindowTableCount(), 0u);
        // Only the way through the close box sets this flag, as the next test shows; a button
        // leaves it 0.
        EXPECT_EQ(dialog.IsClosed(), 0);
    }
}

TEST_F(DialogBase, TheCloseBoxEndsWithCancelAndRemovesTheEntry)
{
    CRecordingDlg dialog;
    UiScriptClose(kDialogId);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.IsClosed(), 1);
    EXPECT_EQ(DlgWindowTableCount(), 0u);
    const auto close = std::find(dialog.calls.begin(), dialog.calls.end(), "OnClose");
    // Fatal, because the next check looks at the entry after this one.
    ASSERT_NE(close, dialog.calls.end());
    // The entry after OnClose must be the End with IDCANCEL, which is 2. The bounds check gives an
    // empty string when nothing followed, so the test fails without reading past the list.
    EXPECT_EQ(close + 1 < dialog.calls.end() ? *(close + 1) : "", "End 2");
}

TEST_F(DialogBase, APostFromAnotherThreadReachesOnAppOnTheDialogsThread)
{
    class CPostedDlg : public CRecordingDlg
    {
    public:
        std::thread poster;
        std::thread::id appThread;
        intptr_t OnInitDialog() override
        {
            // The handle is copied into the thread, so the thread never touches the dialog object
            // while the dialog runs.
            const UiWindow window = m_window;
            poster = std::thread([window] { UiPostMessage(window, WM_APP, IDNO, 0); });
            return CRecordingDlg::OnInitDialog();
        }
        void OnApp(uintptr_t wParam, intptr_t lParam) override
        {
            // Noted before the base call, which ends the dialog. The test compares it with the
            // thread that called DoModal.
            appThread = std::this_thread::get_id();
            CRecordingDlg::OnApp(wParam, lParam);
        }
    } dialog;
    // IDNO is on no button of the template, so this result can only have come from the posted
    // message.
    EXPECT_EQ(dialog.DoModal(), IDNO);
    // A std::thread that is still joinable when destroyed terminates the program, so it is joined
    // before the dialog goes out of scope.
    dialog.poster.join();
    EXPECT_EQ(dialog.appThread, std::this_thread::get_id());
}

// A page request given up from another thread (its connection closed)
// cancels the dialog that waits for it; a dialog shown for a request given
// up already ends at once; a dialog of no request is not touched.
TEST_F(DialogBase, APageRequestGivenUpCancelsItsDialog)
{
    {
        const auto request = std::make_shared<CPageRequest>();
        // Ties the request to the dialogs shown while the scope lives. The inner block ends it
        // before the last dialog of the test.
        const CPageRequestScope scope(request);
        class CWaitingDlg : public CRecordingDlg
        {
        public:
            explicit CWaitingDlg(CPageRequest& request) : m_request(request) {}
            std::thread canceller;
            intptr_t OnInitDialog() override
            {
                // Started while the dialog is being set up, so the cancel may arrive before or
                // after the dialog begins to wait; both must end it.
                canceller = std::thread([this] { m_request.Cancel(); });
                return CRecordingDlg::OnInitDialog();
            }

        private:
            CPageRequest& m_request;
        } dialog(*request);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        // The thread uses the request through the dialog's reference, so it must finish before
        // either of them is destroyed.
        dialog.canceller.join();
        EXPECT_TRUE(request->Cancelled());

        CRecordingDlg later;
        EXPECT_EQ(later.DoModal(), IDCANCEL);
        // The dialog is still created and initialised, then ended with IDCANCEL (2). No OnCommand
        // appears, because the cancel does not go through a button, and no press was queued for
        // it.
        EXPECT_EQ(later.calls, (std::vector<std::string>{"OnInitDialog", "End 2"}));
    }
    const auto other = std::make_shared<CPageRequest>();
    // Cancelled, but never put in a scope. The dialog that follows belongs to no request and must
    // run until its button is pressed.
    other->Cancel();
    CRecordingDlg free;
    UiScriptPress(kDialogId, IDOK);
    EXPECT_EQ(free.DoModal(), IDOK);
}

TEST_F(DialogBase, ItemsTitleAndChecks)
{
    class CItemsDlg : public CDlg
    {
    public:
        CItemsDlg() : CDlg(kDialogId, "Items") {}
        std::string text, title;
        bool checked = false;
        intptr_t OnInitDialog() override
        {
            // SetTitle takes the id of a language string and adds a dash and the agent's name, as
            // the comparison below spells out.
            SetTitle(1006);
            char buffer[256];
            UiGetWindowText(m_window, buffer, sizeof buffer);
            title = buffer;
            SetItemTextId(kTextId, 1005);
            SetChecked(11, true);
            return CDlg::OnInitDialog();
        }
        void OnOK() override
        {
            char buffer[64];
            // Text and check state are read before the base OnOK, which ends the dialog;
            // afterwards the controls are no longer there to ask.
            GetItemText(kTextId, buffer, sizeof buffer);
            text = buffer;
            checked = IsChecked(11);
            CDlg::OnOK();
        }
    } dialog;
    UiScriptPress(kDialogId, IDOK);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    char question[64];
    // The expected texts come from the same language strings, so the test holds in whatever
    // language is active.
    LanguageGetString(1006, question, sizeof question);
    EXPECT_EQ(dialog.title, std::string(question) + " - " + ProductIdentityAgentName());
    char error[64];
    LanguageGetString(1005, error, sizeof error);
    EXPECT_EQ(dialog.text, error);
    EXPECT_TRUE(dialog.checked);
}

TEST_F(DialogBase, ATemplateFoundNowhereGivesMinusOne)
{
    CDlg dialog(999, "Nowhere");
    // The test program's name holds no "x" after the prefix: no main library
    // is looked for.
    EXPECT_EQ(dialog.DoModal(), -1);
    // The modeless way fails for the same missing template, and reports it as false instead of -1.
    EXPECT_FALSE(dialog.Create());
}

// A component named prefix + "x" + word finds what it lacks in the main
// library of its folder: a temporary folder holds both, as installed.
TEST_F(DialogBase, AComponentTakesTheTemplatesItLacksFromTheMainLibrary)
{
    // The message box's template, which only the main library carries.
    constexpr uint32_t kInfoLinkTemplate = 268;
    // The process id keeps the folders of test runs going on at the same time apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("uvn-dlg-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // A copy: the component's own path is taken with links resolved.
    std::filesystem::copy_file(std::string(DIALOGS_MODULES_DIR) + "/uvnxdialogs.so",
                               folder / "uvnxdialogs.so");
    // RTLD_LOCAL keeps the component's symbols out of this program, which has its own copy of the
    // dialog code. RTLD_NOW makes an unresolved symbol fail here and not in the middle of a
    // dialog.
    void* component = dlopen((folder / "uvnxdialogs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(component, nullptr) << dlerror();
    using Run = intptr_t (*)(uint32_t, uint32_t, uint32_t*);
    // dlsym gives an untyped address, so the type Run has to match the exported function exactly;
    // the compiler cannot check it.
    const auto run = reinterpret_cast<Run>(dlsym(component, "ComponentRunDialog"));
    ASSERT_NE(run, nullptr);
    uint32_t shown = 0;
    // Its own dialog; one found nowhere while no main library is beside it.
    EXPECT_EQ(run(500, IDOK, &shown), IDOK);
    EXPECT_EQ(shown, 500u);
    EXPECT_EQ(run(999, IDOK, &shown), -1);
    // The same template is asked for again below, after the main library appears. This failure
    // must therefore not be remembered.
    EXPECT_EQ(run(kInfoLinkTemplate, IDOK, &shown), -1);
    // With the main library: its message box opens; a template it does not
    // have either still gives -1.
    std::filesystem::create_symlink(std::string(UVN_BIN_DIR) + "/uvn.so", folder / "uvn.so");
    EXPECT_EQ(run(kInfoLinkTemplate, IDOK, &shown), IDOK);
    EXPECT_EQ(shown, kInfoLinkTemplate);
    EXPECT_EQ(run(999, IDOK, &shown), -1);
    // The component sets this to 0 when no dialog was shown, so the 268 of the previous call does
    // not stay behind.
    EXPECT_EQ(shown, 0u);
    // Unloaded before its file is deleted along with the folder.
    dlclose(component);
    std::filesystem::remove_all(folder);
}

// ---- Help ------------------------------------------------------------------------------------------

TEST_F(DialogBase, HelpShowsTheTextOfTheDialogsName)
{
    // Replaces the real account check, so the result does not depend on who runs the test.
    // TearDown takes the replacement out again.
    DlgSetSystemAccountCheck([] { return true; });
    struct Row
    {
        const char* name;
        uint32_t stringId;
        uint32_t type; // 0: nothing shown
    };
    // The dialog's name selects both the text and the icon. An empty or null name has no help, and
    // no box may appear.
    const Row rows[] = {
        {"ChangePinPad", 2315, MB_ICONINFORMATION},
        {"Question", 2001, MB_ICONWARNING},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Row& row : rows)
    {
        // Needed in the loop, since the boxes recorded for one row would otherwise be counted in
        // the next.
        UiScriptReset();
        CRecordingDlg dialog(row.name);
        // An answer is queued only where a box is expected, so a row without help leaves no unused
        // answer behind.
        if (row.type)
            UiScriptMessageBoxAnswer(IDOK);
        // Called directly, without a window: help needs only the dialog's name.
        dialog.OnHelp();
        const auto boxes = UiScriptShownMessageBoxes();
        if (!row.type)
        {
            EXPECT_TRUE(boxes.empty()) << (row.name ? row.name : "null");
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u) << row.name;
        char text[1024];
        LanguageGetString(row.stringId, text, sizeof text);
        EXPECT_EQ(boxes[0].type, row.type) << row.name;
        // The box shows the prepared form of the string, so the expected text goes through the
        // same preparation.
        EXPECT_EQ(boxes[0].text, MessageBoxPrepareText(text, row.type, false)) << row.name;
    }
}

// ---- The dialog mode ---------------------------------------------------------------------------

TEST_F(DialogBase, TheAdvancedModeIsANumberFromZeroToThree)
{
    // Without the setting the mode is 0.
    EXPECT_EQ(DlgGetAdvancedMode(), 0);
    // Numbers outside 0 to 3 fall back to 0 and are not cut to the nearest limit: 7 gives 0, not
    // 3. Hexadecimal is accepted, so "0x2" gives 2.
    const std::pair<const char*, int> rows[] = {{"0", 0}, {"1", 1},  {"2", 2},  {"3", 3},
                                                {"7", 0}, {"-1", 0}, {"0x2", 2}};
    for (const auto& [value, mode] : rows)
    {
        m_settings["Dialog/Advanced"] = value;
        EXPECT_EQ(DlgGetAdvancedMode(), mode) << value;
    }
    EXPECT_STREQ(DlgAdvancedModeName(3), "CREDUI");
    // A number outside the range still gets a name, so callers never have to deal with a missing
    // one.
    EXPECT_STREQ(DlgAdvancedModeName(9), "OFF");
}

} // namespace

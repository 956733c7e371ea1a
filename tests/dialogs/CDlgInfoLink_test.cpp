// The information-link box on the headless backend: what it shows and
// paints, how it sizes itself, the buttons of a question, and the link: the
// hand cursor over it and what a click opens (recorded through
// UVN_SHELL_RECORD instead of a browser).
#include "dialogs/CDlgInfoLink.h"

#include "dialogs/DialogTemplates.h"
#include "dialogs/MessageBox.h"
#include "foundation/language/Language.h"
#include "platform/Process.h"
#include "platform/UiDialogScript.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// These tests drive the information-link box without a screen. Each test first queues its input
// steps (moves, clicks, button presses) for the box's template, then runs the box modally, which
// works through the queue, and at last compares what was recorded: the paint operations, the shown
// controls, the result and the lines in the shell record file. Expected positions are computed
// from the template and the fixed character size. The steps must therefore be queued before the
// modal call, and each run has to end in a step that closes the box.
constexpr uint32_t kBox = DLG_INFO_LINK_TEMPLATE;

// Where the template puts the text area on the headless metric.
UiRect TextAreaPixels()
{
    // Template units are a quarter of the character width across and an eighth of its height down.
    // Multiplying before dividing keeps the fraction until the end, and the right and bottom edges
    // are converted as edges rather than as sizes, so the rounding falls on the edge itself.
    const UiDialogTemplate* box = UiFindDialogTemplate(DlgMainTemplates(), kBox);
    for (size_t i = 0; box && i < box->controlCount; ++i)
    {
        const UiControlTemplate& c = box->controls[i];
        if (c.id == DLG_INFO_LINK_TEXT_AREA)
            return {c.x * UI_HEADLESS_CHAR_WIDTH / 4, c.y * UI_HEADLESS_CHAR_HEIGHT / 8,
                    (c.x + c.cx) * UI_HEADLESS_CHAR_WIDTH / 4, (c.y + c.cy) * UI_HEADLESS_CHAR_HEIGHT / 8};
    }
    // Reached when the template is missing as well as when it lacks the control, because the loop
    // does not run for a null box. The failure does not stop the test; the caller goes on with an
    // all-zero rectangle.
    ADD_FAILURE() << "no text area in the box's template";
    return {};
}

// A point on character column of text line (client pixels).
std::pair<int32_t, int32_t> OnText(int column, int line)
{
    // Column and line count from zero. The added 2 and 5 pixels move the point off the corner of
    // the character cell. OnText(3, 2), for instance, is 3 character widths plus 2 from the left
    // and 2 character heights plus 5 from the top. The template's position still serves after the
    // box has resized itself, as the text keeps its upper left corner.
    const UiRect area = TextAreaPixels();
    return {area.left + column * UI_HEADLESS_CHAR_WIDTH + 2, area.top + line * UI_HEADLESS_CHAR_HEIGHT + 5};
}

} // namespace

// The box, keeping what it showed while its window was there.
class CProbeBox : public CDlgInfoLink
{
public:
    CProbeBox() : CDlgInfoLink(0) {}

    // Overwritten at each paint, so after the modal call these hold the state of the last one,
    // when the window itself is gone.
    std::vector<UiPaintOp> painted;
    UiRect client{}, ok{}, yes{}, textArea{};
    // One entry for each left click, in click order.
    std::vector<uint32_t> cursorAtClick;
    // Posts the command of OK at the first paint, as Enter does when no
    // button has the focus.
    bool postOk = false;

    void OnPaint() override
    {
        CDlgInfoLink::OnPaint();
        // This test must come before painted is filled below: the empty list is what marks the
        // first paint, so the command is posted once and not again at later paints. It is posted
        // rather than handled here, so the paint finishes first.
        if (postOk && painted.empty())
            UiPostMessage(Window(), WM_COMMAND, IDOK, 0);
        painted = UiGetPainted(Window());
        UiGetClientRect(Window(), &client);
        ok = ClientRect(IDOK);
        yes = ClientRect(IDYES);
        textArea = ClientRect(DLG_INFO_LINK_TEXT_AREA);
    }
    void OnLButtonDown(uintptr_t keys, DlgPoint point) override
    {
        // Read before the base class handles the click, so it is the cursor that the preceding
        // mouse move left. A script that checks it has to move onto the point before it clicks.
        cursorAtClick.push_back(UiGetCursor(Window()));
        CDlgInfoLink::OnLButtonDown(keys, point);
    }

private:
    UiRect ClientRect(uint32_t id)
    {
        // Both rectangles are in screen coordinates, and taking off the window's outer corner
        // makes the control's relative to the window. They match positions computed from the
        // template as long as the window has no frame around its client area.
        UiRect outer{}, r{};
        UiGetWindowRect(Window(), &outer);
        UiGetWindowRect(GetItem(id), &r);
        return {r.left - outer.left, r.top - outer.top, r.right - outer.left, r.bottom - outer.top};
    }
};

// Gives each test an empty script, its own settings and a shell record in a temporary folder.
// Afterwards it checks that the script ran without errors and to its end, so a test need not check
// for leftover steps itself.
class InfoLinkBox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
        // The box's template is among the main library's own.
        CDlg::SetModuleTemplates(nullptr);
        m_settings.Install(true);
        m_environment.Set(PROCESS_SHELL_RECORD_VARIABLE, m_folder / "shell.txt");
        // Fixes the answer to "not the system account", so the link tests give the same result
        // when the suite runs as root. Tests about the account replace this check.
        DlgSetSystemAccountCheck([] { return false; });
    }
    void TearDown() override
    {
        // Null brings back the built-in check, so the stub does not outlast the test.
        DlgSetSystemAccountCheck(nullptr);
        // The message after << is evaluated only when the expectation fails, so front() is not
        // called on an empty list. Both checks stand before the reset, which prepares the script
        // for the next test.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    // The lines the shell was asked to open.
    std::vector<std::string> Opened() const
    {
        // If nothing was opened there may be no file; the stream then fails to open and the result
        // is an empty list, which is what the tests for "nothing opened" expect.
        std::ifstream in(m_folder / "shell.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Moves onto the point, clicks it, and ends the box with OK.
    static void ClickThenOk(std::pair<int32_t, int32_t> at)
    {
        // The move comes first because it sets the hover and the cursor that the click is then
        // checked against. These calls only queue the steps; the caller runs the box afterwards.
        UiScriptMouse(kBox, WM_MOUSEMOVE, at.first, at.second);
        UiScriptMouse(kBox, WM_LBUTTONDOWN, at.first, at.second);
        UiScriptPress(kBox, IDOK);
    }

    GlobalSettings m_settings;
    ScopedTempFolder m_folder;
    // Declared after m_folder and so destroyed before it: the variable's holder goes while the
    // folder it names is still there.
    ScopedEnvironment m_environment;
};

namespace
{

std::string Title(uint32_t id)
{
    char title[LANGUAGE_TITLE_SIZE] = "";
    LanguageGetTitle(id, title);
    return title;
}

const UiShownControl* ControlOf(const UiShownDialog& dialog, uint32_t id)
{
    for (const UiShownControl& c : dialog.controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

} // namespace

// ---- Showing -----------------------------------------------------------------------------------

TEST_F(InfoLinkBox, AQuestionShowsYesAndNoAndAnswersWithThem)
{
    struct Row
    {
        const char* name;
        uint32_t press; // 0: closed with the close box
        int result;
    };
    const Row rows[] = {{"yes", IDYES, IDYES}, {"no", IDNO, IDNO}, {"closed", 0, IDCANCEL}};
    for (const Row& row : rows)
    {
        // The rows share one fixture, and each expects exactly one shown dialog, so the record of
        // the row before has to be cleared.
        UiScriptReset();
        if (row.press)
            UiScriptPress(kBox, row.press);
        else
            UiScriptClose(kBox);
        EXPECT_EQ(MessageBoxQuestion("Replace the file?\n\nhttps://help.example/replace"), row.result)
            << row.name;
        const auto shown = UiScriptShownDialogs();
        ASSERT_EQ(shown.size(), 1u) << row.name;
        EXPECT_TRUE(UiScriptShownMessageBoxes().empty()) << "the system box stood in for the own one";
        EXPECT_EQ(shown[0].title, Title(1006));
        // A question hides OK and offers Yes and No. The text area is hidden in the box as well:
        // the control only marks the place, and the box paints the text there itself. A null text
        // means that the caption is not compared.
        const struct
        {
            uint32_t id;
            bool visible;
            const char* text;
        } controls[] = {{IDOK, false, nullptr},
                        {IDYES, true, "&Yes"},
                        {IDNO, true, "&No"},
                        {DLG_INFO_LINK_TEXT_AREA, false, nullptr}};
        for (const auto& expected : controls)
        {
            const UiShownControl* c = ControlOf(shown[0], expected.id);
            ASSERT_NE(c, nullptr) << expected.id;
            EXPECT_EQ(c->visible, expected.visible) << expected.id;
            if (expected.text)
            {
                EXPECT_EQ(c->text, expected.text);
            }
        }
    }
}

TEST_F(InfoLinkBox, ButtonsAndIconFollowTheType)
{
    struct Row
    {
        uint32_t type;
        bool question;
        uint32_t icon;
    };
    // The question icon alone is enough to bring Yes and No. MB_OK carries no icon bits and falls
    // back to the information icon.
    const Row rows[] = {
        {MB_ICONHAND, false, UI_ICON_HAND},
        {MB_ICONQUESTION, true, UI_ICON_QUESTION},
        {MB_ICONWARNING, false, UI_ICON_EXCLAMATION},
        {MB_ICONINFORMATION, false, UI_ICON_ASTERISK},
        {MB_OK, false, UI_ICON_ASTERISK},
        // Yes and No asked for with another icon are shown too.
        {MB_YESNO | MB_ICONWARNING, true, UI_ICON_EXCLAMATION},
    };
    for (const Row& row : rows)
    {
        UiScriptReset();
        CProbeBox box;
        box.SetText("Caption", "Some text.", row.type);
        UiScriptPress(kBox, row.question ? IDYES : IDOK);
        EXPECT_EQ(box.DoModal(), row.question ? IDYES : IDOK) << row.type;
        EXPECT_EQ(box.IconId(), row.icon) << row.type;
        ASSERT_FALSE(box.painted.empty());
        EXPECT_EQ(box.painted[0].kind, UiPaintKind::Icon);
        EXPECT_EQ(box.painted[0].iconId, row.icon);
        EXPECT_EQ(box.painted[0].rect.left, DLG_INFO_LINK_ICON_POSITION);
        const auto shown = UiScriptShownDialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Caption");
        EXPECT_EQ(ControlOf(shown[0], IDOK)->visible, !row.question) << row.type;
        EXPECT_EQ(ControlOf(shown[0], IDNO)->visible, row.question) << row.type;
    }
    // The hidden OK of a question answers nothing.
    UiScriptReset();
    CProbeBox box;
    // The first paint posts the OK command while the script holds only a press of No. Had the box
    // accepted the hidden button, it would have ended with IDOK instead of IDNO.
    box.postOk = true;
    box.SetText("Caption", "Sure?", MB_ICONQUESTION | MB_YESNO);
    UiScriptPress(kBox, IDNO);
    EXPECT_EQ(box.DoModal(), IDNO);
}

TEST_F(InfoLinkBox, PaintsTheWrappedTextAndSizesItselfToIt)
{
    const UiRect area = TextAreaPixels();
    const int32_t areaWidth = area.right - area.left, areaHeight = area.bottom - area.top;
    const int32_t perLine = areaWidth / UI_HEADLESS_CHAR_WIDTH;
    // A run without blanks, five characters longer than a line, has to be broken inside the word:
    // the first perLine characters on one line, the remaining five on the next.
    const std::string run(perLine + 5, 'r');
    const std::string text = "First paragraph.\n\n" + run + "\n\nSee https://help.example/a.";

    CProbeBox box;
    box.SetText("Caption", text.c_str(), MB_ICONINFORMATION);
    UiScriptPress(kBox, IDOK);
    EXPECT_EQ(box.DoModal(), IDOK);

    const std::vector<std::string> lines = {"First paragraph.",  "", run.substr(0, perLine),
                                            run.substr(perLine), "", "See https://help.example/a."};
    // Empty lines are painted as text operations too, so the blank lines between the paragraphs
    // appear in this list; the icon is left out.
    std::vector<std::string> texts;
    for (const UiPaintOp& op : box.painted)
        if (op.kind == UiPaintKind::Text)
            texts.push_back(op.text);
    // The lines, then the link again in its colour over its place.
    std::vector<std::string> expected = lines;
    expected.push_back("https://help.example/a");
    EXPECT_EQ(texts, expected);
    const UiPaintOp& link = box.painted.back();
    EXPECT_EQ(link.colour, DLG_INFO_LINK_COLOUR);
    EXPECT_EQ(link.rect.left, area.left + 4 * UI_HEADLESS_CHAR_WIDTH);
    EXPECT_EQ(link.rect.top, area.top + 5 * UI_HEADLESS_CHAR_HEIGHT);
    EXPECT_EQ(box.LinkRect().left, link.rect.left);
    EXPECT_EQ(box.LinkRect().right - box.LinkRect().left, 22 * UI_HEADLESS_CHAR_WIDTH);
    EXPECT_EQ(box.Link(), "https://help.example/a");

    // Six lines as high as the text, as wide as its widest line; the
    // buttons went down by the height and right by half the width gained.
    const int32_t dx = perLine * UI_HEADLESS_CHAR_WIDTH - areaWidth;
    const int32_t dy = 6 * UI_HEADLESS_CHAR_HEIGHT - areaHeight;
    const UiDialogTemplate* source = UiFindDialogTemplate(DlgMainTemplates(), kBox);
    EXPECT_EQ(box.client.right, source->cx * UI_HEADLESS_CHAR_WIDTH / 4 + dx);
    EXPECT_EQ(box.client.bottom, source->cy * UI_HEADLESS_CHAR_HEIGHT / 8 + dy);
    EXPECT_EQ(box.ok.left, 105 * UI_HEADLESS_CHAR_WIDTH / 4 + dx / 2);
    EXPECT_EQ(box.ok.top, 50 * UI_HEADLESS_CHAR_HEIGHT / 8 + dy);
    EXPECT_EQ(box.yes.top, box.ok.top);
    EXPECT_EQ(box.textArea.left, area.left);
    EXPECT_EQ(box.textArea.bottom - box.textArea.top, 6 * UI_HEADLESS_CHAR_HEIGHT);
}

TEST_F(InfoLinkBox, AShortTextNarrowsTheBoxToTheLeastWidth)
{
    CProbeBox box;
    box.SetText("Caption", "Done.", MB_ICONINFORMATION);
    UiScriptPress(kBox, IDOK);
    EXPECT_EQ(box.DoModal(), IDOK);
    const UiRect area = TextAreaPixels();
    // The one line of five characters would need less than the least width, so that width decides,
    // and the client area changes by the same difference as the text area.
    const int32_t dx = INFO_LINK_MIN_TEXT_WIDTH - (area.right - area.left);
    EXPECT_EQ(box.textArea.right - box.textArea.left, INFO_LINK_MIN_TEXT_WIDTH);
    EXPECT_EQ(box.client.right, 260 * UI_HEADLESS_CHAR_WIDTH / 4 + dx);
    EXPECT_EQ(box.textArea.bottom - box.textArea.top, UI_HEADLESS_CHAR_HEIGHT);
    EXPECT_EQ(box.LinkRect().right, 0) << "no link, no link rectangle";
}

// ---- The link -------------------------------------------------------------------------------------

TEST_F(InfoLinkBox, AWarningsLinkOpensWithLanguageAndCode)
{
    m_settings["Links/Error"] = "https://support.example/error.";
    m_settings["Language/Current"] = "English";
    // "Operation failed. (E10)" (the number mark of error string 2010), a
    // paragraph break, the link.
    ClickThenOk(OnText(3, 2));
    EXPECT_EQ(MessageBoxWarning(0, 2010), IDOK);
    // The record has tab-separated fields. The address is opened without the full stop that ends
    // the setting, and the language and the code follow as parameters.
    EXPECT_EQ(Opened(),
              std::vector<std::string>{"open\thttps://support.example/error?language=English&code=E10\t\t0"});
}

TEST_F(InfoLinkBox, TheHandCursorShowsOverTheLinkOnly)
{
    CProbeBox box;
    box.SetText("Caption", "Details: https://x.example/a", MB_ICONINFORMATION);
    // "Details: " is nine characters long, so column 12 is within the address and column 2 within
    // the word before it.
    const auto inLink = OnText(12, 0), beside = OnText(2, 0);
    UiScriptMouse(kBox, WM_MOUSEMOVE, inLink.first, inLink.second);
    UiScriptMouse(kBox, WM_LBUTTONDOWN, inLink.first, inLink.second);
    UiScriptMouse(kBox, WM_MOUSEMOVE, beside.first, beside.second);
    UiScriptMouse(kBox, WM_LBUTTONDOWN, beside.first, beside.second);
    // Goes back over the link so that there is a hover for the leave message to end; without this
    // move the check of Hovering() would hold anyway.
    UiScriptMouse(kBox, WM_MOUSEMOVE, inLink.first, inLink.second);
    UiScriptMouse(kBox, WM_MOUSELEAVE, 0, 0);
    UiScriptPress(kBox, IDOK);
    EXPECT_EQ(box.DoModal(), IDOK);
    EXPECT_EQ(box.cursorAtClick, (std::vector<uint32_t>{UI_CURSOR_HAND, UI_CURSOR_ARROW}));
    EXPECT_FALSE(box.Hovering()) << "leaving the window ends the hover";
    // Only the click on the link opened it.
    EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(InfoLinkBox, OnlyWebAddressesOpenAndNeverForTheSystemAccount)
{
    struct Row
    {
        const char* text;
        bool system;
        const char* opened; // null: nothing
        const char* trace;
    };
    // The language parameter stays in the address with an empty value because this test sets no
    // current language, and no code is added as the text was set directly. The scheme is compared
    // without regard to case, as the HTTP row shows.
    const Row rows[] = {
        {"Details: https://x.example/a", false, "open\thttps://x.example/a?language=\t\t0",
         "DlgInfoLink - Open"},
        {"Details: HTTP://x.example/a", false, "open\tHTTP://x.example/a?language=\t\t0",
         "DlgInfoLink - Open"},
        {"Details: https://x.example/a", true, nullptr, "not opened for the system account"},
        {"Details: file:///etc/passwd", false, nullptr, "'file:///etc/passwd' is not a web address"},
        {"Details: smb://host/share", false, nullptr, "'smb://host/share' is not a web address"},
    };
    for (const Row& row : rows)
    {
        UiScriptReset();
        // Clears the lines of the row before, as the rows share the folder. For the first row
        // there may be no file yet, and the failed removal does not matter.
        std::remove((m_folder / "shell.txt").c_str());
        if (row.system)
            DlgSetSystemAccountCheck([] { return true; });
        else
            DlgSetSystemAccountCheck([] { return false; });
        TraceCapture trace;
        CProbeBox box;
        box.SetText("Caption", row.text, MB_ICONINFORMATION);
        ClickThenOk(OnText(12, 0));
        EXPECT_EQ(box.DoModal(), IDOK) << row.text;
        // The hand shows even for addresses that will be refused: the refusal comes at the click,
        // not at the hover.
        EXPECT_EQ(box.cursorAtClick, std::vector<uint32_t>{UI_CURSOR_HAND}) << row.text;
        const std::vector<std::string> opened = Opened();
        if (row.opened)
            EXPECT_EQ(opened, std::vector<std::string>{row.opened}) << row.text;
        else
            EXPECT_TRUE(opened.empty()) << row.text << ": " << opened.front();
        EXPECT_TRUE(trace.Contains(row.trace)) << row.text << "\n" << trace.All();
    }
}

TEST_F(InfoLinkBox, TheDefaultCheckCountsTheAdministratorAsTheSystemAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs uid 0";
    // Takes out the stub that SetUp installed, so the built-in check is the one tested. It can
    // answer true here only because the test is skipped for other users.
    DlgSetSystemAccountCheck(nullptr);
    EXPECT_TRUE(DlgRunsAsSystemAccount());
    // So no link is appended and a click on an address in the text opens
    // nothing.
    m_settings["Links/Error"] = "https://support.example/error";
    EXPECT_EQ(MessageBoxPrepareText("Failed.", MB_ICONWARNING, true), "Failed.");
    CProbeBox box;
    box.SetText("Caption", "Details: https://x.example/a", MB_ICONWARNING);
    ClickThenOk(OnText(12, 0));
    EXPECT_EQ(box.DoModal(), IDOK);
    EXPECT_TRUE(Opened().empty());
}

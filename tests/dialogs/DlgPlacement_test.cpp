// Placing a dialog over its parent (the rule as a function of rectangles,
// then on the headless backend's 1024x768 screen) and bringing a dialog to
// the front by its title.
#include "dialogs/DlgHelpers.h"
#include "foundation/language/Language.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr uint32_t kDialogId = 510;
const UiControlTemplate kControls[] = {
    {IDOK, UiControlKind::DefaultButton, 10, 10, 50, 14, "&OK", 0},
};
// 40 x 20 dialog units: 60 x 32 pixels in the headless metric.
const UiDialogTemplate kTemplates[] = {
    {kDialogId, "Placed", 40, 20, "", 0, 0, kControls, std::size(kControls)},
};
const UiTemplateTable kModule = {kTemplates, std::size(kTemplates)};

// Returning 1 for WM_INITDIALOG leaves the first focus to the dialog system; 0 means that the
// message was not handled.
intptr_t PlainProc(UiWindow, uint32_t message, uintptr_t, intptr_t)
{
    return message == WM_INITDIALOG ? 1 : 0;
}

class DlgPlacement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
    }
    void TearDown() override
    {
        for (UiWindow window : m_windows)
            UiDestroyWindow(window);
        // Checked after the windows are destroyed, so errors from that count too, and before the
        // reset that starts the next test afresh.
        EXPECT_TRUE(UiScriptErrors().empty());
        UiScriptReset();
        UiScriptUseHeadless(false);
    }
    // Creates the dialog without showing it. A window that could not be made is returned as 0 and
    // not kept for TearDown.
    UiWindow Make(UiWindow parent)
    {
        const UiWindow window = UiCreateDialogParam(&kModule, kDialogId, parent, PlainProc, 0);
        if (window)
            m_windows.push_back(window);
        return window;
    }
    static UiRect Rect(UiWindow window)
    {
        UiRect rect{};
        UiGetWindowRect(window, &rect);
        return rect;
    }

    std::vector<UiWindow> m_windows;
};

} // namespace

TEST_F(DlgPlacement, CentreIsClippedToTheScreenAndKeepsTheBottomMargin)
{
    struct Case
    {
        const char* what;
        UiRect parent;
        UiRect window;
        DlgPoint expected;
    };
    // Each axis takes the parent's start plus half its size minus half the window's size, and is
    // then pushed back inside. Near the bottom: 600 + 84 - 100 = 584 would end at 784, beyond 768
    // - 30 = 738, so the top becomes 738 - 200 = 538. Past the right edge: 800 + 112 - 150 = 762
    // would end at 1062, so the left side becomes 1024 - 300 = 724. The two "stays" cases touch a
    // limit exactly and must not move.
    const Case cases[] = {
        {"centred", {100, 100, 500, 400}, {0, 0, 200, 100}, {200, 200}},
        // Each half is truncated by itself: 50 - 25, not (100 - 51) / 2.
        {"odd window", {0, 0, 100, 100}, {0, 0, 51, 51}, {25, 25}},
        {"past the right edge ends at it", {800, 100, 1024, 300}, {0, 0, 300, 100}, {724, 150}},
        {"ending on the right edge stays", {824, 0, 1024, 100}, {0, 0, 200, 50}, {824, 25}},
        {"left of 0 starts at 0", {0, 0, 100, 100}, {0, 0, 300, 50}, {0, 25}},
        {"above 0 starts at 0", {0, -400, 400, 0}, {0, 0, 100, 100}, {150, 0}},
        {"near the bottom ends 30 above it", {0, 600, 400, 768}, {0, 0, 100, 200}, {150, 538}},
        {"ending on the margin stays", {0, 638, 100, 738}, {0, 0, 100, 100}, {0, 638}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const DlgPoint at = DlgCenterRect(&c.parent, c.window, 1024, 768);
        EXPECT_EQ(at.x, c.expected.x);
        EXPECT_EQ(at.y, c.expected.y);
    }
    // Neither parent nor screen known.
    const DlgPoint fallback = DlgCenterRect(nullptr, {0, 0, 300, 200}, 1024, 768);
    // A fixed point, although the screen size is passed: centring 300 x 200 on 1024 x 768 would
    // give 362, 284.
    EXPECT_EQ(fallback.x, 100);
    EXPECT_EQ(fallback.y, 100);
}

TEST_F(DlgPlacement, DialogGoesOverItsParentOrTheScreenAndStaysOnTop)
{
    const UiWindow parent = Make(0);
    ASSERT_NE(parent, 0u);
    // The parent's centre is at 1040, 770, outside the screen in both directions, so the right
    // edge and the bottom margin both come into play.
    ASSERT_TRUE(UiMoveWindow(parent, 990, 740, 100, 60));
    const UiWindow child = Make(parent);
    ASSERT_NE(child, 0u);
    // The size is measured rather than taken from the template, so the expected position holds for
    // whatever size the backend gives the window.
    const UiRect before = Rect(child);
    const int32_t w = before.right - before.left, h = before.bottom - before.top;
    ASSERT_GT(w, 0);

    TraceCapture trace;
    DlgCenterOnParent(child);
    // Over the parent's centre, pushed back inside the right edge and above
    // the bottom margin; the size stays.
    const UiRect placed = Rect(child);
    EXPECT_EQ(placed.left, 1024 - w);
    EXPECT_EQ(placed.top, 768 - 30 - h);
    EXPECT_EQ(placed.right - placed.left, w);
    EXPECT_EQ(placed.bottom - placed.top, h);
    EXPECT_TRUE(UiIsWindowTopmost(child));
    EXPECT_TRUE(trace.Contains("Dlg - Set window below parent..."));
    EXPECT_TRUE(trace.Contains("Dlg - Window location: x=" + std::to_string(1024 - w) +
                               ", y=" + std::to_string(768 - 30 - h)));
    EXPECT_TRUE(trace.Contains("Dlg - Set window below parent... done"));

    // Without a parent the screen is the parent.
    DlgCenterOnParent(parent);
    const UiRect alone = Rect(parent);
    // Half of the 100 x 60 that the parent was given above, taken from the centre of the screen at
    // 512, 384.
    EXPECT_EQ(alone.left, 512 - 50);
    EXPECT_EQ(alone.top, 384 - 30);
}

TEST_F(DlgPlacement, NullWindowOnlyTraces)
{
    TraceCapture trace;
    DlgCenterOnParent(0);
    EXPECT_TRUE(trace.Contains("Dlg - Set window below parent..."));
    EXPECT_TRUE(trace.Contains("Dlg - Set window below parent... done"));
    // The location line is written only for a window that was really placed.
    EXPECT_FALSE(trace.Contains("Window location"));
}

TEST_F(DlgPlacement, BringToFrontFindsTheDialogByItsTitleAndShowsIt)
{
    constexpr uint32_t kTitleId = 2305;
    char title[LANGUAGE_TITLE_SIZE] = "";
    // The title is read from the language table, as the search goes by the text behind the id; a
    // title written out here would depend on the language in use.
    ASSERT_TRUE(LanguageGetTitle(kTitleId, title));
    const UiWindow other = Make(0);
    const UiWindow hidden = Make(0);
    ASSERT_TRUE(other && hidden);
    UiSetWindowText(other, "Something else");
    UiSetWindowText(hidden, title);
    // The window must be hidden at first. This shows both that the search finds hidden windows and
    // that the call is what makes it visible.
    ASSERT_FALSE(UiIsWindowVisible(hidden));

    EXPECT_EQ(DlgBringToFront(kTitleId), hidden);
    EXPECT_TRUE(UiIsWindowVisible(hidden));
    EXPECT_FALSE(UiIsWindowVisible(other));
    // No window of that title.
    EXPECT_EQ(DlgBringToFront(2307), 0u);
}

// Fonts derived for a dialog's windows: the height rule, weight and face,
// a control that has only its dialog's font, and the fonts going with the
// dialog when it leaves the window table.
#include "dialogs/CDlg.h"
#include "dialogs/DlgHelpers.h"
#include "platform/UiDialogScript.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

constexpr uint32_t kDialogId = 520;
constexpr uint32_t kLabelId = 11;
const UiControlTemplate kControls[] = {
    {kLabelId, UiControlKind::Static, 7, 7, 100, 10, "label", 0},
    {IDOK, UiControlKind::DefaultButton, 10, 30, 50, 14, "&OK", 0},
};
const UiDialogTemplate kTemplates[] = {
    {kDialogId, "Fonts", 120, 50, "Sans", 9, 0, kControls, std::size(kControls)},
};
const UiTemplateTable kModule = {kTemplates, std::size(kTemplates)};

// Answers 1 to WM_INITDIALOG, which leaves the first focus to the dialog manager, and 0 to the
// rest as not handled.
intptr_t PlainProc(UiWindow, uint32_t message, uintptr_t, intptr_t)
{
    return message == WM_INITDIALOG ? 1 : 0;
}

class DlgFonts : public ::testing::Test
{
protected:
    // Headless mode and the templates come before Create, which needs both to build the window.
    // The dialog must then be in the window table, because the ownership of derived fonts depends
    // on it.
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        CDlg::SetModuleTemplates(&kModule);
        ASSERT_TRUE(m_dialog.Create());
        ASSERT_EQ(DlgWindowTableFind(m_dialog.Window()), &m_dialog);
    }
    void TearDown() override
    {
        // A test may have destroyed the window already, so it is only destroyed here if it still
        // exists.
        if (UiIsDialog(m_dialog.Window()))
            UiDestroyWindow(m_dialog.Window());
        CDlg::SetModuleTemplates(nullptr);
        UiScriptReset();
        UiScriptUseHeadless(false);
    }
    static UiFontSpec Spec(UiFont font)
    {
        UiFontSpec spec{};
        EXPECT_TRUE(UiGetFontSpec(font, &spec));
        return spec;
    }
    // Gives the window a font that remains the caller's; the handle is returned so that the test
    // can compare and delete it.
    static UiFont SetFont(UiWindow window, const char* face, int32_t height, int32_t weight)
    {
        UiFontSpec spec{};
        std::strcpy(spec.face, face);
        spec.height = height;
        spec.weight = weight;
        const UiFont font = UiCreateFont(&spec);
        UiSendMessage(window, WM_SETFONT, font, 0);
        return font;
    }
    static UiFont FontOf(UiWindow window) { return UiFont(UiSendMessage(window, WM_GETFONT, 0, 0)); }

    CDlg m_dialog{kDialogId, "Fonts"};
};

} // namespace

TEST_F(DlgFonts, DerivedFontGrowsByTheDeltaAndTakesWeightAndFace)
{
    // The delta changes the size and not the signed number: -12 by 4 becomes -16 and 12 by 4
    // becomes 16, while -12 by -2 shrinks to -10. A null face keeps the old one, but an empty face
    // is a face like another and is taken over.
    struct Case
    {
        int32_t height, delta;
        bool bold;
        const char* face; // null: kept
        int32_t expectedHeight, expectedWeight;
        const char* expectedFace;
    };
    // A character height (negative) grows away from 0 too.
    const Case cases[] = {
        {-12, 4, false, nullptr, -16, 400, "Serif"}, {-12, -2, true, nullptr, -10, 700, "Serif"},
        {12, 4, false, "Arial", 16, 400, "Arial"},   {12, -3, true, "Mono", 9, 700, "Mono"},
        {-20, 0, false, "", -20, 400, ""},
    };
    const UiWindow window = m_dialog.Window();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.height) + " by " + std::to_string(c.delta));
        // The window still has the derived font of the round before, so each round sets a fresh
        // base.
        const UiFont base = SetFont(window, "Serif", c.height, 400);
        const UiFont derived = DlgDeriveFont(window, c.delta, c.bold, c.face);
        ASSERT_NE(derived, 0u);
        EXPECT_NE(derived, base);
        // DlgDeriveFont also sets the new font on the window, so the caller need not send
        // WM_SETFONT.
        EXPECT_EQ(FontOf(window), derived);
        const UiFontSpec spec = Spec(derived);
        EXPECT_EQ(spec.height, c.expectedHeight);
        EXPECT_EQ(spec.weight, c.expectedWeight);
        EXPECT_STREQ(spec.face, c.expectedFace);
        // The window's old font is left alone.
        EXPECT_EQ(Spec(base).height, c.height);
        UiDeleteFont(base);
    }
    // A bold font stays bold without the flag.
    SetFont(window, "Serif", -12, 700);
    EXPECT_EQ(Spec(DlgDeriveFont(window, 1, false, nullptr)).weight, 700);
    // Without a window there is nothing to derive from, and the result is 0.
    EXPECT_EQ(DlgDeriveFont(0, 2, true, nullptr), 0u);
}

TEST_F(DlgFonts, ControlWithoutAFontDerivesFromItsDialogs)
{
    const UiWindow label = m_dialog.GetItem(kLabelId);
    ASSERT_NE(label, 0u);
    // The label answers 0 to WM_GETFONT, so the derivation has to turn to the dialog that holds
    // it.
    ASSERT_EQ(FontOf(label), 0u);
    const UiFontSpec dialogFont = Spec(FontOf(m_dialog.Window()));
    // The expected height below is only right for a negative one: growing by 2 then means
    // subtracting 2.
    ASSERT_LT(dialogFont.height, 0);

    const UiFont derived = DlgDeriveFont(label, 2, true, nullptr);
    ASSERT_NE(derived, 0u);
    EXPECT_EQ(FontOf(label), derived);
    const UiFontSpec spec = Spec(derived);
    EXPECT_EQ(spec.height, dialogFont.height - 2);
    EXPECT_EQ(spec.weight, 700);
    EXPECT_STREQ(spec.face, dialogFont.face);
    // The dialog keeps its own font.
    EXPECT_EQ(Spec(FontOf(m_dialog.Window())).height, dialogFont.height);
}

TEST_F(DlgFonts, ArialFontIsNormalWeightOfTheHeight)
{
    const UiFont font = DlgCreateArialFont(m_dialog.Window(), -15);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(FontOf(m_dialog.Window()), font);
    const UiFontSpec spec = Spec(font);
    EXPECT_STREQ(spec.face, "Arial");
    EXPECT_EQ(spec.height, -15);
    EXPECT_EQ(spec.weight, 400);
    EXPECT_EQ(spec.charset, 0);
}

TEST_F(DlgFonts, FontsMadeForADialogGoWhenItLeavesTheTable)
{
    const UiWindow window = m_dialog.Window();
    const UiFont forDialog = DlgCreateArialFont(window, -15);
    // The font is set on a control, not on the dialog, but it belongs to the dialog all the same
    // and must go with it.
    const UiFont forLabel = DlgDeriveFont(m_dialog.GetItem(kLabelId), 1, true, nullptr);
    ASSERT_TRUE(forDialog && forLabel);
    UiFontSpec spec{};
    ASSERT_TRUE(UiGetFontSpec(forDialog, &spec));
    // UiGetFontSpec succeeds only for a font that exists. Both calls pass here, so their failure
    // after the destruction shows that the fonts were deleted.
    ASSERT_TRUE(UiGetFontSpec(forLabel, &spec));

    ASSERT_TRUE(UiDestroyWindow(window));
    EXPECT_EQ(DlgWindowTableFind(window), nullptr);
    EXPECT_FALSE(UiGetFontSpec(forDialog, &spec));
    EXPECT_FALSE(UiGetFontSpec(forLabel, &spec));
}

TEST_F(DlgFonts, FontOfAWindowOutsideTheTableStaysTheCallers)
{
    // Created directly and not through CDlg, so the window never enters the table and nothing
    // takes over its fonts.
    const UiWindow plain = UiCreateDialogParam(&kModule, kDialogId, 0, PlainProc, 0);
    ASSERT_NE(plain, 0u);
    ASSERT_EQ(DlgWindowTableFind(plain), nullptr);
    const UiFont font = DlgDeriveFont(plain, 2, false, nullptr);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(FontOf(plain), font);
    UiDestroyWindow(plain);
    UiFontSpec spec{};
    // The font outlives its window, and the caller has to delete it.
    EXPECT_TRUE(UiGetFontSpec(font, &spec));
    EXPECT_TRUE(UiDeleteFont(font));
}

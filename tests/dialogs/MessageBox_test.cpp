// The message boxes: how a text is prepared (line breaks, the configured
// link and its limit), the captions and links of the wrappers, and the
// error text of each class of PKCS#11 result.
#include "dialogs/MessageBox.h"

#include "dialogs/CDlg.h"
#include "dialogs/CDlgInfoLink.h"
#include "foundation/language/Language.h"
#include "platform/UiDialogScript.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

// Runs the message boxes on the headless dialog backend, with settings the tests fill in and an
// account check that denies being the system account. Some tests call the text preparation or the
// error lookup directly; the others script a button press first, call a wrapper, and then read
// back the shown dialog and the trace. Settings, script and account check are shared state, so
// they are put in place before each test. The script and the account check are put back
// afterwards, and script errors fail the test that caused them.
class MessageBoxes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
        CDlg::SetModuleTemplates(nullptr);
        m_settings.Install(true);
        // With a true answer no link would be appended, so the link tests need this fixed and
        // independent of the account they run under.
        DlgSetSystemAccountCheck([] { return false; });
    }
    void TearDown() override
    {
        DlgSetSystemAccountCheck(nullptr);
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list. The errors are read ahead of the reset that follows.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    GlobalSettings m_settings;
};

TEST_F(MessageBoxes, SingleLineBreaksBecomeBlanksBelow256Characters)
{
    struct Row
    {
        std::string text;
        std::string shown;
    };
    // 3 + 252 characters is the longest text whose single breaks are replaced; one more 'c' makes
    // 256, and the text then stays as it is.
    const std::string long255 = "a\nb" + std::string(252, 'c');
    const std::string long256 = "a\nb" + std::string(253, 'c');
    // Only a break with no other beside it becomes a blank, at the ends of the text too. Runs of
    // two or three are paragraph breaks and remain whole.
    const Row rows[] = {
        {"one\ntwo", "one two"},
        {"one\n\ntwo", "one\n\ntwo"},
        {"a\nb\n\nc\nd", "a b\n\nc d"},
        {"three\n\n\nbreaks", "three\n\n\nbreaks"},
        {"\nstart and end\n", " start and end "},
        {long255, "a b" + std::string(252, 'c')},
        {long256, long256},
        {"", ""},
    };
    // The link is switched off, so only the treatment of line breaks shows in the result.
    for (const Row& row : rows)
        EXPECT_EQ(MessageBoxPrepareText(row.text.c_str(), MB_ICONWARNING, false), row.shown) << row.text;
}

TEST_F(MessageBoxes, TheLinkOfTheTypeIsAppendedWhenItFits)
{
    // Three different addresses, so that a result tells which setting was used.
    m_settings["Links/Help"] = "https://help.example";
    m_settings["Links/Support"] = "https://support.example";
    m_settings["Links/Error"] = "https://error.example";
    struct Row
    {
        uint32_t type;
        const char* link; // "" none
    };
    // For the hand (0x10) and warning (0x30) icons the low digit does not matter, as 0x1F and 0x3F
    // show. The information type must match exactly: together with MB_OKCANCEL it gets no link.
    // Questions, plain boxes and the unassigned 0x50 get none either.
    const Row rows[] = {
        {MB_ICONINFORMATION, "https://help.example"},
        {MB_ICONHAND, "https://error.example"},
        {0x1F, "https://error.example"},
        {MB_ICONWARNING, "https://error.example"},
        {0x3F, "https://error.example"},
        {MB_ICONQUESTION | MB_YESNO, ""},
        {MB_OK, ""},
        {MB_ICONINFORMATION | MB_OKCANCEL, ""},
        {0x50, ""},
    };
    for (const Row& row : rows)
    {
        const std::string expected = *row.link ? std::string("Text.\n\n") + row.link : "Text.";
        EXPECT_EQ(MessageBoxPrepareText("Text.", row.type, true), expected) << row.type;
        // The caller's flag overrules the type: no row gets a link without it.
        EXPECT_EQ(MessageBoxPrepareText("Text.", row.type, false), "Text.") << row.type;
    }

    // Without a help link a notice gets the support link.
    m_settings["Links/Help"] = "";
    // An empty setting counts as not configured.
    EXPECT_EQ(MessageBoxPrepareText("Text.", MB_ICONINFORMATION, true), "Text.\n\nhttps://support.example");

    // Text, the two line breaks and the link within 255 characters.
    const size_t room = MESSAGE_BOX_LINK_LIMIT - 2 - std::string("https://error.example").size();
    const std::string fits(room, 'f'), over(room + 1, 'o');
    EXPECT_EQ(MessageBoxPrepareText(fits.c_str(), MB_ICONWARNING, true), fits + "\n\nhttps://error.example");
    // One character too many drops the link as a whole; neither the text nor the address is
    // shortened.
    EXPECT_EQ(MessageBoxPrepareText(over.c_str(), MB_ICONWARNING, true), over);

    // None for the system account.
    DlgSetSystemAccountCheck([] { return true; });
    EXPECT_EQ(MessageBoxPrepareText("Text.", MB_ICONWARNING, true), "Text.");
}

TEST_F(MessageBoxes, TheWrappersCaptionTheirBoxAndChooseTheLink)
{
    m_settings["Links/Help"] = "https://help.example";
    m_settings["Links/Error"] = "https://error.example";
    // The language text runs through the same preparation as the box's own, without a link, so
    // that single line breaks in it do not make the comparison fail.
    auto text = [](uint32_t id)
    {
        char buffer[1024] = "";
        LanguageGetString(id, buffer, sizeof buffer);
        return MessageBoxPrepareText(buffer, 0, false);
    };
    auto title = [](uint32_t id)
    {
        char buffer[LANGUAGE_TITLE_SIZE] = "";
        LanguageGetTitle(id, buffer);
        return std::string(buffer);
    };
    struct Row
    {
        const char* name;
        // A plain function pointer, so the lambdas in the rows can capture nothing and carry their
        // arguments as constants.
        int (*show)();
        std::string title;
        std::string text;
    };
    // The warning brings the error link by itself, and the information text follows its flag. With
    // MessageBoxInformationId the text's id decides: 2305 gets the help link, 2003 does not.
    const Row rows[] = {
        {"warning", [] { return MessageBoxWarning(0, 2006); }, title(1005),
         text(2006) + "\n\nhttps://error.example"},
        {"information", [] { return MessageBoxInformation(0, "Done.", false); }, title(1007), "Done."},
        {"help text", [] { return MessageBoxInformationId(0, 2305); }, title(1007),
         text(2305) + "\n\nhttps://help.example"},
        {"other text", [] { return MessageBoxInformationId(0, 2003); }, title(1007), text(2003)},
    };
    for (const Row& row : rows)
    {
        // Each row starts with an empty script and its own trace, so the count of one dialog and
        // the trace lines belong to that row alone.
        UiScriptReset();
        TraceCapture trace;
        // The press is scripted before the box opens, because show() returns only once a button
        // has closed it.
        UiScriptPress(DLG_INFO_LINK_TEMPLATE, IDOK);
        EXPECT_EQ(row.show(), IDOK) << row.name;
        const auto shown = UiScriptShownDialogs();
        ASSERT_EQ(shown.size(), 1u) << row.name;
        EXPECT_EQ(shown[0].title, row.title) << row.name;
        EXPECT_TRUE(trace.Contains("MessageBox - '" + row.title + "'")) << row.name;
        EXPECT_TRUE(trace.Contains("MessageBox - '" + row.text + "'")) << row.name << "\n" << trace.All();
        // IDOK has the value 1.
        EXPECT_TRUE(trace.Contains("MessageBox - Return 1")) << row.name;
    }
}

TEST_F(MessageBoxes, EachResultClassHasItsErrorText)
{
    struct Row
    {
        CK_RV rv;
        uint32_t id;
        const char* english;
    };
    // Several results share a text, such as 0x2 and 0x31 or 0x68 to 0x6A. The last three rows
    // check the fallback 2000: success, 0xA3 between results that have their own text, and
    // 0x80000001 just below the two that are known in that range.
    const Row rows[] = {
        {0x1, 2003, "Operation canceled."},
        {0x2, 2004, "Out of memory."},
        {0x31, 2004, "Out of memory."},
        {0x6, 2010, "Operation failed."},
        {0x13, 2037, "Bad content."},
        {0x68, 2025, "Operation not allowed."},
        {0x69, 2025, "Operation not allowed."},
        {0x6A, 2025, "Operation not allowed."},
        {0xA0, 2006, "Password is incorrect."},
        {0xA1, 2007, "Password is invalid."},
        {0xA2, 2008, "Password too short or too long."},
        {0xA4, 2009, "Password is locked."},
        {0xE0, 2005, "Smart card not present."},
        {0x80000002, 2038, "Passwords do not match, enter the same new password in both text boxes."},
        {0x80000003, 2017,
         "A newer version of the software is required, please contact your system administrator."},
        {0x0, 2000, "Unexpected error in underlying security system."},
        {0xA3, 2000, "Unexpected error in underlying security system."},
        {0x80000001, 2000, "Unexpected error in underlying security system."},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(MessageBoxErrorTextId(row.rv), row.id) << std::hex << row.rv;
        char text[1024] = "";
        LanguageGetString(row.id, text, sizeof text);
        // rfind from position 0 can match only at the start, so this is a prefix test and the text
        // may go on after it. It needs the English texts to be the active ones.
        EXPECT_EQ(std::string(text).rfind(row.english, 0), 0u) << row.id << ": " << text;
    }
}

// HTML notices are not part of this version: configured pages still give
// the native box, and the trace says so.
TEST_F(MessageBoxes, AConfiguredPageFolderFallsBackToTheNativeBox)
{
    m_settings["Dialog/PathResource"] = "/opt/pages";
    TraceCapture trace;
    UiScriptPress(268, IDNO);
    EXPECT_EQ(MessageBoxQuestion("Renew the certificate?"), IDNO);
    const auto shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    // The question box is a dialog template, so it appears among the shown dialogs, while the list
    // of system message boxes stays empty.
    EXPECT_EQ(shown[0].templateId, 268u);
    EXPECT_TRUE(UiScriptShownMessageBoxes().empty());
    EXPECT_TRUE(trace.Contains("MessageBox - No HTML notice in this version, the native box is shown"));
    // IDNO has the value 7, the same answer the wrapper returned above.
    EXPECT_TRUE(trace.Contains("MessageBox - Return 7"));
}

// The insert-card dialog on the headless backend, without a module: which
// template it shows, and the View button's files in the user's low folder
// (openssl reads them back as DER certificates) opened through the shell's
// recorder.  The view counter is 8 bits shown as two digits.
#include "dialogs/CDlgInsertCard.h"

#include "der/x509/CertificateMaker.h"
#include "dialogs/CDlg.h"
#include "dialogs/CDlgInsertCardEx.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/Process.h"
#include "platform/UiDialogScript.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using certtest::CertificateMaker;
using certtest::CertSpec;
using InsertBytes = std::vector<uint8_t>;

std::string ReadInsertFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string rather than an error, so callers find a
    // missing file through the comparison that follows.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Fixture that gives a test its own temporary low folder, shell record file and freshly made
// certificate, so that view files and recorded opens of one test cannot mix with those of another.
class InsertCardDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(3000);
        CDlg::SetModuleTemplates(nullptr);
        // Both variables must be set before a dialog runs: the first decides where the View button
        // writes, the second where the shell's opens are recorded instead of being carried out on
        // the desktop.
        m_environment.Set("UVN_FOLDER_LOCAL_APPDATA_LOW", m_folder / "low");
        m_environment.Set(PROCESS_SHELL_RECORD_VARIABLE, m_folder / "shell.txt");
        const time_t now = std::time(nullptr);
        CertSpec spec;
        spec.subject = "/CN=Insert Test User/O=Insert Test";
        // The certificate is valid now: from one day (86400 seconds) ago to 300 days ahead.
        spec.notBefore = now - 86400;
        spec.notAfter = now + 300 * 86400;
        m_der = m_maker.Make(spec);
    }
    void TearDown() override
    {
        // The streamed front() is evaluated only when the expectation fails, so an empty error
        // list is never dereferenced. The errors are read before the reset.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    std::string ViewFile(const char* digits) const
    {
        // The division binds tighter than the additions, so the low folder's path comes first. For
        // "01" and a prefix P the result is low/P/~Pic01.cer.
        return m_folder / "low" + "/" + ProductIdentityPrefix() + "/~" + ProductIdentityPrefix() + "ic" +
               digits + ".cer";
    }
    // The view file as openssl reads it back as a DER certificate.
    InsertBytes ReadBack(const std::string& path) const
    {
        const std::string out = m_folder / "check.der";
        // The output file is shared by all calls, so a stale one is removed first. Otherwise a
        // failed run could hand back the certificate of an earlier call.
        std::filesystem::remove(out);
        // A nonzero exit status means openssl did not accept the file as DER. The empty result
        // then differs from m_der, and the comparison in the test fails.
        if (std::system(
                ("openssl x509 -inform DER -in '" + path + "' -outform DER -out '" + out + "'").c_str()) != 0)
            return InsertBytes();
        const std::string text = ReadInsertFile(out);
        return InsertBytes(text.begin(), text.end());
    }

    // Members are destroyed in reverse order, so the environment object goes before the folder its
    // values point into.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    CertificateMaker m_maker{"/CN=Insert Test CA", std::time(nullptr)};
    InsertBytes m_der;
};

TEST_F(InsertCardDialog, ViewFileNamesKeepTwoDigitsOfTheEightBitCounter)
{
    const std::string prefix = ProductIdentityPrefix();
    const struct
    {
        // The name takes the counter modulo 100: 199 gives "99", 255 gives "55", and both 0 and
        // 100 give "00". Names therefore repeat after a hundred views.
        uint8_t counter;
        const char* digits;
    } rows[] = {{1, "01"},   {2, "02"},   {9, "09"},   {10, "10"},  {99, "99"},
                {100, "00"}, {101, "01"}, {199, "99"}, {255, "55"}, {0, "00"}};
    // The cast in the failure message prints the counter as a number; a uint8_t would be streamed
    // as a character.
    for (const auto& row : rows)
        EXPECT_EQ(CDlgInsertCard::ViewFileName("/f/", row.counter),
                  "/f/~" + prefix + "ic" + row.digits + ".cer")
            << int(row.counter);
}

TEST_F(InsertCardDialog, ViewWritesNumberedOwnerOnlyFilesAndOpensEach)
{
    // Two presses, then 98 more: the hundredth file is "00".
    for (int i = 0; i < 100; ++i)
        UiScriptPress(DLG_INSERT_CARD_TEMPLATE, DLG_INSERT_CARD_VIEW);
    // The script is queued before DoModal, which blocks. This last press ends the dialog after the
    // hundred views.
    UiScriptPress(DLG_INSERT_CARD_TEMPLATE, IDCANCEL);
    CDlgInsertCard dialog(0, m_der.data(), m_der.size(), 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // The counter itself runs on to 100 and only the file name wraps. The first file is "01", so
    // the counter is raised before the name is made.
    EXPECT_EQ(dialog.ViewCounter(), 100);

    // Samples of the hundred files: the first two, the last before the digits wrap, and the
    // wrapped one.
    for (const char* digits : {"01", "02", "99", "00"})
    {
        const std::string path = ViewFile(digits);
        // The struct keyword is needed because the function stat has the same name; the empty
        // braces zero the fields.
        struct stat status
        {
        };
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
        const std::string bytes = ReadInsertFile(path);
        EXPECT_EQ(InsertBytes(bytes.begin(), bytes.end()), m_der) << path;
        EXPECT_EQ(ReadBack(path), m_der) << path;
    }
    struct stat folder
    {
    };
    ASSERT_EQ(stat((m_folder / "low" + "/" + ProductIdentityPrefix()).c_str(), &folder), 0);
    // The product's folder inside the low folder is closed to other users as well, not only the
    // files in it.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // The recorder writes one line for an open, with tabs between the fields: the verb, the path,
    // an empty field and "1".
    std::istringstream record(ReadInsertFile(m_folder / "shell.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(record, line);)
        lines.push_back(line);
    // Fatal on a wrong count, because the lines below are indexed up to 99.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[0], "open\t" + ViewFile("01") + "\t\t1");
    EXPECT_EQ(lines[1], "open\t" + ViewFile("02") + "\t\t1");
    EXPECT_EQ(lines[99], "open\t" + ViewFile("00") + "\t\t1");
}

TEST_F(InsertCardDialog, WithoutADecodableCertificateItWaitsForAnyCard)
{
    const InsertBytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The last row keeps a valid pointer but a length of 0, so the length alone must be enough to
    // choose the template for any card.
    const struct
    {
        const uint8_t* der;
        size_t length;
        uint32_t shown;
    } rows[] = {
        {m_der.data(), m_der.size(), DLG_INSERT_CARD_TEMPLATE},
        {garbage.data(), garbage.size(), DLG_INSERT_CARD_ANY_TEMPLATE},
        {nullptr, 0, DLG_INSERT_CARD_ANY_TEMPLATE},
        {m_der.data(), 0, DLG_INSERT_CARD_ANY_TEMPLATE},
    };
    for (const auto& row : rows)
    {
        // Clears the dialogs recorded for the previous row; without it the count of one below
        // would fail from the second row on.
        UiScriptReset();
        // Template 0 matches whichever dialog opens, which is needed here because the rows open
        // different templates.
        UiScriptPress(0, IDCANCEL);
        CDlgInsertCard dialog(0, row.der, row.length, 0);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].templateId, row.shown);
        // rfind from position 0 is a prefix test; what follows the dash is not checked here.
        EXPECT_EQ(shown[0].title.rfind("Insert Smart Card - ", 0), 0u) << shown[0].title;
        // Stays false when the template has no name control, which is what the rows without a
        // certificate expect. With one, the text is the common name and the organisation.
        bool named = false;
        for (const UiShownControl& control : shown[0].controls)
            if (control.id == DLG_INSERT_CARD_NAME)
                named = control.text == "Insert Test User, Insert Test";
        EXPECT_EQ(named, row.shown == DLG_INSERT_CARD_TEMPLATE);
    }
}

TEST_F(InsertCardDialog, TheExtendedDialogShowsTheCardOfTheCertificate)
{
    GlobalSettings settings;
    settings.Install();
    settings["Install/Directory"] = m_folder.Path() + "/";
    // Folder paths are cached, so the cache is dropped after the install directory changes;
    // otherwise the picture could be looked up in an older folder.
    HelperResetFolderCaches();
    // Without a picture it is the plain dialog.
    {
        UiScriptPress(0, IDCANCEL);
        CDlgInsertCardEx plain(0, m_der.data(), m_der.size(), 0);
        EXPECT_EQ(plain.DoModal(), IDCANCEL);
        EXPECT_FALSE(plain.Picture().HasPicture());
    }
    // A 120 by 70 picture: a blue rectangle with a magenta border 5 pixels wide, as 24-bit BMP
    // with the 40-byte header.
    ASSERT_EQ(std::system(("convert -size 120x70 xc:'#FF00FF' -fill '#2040A0' -draw 'rectangle 5,5 114,64' "
                           "-type truecolor BMP3:'" +
                           m_folder / "card.bmp'")
                              .c_str()),
              0);
    // The picture is named without a folder and is found in the install directory set above.
    settings["Dialog Image/Default"] = "card.bmp,0x100020#0xFF0000:0x100030#0x00FF00";
    UiScriptPress(0, IDCANCEL);
    CDlgInsertCardEx dialog(0, m_der.data(), m_der.size(), 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // Drops the cached paths again, so that later tests do not see this test's temporary folder.
    HelperResetFolderCaches();

    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    // The script was not reset between the two dialogs, so the list holds both in the order they
    // were shown.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].templateId, DLG_INSERT_CARD_TEMPLATE);
    EXPECT_EQ(shown[1].templateId, DLG_INSERT_CARD_EX_TEMPLATE);
    std::string heading, text;
    for (const UiShownControl& control : shown[1].controls)
    {
        if (control.id == DLG_INSERT_CARD_HEADING)
            heading = control.text;
        if (control.id == DLG_INSERT_CARD_TEXT)
            text = control.text;
    }
    EXPECT_EQ(heading, "Insert Smart Card");
    EXPECT_EQ(text.rfind("The operation requires that you insert a smart card", 0), 0u) << text;
    const DlgCardPicture& picture = dialog.Picture();
    ASSERT_TRUE(picture.HasPicture());
    // The picture carries the common name alone, without the organisation that the plain dialog
    // adds.
    EXPECT_EQ(picture.Name(), "Insert Test User");
    EXPECT_FALSE(picture.Expiry().empty());
    // Centred in the 240-unit wide dialog (6 pixels a character: 360
    // pixels), 72 pixels down.
    EXPECT_EQ(picture.Rect().left, (360 - 120) / 2);
    // With the numbers worked out, left is 120 and right is 240: the picture keeps its own width
    // of 120 pixels.
    EXPECT_EQ(picture.Rect().right, (360 - 120) / 2 + 120);
    EXPECT_EQ(picture.Rect().top, 72);
    EXPECT_EQ(picture.Rect().bottom, 72 + 70);
}

// The about box on the headless backend: its texts (the product name, the
// version of the installed main library with the build settings, the
// copyright line), the white background and the banner painted at the top
// right through its mask, and the "-about" command that shows it.
#include "dialogs/CDlgAbout.h"

#include "dialogs/DialogTemplates.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/ResourceImages.h"
#include "platform/UiDialogScript.h"
#include "platform/UiPaint.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Looks a control up by id among the recorded ones; the first match wins.
std::string ShownText(const UiShownDialog& dialog, uint32_t id)
{
    for (const UiShownControl& control : dialog.controls)
        if (control.id == id)
            return control.text;
    // Marks the test failed but lets it run on, so the caller compares against an empty text.
    ADD_FAILURE() << "no control " << id;
    return "";
}

// The file version as the module's version section holds it, read with
// objcopy, in the dotted form with trailing ".0" parts dropped while the
// text is longer than 4 characters.
std::string FileVersionOf(const std::string& file, const std::string& scratch)
{
    const std::string section = scratch + "/version.bin";
    // objcopy is given a separate output file because it would otherwise rewrite the library it
    // reads in place.
    const std::string command =
        "objcopy --dump-section .uvn_version='" + section + "' '" + file + "' '" + scratch + "/copy.so'";
    // A failed dump yields an empty version, which the caller has to refuse before comparing texts
    // with it.
    if (std::system(command.c_str()) != 0)
        return "";
    std::ifstream in(section, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    // The terminating NUL belongs to the search key, so a longer name that merely starts the same
    // does not match, and the value begins right behind the match.
    const std::string name = std::string("\\FileVersion") + '\0';
    const size_t at = data.find(name);
    if (at == std::string::npos)
        return "";
    // Copying from a C string ends the value at its own NUL; at the end of the data the string's
    // terminator stops it.
    std::string version = data.c_str() + at + name.size();
    while (version.size() > 4 && version.size() >= 2 && version.compare(version.size() - 2, 2, ".0") == 0)
        version.resize(version.size() - 2);
    return version;
}

} // namespace

// The about box, keeping what it painted.
class CProbeAbout : public CDlgAbout
{
public:
    std::vector<UiPaintOp> painted;
    UiRect client{};
    void OnPaint() override
    {
        // The base class has to paint first, or there would be nothing to record.
        CDlgAbout::OnPaint();
        painted = UiGetPainted(Window());
        UiGetClientRect(Window(), &client);
        // Posted rather than sent, so the paint handler returns before OK is handled. This ends
        // DoModal without a scripted press.
        UiPostMessage(Window(), WM_COMMAND, IDOK, 0);
    }
};

// Runs each test on the headless backend with its own settings and an empty temporary folder as
// the install directory.
class AboutBox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
        CDlg::SetModuleTemplates(nullptr);
        ProductIdentityInit();
        m_settings.Install(true);
        m_settings["Install/Directory"] = m_folder.Path() + "/";
        // Must follow the new directory setting, or a folder cached by an earlier test could still
        // be used.
        HelperResetFolderCaches();
    }
    void TearDown() override
    {
        // Read before the reset below clears the script's state. The streamed front() is evaluated
        // only when the check fails, so an empty list is never accessed.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        UiScriptReset();
        UiScriptUseHeadless(false);
        HelperResetFolderCaches();
    }

    ScopedTempFolder m_folder;
    GlobalSettings m_settings;
};

TEST_F(AboutBox, ShowsTheProductTheInstalledVersionAndTheBannerOnWhite)
{
    // The copy goes into the install directory set by the fixture, under the name the product
    // identity gives the main library.
    const std::string library = m_folder / ProductIdentityName(PRODUCT_MAIN_LIBRARY);
    std::filesystem::copy_file(std::string(UVN_BIN_DIR) + "/uvn.so", library);
    const std::string version = FileVersionOf(library, m_folder.Path());
    ASSERT_FALSE(version.empty());
    m_settings["Install Option/SpecialBuild"] = "pilot";
    m_settings["Install/Build"] = "4711";

    CProbeAbout about;
    EXPECT_EQ(about.DoModal(), IDOK);
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    // Fatal, because the checks below index the first dialog.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, DLG_ABOUT_TEMPLATE);
    EXPECT_EQ(shown[0].title, std::string("About - ") + ProductIdentityAgentName());
    char product[256] = {};
    GetProductName(product, sizeof product);
    // The expected text goes through the same shortening as the dialog's, so the check holds for
    // long product names too.
    EXPECT_EQ(ShownText(shown[0], DLG_ABOUT_PRODUCT), AboutShownProductName(product));
    // The special build follows the version after a space, the build number after a comma.
    EXPECT_EQ(ShownText(shown[0], DLG_ABOUT_VERSION), "Version " + version + " pilot, 4711");
    EXPECT_EQ(ShownText(shown[0], DLG_ABOUT_COPYRIGHT),
              std::string("Copyright \xC2\xA9 ") + ProductIdentityCompanyName());
    EXPECT_EQ(ShownText(shown[0], IDOK), "&OK");

    // White under everything, then the banner 5 pixels from the top and the
    // right edge, its magenta pixels transparent.
    ASSERT_EQ(about.painted.size(), 2u);
    EXPECT_EQ(about.painted[0].kind, UiPaintKind::FillRect);
    EXPECT_EQ(about.painted[0].colour, 0xFFFFFFu);
    EXPECT_EQ(about.painted[0].rect.right, about.client.right);
    EXPECT_EQ(about.painted[0].rect.bottom, about.client.bottom);
    const ResourceImage* banner = ProductIdentityImage(PRODUCT_BITMAP_BANNER, 0);
    ASSERT_NE(banner, nullptr);
    const UiPaintOp& image = about.painted[1];
    EXPECT_EQ(image.kind, UiPaintKind::Image);
    EXPECT_EQ(image.rect.top, DLG_ABOUT_BITMAP_MARGIN);
    EXPECT_EQ(image.rect.right, about.client.right - DLG_ABOUT_BITMAP_MARGIN);
    // Width and height equal the banner's own, so it is painted unscaled.
    EXPECT_EQ(image.rect.right - image.rect.left, int32_t(banner->width));
    EXPECT_EQ(image.rect.bottom - image.rect.top, int32_t(banner->height));
    // Keeps the loop below within both pixel arrays.
    ASSERT_EQ(image.pixels.size(), size_t(banner->width) * banner->height);
    // The top byte is masked off only to recognise magenta; other pixels must match in all 32
    // bits.
    for (size_t i = 0; i < image.pixels.size(); ++i)
        ASSERT_EQ(image.pixels[i], (banner->pixels[i] & 0xFFFFFF) == 0xFF00FF ? 0u : banner->pixels[i]) << i;
}

TEST_F(AboutBox, TheVersionTextAndTheProductName)
{
    // No main library installed: the build settings alone; nothing at all.
    char text[256] = "unchanged";
    // With nothing to show the function returns false and also clears the old buffer content.
    EXPECT_FALSE(AboutGetVersionText(text, sizeof text));
    EXPECT_STREQ(text, "");
    m_settings["Install/Build"] = "12";
    EXPECT_TRUE(AboutGetVersionText(text, sizeof text));
    // The comma stays even though no version precedes it.
    EXPECT_STREQ(text, ", 12");
    char small[4] = {};
    // Four bytes hold three characters and the NUL, so ", 12" is cut to ", 1" and the call still
    // succeeds.
    EXPECT_TRUE(AboutGetVersionText(small, sizeof small));
    EXPECT_STREQ(small, ", 1");

    // Up to 20 characters a name stays whole. The 24-character one loses its first word, and the
    // 21-character one has no space to cut at.
    struct
    {
        const char* name;
        const char* shown;
    } names[] = {
        {"Vexlo", "Vexlo"},
        {"Exactly twenty chars", "Exactly twenty chars"},
        {"Mavrosk Vexlo Middleware", "Vexlo Middleware"},
        {"Twentyonecharactersxx", "Twentyonecharactersxx"},
    };
    for (const auto& n : names)
        EXPECT_STREQ(AboutShownProductName(n.name), n.shown) << n.name;
}

TEST_F(AboutBox, TheCommandShowsTheNativeBoxAlsoWhenAnHtmlDialogIsConfigured)
{
    TraceCapture trace;
    // Queued beforehand, because the command does not return until the box is closed.
    UiScriptPress(DLG_ABOUT_TEMPLATE, IDOK);
    EXPECT_EQ(DlgShowAbout(), 0);
    ASSERT_EQ(UiScriptShownDialogs().size(), 1u);
    EXPECT_FALSE(trace.Contains("No HTML about dialog"));

    m_settings["Dialog/PathResource"] = "https://pages.example/dialogs";
    UiScriptPress(DLG_ABOUT_TEMPLATE, IDOK);
    EXPECT_EQ(DlgShowAbout(), 0);
    // The script was not reset in between, so the count includes the first box.
    EXPECT_EQ(UiScriptShownDialogs().size(), 2u);
    EXPECT_TRUE(trace.Contains("Dlg - No HTML about dialog in this version, the native one is shown"));
}

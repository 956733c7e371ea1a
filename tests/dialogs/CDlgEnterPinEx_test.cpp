// What the PIN entry shows of the certificate: the card picture of the
// extended dialog with the holder's name and expiry date on it, the
// presentation heading and image of the "new" mode, and the plain password
// prompt.  Certificates come from libcrypto, pictures from ImageMagick.
#include "dialogs/CDlgEnterPinEx.h"

#include "der/x509/CertificateMaker.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/PinTokens.h"
#include "foundation/helper/ProductIdentity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

using namespace pintest;

// What a dialog showed at its first paint: the painted list, its button 1
// in client pixels and its outer width.
template <typename Dialog> class CRecording : public Dialog
{
public:
    using Dialog::Dialog;
    void OnPaint() override
    {
        Dialog::OnPaint();
        if (!painted.empty())
            return;
        painted = UiGetPainted(this->m_window);
        UiRect rect{};
        UiGetWindowRect(this->m_window, &rect);
        width = rect.right - rect.left;
        if (UiGetWindowRect(this->GetItem(IDOK), &button))
            this->ScreenToClientRect(&button);
        if (UiGetWindowRect(this->GetItem(kDlgPinImage), &icon))
            this->ScreenToClientRect(&icon);
        title = window();
        UiGetFontSpec(UiFont(UiSendMessage(this->m_window, WM_GETFONT, 0, 0)), &dialogFont);
        UiGetFontSpec(UiFont(UiSendMessage(this->GetItem(kDlgPinTitle), WM_GETFONT, 0, 0)), &titleFont);
    }
    std::string window()
    {
        char text[256] = "";
        UiGetWindowText(this->m_window, text, sizeof text);
        return text;
    }
    std::vector<UiPaintOp> painted;
    UiRect button{};
    UiRect icon{};
    int32_t width = 0;
    std::string title;
    UiFontSpec dialogFont{};
    UiFontSpec titleFont{};
};

std::string ControlText(const UiShownDialog& dialog, uint32_t id)
{
    for (const UiShownControl& control : dialog.controls)
        if (control.id == id)
            return control.text;
    return "<none>";
}

// A long caption for button 1 of the signing dialog.
LanguageGetStringByIdFunction g_strings = nullptr;
char* LongSignCaption(uintptr_t id, char* buffer, size_t size)
{
    if (id == 1130)
    {
        std::snprintf(buffer, size, "%s", "&Sign certificate");
        return buffer;
    }
    return g_strings(id, buffer, size);
}

class PinPictures : public PinTokens
{
protected:
    void SetUp() override
    {
        PinTokens::SetUp();
        if (std::system("command -v convert >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ImageMagick missing";
        const time_t now = std::time(nullptr);
        certtest::CertSpec spec;
        spec.subject = "/CN=Jane Doe/O=Example Org";
        spec.notBefore = now - 86400;
        spec.notAfter = now + 100 * 86400 + 3600;
        m_der = m_maker.Make(spec);
    }
    // A picture of ImageMagick: magenta around a blue card.
    std::string Picture(const std::string& name, int width, int height)
    {
        const std::string path = m_folder / name;
        const std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                    " xc:magenta -fill blue -draw 'rectangle 4,4 " +
                                    std::to_string(width - 5) + "," + std::to_string(height - 5) +
                                    "' -type truecolor BMP3:" + path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }
    ShowDialogParams Params(uint64_t action)
    {
        ShowDialogParams params{};
        params.slotId = m_slot;
        params.action = action;
        params.certificate = m_der.data();
        params.certificateLength = m_der.size();
        return params;
    }

    certtest::CertificateMaker m_maker{"/CN=Card CA", std::time(nullptr)};
    certtest::Bytes m_der;
    ScopedTempFolder m_folder;
};

// The card picture: template 252 with the texts of signing, the picture
// centred 72 pixels below the top with the holder's name and the expiry
// date painted at their positions; a caption of 17 characters widens
// button 1 to start 10 pixels from the left.
TEST_F(PinPictures, TheExtendedDialogShowsTheCardPicture)
{
    const std::string picture = Picture("card.bmp", 120, 76);
    // Text 1 at (16, 32) in red, text 2 at (16, 48) in blue.
    Start(Kind::Soft, "[Dialog Image]\nCard CA=" + picture + ",0x00100020#0x0000FF:0x00100030#0xFF0000\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    char name[256] = "";
    char date[64] = "";
    ASSERT_TRUE(
        CertificateGetShortNameAndExpiry(m_der.data(), m_der.size(), name, sizeof name, date, sizeof date));

    struct Run
    {
        bool longCaption;
        UiRect button;
    } runs[] = {{false, {}}, {true, {}}};
    for (Run& run : runs)
    {
        SCOPED_TRACE(run.longCaption ? "long caption" : "short caption");
        UiScriptReset();
        LanguageBinding* binding = LanguageGetBinding();
        const LanguageBinding saved = *binding;
        if (run.longCaption)
        {
            char warm[8];
            LanguageGetString(1, warm, sizeof warm);
            g_strings = binding->getStringById;
            binding->getStringById = LongSignCaption;
        }
        UiScriptPress(kDlgEnterPinCardTemplate, IDCANCEL);
        ShowDialogParams params = Params(SHOW_DIALOG_ACTION_SIGN);
        CRecording<CDlgEnterPinEx> dialog(false, &params, 0, 0);
        ASSERT_TRUE(dialog.HasPicture());
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        *binding = saved;
        run.button = dialog.button;

        const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].templateId, kDlgEnterPinCardTemplate);
        EXPECT_EQ(shown[0].title, Text(1018) + " - " + ProductIdentityAgentName());
        EXPECT_EQ(ControlText(shown[0], kDlgPinHeading), Text(1010));
        EXPECT_EQ(ControlText(shown[0], kDlgPinExplanation), Text(1526));
        EXPECT_EQ(ControlText(shown[0], IDOK), run.longCaption ? "&Sign certificate" : Text(1130));

        ASSERT_EQ(dialog.painted.size(), 3u);
        const UiPaintOp& image = dialog.painted[0];
        EXPECT_EQ(image.kind, UiPaintKind::Image);
        EXPECT_EQ(image.rect.top, kDlgCardPictureTop);
        EXPECT_EQ(image.rect.bottom - image.rect.top, 76);
        EXPECT_EQ(image.rect.right - image.rect.left, 120);
        const UiPaintOp& holder = dialog.painted[1];
        EXPECT_EQ(holder.text, name);
        EXPECT_EQ(holder.rect.left - image.rect.left, 16);
        EXPECT_EQ(holder.rect.top - image.rect.top, 32);
        EXPECT_STREQ(holder.font.face, "Arial");
        EXPECT_EQ(holder.font.height, 16);
        const UiPaintOp& expiry = dialog.painted[2];
        EXPECT_EQ(expiry.text, date);
        EXPECT_EQ(expiry.rect.top - image.rect.top, 48);
        EXPECT_EQ(expiry.font.height, 14);
        EXPECT_NE(holder.colour, expiry.colour);
    }
    EXPECT_NE(runs[0].button.left, kDlgCardButtonLeft);
    EXPECT_EQ(runs[1].button.left, kDlgCardButtonLeft);
    EXPECT_EQ(runs[1].button.right, runs[0].button.right);
    EXPECT_EQ(runs[1].button.top, runs[0].button.top);
    EXPECT_EQ(runs[1].button.bottom, runs[0].button.bottom);
}

// Mode "new" with [Dialog Presentation]: template 204, the holder's name as
// heading and window title, the days left below it, and the picture whose
// key the certificate names painted as an icon of the dialog's scale.
TEST_F(PinPictures, TheNewModeShowsThePresentation)
{
    const std::string picture = Picture("org.bmp", 40, 40);
    Start(Kind::Soft,
          "[Dialog Presentation]\nTitle=%subject.L%;%subject.CN%\nSubTitle=Valid for %expire.days% "
          "days\nImage=%subject.O%\nExample Org=" +
              picture + "\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    UiScriptPress(kDlgEnterPinImageTemplate, IDCANCEL);
    ShowDialogParams params = Params(SHOW_DIALOG_ACTION_AUTHENTICATE);
    CRecording<CDlgEnterPin> dialog(kDlgPinModeNew, false, &params, 0, 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, kDlgEnterPinImageTemplate);
    EXPECT_EQ(ControlText(shown[0], kDlgPinTitle), "Jane Doe");
    EXPECT_EQ(ControlText(shown[0], kDlgPinSubtitle), "Valid for 100 days");
    EXPECT_EQ(ControlText(shown[0], kDlgPinHeading), Text(1011) + " - " + ProductIdentityAgentName());
    EXPECT_EQ(dialog.title, std::string("Jane Doe - ") + ProductIdentityAgentName());
    // The holder's name in a font 4 pixels taller than the dialog's 8 points.
    EXPECT_EQ(dialog.dialogFont.height, -11);
    EXPECT_EQ(dialog.titleFont.height, -15);
    EXPECT_STREQ(dialog.titleFont.face, "Arial");
    ASSERT_EQ(dialog.painted.size(), 1u);
    const int32_t side = ((dialog.width * 100 / 180) + 12) / 25 * 24;
    EXPECT_EQ(dialog.painted[0].kind, UiPaintKind::Image);
    EXPECT_EQ(dialog.painted[0].rect.left, dialog.icon.left);
    EXPECT_EQ(dialog.painted[0].rect.top, dialog.icon.top);
    EXPECT_EQ(dialog.painted[0].rect.right - dialog.painted[0].rect.left, side);
    // Without a picture the plain template stays.
    UiScriptReset();
    UiScriptPress(kDlgEnterPinTemplate, IDCANCEL);
    ShowDialogParams plain{};
    plain.slotId = m_slot;
    CDlgEnterPin other(kDlgPinModeNew, false, &plain, 0, 0);
    EXPECT_EQ(other.DoModal(), IDCANCEL);
    EXPECT_EQ(other.TitleText(), Label());
}

// The password prompt: its own template and texts, the text handed back
// after OK and nothing after cancel.
TEST_F(PinPictures, ThePasswordPromptHandsTheTextBack)
{
    UiScriptType(kDlgEnterPasswordTemplate, kDlgPinField, "file secret");
    UiScriptPress(kDlgEnterPasswordTemplate, IDOK);
    char output[SHOW_DIALOG_PIN_SIZE] = "stale";
    EXPECT_EQ(DlgEnterPassword(0, output), IDOK);
    EXPECT_STREQ(output, "file secret");
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, Text(1018) + " - " + ProductIdentityAgentName());
    EXPECT_EQ(ControlText(shown[0], kDlgPinExplanation), Text(1669).substr(0, 255));
    EXPECT_EQ(ControlText(shown[0], kDlgPinTitle), Text(1018) + ":");
    EXPECT_TRUE(m_trace.Contains("DlgEnterPin ... OK"));

    UiScriptReset();
    UiScriptType(kDlgEnterPasswordTemplate, kDlgPinField, "typed");
    UiScriptPress(kDlgEnterPasswordTemplate, IDCANCEL);
    EXPECT_EQ(DlgEnterPassword(0, output), IDCANCEL);
    EXPECT_STREQ(output, "");
    // The prompt gives up after 60 seconds.
    UiScriptReset();
    UiScriptAdvance(kDlgEnterPasswordTemplate, 60000);
    EXPECT_EQ(DlgEnterPassword(0, output), IDCANCEL);
    EXPECT_EQ(UiScriptClock(), 60000u);
}

} // namespace

/*
 * Shows the about box and builds its texts from the installed library's file version, the global
 * configuration and the product identity. DlgShowAbout runs the box modally; OnInitDialog fills
 * the controls and prepares banner, mask and position once, and OnPaint only draws what was
 * prepared. An empty bitmap is the sign that there is no banner to draw.
 */
#include "dialogs/CDlgAbout.h"

#include "dialogs/DialogSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "platform/ResourceImages.h"
#include "platform/UiPaint.h"

#include <cstring>
#include <string>

namespace
{

constexpr uint32_t kAboutTitle = 1000;
constexpr uint32_t kAboutOk = 1100;
constexpr uint32_t kAboutVersionLabel = 1500;
constexpr uint32_t kAboutCopyright = 1501;
constexpr uint32_t kAboutWhite = 0xFFFFFF;
// A product name longer than this shows from after its first blank.
constexpr size_t kAboutNameShown = 20;
// The heading's font: this much larger than the dialog's, bold.
constexpr int32_t kAboutFontDelta = 3;
constexpr size_t kAboutBuildSize = 32;

// A setting that is missing or cannot be read gives an empty string, which AboutGetVersionText
// takes as "leave this part out".
std::string AboutSetting(CConfig& config, const char* section, const char* key)
{
    char value[kAboutBuildSize + 1] = {};
    if (config.GetString(section, key, value, sizeof value, true) != CKR_OK)
        return std::string();
    return value;
}

} // namespace

bool AboutGetVersionText(char* buffer, size_t size)
{
    if (!buffer || !size)
        return false;
    std::string text;
    char folder[kHelperMaxPath] = {};
    if (GetInstallDirectory(folder, sizeof folder))
    {
        // Folder and file name are joined without a separator, so the folder text has to end with
        // one.
        const std::string file = std::string(folder) + ProductIdentityName(PRODUCT_MAIN_LIBRARY);
        if (HelperFileExists(file.c_str()))
        {
            char label[224] = {};
            LanguageGetString(kAboutVersionLabel, label, sizeof label);
            char version[64] = {};
            HelperGetFileVersion(file.c_str(), 4, false, true, true, version, sizeof version);
            text = std::string(label) + " " + version;
        }
    }
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        const std::string special = AboutSetting(config, "Install Option", "SpecialBuild");
        if (!special.empty())
            text += " " + special;
        const std::string build = AboutSetting(config, "Install", "Build");
        if (!build.empty())
            text += ", " + build;
        config.Close(true);
    }
    // Cuts the text to leave room for the final zero: with a size of 8, at most 7 characters are
    // copied. A size of 1 yields an empty string and false.
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return length > 0;
}

// Returns a pointer into the given name, not a copy, so the caller's buffer must live on. "Alpha
// Beta Gamma Delta" has 22 characters and shows as "Beta Gamma Delta"; a name of exactly 20 stays
// whole.
const char* AboutShownProductName(const char* name)
{
    if (!name || std::strlen(name) <= kAboutNameShown)
        return name;
    const char* blank = std::strchr(name, ' ');
    return blank ? blank + 1 : name;
}

CDlgAbout::CDlgAbout(UiWindow parent) : CDlg(DLG_ABOUT_TEMPLATE, "About", parent) {}

CDlgAbout::~CDlgAbout()
{
    // This font is held by the dialog itself and not handed to the window table, so it has to be
    // deleted here.
    if (m_productFont)
        UiDeleteFont(m_productFont);
}

intptr_t CDlgAbout::OnInitDialog()
{
    const intptr_t result = CDlg::OnInitDialog();
    DlgCenterOnParent(m_window);
    SetTitle(kAboutTitle);
    SetItemTextId(IDOK, kAboutOk);

    char product[256] = {};
    GetProductName(product, sizeof product);
    SetItemText(DLG_ABOUT_PRODUCT, AboutShownProductName(product));
    m_productFont = DlgDeriveFont(GetItem(DLG_ABOUT_PRODUCT), kAboutFontDelta, true, nullptr);

    char version[256] = {};
    AboutGetVersionText(version, sizeof version);
    SetItemText(DLG_ABOUT_VERSION, version);
    char copyright[256] = {};
    LanguageGetString(kAboutCopyright, copyright, sizeof copyright);
    SetItemText(DLG_ABOUT_COPYRIGHT, (std::string(copyright) + " " + ProductIdentityCompanyName()).c_str());

    // The banner, its magenta transparent, at the client area's top right.
    if (const ResourceImage* banner = ProductIdentityImage(PRODUCT_BITMAP_BANNER, 0))
    {
        m_bitmap.width = static_cast<int32_t>(banner->width);
        m_bitmap.height = static_cast<int32_t>(banner->height);
        m_bitmap.bitsPerPixel = 32;
        // One element per pixel. The width is widened to size_t first so that the product is not
        // computed in 32 bits.
        m_bitmap.pixels.assign(banner->pixels, banner->pixels + size_t(banner->width) * banner->height);
        UiRect client{};
        if (DlgCreateBitmapPalette(m_bitmap, m_palette, m_bitmapRect) && UiGetClientRect(m_window, &client))
        {
            DlgCreateBitmapMask(m_bitmap, m_mask);
            // With a client width of 400 and a banner 120 wide, left is 400 - 5 - 120 = 275 and
            // the right edge 395, which leaves the margin of 5.
            const int32_t left = client.right - DLG_ABOUT_BITMAP_MARGIN - m_bitmap.width;
            m_bitmapRect = {left, DLG_ABOUT_BITMAP_MARGIN, left + m_bitmap.width,
                            DLG_ABOUT_BITMAP_MARGIN + m_bitmap.height};
        }
        else
            m_bitmap = DlgBitmap();
    }
    UiInvalidate(m_window);
    return result;
}

void CDlgAbout::OnPaint()
{
    if (!UiBeginPaint(m_window))
        return;
    UiRect client{};
    // The background is filled first, because the banner's transparent pixels leave visible what
    // is already there.
    if (UiGetClientRect(m_window, &client))
        UiPaintFillRect(m_window, client, kAboutWhite);
    if (!m_bitmap.Empty())
        DlgDrawTransparentBitmap(m_window, m_bitmap, m_mask, m_bitmapRect, 0);
    UiEndPaint(m_window);
}

intptr_t CDlgAbout::OnCtlColor(uintptr_t, intptr_t, uint32_t)
{
    // The added 1 keeps a colour apart from 0, which means the default brush; white becomes
    // 0x1000000.
    return static_cast<intptr_t>(kAboutWhite) + 1;
}

int DlgShowAbout()
{
    {
        // The inner block ends the use of the configuration before the modal box opens, so it is
        // not held while the user looks at the box.
        CConfig config;
        const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
        if (!settings.Text(dialog_settings::kPathResource).empty())
            TraceWrite("Dlg - No HTML about dialog in this version, the native one is shown");
    }
    CDlgAbout about;
    about.DoModal();
    return 0;
}

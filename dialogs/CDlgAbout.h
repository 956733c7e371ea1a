// The native about box: the product name in a larger bold font, the version
// text with the build information, the copyright line and the product's
// banner bitmap, all on a white background.  DlgShowAbout runs it for the
// "-about" command.
#pragma once

#include "dialogs/CDlg.h"
#include "dialogs/DlgHelpers.h"

#include <cstddef>
#include <cstdint>

// The box's template and its texts.
#define DLG_ABOUT_TEMPLATE 200u
#define DLG_ABOUT_PRODUCT 454u
#define DLG_ABOUT_VERSION 306u
#define DLG_ABOUT_COPYRIGHT 309u
// The banner's distance from the top and the right edge of the client area.
#define DLG_ABOUT_BITMAP_MARGIN 5

class CDlgAbout : public CDlg
{
public:
    explicit CDlgAbout(UiWindow parent = 0);
    ~CDlgAbout() override;

    intptr_t OnInitDialog() override;
    void OnPaint() override;
    // The white brush, for the dialog and every control.
    intptr_t OnCtlColor(uintptr_t deviceContext, intptr_t control, uint32_t kind) override;

    // Where the banner is painted, in client pixels (empty without one).
    const UiRect& BitmapRect() const { return m_bitmapRect; }

private:
    DlgBitmap m_bitmap;
    DlgBitmapMask m_mask;
    DlgPalette m_palette;
    UiRect m_bitmapRect{};
    UiFont m_productFont = 0;
};

// "Version <file version of the installed main library>" when the install
// folder holds it, then " <[Install Option] SpecialBuild>" and ", <[Install]
// Build>" of the global configuration when they are set.  True when the text
// is not empty.
bool AboutGetVersionText(char* buffer, size_t size);

// The product name as the box shows it: a name longer than 20 characters
// from the character after its first blank (whole when it has none).
const char* AboutShownProductName(const char* name);

// The "-about" command: the about box, modal, without a parent; 0.  There
// is no HTML about dialog in this version: a configured HTML dialog
// ([Dialog] PathResource) is traced and the native box shows.
int DlgShowAbout();

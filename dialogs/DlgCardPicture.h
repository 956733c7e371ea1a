// The card picture of the extended insert-card and certificate-selection
// dialogs: the issuer's picture of a certificate ([Dialog Image]) with the
// holder's short name and the expiry date written on it, as the card in
// the person's hand looks.  A value the dialog holds; it paints into the
// dialog's paint list.
#pragma once

#include "dialogs/DlgHelpers.h"

#include <cstdint>
#include <string>

class DlgCardPicture
{
public:
    DlgCardPicture() = default;
    ~DlgCardPicture();
    DlgCardPicture(const DlgCardPicture&) = delete;
    DlgCardPicture& operator=(const DlgCardPicture&) = delete;

    // Loads the picture, text positions and colours of the certificate
    // (DlgLoadCardBitmap); false, and no picture, when none is configured
    // or it cannot be read.  The texts are not touched.
    bool Load(const uint8_t* der, uint64_t length);
    // The certificate's short name and expiry date; false (both empty)
    // when neither can be had.
    bool SetTexts(const uint8_t* der, uint64_t length);
    void ClearTexts();
    // Masks the magenta background and moves the picture to the horizontal
    // centre of a client area of that width, top pixels down.
    void Place(int32_t clientWidth, int32_t top);
    // Forgets the picture (the texts stay).
    void Clear();

    bool HasPicture() const { return !m_bitmap.Empty(); }
    const UiRect& Rect() const { return m_rect; }
    const std::string& Name() const { return m_name; }
    const std::string& Expiry() const { return m_expiry; }

    // Into a paint list the caller has begun: the picture through its mask,
    // then the name ("Arial" 16, first colour) at the first position and
    // the expiry date ("Arial" 14, second colour) at the second, both
    // relative to the picture's top-left corner.
    void Paint(UiWindow dialog);

private:
    UiFont Font(UiFont& font, int32_t height);

    DlgBitmap m_bitmap;
    DlgBitmapMask m_mask;
    DlgPalette m_palette;
    UiRect m_rect{};
    DlgPoint m_position1{};
    DlgPoint m_position2{};
    uint32_t m_colour1 = 0;
    uint32_t m_colour2 = 0;
    std::string m_name;
    std::string m_expiry;
    UiFont m_nameFont = 0;
    UiFont m_expiryFont = 0;
};

/*
 * Keeps one card picture with its two texts and draws them at a place inside a dialog. Load fills
 * the bitmap, its rectangle, and the text positions and colours; Place then builds the mask and
 * moves the rectangle, and Paint reads them all. The order is therefore Load, Place, Paint, with
 * one Place for each Load. The texts have a life of their own and may be set before or after the
 * picture.
 */
#include "dialogs/DlgCardPicture.h"

#include "der/x509/CertificateQueries.h"

#include <cstring>

namespace
{

constexpr size_t kPictureTextSize = 256;
constexpr int32_t kPictureNameHeight = 16;
constexpr int32_t kPictureExpiryHeight = 14;

} // namespace

DlgCardPicture::~DlgCardPicture()
{
    // Fonts are made on first use, so either handle may still be 0 here.
    for (UiFont font : {m_nameFont, m_expiryFont})
        if (font)
            UiDeleteFont(font);
}

bool DlgCardPicture::Load(const uint8_t* der, uint64_t length)
{
    Clear();
    DlgBitmap bitmap;
    DlgPalette palette;
    UiRect rect{};
    DlgPoint position1{}, position2{};
    uint32_t colour1 = 0, colour2 = 0;
    // Everything is read into locals first, so a failed load leaves the object as Clear left it.
    if (!der || length == 0 ||
        !DlgLoadCardBitmap(der, length, &position1, &position2, &colour1, &colour2, bitmap, palette, rect))
        return false;
    m_bitmap = std::move(bitmap);
    m_palette = std::move(palette);
    m_rect = rect;
    m_position1 = position1;
    m_position2 = position2;
    m_colour1 = colour1;
    m_colour2 = colour2;
    return true;
}

bool DlgCardPicture::SetTexts(const uint8_t* der, uint64_t length)
{
    char name[kPictureTextSize] = {};
    char expiry[kPictureTextSize] = {};
    const bool found =
        CertificateGetShortNameAndExpiry(der, length, name, sizeof name, expiry, sizeof expiry);
    m_name = found ? name : "";
    m_expiry = found ? expiry : "";
    return found;
}

void DlgCardPicture::ClearTexts()
{
    m_name.clear();
    m_expiry.clear();
}

void DlgCardPicture::Place(int32_t clientWidth, int32_t top)
{
    if (m_bitmap.Empty())
        return;
    DlgCreateBitmapMask(m_bitmap, m_mask);
    // Takes m_rect.right as the picture's width, which holds only while the rectangle still starts
    // at 0. A width of 300 in a client area of 400 gives a shift of 50, so left is 50 and right
    // 350; a wider picture gets a negative shift and overhangs both sides.
    const int32_t shift = (clientWidth - m_rect.right) / 2;
    m_rect.left += shift;
    m_rect.right += shift;
    m_rect.top += top;
    m_rect.bottom += top;
}

void DlgCardPicture::Clear()
{
    // Positions, colours and fonts are kept; the next successful Load replaces the first two.
    m_bitmap = DlgBitmap();
    m_mask = DlgBitmapMask();
    m_palette = DlgPalette();
    m_rect = UiRect{};
}

UiFont DlgCardPicture::Font(UiFont& font, int32_t height)
{
    // The parameter refers to the member itself, so the handle is stored for later paints and the
    // destructor deletes it. The height counts only at the first call.
    if (!font)
    {
        UiFontSpec spec{};
        std::strcpy(spec.face, "Arial");
        spec.height = height;
        spec.weight = 400;
        font = UiCreateFont(&spec);
    }
    return font;
}

void DlgCardPicture::Paint(UiWindow dialog)
{
    if (m_bitmap.Empty())
        return;
    DlgDrawTransparentBitmap(dialog, m_bitmap, m_mask, m_rect, 0);
    if (!m_name.empty())
        UiPaintText(dialog, m_rect.left + m_position1.x, m_rect.top + m_position1.y, m_name.c_str(),
                    Font(m_nameFont, kPictureNameHeight), m_colour1);
    if (!m_expiry.empty())
        UiPaintText(dialog, m_rect.left + m_position2.x, m_rect.top + m_position2.y, m_expiry.c_str(),
                    Font(m_expiryFont, kPictureExpiryHeight), m_colour2);
}

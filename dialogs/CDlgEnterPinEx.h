// The PIN entry with the card picture of the certificate's issuer ([Dialog
// Image], DlgLoadCardBitmap): the picture with the holder's short name and
// the expiry date painted on it, above the PIN field, and texts that say
// what the PIN is for (sign, authenticate, open).  Without a picture it is
// the plain PIN entry.
#pragma once

#include "dialogs/CDlgEnterPin.h"
#include "dialogs/DlgHelpers.h"

// Templates with the picture.
constexpr uint32_t kDlgEnterPinCardTemplate = 252;
constexpr uint32_t kDlgEnterPinCardPadTemplate = 253;
// The picture's distance from the top of the client area, in pixels.
constexpr int32_t kDlgCardPictureTop = 72;
// A caption of button 1 longer than this widens it to the left.
constexpr size_t kDlgCardButtonCaption = 16;
constexpr int32_t kDlgCardButtonLeft = 10;

class CDlgEnterPinEx : public CDlgEnterPin
{
public:
    CDlgEnterPinEx(bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds, UiWindow parent);

    intptr_t OnInitDialog() override;
    void OnPaint() override;

    bool HasPicture() const { return !m_bitmap.Empty(); }
    const char* HolderText() const { return m_text1; }
    const char* ExpiryText() const { return m_text2; }
    const UiRect& PictureRect() const { return m_rect; }

private:
    DlgBitmap m_bitmap;
    DlgBitmapMask m_mask;
    DlgPalette m_cardPalette;
    UiRect m_rect{};
    uint32_t m_colour1 = 0;
    uint32_t m_colour2 = 0;
    char m_text1[256] = "";
    char m_text2[256] = "";
    DlgPoint m_point1{};
    DlgPoint m_point2{};
};

// The extended PIN entry of DlgEnterPin (mode 1): CDlgEnterPinEx run
// modally; 1 OK, 2 cancel.
int DlgRunEnterPinEx(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds,
                     UiWindow parent);

// Installs DlgRunEnterPin and DlgRunEnterPinEx as the native PIN dialogs of
// DlgEnterPin; done when the library loads.
void DlgInstallNativePinDialogs();

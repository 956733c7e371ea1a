/*
 * Shows the PIN entry with a picture of the card and paints the texts read from its certificate on
 * top. It builds on CDlgEnterPin for login, timers and results, and only swaps the template, the
 * captions and the painting. Without a certificate or a loaded picture the plain PIN dialog
 * remains. At program start the last lines register the run functions of both dialogs with
 * DlgSetNativePinDialog.
 */
#include "dialogs/CDlgEnterPinEx.h"

#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgEnterPin.h"
#include "dialogs/PinDialogTexts.h"
#include "foundation/language/Language.h"

#include <cstring>

namespace
{

// By action 1 (sign), 2 (authenticate), other (open): heading, explanation
// and the caption of button 1.
constexpr uint32_t kCardHeadings[] = {pin_texts::kSign, pin_texts::kAuthenticate, pin_texts::kOpen};
constexpr uint32_t kCardExplanations[] = {pin_texts::kUseToSign, pin_texts::kUseToAuthenticate,
                                          pin_texts::kUseToOpen};
constexpr uint32_t kCardButtons[] = {pin_texts::kSignButton, pin_texts::kAuthenticateButton,
                                     pin_texts::kOpenButton};

constexpr int32_t kHolderHeight = 16;
constexpr int32_t kExpiryHeight = 14;

// The index serves the three tables above, which must keep the same order. Any other action, 0
// included, falls to open.
size_t CardActionIndex(uint64_t action)
{
    return action == SHOW_DIALOG_ACTION_SIGN ? 0 : action == SHOW_DIALOG_ACTION_AUTHENTICATE ? 1 : 2;
}

UiFont CardTextFont(int32_t height)
{
    UiFontSpec spec{};
    std::strncpy(spec.face, "Arial", sizeof spec.face - 1);
    spec.height = height;
    spec.weight = 400;
    return UiCreateFont(&spec);
}

} // namespace

CDlgEnterPinEx::CDlgEnterPinEx(bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds,
                               UiWindow parent)
    : CDlgEnterPin(0, pinPad, params, timeoutSeconds, parent)
{
    m_name = pinPad ? "EnterPinPad" : "EnterPinEx";
    if (!params || !params->certificate || !params->certificateLength)
        return;
    if (!DlgLoadCardBitmap(params->certificate, params->certificateLength, &m_point1, &m_point2, &m_colour1,
                           &m_colour2, m_bitmap, m_cardPalette, m_rect))
        return;
    // Set only once the picture is loaded, so that the card template does not appear without one.
    m_resourceId = pinPad ? kDlgEnterPinCardPadTemplate : kDlgEnterPinCardTemplate;
    // Without the certificate's texts the action becomes 0, and the dialog speaks of opening
    // instead of signing or authenticating.
    if (!CertificateGetShortNameAndExpiry(params->certificate, params->certificateLength, m_text1,
                                          sizeof m_text1, m_text2, sizeof m_text2))
        m_action = 0;
}

intptr_t CDlgEnterPinEx::OnInitDialog()
{
    const intptr_t focus = CDlgEnterPin::OnInitDialog();
    if (m_bitmap.Empty() || m_endedAtStart)
        return focus;
    // The base class has already written its own heading and OK caption, so these have to follow
    // it.
    const size_t index = CardActionIndex(m_action);
    SetTitle(pin_texts::kEnterPassword);
    SetItemTextId(kDlgPinHeading, kCardHeadings[index]);
    SetItemTextId(kDlgPinExplanation, kCardExplanations[index]);
    SetItemTextId(IDOK, kCardButtons[index]);
    char caption[256] = "";
    GetItemText(IDOK, caption, sizeof caption);
    UiRect button{};
    if (std::strlen(caption) > kDlgCardButtonCaption && GetItem(IDOK) &&
        UiGetWindowRect(GetItem(IDOK), &button))
    {
        // The move needs client coordinates, not screen ones. Only the left edge changes; the
        // width is worked out to keep the right edge in place.
        ScreenToClientRect(&button);
        UiMoveWindow(GetItem(IDOK), kDlgCardButtonLeft, button.top, button.right - kDlgCardButtonLeft,
                     button.bottom - button.top);
    }
    DlgDeriveFont(GetItem(kDlgPinHeading), 0, true, nullptr);
    DlgCreateBitmapMask(m_bitmap, m_mask);
    UiRect client{};
    UiGetClientRect(m_window, &client);
    // The sizes are taken before the edges change. A client width of 400 and a picture width of
    // 240 give left 80 and right 320.
    const int32_t width = m_rect.right - m_rect.left;
    const int32_t height = m_rect.bottom - m_rect.top;
    m_rect.left = (client.right - width) / 2;
    m_rect.top = kDlgCardPictureTop;
    m_rect.right = m_rect.left + width;
    m_rect.bottom = m_rect.top + height;
    return focus;
}

void CDlgEnterPinEx::OnPaint()
{
    if (m_bitmap.Empty() || !UiBeginPaint(m_window))
        return;
    DlgDrawTransparentBitmap(m_window, m_bitmap, m_mask, m_rect, 0);
    const UiFont holder = CardTextFont(kHolderHeight);
    const UiFont expiry = CardTextFont(kExpiryHeight);
    // The points are relative to the picture: with its left edge at 80, an x of 10 is painted at
    // 90.
    UiPaintText(m_window, m_rect.left + m_point1.x, m_rect.top + m_point1.y, m_text1, holder, m_colour1);
    UiPaintText(m_window, m_rect.left + m_point2.x, m_rect.top + m_point2.y, m_text2, expiry, m_colour2);
    UiEndPaint(m_window);
    UiDeleteFont(holder);
    UiDeleteFont(expiry);
}

// The mode is ignored; the parameter keeps the signature the same as that of DlgRunEnterPin.
int DlgRunEnterPinEx(int, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds, UiWindow parent)
{
    CDlgEnterPinEx dialog(pinPad, params, timeoutSeconds, parent);
    return dialog.DoModal() == IDOK ? IDOK : IDCANCEL;
}

void DlgInstallNativePinDialogs()
{
    DlgSetNativePinDialog(DlgNativePinDialog::EnterPin, DlgRunEnterPin);
    DlgSetNativePinDialog(DlgNativePinDialog::EnterPinEx, DlgRunEnterPinEx);
}

namespace
{

// The constructor runs during start-up, and the order among source files is not fixed, so the
// registration must not rely on another file's set-up.
struct NativePinDialogsInstaller
{
    NativePinDialogsInstaller() { DlgInstallNativePinDialogs(); }
} g_nativePinDialogsInstaller;

} // namespace

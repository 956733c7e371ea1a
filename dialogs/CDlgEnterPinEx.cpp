#include "dialogs/CDlgEnterPinEx.h"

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

size_t CardActionIndex(uint64_t action)
{
    return action == SHOW_DIALOG_ACTION_SIGN ? 0 : action == SHOW_DIALOG_ACTION_AUTHENTICATE ? 1 : 2;
}

} // namespace

CDlgEnterPinEx::CDlgEnterPinEx(bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds,
                               UiWindow parent)
    : CDlgEnterPin(0, pinPad, params, timeoutSeconds, parent)
{
    m_name = pinPad ? "EnterPinPad" : "EnterPinEx";
    if (!params || !params->certificate || !params->certificateLength)
        return;
    if (!m_picture.Load(params->certificate, params->certificateLength))
        return;
    m_resourceId = pinPad ? kDlgEnterPinCardPadTemplate : kDlgEnterPinCardTemplate;
    if (!m_picture.SetTexts(params->certificate, params->certificateLength))
        m_action = 0;
}

intptr_t CDlgEnterPinEx::OnInitDialog()
{
    const intptr_t focus = CDlgEnterPin::OnInitDialog();
    if (!m_picture.HasPicture() || m_endedAtStart)
        return focus;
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
        ScreenToClientRect(&button);
        UiMoveWindow(GetItem(IDOK), kDlgCardButtonLeft, button.top, button.right - kDlgCardButtonLeft,
                     button.bottom - button.top);
    }
    DlgDeriveFont(GetItem(kDlgPinHeading), 0, true, nullptr);
    UiRect client{};
    UiGetClientRect(m_window, &client);
    m_picture.Place(client.right, kDlgCardPictureTop);
    return focus;
}

void CDlgEnterPinEx::OnPaint()
{
    if (!m_picture.HasPicture() || !UiBeginPaint(m_window))
        return;
    m_picture.Paint(m_window);
    UiEndPaint(m_window);
}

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

struct NativePinDialogsInstaller
{
    NativePinDialogsInstaller() { DlgInstallNativePinDialogs(); }
} g_nativePinDialogsInstaller;

} // namespace

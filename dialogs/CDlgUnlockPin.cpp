/*
 * Turns the change-PIN dialog into one for unblocking by overriding its texts, its token call and
 * its result handling. OnOK leads to UnlockPin, which reads and checks the fields, hands the
 * unlock PIN and new PIN to OnToken and the result to Finish. Success ends the dialog with IDOK;
 * other results show a warning and go on to AfterFailure. With a reader pad OnOK does nothing.
 */
#include "dialogs/CDlgUnlockPin.h"

#include "dialogs/DlgChangePin.h"
#include "dialogs/MessageBox.h"
#include "dialogs/PinDialogTexts.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

CDlgUnlockPin::CDlgUnlockPin(CK_SLOT_ID slot, bool pinPad, UiWindow parent)
    : CDlgChangePin(slot, pinPad, parent, pinPad ? kDlgChangePinPadTemplate : kDlgChangePinTemplate,
                    pinPad ? "UnlockPinPad" : "UnlockPin")
{
}

intptr_t CDlgUnlockPin::OnInitDialog()
{
    // The heading (or the end with 2) comes from the base with this
    // dialog's string.
    const intptr_t focus = CDlgChangePin::OnInitDialog();
    if (!m_labelRead)
        return focus;
    SetTitle(pin_texts::kUnlockPassword);
    SetItemTextId(kDlgChangeOldLabel, pin_texts::kUnlockPasswordLabel);
    SetItemTextId(kDlgChangeNewLabel, pin_texts::kEnterPasswordLabel);
    SetItemTextId(kDlgChangeConfirmLabel, pin_texts::kConfirmPasswordLabel);
    return focus;
}

uint32_t CDlgUnlockPin::HeadingStringId() const
{
    return pin_texts::kUnlockFor;
}

const char* CDlgUnlockPin::LabelFailureTrace() const
{
    return "Unlock Pin - Failed to get token label for slot %d";
}

void CDlgUnlockPin::OnOK()
{
    if (!m_pinPad)
        UnlockPin();
}

void CDlgUnlockPin::UnlockPin()
{
    char unlockPin[kDlgChangePinFieldSize] = "";
    char newPin[kDlgChangePinFieldSize] = "";
    char confirmation[kDlgChangePinFieldSize] = "";
    ReadFields(unlockPin, newPin, confirmation);
    // An empty unlock PIN gets the warning of a wrong one, but without a token call.
    if (!m_pinPad && !unlockPin[0])
        MessageBoxWarning(m_window, pin_texts::kUnlockIncorrect);
    else if (std::strcmp(newPin, confirmation) != 0)
        MessageBoxWarning(m_window, pin_texts::kPasswordsDiffer);
    else
    {
        BeginWaitCursor();
        const CK_RV rv = OnToken(unlockPin, newPin);
        EndWaitCursor();
        Finish(rv);
    }
    // Every branch above comes through here; an early return would leave the PINs on the stack.
    SecureWipe(unlockPin, sizeof unlockPin);
    SecureWipe(newPin, sizeof newPin);
    SecureWipe(confirmation, sizeof confirmation);
}

CK_RV CDlgUnlockPin::OnToken(const char* unlockPin, const char* newPin)
{
    return DlgUnlockPinOnToken(m_slot, unlockPin, newPin);
}

void CDlgUnlockPin::Finish(CK_RV rv)
{
    if (rv == CKR_OK)
    {
        MessageBoxInformationId(m_window, pin_texts::kUnlocked);
        End(IDOK);
        return;
    }
    // CKR_PIN_INCORRECT and CKR_PIN_LOCKED are taken to mean the unlock PIN here, hence the
    // dialog's own texts.
    const uint32_t text = rv == CKR_PIN_INCORRECT ? pin_texts::kUnlockIncorrect
                          : rv == CKR_PIN_LOCKED  ? pin_texts::kUnlockLocked
                                                  : MessageBoxErrorTextId(rv);
    MessageBoxWarning(m_window, text);
    AfterFailure();
}

/*
 * Runs the dialog that changes a user PIN, either from three typed fields or on a reader's PIN
 * pad. Without a pad, OnOK leads to ChangePin, which compares the new PIN with its confirmation
 * and calls OnToken; the timer only checks that the token is still there. With a pad, the first
 * timer tick starts a worker that calls OnToken, and OnApp receives the digit counts and the end.
 * Both paths meet in Finish, on the dialog's thread, which closes the dialog or applies the
 * failure rules.
 */
#include "dialogs/CDlgChangePin.h"

#include "client/CWrapperPkcs11.h"
#include "client/TokenHelpers.h"
#include "dialogs/DlgChangePin.h"
#include "dialogs/MessageBox.h"
#include "dialogs/PinDialogTexts.h"
#include "foundation/helper/TempState.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr uintptr_t kChangeTimer = 666;
constexpr uint32_t kChangeWatchInterval = 666;
constexpr uint32_t kChangePadInterval = 333;

// The argument must be the same CDlgChangePin pointer that OnTimer hands to the worker, since the
// cast from void* checks nothing.
CK_RV PinPadChange(void* dialog)
{
    return static_cast<CDlgChangePin*>(dialog)->ChangeOnPad();
}

} // namespace

CDlgChangePin::CDlgChangePin(CK_SLOT_ID slot, bool pinPad, UiWindow parent)
    : CDlgChangePin(slot, pinPad, parent, pinPad ? kDlgChangePinPadTemplate : kDlgChangePinTemplate,
                    pinPad ? "ChangePinPad" : "ChangePin")
{
}

CDlgChangePin::CDlgChangePin(CK_SLOT_ID slot, bool pinPad, UiWindow parent, uint32_t resourceId,
                             const char* name)
    : CDlg(resourceId, name, parent), m_slot(slot), m_pinPad(pinPad)
{
}

CDlgChangePin::~CDlgChangePin()
{
    // The worker holds a pointer to this object, so it has to be done before any member goes.
    m_worker.Wait();
    SetOldPin(nullptr);
    if (m_pinPad)
        HelperClearProgress();
}

bool CDlgChangePin::SetOldPin(const char* text)
{
    if (m_oldPin)
    {
        SecureWipe(m_oldPin, m_oldPinSize);
        std::free(m_oldPin);
        m_oldPin = nullptr;
        m_oldPinSize = 0;
    }
    if (!text || !text[0])
        return true;
    // The size counts the terminating zero: "1234" takes 5 bytes, and the later wipe covers all 5.
    const size_t size = std::strlen(text) + 1;
    m_oldPin = static_cast<char*>(std::malloc(size));
    if (!m_oldPin)
        return false;
    std::memcpy(m_oldPin, text, size);
    m_oldPinSize = size;
    return true;
}

uint32_t CDlgChangePin::HeadingStringId() const
{
    return pin_texts::kChangeFor;
}

// An override has to keep exactly one %d, because SetHeading passes the slot as the one argument.
const char* CDlgChangePin::LabelFailureTrace() const
{
    return "Change Pin - Failed to get token label for slot %d";
}

bool CDlgChangePin::SetHeading()
{
    char label[64] = "";
    if (HelperPkcs11GetTokenTexts(m_slot, label, sizeof label, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr, nullptr) != CKR_OK ||
        !label[0])
    {
        TraceWrite(LabelFailureTrace(), static_cast<int>(m_slot));
        End(IDCANCEL);
        return false;
    }
    char format[256] = "";
    LanguageGetString(HeadingStringId(), format, sizeof format);
    // The label takes the place of the string's "%s"; the string is not
    // used as a format, since a language file may hold any text.
    std::string heading = format;
    // Only the first mark is replaced: "PIN of %s" with the label "Card" becomes "PIN of Card". A
    // string without the mark is shown as it is, without the label.
    const size_t at = heading.find("%s");
    if (at != std::string::npos)
        heading.replace(at, 2, label);
    SetItemText(kDlgChangeHeading, heading.c_str());
    m_labelRead = true;
    return true;
}

intptr_t CDlgChangePin::OnInitDialog()
{
    const intptr_t focus = CDlg::OnInitDialog();
    SetTitle(pin_texts::kChangePassword);
    SetItemTextId(IDOK, pin_texts::kOk);
    SetItemTextId(IDCANCEL, pin_texts::kCancel);
    SetItemTextId(IDHELP, pin_texts::kHelp);
    SetItemTextId(kDlgChangeOldLabel, pin_texts::kOldPasswordLabel);
    SetItemTextId(kDlgChangeNewLabel, pin_texts::kNewPasswordLabel);
    SetItemTextId(kDlgChangeConfirmLabel, pin_texts::kConfirmPasswordLabel);
    // The dialog has been ended already; leaving here keeps the timer off, so no worker starts.
    if (!SetHeading())
        return focus;
    for (const uint32_t field : {kDlgChangeOldField, kDlgChangeNewField, kDlgChangeConfirmField})
        SetItemFont(field);
    if (m_oldPin)
    {
        // The preset goes through the field, so ReadFields picks it up like typed text.
        SetItemText(kDlgChangeOldField, m_oldPin);
        UiEnableWindow(GetItem(kDlgChangeOldField), false);
    }
    SetTimer(kChangeTimer, m_pinPad ? kChangePadInterval : kChangeWatchInterval);
    return focus;
}

void CDlgChangePin::OnOK()
{
    // The pad collects the PINs; its worker makes the one call.
    if (!m_pinPad)
        ChangePin();
}

void CDlgChangePin::ReadFields(char* first, char* newPin, char* confirmation)
{
    GetItemText(kDlgChangeOldField, first, kDlgChangePinFieldSize);
    GetItemText(kDlgChangeNewField, newPin, kDlgChangePinFieldSize);
    GetItemText(kDlgChangeConfirmField, confirmation, kDlgChangePinFieldSize);
}

void CDlgChangePin::ChangePin()
{
    char oldPin[kDlgChangePinFieldSize] = "";
    char newPin[kDlgChangePinFieldSize] = "";
    char confirmation[kDlgChangePinFieldSize] = "";
    ReadFields(oldPin, newPin, confirmation);
    // A mismatch does not reach the token and does not count in m_failures; the fields keep their
    // text for a correction.
    if (std::strcmp(newPin, confirmation) != 0)
        MessageBoxWarning(m_window, pin_texts::kPasswordsDiffer);
    else
    {
        BeginWaitCursor();
        const CK_RV rv = OnToken(oldPin, newPin);
        EndWaitCursor();
        Finish(rv);
    }
    SecureWipe(oldPin, sizeof oldPin);
    SecureWipe(newPin, sizeof newPin);
    SecureWipe(confirmation, sizeof confirmation);
}

CK_RV CDlgChangePin::ChangeOnPad()
{
    return OnToken(nullptr, nullptr);
}

// Typed PINs and the pad both end up here, so one override changes the token operation for the two
// of them.
CK_RV CDlgChangePin::OnToken(const char* first, const char* newPin)
{
    return DlgChangePinOnToken(m_slot, first, newPin);
}

void CDlgChangePin::Finish(CK_RV rv)
{
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
    {
        MessageBoxInformationId(m_window, pin_texts::kChanged);
        End(IDOK);
        return;
    }
    MessageBoxWarning(m_window, MessageBoxErrorTextId(rv));
    AfterFailure();
}

void CDlgChangePin::AfterFailure()
{
    if (pin_rules::FailureEnds(m_slot, m_pinPad, &m_failures))
        End(IDCANCEL);
}

void CDlgChangePin::OnTimer(uintptr_t timerId)
{
    if (timerId != kChangeTimer)
        return;
    if (!m_pinPad)
    {
        // A token that cannot be read any more has been taken away.
        CK_TOKEN_INFO info{};
        if (WrapperPkcs11().C_GetTokenInfo(m_slot, &info) != CKR_OK)
            OnCancel();
        return;
    }
    if (m_lastProgress == kPinPadNotStarted)
    {
        // Set before the start, so that the next tick reports progress and does not start a second
        // worker.
        m_lastProgress = 0;
        m_worker.Start(&PinPadChange, this, m_window);
        return;
    }
    DlgPostPinPadProgress(m_window, &m_lastProgress);
}

void CDlgChangePin::OnApp(uintptr_t wParam, intptr_t lParam)
{
    if (!m_pinPad)
        return;
    if (lParam == kPinPadFinished)
    {
        Finish(m_worker.Result());
        return;
    }
    static const uint32_t kFields[] = {kDlgChangeOldField, kDlgChangeNewField, kDlgChangeConfirmField};
    // lParam picks the field and wParam is the digit count: 1 and 4 put "****" in the new PIN's
    // field. The range check keeps the index inside kFields.
    if (lParam >= 0 && lParam < 3 && wParam <= kPinPadMaxDigits)
        SetItemText(kFields[lParam], DlgPinPadStars(wParam).c_str());
}

// The native dialog that changes a token's user PIN: the old PIN, the new
// one and its confirmation.  With a PIN pad the person types all three on
// the reader: the change runs on a worker thread (PinPadWorker.h) and the
// fields show one "*" per digit typed in the field the pad reports.
//
// A token error shows its text as a warning and the dialog stays for
// another try, except on a soft token (slot 100 and up), where the third
// failure ends it with 2, and on a PIN pad (one try).  A token that goes
// away cancels the dialog.  Result: 1 OK (changed), 2 cancel.
//
// The PINs read from the fields and a preset old PIN are wiped after use.
#pragma once

#include "dialogs/CDlg.h"
#include "dialogs/PinPadWorker.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// Templates.
constexpr uint32_t kDlgChangePinTemplate = 201;
constexpr uint32_t kDlgChangePinPadTemplate = 271;

// Controls: the heading, and label and field of the old (or unlock) PIN, the
// new PIN and the confirmation.
constexpr uint32_t kDlgChangeHeading = 385;
constexpr uint32_t kDlgChangeOldLabel = 363;
constexpr uint32_t kDlgChangeOldField = 355;
constexpr uint32_t kDlgChangeNewLabel = 368;
constexpr uint32_t kDlgChangeNewField = 365;
constexpr uint32_t kDlgChangeConfirmLabel = 370;
constexpr uint32_t kDlgChangeConfirmField = 369;

// Room of each PIN read from a field.
constexpr size_t kDlgChangePinFieldSize = 64;

class CDlgChangePin : public CDlg
{
public:
    CDlgChangePin(CK_SLOT_ID slot, bool pinPad, UiWindow parent);
    // Waits for the PIN-pad worker, wipes the preset old PIN; after a PIN
    // pad the progress entries are deleted.
    ~CDlgChangePin() override;

    // ---- Operations added, in slot order --------------------------------------------
    // Replaces the preset old PIN with a copy of the text (an empty or null
    // text clears it): it fills the old PIN's field, which is then disabled.
    // False when there was no memory for the copy.
    virtual bool SetOldPin(const char* text);
    // Reads the three fields and changes the PIN.
    virtual void ChangePin();

    intptr_t OnInitDialog() override;
    void OnOK() override;
    void OnTimer(uintptr_t timerId) override;
    void OnApp(uintptr_t wParam, intptr_t lParam) override;

    uint64_t Failures() const { return m_failures; }
    // The token call of the PIN-pad worker: the pad collects the PINs.
    CK_RV ChangeOnPad();

protected:
    CDlgChangePin(CK_SLOT_ID slot, bool pinPad, UiWindow parent, uint32_t resourceId, const char* name);

    // The token call with the first field (old PIN, or unlock PIN) and the
    // new PIN; null texts on a PIN pad.
    virtual CK_RV OnToken(const char* first, const char* newPin);
    // The end of a change on the dialog's thread: the notice and 1, or the
    // warning and the failure rules.
    virtual void Finish(CK_RV rv);
    // The failure rules after a warning: a soft token's third failure and
    // any PIN-pad failure end the dialog with 2.
    void AfterFailure();
    // The heading's string (with "%s" for the token label), and the trace
    // when the label cannot be read.
    virtual uint32_t HeadingStringId() const;
    virtual const char* LabelFailureTrace() const;
    // The heading with the token label; false (traced, and the dialog ends
    // with 2) when the label cannot be read.
    bool SetHeading();
    // The three fields read into buffers of kDlgChangePinFieldSize bytes.
    void ReadFields(char* first, char* newPin, char* confirmation);

    CK_SLOT_ID m_slot;
    bool m_labelRead = false;
    uint64_t m_failures = 0;
    bool m_pinPad;
    uint64_t m_lastProgress = kPinPadNotStarted;
    char* m_oldPin = nullptr;
    size_t m_oldPinSize = 0;
    CPinPadWorker m_worker;
};

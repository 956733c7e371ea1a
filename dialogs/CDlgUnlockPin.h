// The native dialog that unblocks a token's user PIN with the unlock PIN
// (PUK) and sets a new PIN: the change-PIN dialog with other texts, the
// first field holding the unlock PIN, and the module's C_UnlockPIN as the
// token call.  A wrong unlock PIN and a blocked one have their own warnings.
#pragma once

#include "dialogs/CDlgChangePin.h"

class CDlgUnlockPin : public CDlgChangePin
{
public:
    CDlgUnlockPin(CK_SLOT_ID slot, bool pinPad, UiWindow parent);

    // ---- Operation added --------------------------------------------------------
    // Reads the three fields and unblocks the PIN.
    virtual void UnlockPin();

    intptr_t OnInitDialog() override;
    void OnOK() override;

protected:
    uint32_t HeadingStringId() const override;
    const char* LabelFailureTrace() const override;
    CK_RV OnToken(const char* unlockPin, const char* newPin) override;
    void Finish(CK_RV rv) override;
};

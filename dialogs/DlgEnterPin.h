// The choice of the dialog that collects a PIN in this process: by the
// advanced dialog mode (DlgGetAdvancedMode) when the record carries a
// certificate, else the plain native dialog.  Mode 3 asks through the
// credential prompt (DlgCredUi.h), which logs the token in itself; without
// a prompt, and for the HTML PIN pages that are not part of this system
// yet, the native dialog asks.
//
// The native PIN dialogs install themselves into a table here at load; a
// choice whose dialog is not installed ends with 2 (cancel), traced.
#pragma once

#include "client/ShowDialogParams.h"

#include <cstdint>

// The native PIN dialogs.
enum class DlgNativePinDialog : uint8_t
{
    // The plain dialog, shown in mode 0, or in mode 2 with the presentation
    // image.
    EnterPin,
    // The extended dialog with the card picture (mode 1).
    EnterPinEx,
};
inline constexpr int kDlgNativePinDialogCount = 2;

// A native PIN dialog run modally: the dialog mode, whether the reader has
// a PIN pad, the record, the time-out in seconds (0 none) and the parent;
// 1 OK (the PIN in the record unless the pad took it), 2 cancel.
typedef int (*DlgNativePinFunction)(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds,
                                    UiWindow parent);

// Installs the function of a native dialog (null: none again).
void DlgSetNativePinDialog(DlgNativePinDialog dialog, DlgNativePinFunction function);

// The native dialog of an advanced mode and the mode it runs in: 1 the
// extended dialog; 0 and 2 the plain one in that mode; 3 (the credential
// prompt) and any other value the plain one in mode 0.
DlgNativePinDialog DlgNativePinDialogFor(int advancedMode, int* dialogMode);

// Collects the PIN for the record's token: 1 OK, 2 cancel.  A token that is
// already logged in gives 1 at once, without a dialog; a record without a
// slot takes the slot that holds its certificate's key pair.  After OK the
// PIN buffer holds the PIN when a dialog of this process collected it.
int DlgEnterPin(UiWindow parent, ShowDialogParams* params, uint32_t timeoutSeconds);

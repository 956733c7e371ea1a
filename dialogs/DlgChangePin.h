// Changing and unblocking a token's user PIN: the show functions, the token
// calls and the "-changepin" and "-unlockpin" commands.
//
// The show functions give a configured link action precedence, then show
// the native dialog (the HTML dialogs are not part of this system yet).
// The commands run the change or unblock without a window when both PINs
// are given on the command line; a PIN given there is visible to the other
// local processes while the command runs, which the dispatcher's trace
// masking cannot prevent.
#pragma once

#include "client/ShowDialogParams.h"
#include "pkcs11/types/Pkcs11.h"

// The change-PIN dialog for the record's slot: 1 OK, 2 cancel, 0 when a
// link action ("ChangePIN") ran instead.
int DlgChangePin(UiWindow parent, ShowDialogParams* params);
// The unblock dialog ("UnlockPin"); the same results.
int DlgUnlockPin(UiWindow parent, ShowDialogParams* params);

// C_SetPIN in a session of the slot with the old and the new PIN (ANSI
// texts, given to the module in UTF-8; an empty or null text as a null PIN
// of length 0, for a PIN pad).  The CK_RV.
CK_RV DlgChangePinOnToken(CK_SLOT_ID slot, const char* oldPin, const char* newPin);
// The module's C_UnlockPIN with the unlock PIN and the new PIN; the same
// rules (CKR_FUNCTION_NOT_SUPPORTED for a module without the extensions).
CK_RV DlgUnlockPinOnToken(CK_SLOT_ID slot, const char* unlockPin, const char* newPin);

// "-changepin" <token> [-oldpin <PIN> -newpin <PIN>]: the token is a
// certificate's key id or selector (more than 4 characters, when a token
// holds it), else a slot number or serial number.  No slot: 2.  Both PINs
// given: the CK_RV of DlgChangePinOnToken, no window.  Else the dialog,
// shown again after cancel while the token says its PIN must be changed.
int DlgChangePinCommand(UiWindow window, const char* commandLine);
// "-unlockpin" <token> [-puk <PIN> -pin <PIN>]: the same with the unblock
// (the dialog once).
int DlgUnlockPinCommand(UiWindow window, const char* commandLine);

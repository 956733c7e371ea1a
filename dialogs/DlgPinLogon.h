// The one PIN path of the main library: DlgPinLogon gets the PIN for a
// token (a simulated PIN of the configuration, else a dialog of this
// process, or of a helper process when this one may not show windows:
// DlgPinProcess.h), logs the token in when it is not logged in yet, and runs the
// configured "Report PIN" commands.  The client's login helpers reach it
// through the logon function this file installs at load
// (HelperSetPinLogon), other components through ShowDialogEx.
//
// Simulated PINs: [SimulatePin] of the local configuration maps a
// certificate's SHA-1 thumbprint to its PIN in the protected text form
// (HelperProtectString under the thumbprint).  A simulated PIN is only as
// safe as the local configuration file: whoever can read that file and
// runs on this installation can recover the PIN.  A value that is not such
// a protected text is refused, never taken as the PIN in the clear.
#pragma once

#include "client/ShowDialogParams.h"

#include <cstdint>

// 1 when the PIN is known and the token logged in (the PIN buffer then
// holds the PIN when one was collected or simulated), 2 on cancel or any
// failure (the PIN buffer then empty).  The record is required.
int DlgPinLogon(UiWindow parent, ShowDialogParams* params);

// With a PIN text (at most 63 characters), writes [SimulatePin] <thumbprint>
// = its protected form into the local configuration; with null, deletes the
// key.  False when the certificate gives no thumbprint, the PIN is too
// long, or the local configuration does not open or cannot be written.
bool DlgSimulatePinStore(const char* pin, const uint8_t* certificate, uint64_t length);

// The "-enterpin" command: its value (64 characters) longer than 4
// characters is first looked up as a certificate on the tokens (by selector
// or key identifier); found, the record gets that certificate and its slot.
// Otherwise the value is the slot id in decimal.  Then DlgPinLogon: 1 or 2.
int DlgEnterPinCommand(UiWindow window, const char* commandLine);

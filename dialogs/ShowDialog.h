// The dialog export of the main library: a process that holds only a
// provider library shows the main library's card dialogs through it, with
// the record that the main library's own PIN functions take.
#pragma once

#include "client/ShowDialogParams.h"
#include "pkcs11/types/Export.h"

#include <cstdint>

extern "C"
{

    // Dialog 203 (SHOW_DIALOG_PIN_LOGON) asks for the PIN of the record's
    // token and logs it in (DlgPinLogon).  1 OK, 2 cancel, 0 for an id this
    // library does not show (the insert-card dialog 237 is not part of it
    // yet).  Administration settings are refreshed first, and a PKCS#11
    // client that nobody in the process has initialised is initialised for
    // the call and finalised again afterwards.
    UVN_EXPORT int32_t ShowDialogEx(UiWindow parent, uint32_t dialogId, ShowDialogParams* params);

} // extern "C"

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
    // token and logs it in (DlgPinLogon); dialog 237
    // (SHOW_DIALOG_INSERT_CARD) asks for the card of the record's
    // certificate, or for any card without one, and writes the slot where
    // it was found into the record (DlgInsertCard).  1 OK, 2 cancel, 0 for
    // an id this library does not show.  Administration settings are
    // refreshed first, and a PKCS#11
    // client that nobody in the process has initialised is initialised for
    // the call and finalised again afterwards.
    UVN_EXPORT int32_t ShowDialogEx(UiWindow parent, uint32_t dialogId, ShowDialogParams* params);

} // extern "C"

// How ShowDialogEx refreshes the administration settings: the agent's layer,
// which holds them, installs its refresh when the library loads; without one
// the dialog runs on the settings as they are.
typedef void (*ShowDialogRefresh)();
void ShowDialogSetRefresh(ShowDialogRefresh refresh);

// The record of the PIN and insert-card dialogs: the argument of
// ShowDialogEx and of the main library's PIN functions, so a caller fills it
// once and hands it on.  It crosses the export ShowDialogEx, so its layout
// is fixed: 96 bytes without padding.
//
// The PIN path itself lives in the dialogs above this layer; it is handed
// down: the dialogs install their logon function at load
// (HelperSetPinLogon), and the client's helpers ask for a PIN through
// HelperPinLogon.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>

#define SHOW_DIALOG_PIN_SIZE 64

// Dialog ids of ShowDialogEx.
#define SHOW_DIALOG_PIN_LOGON 203
#define SHOW_DIALOG_INSERT_CARD 237

// What the PIN is for (the action field); any other value shows as "open".
#define SHOW_DIALOG_ACTION_SIGN 1
#define SHOW_DIALOG_ACTION_AUTHENTICATE 2
#define SHOW_DIALOG_ACTION_DECRYPT 3

#pragma pack(push, 1)
struct ShowDialogParams
{
    // In for PIN entry; out for insert card (the slot of the inserted card).
    CK_SLOT_ID slotId;
    uint64_t action;
    // DER of the certificate whose key the PIN unlocks, or null.
    const uint8_t* certificate;
    uint64_t certificateLength;
    // Cleared on entry by the logon and filled with the PIN (terminated)
    // when the result is 1.
    char pin[SHOW_DIALOG_PIN_SIZE];
};
#pragma pack(pop)

static_assert(sizeof(ShowDialogParams) == 96);
static_assert(offsetof(ShowDialogParams, slotId) == 0);
static_assert(offsetof(ShowDialogParams, action) == 8);
static_assert(offsetof(ShowDialogParams, certificate) == 16);
static_assert(offsetof(ShowDialogParams, certificateLength) == 24);
static_assert(offsetof(ShowDialogParams, pin) == 32);

// Gets the PIN for the record's token and logs the token in: 1 OK, 2 cancel
// or failure.
typedef int (*HelperPinLogonFunction)(UiWindow parent, ShowDialogParams* params);

// Installs the logon function (null: none again).
void HelperSetPinLogon(HelperPinLogonFunction logon);
// Runs the installed logon; 2 when none is installed.
int HelperPinLogon(UiWindow parent, ShowDialogParams* params);

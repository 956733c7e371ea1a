// Asking for a smart card: the insert-card prompt of the providers, of
// ShowDialogEx (dialog 237) and of the "-insertcard" command.  It waits for
// any card, or for the card that holds a given certificate, and tells in
// which PKCS#11 slot the card (or the certificate) was found.  Everything
// goes through the process-wide PKCS#11 client, which the caller has
// initialised.
//
// Trace lines use the component word "DlgInsertCard".
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/UiDialog.h"

#include <cstdint>

// Longest reader name a slot description can hold.
#define DLG_INSERT_CARD_READER_NAME_MAX 64

// Shows the prompt until the card is there: 1 (the slot in *slot), 2 when
// the person cancelled or the module knows no reader at all (no dialog
// then, *slot all bits set), -1 when no dialog can be shown.  The slot's
// value on entry is not used; slot may be null.  The certificate counts
// when both der and length are given: the prompt then waits for a token
// that holds it together with its public key.  With [Dialog] Advanced set
// and a picture configured for the certificate, the prompt shows the card.
int DlgInsertCard(UiWindow parent, const uint8_t* der, uint64_t length, CK_SLOT_ID* slot);

// The slot of a reader container name "\\.\<reader name>\" (the reader
// name compared without case with the slot descriptions, trailing blanks
// cut; a name longer than a description matches none), or of a slot number
// of at most three digits (not 0).  False when the text names no slot.
bool DlgInsertCardParseSlot(const char* text, CK_SLOT_ID* slot);

// The "-insertcard <text>" command: the text names a slot (as
// DlgInsertCardParseSlot reads it) or a certificate on the tokens (an
// identifier text, CertificateFindByKeyId); the prompt then waits for it.
// 2, and no dialog, when the text names neither.
int DlgInsertCardCommand(const char* text);

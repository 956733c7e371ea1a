// The serial number of the token in a slot, read through the module's own
// PKCS#11 functions, and its use as the event log's serial-number source:
// a PIN failure report names a slot, and the event shows that token's card.
// The main library's HelperGetSerialNumber (client/TokenHelpers.h) reads the
// same through the client; the module cannot reach the client, so it keeps
// this reading of its own under a name of its own (both may be linked into
// one test program).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// For slot ids below 100 and above 199 the value of the token's "Card
// Serial Number" data object; otherwise, or when that is absent or empty,
// the serial number of the token information up to its first blank (at
// most 16 characters).  At most size - 1 characters and a NUL; true when
// the buffer is not empty.  The module must be initialised.
bool ModuleGetSerialNumber(CK_SLOT_ID slotId, char* buffer, size_t size);

// Makes ModuleGetSerialNumber the event log's serial-number source (on) or
// removes it (off); the module does so when it is loaded and unloaded.
void ModuleSetEventLogSerialSource(bool on);

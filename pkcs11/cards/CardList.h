// The card families that the module's drivers recognise, as C_ListCards
// lists them for the registration of the cards with the system's smart-card
// database: each family's ATR masks, optionally preceded by its name.
#pragma once

#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>

// Writes the families (taken in the given order of indexes) whose name does
// not occur in deny (a case-sensitive substring test): with withNames
// "name;mask;...;:" per family, else "mask;...;;" per family, then a
// terminating NUL.  *length is the buffer's size on entry and, on return,
// the bytes written or needed, the terminator included.  A null buffer only
// computes the length; a buffer too small gives CKR_BUFFER_TOO_SMALL with
// the length needed.
CK_RV CardListWrite(const CardFamily* families, const int* order, size_t count, bool withNames,
                    const char* deny, char* buffer, CK_ULONG* length);

// Slot ids of the module: reader position p (0 to 31) serves the ids 3p+1,
// 3p+2 and 3p+3, one per card profile; ids above 96 belong to tokens without
// a reader.
#pragma once

#include "pkcs11/types/Pkcs11.h"

// Number of reader positions and of reader slot ids.
#define SLOT_READER_POSITIONS 32
#define SLOT_READER_LAST_ID 96

// The first slot id of the reader that serves id: (id - 1) / 3 * 3 + 1 for
// ids 1 to 96; every other id maps to itself.
CK_SLOT_ID SlotIdToFirstOfReader(CK_SLOT_ID id);
// The reader position (0 to 31) of a reader slot id; -1 for other ids.
int SlotIdToReaderPosition(CK_SLOT_ID id);

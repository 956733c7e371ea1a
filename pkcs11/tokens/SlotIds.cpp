/*
 * Maps slot ids, counted from 1 with three to a reader position, to their position.
 */
#include "pkcs11/tokens/SlotIds.h"

CK_SLOT_ID SlotIdToFirstOfReader(CK_SLOT_ID id)
{
    if (id < 1 || id > SLOT_READER_LAST_ID)
        return id;
    // Ids 4, 5 and 6 all give 4.
    return (id - 1) / 3 * 3 + 1;
}

int SlotIdToReaderPosition(CK_SLOT_ID id)
{
    if (id < 1 || id > SLOT_READER_LAST_ID)
        return -1;
    return static_cast<int>((id - 1) / 3);
}

// The smart-card handler of one reader position: it owns the reader, the
// card and the card profiles of that position and answers for the slots the
// position serves.  The front end meets it only through the reader slots it
// inserts; the reader layer provides the handlers.
#pragma once

#include "pkcs11/types/Pkcs11.h"

class HandlerSC
{
public:
    virtual ~HandlerSC() = default;

    // The description of a reader slot of this handler (reader name, a
    // blank and two digits of the position), its manufacturer and flags;
    // 0 on success.
    virtual CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) = 0;
};

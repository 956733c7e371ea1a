// Questions about slots, answered through the process-wide PKCS#11 client:
// the slot list, the first usable token slot, slots by their flags or their
// description, the mechanisms of a slot, and the slot a user's designation
// names.  The helpers keep no state; their decisions on the values the
// module gave are those of TokenSlots.h.
#pragma once

#include "pkcs11/types/Pkcs11.h"

// The slot ids (all, or only those with a token): the count, and an array
// allocated here with new[] that the caller releases with delete[]; 0 and a
// null array when the list is empty or cannot be read.
CK_ULONG HelperPkcs11GetSlotList(bool tokenPresent, CK_SLOT_ID** slots);

// The first slot with a token that is not virtual.  With
// excludeSoftAndVirtual, soft-token slots (100 and up) are skipped and a
// virtual slot is never the result; without it the last virtual slot met is
// the answer when no other slot qualifies.  A qualifying slot 0 ends the
// search as if none had been found.  0 when none.
CK_SLOT_ID HelperPkcs11FindTokenSlot(bool excludeSoftAndVirtual);

// The first non-virtual slot of the list (of slots with a token, with
// tokenPresent) whose flags hold CKF_TOKEN_PRESENT (with tokenPresent) and
// CKF_REMOVABLE_DEVICE (with removable).  True and the slot; false and
// 0xFFFFFFFF when none.
bool HelperPkcs11FindSlotByFlags(bool tokenPresent, bool removable, CK_SLOT_ID* slot);

// The first slot with a token whose slot description (trailing blanks cut)
// equals text exactly; failing that, the first whose token label does
// (HelperGetTokenLabel).  0 when none.
CK_SLOT_ID HelperPkcs11FindSlotByDescription(const char* text);

// True when the slot is in the list of slots with a token and its slot
// information says CKF_TOKEN_PRESENT.
bool HelperPkcs11IsSlotKnown(CK_SLOT_ID slot);

// The mechanisms of a slot: the count, and two arrays allocated here with
// new[] (released with delete[] by the caller): the types and their
// information.  A mechanism whose information cannot be read has the type
// 0xFFFFFFFF.  0 and null arrays on failure or when there are none.
CK_ULONG HelperPkcs11GetMechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE** types, CK_MECHANISM_INFO** infos);

// The slot a user's designation names (HelperSlotFromDesignation over the
// slots with a token and their serial numbers, HelperGetSerialNumber); 0
// when none.
CK_SLOT_ID HelperPkcs11SlotFromText(const char* text);

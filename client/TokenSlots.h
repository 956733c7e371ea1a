// Answers about slots that need nothing but the values already read from the
// module: which slots belong to one card, whether a slot is a virtual one,
// whether a mechanism list offers a mechanism, and which slot a user's slot
// designation names.  The helpers that ask the module call these.
//
// Slot ids as the module numbers them: 1 to 96 are reader slots, three
// consecutive ids per card; 97 to 99 tokens of key providers; 100 and up soft
// tokens.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>

// The slot flag with which the module marks a virtual slot.
constexpr CK_FLAGS kHelperVirtualSlotFlag = 0x80000000UL;

// The first slot of the card a slot belongs to: ((slot - 1) / 3) * 3 + 1 for
// reader slots 1 to 96 (1, 4, 7 ... 94); every other id is its own.  Two
// slots belong to the same card when their bases are equal.
CK_SLOT_ID HelperSlotGroupBase(CK_SLOT_ID slot);

// True when flags holds the virtual-slot flag; else false when it holds
// CKF_HW_SLOT; else true when the slot description (of slotInfo, which may be
// null) begins "Virtual Slot".
bool HelperPkcs11IsVirtualSlot(const CK_SLOT_INFO* slotInfo, CK_FLAGS flags);

// True when the first of the count types that equals mechanism is there and
// bits is 0 or lies within that mechanism's [ulMinKeySize, ulMaxKeySize].
bool HelperPkcs11HasMechanism(CK_ULONG count, const CK_MECHANISM_TYPE* types, const CK_MECHANISM_INFO* infos,
                              CK_MECHANISM_TYPE mechanism, CK_ULONG bits);

// Reads the serial number of the token in a slot into buffer (size bytes,
// NUL-terminated); true when one was found.
typedef bool (*HelperSerialNumberReader)(void* context, CK_SLOT_ID slot, char* buffer, size_t size);

// Room of the serial numbers a slot designation is compared with.
constexpr size_t kHelperDesignationSerialSize = 40;

// The slot of a user's slot designation, 0 when none:
// - a text shorter than 5 characters is a slot number ("0x" prefix
//   hexadecimal, else decimal);
// - otherwise, when it ends in a blank and a digit n, the text before these
//   two is compared (the result is the slot found + n), else the whole text;
//   the first of the count slots (the slots with a token, in list order)
//   whose serial number (read into kHelperDesignationSerialSize bytes) has
//   exactly the compared length and equals it ignoring case is found.
CK_SLOT_ID HelperSlotFromDesignation(const char* text, const CK_SLOT_ID* slots, size_t count,
                                     HelperSerialNumberReader reader, void* context);

// The free areas of a PKCS#15 application: the entries of EF(UnusedSpace)
// (a file, an offset and a length, guarded by an authId or access control
// rules) as a table worked on within one operation, and the list rules the
// profile's allocator uses (CProfilePKCS15::AllocateArea and ReleaseArea in
// ProfileFreeSpace.cpp).
//
// The entries' values point into the bytes they were decoded from, into
// the area being released or into constant mode bytes: the table never
// outlives the operation that read it.
#pragma once

#include "pkcs11/cards/CardRecords.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <cstdint>

// The most entries EF(UnusedSpace) is worked on with.
#define PKCS15_MAX_UNUSED_SPACE 64u
// The object type of a data object (else the key type).
#define PKCS15_OBJECT_DATA 0x80000001ull
// Object flags of the allocator: a private object, a key created in the
// card (its area is the card's key store, never written by the profile).
#define PKCS15_SPACE_PRIVATE 0x10000ull
#define PKCS15_SPACE_KEY_ON_CARD 0x40000ull

struct Pkcs15SpaceList
{
    uint64_t count = 0;
    Pkcs15UnusedSpace entries[PKCS15_MAX_UNUSED_SPACE];
};

namespace pkcs15space
{

// Joins entries of the same non-empty path whose ranges overlap or touch
// into the earlier one; the later is removed.
void Merge(Pkcs15SpaceList* list);
// Whether an entry may hold an object of the flags protected by authId
// (its authId, or its access control rules).
bool EntrySuits(const Pkcs15UnusedSpace& entry, const DerValue& authId, uint64_t flags);
// Takes needed bytes (0: the whole entry) from entry index into the area:
// path, index (reference) and length (size); the entry shrinks or goes.
void TakeArea(Pkcs15SpaceList* list, uint64_t index, uint64_t needed, CardPath* area);
// Gives the area back to the entries of its file that touch it (joining
// two that both do); false when none took it.
bool GiveBack(Pkcs15SpaceList* list, const CardPath& area);
// Whether an entry names the file of the path.
bool NamesFile(const Pkcs15SpaceList& list, const CardPath& path);
// Appends the entry of a released area: its path, index and length, the
// authId and one rule for it (update, plus read for a private object, or
// execute for a key created in the card).  48 with a full table.
CK_RV AddEntry(Pkcs15SpaceList* list, const CardPath& area, const DerValue& authId, uint64_t flags);
// Removes entry index.
void Remove(Pkcs15SpaceList* list, uint64_t index);
// Whether two DER values hold the same bytes.
bool SameBytes(const DerValue& a, const DerValue& b);

} // namespace pkcs15space

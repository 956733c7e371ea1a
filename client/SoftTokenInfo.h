// A soft token's name and flag, read and written through its "Soft Token
// Info" data object.
//
// The module keeps a soft token's information in one data object of the
// token (CKO_DATA, token, modifiable, label "Soft Token Info").  Its value
// is 3 to 39 bytes: bit 7 of byte 2 is the token flag, bytes 3 to 34 the
// token name in UTF-8, blank-padded to 32 bytes; the other bytes belong to
// the module and are written back as they were.  The vendor attribute
// 0xFFFF0001 holds the token file's path (NUL-terminated, at most 260
// bytes).  Changing the value renames the token in its file.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// The path, name and flag of a soft token (294 bytes).
struct SoftTokenInfo
{
    // The token file, NUL-terminated.
    char path[260];
    // The token name in the ANSI code page: at most 32 bytes and a NUL.
    char name[33];
    // The token flag, 0 or 1.
    uint8_t flag;
};
static_assert(sizeof(SoftTokenInfo) == 294, "SoftTokenInfo keeps its 294 bytes");

// The label of the information object and its attribute with the file path.
inline constexpr char kSoftTokenInfoLabel[] = "Soft Token Info";
inline constexpr CK_ATTRIBUTE_TYPE kSoftTokenPathAttribute = 0xFFFF0001UL;
// Room of the object's value, and where the name lies in it.
inline constexpr size_t kSoftTokenInfoValueSize = 39;
inline constexpr size_t kSoftTokenInfoNameOffset = 3;
inline constexpr size_t kSoftTokenInfoNameSize = 32;

// Opens a read-write session on the slot and finds the information object:
// true when exactly one is there, the session then left open for the
// caller, who closes it.  Otherwise (none, two or more, or a failure)
// "VSC - Failed to find token info object for slot %d", the session closed,
// false.
bool VscFindTokenInfoObject(CK_SLOT_ID slot, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);

// Reads the soft token's information: the file path, the flag and the name
// (the 32 bytes of the value, blank padding kept; shorter when the value is).
// True when a file path was read; the path is empty otherwise.
bool VscGetTokenInfo(CK_SLOT_ID slot, SoftTokenInfo* info);

// Writes the record's flag and name into the information object, keeping
// the module's bytes: the name (read up to its NUL or the end of its field)
// in UTF-8, cut to 32 bytes without splitting a character and padded with
// blanks (the value is then 39 bytes long); an empty name turns the name's
// bytes into blanks and keeps the value's length, so that the module's bytes
// after the name stay.  True when the value was written.
bool VscSetTokenInfo(CK_SLOT_ID slot, const SoftTokenInfo* info);

// The PIN information object of a token: one data object of the product
// that holds a list of name/value pairs, which the token layer uses for the
// PIN history and the time of the last PIN change.  It is read and written
// through the module's own PKCS#11 functions, in a read/write session of its
// own on the slot.
//
// The object: CKO_DATA, CKA_TOKEN true, CKA_PRIVATE true, CKA_APPLICATION
// the product name (UTF-8, at most 31 bytes), CKA_LABEL empty, CKA_VALUE the
// encoded list.  The object is always private, whatever the caller asks:
// the PIN history it may hold must never be readable without the user's
// login.  What the values mean is the token layer's business; they are
// handled as opaque texts and every buffer that held them is wiped.
//
// CKA_VALUE: byte 0 is 0; then per pair a 0 byte, the name (at most 63
// bytes), a 0 byte, the value (at most 255 bytes) and a 0 byte; the whole
// zero-padded to a multiple of 64 bytes.  In memory a list is the sequence
// "name", "value", "name", "value", ... of NUL-terminated texts, ended by an
// empty name (a second NUL).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include "foundation/util/CBuffer.h"

#include <cstddef>

// Names the token layer stores.
#define PIN_INFO_HISTORY "Password History"
#define PIN_INFO_LAST_CHANGE "Password Last Change"

// Longest name and value stored, in bytes.
#define PIN_INFO_NAME_MAX 63
#define PIN_INFO_VALUE_MAX 255

// ---- The list and its encoding -------------------------------------------------

// The bytes of a list including its final NUL (2 for a null or empty list).
size_t PinInfoListSize(const char* list);
// Encodes a list into value: names and values cut to their longest length
// at a character boundary, padded to a multiple of 64 bytes.  False when
// memory is short.
bool PinInfoEncode(const char* list, CBuffer& value);
// Decodes a CKA_VALUE into a new list (release with PinInfoFreeList) and the
// number of pairs read; a value shorter than 3 bytes or not beginning with 0
// holds none, and reading stops at the first empty name or at a text that
// runs past the end.  Null when memory is short.
char* PinInfoDecode(const uint8_t* value, size_t length, size_t* pairs);
// Wipes and frees a list of PinInfoRead or PinInfoDecode (null is fine).
void PinInfoFreeList(char* list);

// ---- The object on the token ------------------------------------------------------

// Opens a serial read/write session on the slot and finds the object, or
// creates it (with a one-byte value 0) when it is missing and create is set.
// True with the session left open for the caller and the object's handle;
// on failure no session stays open.  privateObject is accepted for the
// callers' sake; the object is private in every case (see above).
bool PinInfoOpenObject(CK_SLOT_ID slotId, bool privateObject, bool create, CK_SESSION_HANDLE* session,
                       CK_OBJECT_HANDLE* object);
// Reads the object's list into a new list (PinInfoFreeList); true when it
// holds at least one pair.  *list is null when false.
bool PinInfoRead(CK_SLOT_ID slotId, bool privateObject, char** list);
// Writes the list as the object's value, creating the object when missing.
bool PinInfoWrite(CK_SLOT_ID slotId, bool privateObject, const char* list);
// The value of "Password History" when the object holds it and it is
// shorter than size.
bool PinInfoGetHistory(CK_SLOT_ID slotId, bool privateObject, char* buffer, size_t size);
// Stores the list with the pair of that name replaced by name and value at
// the end, or removed when the value is null or empty.
bool PinInfoSetValue(CK_SLOT_ID slotId, bool privateObject, const char* name, const char* value);

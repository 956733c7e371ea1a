// The token's own data object: one CKO_DATA token object per token (and
// per CKA_PRIVATE value) whose CKA_APPLICATION is the product name and
// whose label is empty, in which the system keeps its per-token settings
// as a list of name and value texts.
//
// The object's CKA_VALUE: one zero byte; for each pair a zero byte, the
// name in UTF-8 (at most 63 bytes), a NUL, the value in UTF-8 (at most 255
// bytes), a NUL; zero bytes up to the next multiple of 64.  A reader stops
// at the first empty name (the padding) or when fewer than four bytes are
// left.
//
// In memory the pairs are a pair list: NUL-terminated texts one after the
// other, name, value, name, value, ..., ended by an empty text, so the list
// ends with two NULs (an empty list is one NUL).  Lists are malloc blocks
// that their holder releases with free().
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Longest name and value the object stores, in UTF-8 bytes.
inline constexpr size_t kDataObjectNameMax = 63;
inline constexpr size_t kDataObjectValueMax = 255;
// The object's value is padded to a multiple of this.
inline constexpr size_t kDataObjectBlock = 64;

// ---- The object -------------------------------------------------------------------------------

// Opens a read-write session on the slot and finds the token's data object
// (public or private): true when exactly one is there or, with create, one
// was created (value one zero byte); the session is then the caller's, who
// closes it.  On false the session is closed.
bool HelperPkcs11OpenDataObject(CK_SLOT_ID slot, bool isPrivate, bool create, CK_SESSION_HANDLE* session,
                                CK_OBJECT_HANDLE* object);

// The object's pairs as a new pair list in *list (texts in the ANSI code
// page, trailing blanks cut), possibly empty.  False (and null) when the
// object does not exist, cannot be read, or its value is no such value
// (shorter than 3 bytes, or not beginning with a zero byte).
bool HelperPkcs11ReadDataObject(CK_SLOT_ID slot, bool isPrivate, char** list);

// Stores the list as the object's value in one C_SetAttributeValue,
// creating the object when it is missing.  True when the value was stored.
// A private object needs a token the caller has logged in to.
bool HelperPkcs11WriteDataObject(CK_SLOT_ID slot, bool isPrivate, const char* list);

// ---- The value format -------------------------------------------------------------------------

// The object's value of a pair list: names cut to 63 and values to 255
// bytes, never inside a UTF-8 character; a pair whose name or value is
// empty then is left out.  A null list is the empty list.
std::vector<uint8_t> HelperPkcs11EncodeDataObjectValue(const char* list);

// The pair list of an object's value (a new malloc block, twice the
// value's size and at least 2 bytes).  A name or value without its NUL ends
// at the value's end, and the walk ends there; a pair whose value is empty
// after its trailing blanks are cut is left out, since the list cannot hold
// an empty value.  False (null) for a value shorter than 3 bytes, one that
// does not begin with a zero byte, or when memory is missing.
bool HelperPkcs11DecodeDataObjectValue(const uint8_t* value, size_t length, char** list);

// ---- Pair lists -------------------------------------------------------------------------------

// The index-th text of the list (0 the first name, 1 its value, ...); null
// at or beyond the end, and for a null list.
const char* HelperPkcs11PairListItem(const char* list, size_t index);

// The list's size in bytes including its final NUL (0 for a null list);
// the number of texts into count when it is given.
size_t HelperPkcs11PairListSize(const char* list, size_t* count);

// The value of the first pair whose name equals name (letter case
// counts), or null.
const char* HelperPkcs11PairListFind(const char* list, const char* name);

// Removes the first pair named name (what follows moves up in place) and,
// when value is not empty, appends the pair name, value: the list is then
// copied into a new block and the old one freed.  The list to use
// afterwards (a null list is taken as empty, and a new empty list is
// returned for it when nothing is appended).  Null when name is null or
// empty, or memory is missing; the old list then stays the caller's.
char* HelperPkcs11PairListSet(char* list, const char* name, const char* value);

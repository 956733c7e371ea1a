// Lists kept as text: string lists (arrays of separately allocated texts
// ended by a null pointer), ";"-separated field lists, pair lists whose
// fields are "first,second", and the attribute values of distinguished names.
//
// Everything allocated here uses malloc; string lists are released with
// StrListFree, list texts of StrPairListSet with free().
#pragma once

#include <cstddef>

// Appends a copy of text to the list (a null list is an empty one) and
// returns the new element; null when memory runs out (the list is then left
// as it was) or text is null.
char* StrListAdd(char*** list, const char* text);
// Frees every text and the array; *list becomes null.
void StrListFree(char*** list);
// A new string list of the ";"-fields of text (each cut to 255 characters),
// in order, up to the first empty field; null when the first field is empty
// or memory runs out.
char** StrListSplit(const char* text);

// Looks key up in a pair list.  A list without a comma is itself the value.
// Otherwise the pairs are taken in order up to the first empty field (a field
// without a comma is skipped): when second is "*" or a prefix of key
// (case-sensitive) the value is first, else when first equals key the value
// is second.  The value is copied when it is shorter than size; the result is
// its length, 0 when none was found or it did not fit.  found, when given,
// tells a found empty value from none.
size_t StrPairListLookup(const char* list, const char* key, char* buffer, size_t size, bool* found = nullptr);
// Builds a new pair list: "key,value" first (when key is given), then the old
// pairs whose second part is not a prefix of value, at most maximum pairs in
// all (0 means 65,535).  Returns a malloc'd text the caller releases with
// free(), or null when memory runs out.
char* StrPairListSet(const char* list, const char* value, const char* key, size_t maximum);

// Collects the values of an attribute in a distinguished-name text such as
// "CN=Alice, O=Example": the text is split at "," (fields cut to 255
// characters), leading blanks skipped and each field split at its first "=".
// A name matches when it equals attribute (any letter case) or, for an
// attribute given as a dotted OID, its short key (2.5.4.3 -> CN ...).  The
// values are joined by ", " as long as the buffer holds them.  Returns
// buffer, or null when no value was found.
char* DnGetAttributeValues(const char* dn, const char* attribute, char* buffer, size_t size);

// Maps a dotted OID to the upper-case short key of a name attribute, or null.
// The built-in table holds the keys of the DER coder (C, CN, O, OU, T, SN, G,
// E, L, DC); the coder may install its own mapping here.
typedef const char* (*DnOidKeyLookup)(const char* oid);
void DnSetOidKeyLookup(DnOidKeyLookup lookup);
const char* DnOidToNameKey(const char* oid);

// Quality rules for new PINs and passwords: a length range and one of three
// rules, checked on a lower-cased copy so that letter case never makes a
// weak PIN acceptable.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>

#ifndef CKR_PIN_INVALID
#define CKR_PIN_INVALID 0x000000A1UL
#endif
#ifndef CKR_PIN_LEN_RANGE
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#endif

// The rules (low 7 bits of the rule argument; any other value only checks
// the length range).
#define PIN_RULE_NO_TRIPLES_NO_SEQUENCES 2 // no "aaa", no "123", "cba", "qwe", "qaz" ...
#define PIN_RULE_NO_TRIPLES 3              // no character three times in a row
#define PIN_RULE_DIGITS_ONLY 4             // digits only

// Checks a new PIN of length bytes.  A maximum of 0, below the minimum or
// above 64 is taken as 64; a minimum then above the maximum as 64.  0 when
// accepted, CKR_PIN_LEN_RANGE for a length out of range, CKR_PIN_INVALID
// when the rule is violated, CKR_HOST_MEMORY when the copy cannot be made,
// CKR_ARGUMENTS_BAD for a null PIN with a length.  The PIN's characters are
// never traced.
CK_RV HelperCheckPinQuality(const char* pin, size_t length, CK_ULONG minimum, CK_ULONG maximum,
                            CK_ULONG rule);

// True when three equal characters follow one another in the text; each
// finding is traced (without the characters) and the scan continues after
// it.
bool HelperHasTripleChars(const char* text, size_t length);

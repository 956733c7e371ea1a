// PKCS#11 numbers as names and back, for trace lines and for tools that
// report results, print mechanisms or take attribute names.
//
// The returned texts are constants, except the hexadecimal fallback texts
// ("0x%.8X" of the low 32 bits of a value without a name): each function
// that has one writes it into a buffer of its own for each thread.  The text
// stays valid until the same thread calls the same function again (or ends);
// calls from other threads never touch it.  A caller that needs the text
// longer keeps its own copy.
#pragma once

#include "pkcs11/types/Pkcs11.h"

// The standard name of every PKCS#11 v2.11 result value (CKR_OK to
// CKR_MUTEX_NOT_LOCKED; CKR_VENDOR_DEFINED has none), plus the vendor results
// CKR_PINS_NOT_EQUAL and CKR_INVALID_VERSION.
const char* Pkcs11ReturnCodeName(CK_RV rv);

// The attribute type of a standard attribute name (exact spelling and case);
// 0xFFFFFFFF for a name that is not known, and for a null name.
CK_ATTRIBUTE_TYPE Pkcs11AttributeFromName(const char* name);

// The standard name of an attribute type known to the module's attribute
// sets (the same names Pkcs11AttributeFromName takes).
const char* Pkcs11AttributeName(CK_ATTRIBUTE_TYPE type);

// The standard name of the hash, HMAC, RSA, EC, DES, RC2, RC4 and AES
// mechanisms the system names in traces and tools; 0 gives "NONE".
const char* Pkcs11MechanismName(CK_MECHANISM_TYPE type);

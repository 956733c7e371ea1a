// The login questions every PIN path asks through the process-wide PKCS#11
// client: log a session in with a PIN text, whether a slot's token is logged
// in for this application, and whether its reader has a PIN pad.
//
// PIN texts arrive in the ANSI code page and reach the module in UTF-8,
// without a terminating NUL; the UTF-8 copy is wiped and freed right after
// the call, so no helper keeps a PIN.
#pragma once

#include "pkcs11/types/Pkcs11.h"

// C_Login of the session as the user type with the PIN text; a null text
// logs in with a null PIN of length 0 (the PIN pad asks the person).  The
// C_Login result; CKR_HOST_MEMORY when the text cannot be converted.
CK_RV HelperPkcs11LoginText(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin);

// True when a session newly opened on the slot (serial, read-write) is in
// state CKS_RW_USER_FUNCTIONS or CKS_RW_SO_FUNCTIONS; false for slot 0 and
// when no session opens.
bool HelperPkcs11IsLoggedIn(CK_SLOT_ID slot);

// True when the module has the vendor extensions and the token of the slot
// reports CKF_PROTECTED_AUTHENTICATION_PATH; a plain PKCS#11 module never
// counts, whatever its token says.
bool HelperPkcs11HasPinPad(CK_SLOT_ID slot);

// The login questions every PIN path asks through the process-wide PKCS#11
// client: log a session in with a PIN text, whether a slot's token is logged
// in for this application, and whether its reader has a PIN pad.  Over
// them, the logins of the card-management helpers: with a PIN text when one
// is given, else through the PIN logon the dialogs install (HelperPinLogon),
// which shows the PIN dialog and logs the token in; the first slot of a
// card before a secondary slot of it; a PIN tried without keeping a
// session; the session of a certificate's token logged out.  Of a
// ShowDialogParams record only the slot, action and certificate are read
// here.
//
// PIN texts arrive in the ANSI code page and reach the module in UTF-8,
// without a terminating NUL; the UTF-8 copy is wiped and freed right after
// the call, so no helper keeps a PIN.
#pragma once

#include "client/ShowDialogParams.h"
#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstdint>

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

// Logs the session in as userType.  A PIN text that is not empty is used
// directly (an already logged-in token counts as success).  Without one, a
// session that is logged in already runs the "Report PIN" commands for its
// slot and the record's certificate; any other session asks the PIN logon
// for the session's slot, with the record's action and certificate.
// 0 on success, CKR_CANCEL when the PIN logon did not end with OK, else the
// failing C_Login or C_GetSessionInfo result.
CK_RV HelperPkcs11LoginSession(UiWindow parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                               const char* pin, const ShowDialogParams* params);

// As HelperPkcs11LoginSession for a session of the record's slot (the record
// is required; CKR_ARGUMENTS_BAD without one).  Without a PIN text the
// first slot of the card is logged in first, in a session of its own, when
// the record names a secondary slot; the record's slot is restored after.
// The caller's session is then logged in when a PIN text is given or its
// slot is not logged in yet.
CK_RV HelperPkcs11LoginSlotGroup(UiWindow parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                 const char* pin, ShowDialogParams* params);

// Tries a PIN (its bytes as given) as the user of the slot's token in a
// session of its own: 0 when it is accepted; CKR_USER_ALREADY_LOGGED_IN
// when the token is logged in already (the PIN was not checked then);
// CKR_FUNCTION_FAILED for a null PIN; else the PKCS#11 error.
CK_RV HelperPkcs11VerifyPin(CK_SLOT_ID slot, void* reserved, const char* pin);

// Finds the certificate and its public key on any token as the signing
// path does (HelperPkcs11FindSignerSession) and logs the session found
// there out unless it is a public one, then closes it.  0
// when logged out or public, CKR_FUNCTION_FAILED when the certificate is on
// no token, else the C_GetSessionInfo or C_Logout error.
CK_RV HelperPkcs11LogoutCertificateSlot(const uint8_t* certificate, uint64_t length);

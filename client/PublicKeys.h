// Public keys on tokens: a key object's public key as DER, and the public
// key object of a certificate, found in a session or made there as a
// session object from the certificate's key.  Through the process-wide
// PKCS#11 client.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CDerKeyPair;

// The public key of a key object as SubjectPublicKeyInfo (CDerKeyPair::
// Encode): true and a new[] buffer the caller releases with delete[].
// HelperPkcs11ReadRsaPublicKey reads CKA_PUBLIC_EXPONENT and CKA_MODULUS,
// HelperPkcs11ReadEcPublicKey CKA_EC_PARAMS and CKA_EC_POINT;
// HelperPkcs11GetPublicKey chooses by CKA_KEY_TYPE (CKK_RSA, CKK_EC; other
// types give false).
bool HelperPkcs11ReadRsaPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                                  uint64_t* length);
bool HelperPkcs11ReadEcPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                                 uint64_t* length);
bool HelperPkcs11GetPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, uint8_t** der,
                              uint64_t* length);

// The session's one public key object of this RSA key (class, type and
// modulus compared); with create, when there is none, a new session object
// that can encrypt, verify, verify-recover and wrap.
bool HelperPkcs11FindOrCreateRsaPublicKey(CDerKeyPair& keyPair, bool create, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE* key);
// The same for an EC key (class, type and point compared); a new object
// can verify, verify-recover and derive, and is made only when the curve
// is known.
bool HelperPkcs11FindOrCreateEcPublicKey(CDerKeyPair& keyPair, bool create, CK_SESSION_HANDLE session,
                                         CK_OBJECT_HANDLE* key);
// The public key object of a certificate's key in the session (found, or
// made with create); RSA and EC keys only.
bool HelperPkcs11PublicKeyFromCertificate(const uint8_t* der, uint64_t length, bool create,
                                          CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key);
// As HelperPkcs11PublicKeyFromCertificate in a new session on the slot (0:
// HelperPkcs11FindTokenSlot without exclusions).  On success the session
// is handed to the caller; on failure it is closed and *session is 0.
bool HelperPkcs11CreatePublicKeyFromCertificate(const uint8_t* der, uint64_t length, bool create,
                                                CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                                CK_OBJECT_HANDLE* key);
// Tries the given slot first, then every other slot with a token in list
// order; the slot where it worked is written back.
bool HelperPkcs11FindKeyOfCertificate(const uint8_t* der, uint64_t length, bool create, CK_SLOT_ID* slot,
                                      CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);

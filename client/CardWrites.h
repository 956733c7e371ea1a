// The write side of certificate management on tokens: a certificate
// written next to its key, a PKCS#12 file or a raw RSA key pair imported,
// a certificate (and its private key) deleted.  Every write logs its
// session in through HelperPkcs11LoginSlotGroup (the card's first slot
// first); certificate writes, PKCS#12 imports and successful certificate
// deletes end with HelperRefresh (0) so that the running agents reload.
//
// Card slot rules (global configuration, section "SmartCard", ";"-lists of
// prefixes of the card family, the CKA_APPLICATION of the card's "Card
// Serial Number" object):
// - NoWriteMapping: families listed here write certificates under the slot
//   of their key; every other card (and every card while the list is
//   missing or empty) writes and deletes them under its first slot.
// - MayCreateWithSecondaryPIN: families that may create objects under the
//   card's second slot (every card while the list is missing or empty).
// [CSP] ReplaceCertificate (a number, 0 off) removes the older certificate
// of a renewed key after a write; [Pkcs11] ReportWrite "-file <path>"
// appends a line for each written certificate to that file.
//
// Inputs that begin with "M" are Base64 text and are decoded in place; the
// buffers handed in must be writable.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>

// Room of the PKCS#12 password the prompt fills (terminator included).
constexpr size_t kHelperPasswordSize = 64;

// The password prompt of the dialogs above this layer (installed by them,
// as the PIN logon is): 1 OK with the password in output, else cancel.
typedef int (*HelperPasswordPromptFunction)(UiWindow parent, char output[kHelperPasswordSize]);
// Installs the prompt (null: none again).
void HelperSetPasswordPrompt(HelperPasswordPromptFunction prompt);

// Writes the certificate (DER, or Base64 text) to a token: next to its
// public key when one is found (CKA_ID and CKA_TOKEN taken from the key),
// else with an empty CKA_ID to the requested slot.  The label is the given
// one, else the subject's display name cut before its first ",".  0 or the
// first failure.
CK_RV HelperPkcs11WriteCertificate(UiWindow parent, const char* pin, CK_SLOT_ID slot, uint8_t* certificate,
                                   uint64_t length, const char* label);
// Imports a PKCS#12 file (DER, or Base64 text) into the slot's token.  The
// password is the given one, else the password prompt's.  On success the
// PFX buffer receives the DER of the first end-entity certificate the
// import made and *length its length (both only when it fits within the
// buffer's *length bytes; else *length is 0).  0, CKR_CANCEL when the
// prompt was cancelled, or the failure.
CK_RV HelperPkcs11ImportPkcs12(UiWindow parent, const char* pin, CK_SLOT_ID slot, uint8_t* pfx,
                               uint64_t* length, const char* label, const char* password, bool extractable);
// Imports an RSA private key (PrivateKeyInfo or the system's own form, DER
// or Base64 text) as a private and a public key object with the 20-byte
// SHA-1 of the modulus as CKA_ID.  0, CKR_ATTRIBUTE_VALUE_INVALID for data
// that is not a whole RSA private key, or the failure.
CK_RV HelperPkcs11ImportKeyPair(UiWindow parent, const char* pin, CK_SLOT_ID slot, bool token, uint8_t* data,
                                uint64_t length, const char* label);
// Deletes the certificate object (found on any token, the requested slot
// first), under the slot the card rules choose.  0, CKR_FUNCTION_FAILED
// when it is on no token, or the failure.
CK_RV HelperPkcs11DeleteCertificate(UiWindow parent, const char* pin, CK_SLOT_ID slot,
                                    const uint8_t* certificate, uint64_t length);
// Deletes the certificate object's private key (first) and the object.
// A failed key destroy keeps the certificate.  0, CKR_FUNCTION_FAILED
// without an object, or the failure.
CK_RV HelperPkcs11DeleteKeyObjects(UiWindow parent, const char* pin, CK_SLOT_ID slot,
                                   CK_OBJECT_HANDLE certificate);
// Gives a key object without CKA_ID (CKK_RSA or CKK_EC) and its partner
// (the other half of the pair) an id: the given one, else the first 8
// bytes of the SHA-1 of its CKA_MODULUS or CKA_EC_POINT.  The partner is
// set first.  True when both received it.
bool HelperPkcs11UpdateKeyId(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE key,
                             CK_OBJECT_HANDLE partner, const uint8_t* id, CK_ULONG idLength);
// True when certificates of this key slot go to the card's first slot.
bool HelperPkcs11MapWriteToFirstSlot(CK_SLOT_ID slot);
// True (and *slot the card's second slot) when objects may be created
// under the second slot of the card of *slot.
bool HelperPkcs11MayCreateWithSecondaryPin(CK_SLOT_ID* slot);
// An older certificate object of the same key as the new one (same issuer
// and subject, a serial number of the same length but other bytes, the
// same SubjectPublicKeyInfo) on the card of the session's slot; 0 when
// none.
CK_OBJECT_HANDLE HelperPkcs11FindDuplicateCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
// Traces the written certificate and appends the report line when [Pkcs11]
// ReportWrite names a file.
void HelperPkcs11ReportWrite(CK_SLOT_ID slot, const uint8_t* certificate, uint64_t length);
// On an Oberthur IAS ECC token: records the key in the card's key
// containers (nothing for an empty id).
void HelperPkcs11OberthurSetContainer(CK_SLOT_ID slot, CK_SESSION_HANDLE session, uint8_t keyUsage,
                                      const uint8_t* id, CK_ULONG idLength);
// On an Oberthur IAS ECC token: takes the object's key (its CKA_ID) out of
// the card's key containers.
void HelperPkcs11OberthurRemoveContainer(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

// The report line of a written certificate: "serial;e-mail;issuer;subject;"
// and a line feed, each field with ';', CR and LF replaced by blanks so
// that no text of the certificate can end a field or a line.
void HelperPkcs11ReportLine(const char* serial, const char* email, const char* issuer, const char* subject,
                            char* line, size_t size);

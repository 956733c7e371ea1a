// The PKCS#11 families of the console test tool: EC key derivation, RSA
// signing of a DigestInfo made here, RSA hash-and-sign and RSA encryption,
// each through the process-wide client on a card slot or the test soft
// token's slot, every variant reported with TestToolReport.
//
// A mechanism counts as present only with the size in its bounds and the
// flags its use needs (CKF_SIGN and CKF_VERIFY for signing, CKF_ENCRYPT and
// CKF_DECRYPT for encryption, CKF_DERIVE for derivation); else the variant
// reports "-".  So a signature with an encryption-only padding is reported
// unsupported, not failed.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

// True when the family ran (false when the client cannot be initialised).
bool TestPkcs11Derive(uint64_t id, CK_SLOT_ID slot, const char* pin);
bool TestPkcs11Encrypt(uint64_t id, CK_SLOT_ID slot, const char* pin);
// Both signing families with "PIN1" on the slot; with a PIN2 again on the
// next slot (the reader's second application) with "PIN2".
bool TestPkcs11Sign(uint64_t id, CK_SLOT_ID slot, bool soft, const char* pin, const char* pin2);
bool TestPkcs11SignDigest(uint64_t id, CK_SLOT_ID slot, const char* pin, const char* pinName);
bool TestPkcs11DigestSign(uint64_t id, CK_SLOT_ID slot, const char* pin, const char* pinName);

// True when the mechanism is listed with the size in its bounds and all the
// flags (derivation on a card slot, below 100, also needs CKF_HW).
bool TestPkcs11MechanismUsable(CK_ULONG count, const CK_MECHANISM_TYPE* types, const CK_MECHANISM_INFO* infos,
                               CK_MECHANISM_TYPE mechanism, CK_ULONG bits, CK_FLAGS flags);

// The RSA keys a family tests are found by their public halves: of the
// size, CKA_TOKEN, and CKA_VERIFY for signing (a public key carries no
// CKA_SIGN) or CKA_ENCRYPT for encryption; each is replaced by its private
// partner of the same CKA_ID.
//
// True when an OAEP message of length bytes fits a key of bits with the
// hash (k >= length + 2 hLen + 2); a key too small for the hash reports "_"
// (the combination is not meaningful) instead of a failure.
bool TestPkcs11OaepFits(CK_ULONG bits, CK_MECHANISM_TYPE hash, CK_ULONG length);

// The template of a derived key: 4 attributes, 5 with a key size.
CK_ULONG TestPkcs11DerivedTemplate(CK_KEY_TYPE keyType, CK_ULONG bits, CK_ATTRIBUTE* attributes,
                                   CK_OBJECT_CLASS* keyClass, CK_BBOOL* no, CK_BBOOL* yes, CK_KEY_TYPE* type,
                                   CK_ULONG* length);

// The mechanism's name without "CKM_".
const char* TestPkcs11MechanismName(CK_MECHANISM_TYPE type);

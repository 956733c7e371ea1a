// One record that computes any of our digests and MACs, driven by PKCS#11
// mechanism numbers: the digest and MAC engines, the signing engines, the
// certificate helpers and the hash objects of the CryptoAPI provider use it.
//
// A MAC mechanism takes its whole message in one DigestUpdate: each update
// computes the complete MAC of the data of that call under the key given to
// DigestInit, replacing any earlier result (the engines collect multi-part
// input and make one call).  DigestFinal without an update gives the MAC of
// the empty message.
#pragma once

#include "der/crypto/Md5.h"
#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/Sha512.h"
#include "pkcs11/types/Pkcs11Base.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"

#include <cstddef>
#include <cstdint>

struct DigestContext
{
    Md5State md5;         // CKM_MD5
    Sha1Context sha1;     // CKM_SHA_1; the result of CKM_SHA_1_HMAC
    Sha256State sha256;   // CKM_SHA224, CKM_SHA256; the result of their HMAC forms
    Sha512State sha512;   // CKM_SHA384, CKM_SHA512; the result of their HMAC forms
    uint8_t cmac[16];     // the result of CKM_AES_CMAC
    uint32_t mechanism;   // as given to DigestInit
    int32_t outputLength; // bytes DigestFinal writes; 0 after a failed DigestInit
    const uint8_t* key;   // MAC key, borrowed from the caller until DigestFinal
    size_t keyLength;     // 0 = no key

    // Hash states and MAC results derived from a key are not left behind.
    ~DigestContext();
};

// Output bytes of a mechanism (16 MD5, 20 SHA-1, 28 SHA-224, 32 SHA-256, 48
// SHA-384, 64 SHA-512 and their HMAC forms, 16 AES-CMAC whatever the AES key
// size); 0 for any other.
uint32_t DigestLength(CK_MECHANISM_TYPE mechanism);

// The digest mechanism of a raw hash or a DER DigestInfo of this length (16
// or 34 MD5, 20 or 35 SHA-1, 28 or 47 SHA-224, 32 or 51 SHA-256, 48 or 67
// SHA-384, 64 or 83 SHA-512); 0 for any other length.
CK_MECHANISM_TYPE DigestMechanismFromLength(size_t length);

// Clears the context and starts the mechanism; the key (MAC mechanisms)
// must stay valid until DigestFinal.  CKR_MECHANISM_INVALID for an unknown
// mechanism and for CKM_AES_CMAC without a 16-, 24- or 32-byte key (AES-128,
// AES-192 or AES-256).
CK_RV DigestInit(DigestContext& context, CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLength);

// Digests: adds data.  MACs: computes the MAC of exactly this data.
// CKR_FUNCTION_NOT_SUPPORTED for CKM_MD5_HMAC; CKR_MECHANISM_INVALID for a
// context without a known mechanism.
CK_RV DigestUpdate(DigestContext& context, const void* data, size_t length);

// Writes the result (out holds at least DigestLength(mechanism) bytes; the
// size is not checked), sets outLength to the output length, forgets the
// key and wipes the hash states on every path.
CK_RV DigestFinal(DigestContext& context, uint8_t* out, CK_ULONG& outLength);

// MD5 of exactly 12 bytes of data; copies the first min(16, length) bytes of
// the digest to out and sets length to that number.
bool DigestMd5Of12(const uint8_t data[12], uint8_t* out, CK_ULONG& length);

// The encodings that turn data into an RSA block of the modulus length and
// back (RFC 8017): PKCS#1 v1.5 block types 1 (signatures) and 2
// (encryption), EME-OAEP, EMSA-PSS and the mask generation function MGF1.
// They need no session: the asymmetric engines, certificate verification
// and the CMS helpers call them on plain buffers.
//
// The decoders of encryption blocks (PKCS#1 v1.5 type 2 and OAEP) run the
// same steps whatever the block holds and report every fault with one code,
// CKR_ENCRYPTED_DATA_INVALID, so that a caller learns nothing about which
// check failed.  Trace messages begin "EngineAssymetric - ", as the engines
// that first carried these encodings.
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// The parameters of the OAEP and PSS encodings, copied from the caller's
// mechanism at initialisation.
struct AsymmetricParameters
{
    // CK_RSA_PKCS_OAEP_PARAMS
    CK_MECHANISM_TYPE oaepHash = 0;
    CK_ULONG oaepMgf = 0;
    CK_ULONG oaepSource = 0;
    CBuffer oaepLabel;
    // CK_RSA_PKCS_PSS_PARAMS
    CK_MECHANISM_TYPE pssHash = 0;
    CK_ULONG pssMgf = 0;
    CK_ULONG saltLength = 0;
    // A fixed salt given behind the PSS parameters (saltLength bytes), or
    // empty for a random salt of saltLength bytes.
    CBuffer salt;
    // No PSS parameters were given: signing uses a random salt of the hash
    // length and verification accepts any salt length.
    bool saltAny = false;
};

// PKCS#1 v1.5 block types.
constexpr uint8_t kPkcs1BlockSignature = 1;
constexpr uint8_t kPkcs1BlockEncryption = 2;

// PKCS#1 v1.5 encoding of data in place into a block of k bytes:
// 00 || blockType || PS || 00 || data, PS being 0xFF bytes (type 1) or
// random non-zero bytes (type 2), at least eight of them.
// CKR_DATA_LEN_RANGE when the data does not fit, CKR_DEVICE_ERROR for
// another block type.
CK_RV Pkcs1Encode(CBuffer& data, uint64_t k, uint8_t blockType);
// PKCS#1 v1.5 decoding of a block in place to its message.  Type 2 checks
// the block in constant time and gives CKR_ENCRYPTED_DATA_INVALID for every
// fault; type 1 gives CKR_DATA_INVALID; CKR_DEVICE_ERROR for another type.
CK_RV Pkcs1Decode(CBuffer& data, uint8_t blockType);

// MGF1 of RFC 8017: mgf CKG_MGF1_SHA1 .. CKG_MGF1_SHA224; the mask is
// copied into output (copy) or XORed onto it.  CKR_MECHANISM_INVALID for an
// unknown mgf.
CK_RV Mgf1(CK_ULONG mgf, const uint8_t* seed, size_t seedLength, uint8_t* output, size_t outputLength,
           bool copy);
// EME-OAEP encoding of the message in data into a block of k bytes.
CK_RV OaepEncode(CBuffer& data, uint64_t k, const AsymmetricParameters& parameters);
// EME-OAEP decoding of a block in place; every fault gives
// CKR_ENCRYPTED_DATA_INVALID after the same work.
CK_RV OaepDecode(CBuffer& data, const AsymmetricParameters& parameters);
// EMSA-PSS encoding of a message hash into a block of k bytes for a modulus
// of modulusBits bits (0: 8k).
CK_RV PssEncode(CBuffer& data, uint64_t k, const AsymmetricParameters& parameters, uint64_t modulusBits);
// EMSA-PSS decoding of a block in place to salt || H.  The caller compares H
// with the hash of 8 zero bytes || message hash || salt (HashParts).
CK_RV PssDecode(CBuffer& data, const AsymmetricParameters& parameters, uint64_t modulusBits);
// The digest mechanism of an MGF1 value; 0 for none.
CK_MECHANISM_TYPE Mgf1Hash(CK_ULONG mgf);

// One piece of the input of HashParts.
struct HashPart
{
    const uint8_t* data;
    size_t length;
};
// The hash of the concatenated parts into out (DigestLength(mechanism)
// bytes).
CK_RV HashParts(CK_MECHANISM_TYPE mechanism, std::initializer_list<HashPart> parts, uint8_t* out);

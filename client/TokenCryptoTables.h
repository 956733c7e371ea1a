// The translation between the algorithm identifiers of certificates and
// CMS messages (dotted OID text, DerAlgorithm records) and what a token
// operation needs: signature mechanisms by key type and digest, PKCS#1
// DigestInfo blocks, RSASSA-PSS and RSAES-OAEP parameters, and the
// content-encryption, key-transport, key-wrap and ECDH mechanisms.
//
// Mechanisms with parameters come as HelperPkcs11Mechanism, which owns the
// parameter bytes its CK_MECHANISM points to (it may be moved, not copied).
// Results: CKR_OK or CKR_FUNCTION_FAILED (6) for what the tables do not
// know, DER codes for the coders.
#pragma once

#include "der/asn1/Der.h"
#include "der/crypto/Pkcs11RsaParams.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <vector>

// Mechanism parameter records of PKCS#11 that the vocabulary lacks.
struct HelperPkcs11Rc2CbcParams
{
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
};

// Key derivation functions of CK_ECDH1_DERIVE_PARAMS.
constexpr CK_ULONG kCkdSha224Kdf = 5;
constexpr CK_ULONG kCkdSha256Kdf = 6;
constexpr CK_ULONG kCkdSha384Kdf = 7;
constexpr CK_ULONG kCkdSha512Kdf = 8;

// A mechanism and the bytes of its parameter.
class HelperPkcs11Mechanism
{
public:
    HelperPkcs11Mechanism() = default;
    HelperPkcs11Mechanism(const HelperPkcs11Mechanism&) = delete;
    HelperPkcs11Mechanism& operator=(const HelperPkcs11Mechanism&) = delete;
    HelperPkcs11Mechanism(HelperPkcs11Mechanism&&) = default;
    HelperPkcs11Mechanism& operator=(HelperPkcs11Mechanism&&) = default;

    // The mechanism without parameter.
    void Set(CK_MECHANISM_TYPE type);
    // The mechanism with a copy of the parameter bytes.
    void Set(CK_MECHANISM_TYPE type, const void* parameter, size_t length);
    // RSAES-OAEP with the label (copied; none when empty), source
    // CKZ_DATA_SPECIFIED.
    void SetOaep(CK_MECHANISM_TYPE hash, CK_ULONG mgf, const uint8_t* label, size_t labelLength);

    CK_MECHANISM* Get() { return &m_mechanism; }
    const CK_MECHANISM& Mechanism() const { return m_mechanism; }
    CK_MECHANISM_TYPE Type() const { return m_mechanism.mechanism; }
    // The IV of a block-cipher mechanism (its whole parameter; for RC2 the
    // IV inside CK_RC2_CBC_PARAMS), empty for none.
    std::vector<uint8_t> Iv() const;
    // Replaces the IV (same length as the current one); false otherwise.
    bool SetIv(const uint8_t* iv, size_t length);

private:
    CK_MECHANISM m_mechanism{};
    std::vector<uint8_t> m_parameter;
    std::vector<uint8_t> m_label;
};

// Digest mechanisms and their OIDs.
CK_MECHANISM_TYPE HelperPkcs11DigestFromOid(const char* oid);
// The PKCS#11 mechanism of a digest, HMAC or signature algorithm OID; 0
// when unknown.
CK_MECHANISM_TYPE HelperPkcs11MechanismFromOid(const char* oid);
// CKG_MGF1_* of an MGF1 digest mechanism, 0 when unknown.
CK_ULONG HelperPkcs11MgfOfDigest(CK_MECHANISM_TYPE digest);

// The signature mechanism for the key's CKA_KEY_TYPE and the digest
// mechanism (0 = none); 0 when the key type cannot be read, is neither RSA
// nor EC, or the pair has no entry.
CK_MECHANISM_TYPE HelperPkcs11SignMechanism(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                            CK_MECHANISM_TYPE digest);
// The same from the key type itself.
CK_MECHANISM_TYPE HelperPkcs11SignMechanismOfKeyType(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE digest);
// Size in bytes of the key's public value: CKA_MODULUS for RSA, CKA_EC_POINT
// minus its 2-byte OCTET STRING head for EC; false for other key types.
bool HelperPkcs11GetKeySize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ULONG* size);

// PKCS#1 DigestInfo of the digest (digest mechanism 0: the digest alone).
// A null buffer only sets the length needed.  A digest of the wrong length
// or a buffer too small gives false and length 0.
bool HelperPkcs11EncodeDigestInfo(CK_MECHANISM_TYPE digest, const uint8_t* value, CK_ULONG valueLength,
                                  uint8_t* buffer, CK_ULONG* length);

// RSASSA-PSS-params: hash and MGF hash (both SHA-1 when absent), the salt
// length of [2] (20 when absent) and an OCTET STRING after the fields as
// extra value.  0 or a negative DER code; an MGF other than MGF1 is -3.
int32_t HelperPkcs11DecodeRsaParams(const uint8_t* der, uint64_t length, DerAlgorithm* hash,
                                    DerAlgorithm* mgfHash, DerValue* extra, uint64_t* saltLength = nullptr);
// RSAES-OAEP-params: hash, MGF hash (both SHA-1 when absent) and the label
// of a pSourceFunc (empty when absent).  0 or a negative DER code.
int32_t Pkcs7DecodeOaepParams(const uint8_t* der, uint64_t length, DerAlgorithm* hash, DerAlgorithm* mgfHash,
                              DerValue* source);
// CKM_RSA_PKCS_PSS's CK_RSA_PKCS_PSS_PARAMS from RSASSA-PSS-params: hash,
// MGF and salt length as the parameters give them.  Empty DER gives true
// and no parameter; an undecodable value or an unknown hash gives false.
bool HelperPkcs11PssMechanism(const uint8_t* der, uint64_t length, HelperPkcs11Mechanism* mechanism);

// Content encryption by OID, with a fresh random IV: 0 or 6.
CK_RV HelperPkcs11ContentCipherOid(const char* oid, HelperPkcs11Mechanism* mechanism, CK_KEY_TYPE* keyType,
                                   CK_ULONG* keyLength);
// Content decryption by the message's algorithm with the IV of its
// parameters: 0 or 6 (unknown OID, missing or malformed IV).
CK_RV HelperPkcs11CipherMechanism(const DerAlgorithm& algorithm, HelperPkcs11Mechanism* mechanism,
                                  CK_KEY_TYPE* keyType, CK_ULONG* keyLength);
// Key transport (RSAES-OAEP or rsaEncryption) and the content cipher: 0 or
// 6; another key-encryption OID gives 0 and leaves both mechanisms unset.
CK_RV HelperPkcs11KeyTransportMechanism(const DerAlgorithm& keyEncryption, const DerAlgorithm& content,
                                        HelperPkcs11Mechanism* unwrap,
                                        HelperPkcs11Mechanism* contentMechanism, CK_KEY_TYPE* keyType,
                                        CK_ULONG* keyLength);
// ECDH key agreement: the scheme, the key wrap inside it and the content
// cipher; 0 or 6.
struct HelperPkcs11KeyAgreement
{
    CK_MECHANISM_TYPE derive = 0;
    CK_MECHANISM_TYPE kdfDigest = 0;
    CK_MECHANISM_TYPE wrap = 0;
    CK_KEY_TYPE wrapKeyType = 0;
    CK_ULONG wrapKeyLength = 0;
    HelperPkcs11Mechanism content;
    CK_KEY_TYPE contentKeyType = 0;
    CK_ULONG contentKeyLength = 0;
};
CK_RV HelperPkcs11KeyAgreementMechanism(const DerAlgorithm& keyEncryption, const DerAlgorithm& content,
                                        HelperPkcs11KeyAgreement* agreement);
// Key transport and key wrap on the encrypting side: 0 or 6.
CK_RV HelperPkcs11KeyWrapOid(const char* oid, HelperPkcs11Mechanism* mechanism);
// ECDH scheme OID -> derive mechanism and KDF digest: 0 or 6.
CK_RV HelperPkcs11EcdhKdfOid(const char* oid, CK_MECHANISM_TYPE* derive, CK_MECHANISM_TYPE* kdfDigest);
// The key-transport OID for a content cipher: RSAES-OAEP for AES-CBC,
// rsaEncryption for every other.
const char* HelperPkcs11KeyTransportOid(const char* contentOid);

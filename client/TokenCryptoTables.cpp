// The algorithm tables of the token operations: each concept is one table
// of rows, read by the lookups below.
#include "client/TokenCryptoTables.h"

#include "client/CWrapperPkcs11.h"
#include "der/crypto/DigestContext.h"
#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"

#include <cstddef>
#include <cstring>

namespace
{

constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";
constexpr const char* kOidOaep = "1.2.840.113549.1.1.7";
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
// Used both as the SHA-1 row's OID in kDigests and by SetSha1, so a default filled in by a
// parameter decoder resolves to that row in HelperPkcs11DigestFromOid.
constexpr const char* kOidSha1 = "1.3.14.3.2.26";

// A null on either side counts as no match, even when both are null. The table lookups lean on
// this: a null OID runs through the rows and ends as not found instead of reaching strcmp, which
// must not be given null.
bool Same(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// Digests: OID, mechanism, length and the PKCS#1 DigestInfo prefix
// (RFC 8017, section 9.2).
struct DigestRow
{
    const char* oid;
    CK_MECHANISM_TYPE mechanism;
    // 0 marks a digest without an MGF here, as in the MD5 row. Callers read that 0 as a refusal,
    // just like an unknown digest.
    CK_ULONG mgf;
    // The count of prefix bytes in use. Shorter prefixes leave the rest of the array zero, so
    // copying the whole array would put stray zeros before the digest.
    uint8_t prefixLength;
    // Sized for the longest prefix in the table, 19 bytes; a digest with a longer one needs a
    // larger array.
    uint8_t prefix[19];
};

constexpr DigestRow kDigests[] = {
    {"1.2.840.113549.2.5",
     CKM_MD5,
     0,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {kOidSha1,
     CKM_SHA_1,
     CKG_MGF1_SHA1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {"2.16.840.1.101.3.4.2.4",
     CKM_SHA224,
     CKG_MGF1_SHA224,
     19,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00,
      0x04, 0x1C}},
    {"2.16.840.1.101.3.4.2.1",
     CKM_SHA256,
     CKG_MGF1_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {"2.16.840.1.101.3.4.2.2",
     CKM_SHA384,
     CKG_MGF1_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {"2.16.840.1.101.3.4.2.3",
     CKM_SHA512,
     CKG_MGF1_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

// Returns a pointer into the constant table, so it stays valid for the whole run. No row has
// mechanism 0, so the 0 that HelperPkcs11DigestFromOid gives for an unknown OID ends as null here
// too.
const DigestRow* DigestByMechanism(CK_MECHANISM_TYPE mechanism)
{
    for (const DigestRow& row : kDigests)
        if (row.mechanism == mechanism)
            return &row;
    return nullptr;
}

// Algorithm OIDs with a mechanism of their own besides the digests: HMACs
// (RFC 4231 identifiers) and signatures.
struct OidRow
{
    const char* oid;
    CK_MECHANISM_TYPE mechanism;
};

// Several OIDs may share a mechanism: the first two rows both lead to CKM_SHA_1_HMAC. The table
// therefore works from OID to mechanism, and a reverse lookup would not be unique.
constexpr OidRow kAlgorithms[] = {
    {"1.3.6.1.5.5.8.1.2", CKM_SHA_1_HMAC},          {"1.2.840.113549.2.7", CKM_SHA_1_HMAC},
    {"1.2.840.113549.2.8", CKM_SHA224_HMAC},        {"1.2.840.113549.2.9", CKM_SHA256_HMAC},
    {"1.2.840.113549.2.10", CKM_SHA384_HMAC},       {"1.2.840.113549.2.11", CKM_SHA512_HMAC},
    {"1.2.840.113549.1.1.4", CKM_MD5_RSA_PKCS},     {"1.2.840.113549.1.1.5", CKM_SHA1_RSA_PKCS},
    {"1.2.840.113549.1.1.10", CKM_RSA_PKCS_PSS},    {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS},
    {"1.2.840.113549.1.1.12", CKM_SHA384_RSA_PKCS}, {"1.2.840.113549.1.1.13", CKM_SHA512_RSA_PKCS},
    {"1.2.840.113549.1.1.14", CKM_SHA224_RSA_PKCS}, {"1.2.840.10045.4.1", CKM_ECDSA_SHA1},
    {"1.2.840.10045.4.3.1", CKM_ECDSA_SHA224},      {"1.2.840.10045.4.3.2", CKM_ECDSA_SHA256},
    {"1.2.840.10045.4.3.3", CKM_ECDSA_SHA384},      {"1.2.840.10045.4.3.4", CKM_ECDSA_SHA512},
};

// Signature mechanisms by digest: RSA and EC.
struct SignRow
{
    // 0 stands for no digest: that row gives the raw mechanisms, where the caller hands over the
    // finished input itself.
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE rsa;
    // 0 when the digest has no EC mechanism, as for MD5. The lookup returns it unchanged, so it
    // reads as not supported.
    CK_MECHANISM_TYPE ec;
};

constexpr SignRow kSignMechanisms[] = {
    {0, CKM_RSA_PKCS, CKM_ECDSA},
    {CKM_MD5, CKM_MD5_RSA_PKCS, 0},
    {CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1},
    {CKM_SHA224, CKM_SHA224_RSA_PKCS, CKM_ECDSA_SHA224},
    {CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256},
    {CKM_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384},
    {CKM_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512},
};

// Content ciphers; ivLength 0 for a cipher without IV.
struct CipherRow
{
    const char* oid;
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE mechanism;
    // In bytes. The three AES rows share key type and mechanism and differ only here, so the OID
    // is what decides between 16, 24 and 32.
    CK_ULONG keyLength;
    // Also the number of bytes SetCipher copies from the IV and the length IvOfParameters insists
    // on for an OCTET STRING. HelperPkcs11ContentCipherOid builds the IV in a 16-byte buffer, so a
    // row with a larger value needs that buffer enlarged.
    CK_ULONG ivLength;
};

constexpr CipherRow kCiphers[] = {
    {"1.3.14.3.2.7", CKK_DES, CKM_DES_CBC_PAD, 8, 8},
    {"1.2.840.113549.3.7", CKK_DES3, CKM_DES3_CBC_PAD, 24, 8},
    {"1.2.840.113549.3.2", CKK_RC2, CKM_RC2_CBC_PAD, 16, 8},
    {"1.2.840.113549.3.4", CKK_RC4, CKM_RC4, 16, 0},
    {"2.16.840.1.101.3.4.1.2", CKK_AES, CKM_AES_CBC_PAD, 16, 16},
    {"2.16.840.1.101.3.4.1.22", CKK_AES, CKM_AES_CBC_PAD, 24, 16},
    {"2.16.840.1.101.3.4.1.42", CKK_AES, CKM_AES_CBC_PAD, 32, 16},
};

const CipherRow* CipherByOid(const char* oid)
{
    for (const CipherRow& row : kCiphers)
        if (Same(row.oid, oid))
            return &row;
    return nullptr;
}

// Key wraps inside key-agreement identifiers, and the encrypting side's
// key-transport and key-wrap mechanisms.
struct WrapRow
{
    const char* oid;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG keyLength;
};

// The AES rows differ only in key length, so a caller that needs the size of the wrapping key must
// take it from the row and cannot tell it from the mechanism.
constexpr WrapRow kWraps[] = {
    {"1.2.840.113549.1.9.16.3.6", CKM_DES3_ECB, CKK_DES3, 24},
    {"2.16.840.1.101.3.4.1.5", CKM_AES_ECB, CKK_AES, 16},
    {"2.16.840.1.101.3.4.1.25", CKM_AES_ECB, CKK_AES, 24},
    {"2.16.840.1.101.3.4.1.45", CKM_AES_ECB, CKK_AES, 32},
};

const WrapRow* WrapByOid(const char* oid)
{
    for (const WrapRow& row : kWraps)
        if (Same(row.oid, oid))
            return &row;
    return nullptr;
}

// ECDH schemes (RFC 5753 and SEC 1 identifiers).
struct SchemeRow
{
    const char* oid;
    CK_MECHANISM_TYPE derive;
    CK_MECHANISM_TYPE kdfDigest;
};

// Three groups of five, by derive mechanism: plain ECDH, cofactor ECDH and ECMQV, each with SHA-1
// and the four SHA-2 digests. The OID alone fixes both the derivation and the KDF digest.
constexpr SchemeRow kSchemes[] = {
    {"1.3.133.16.840.63.0.2", CKM_ECDH1_DERIVE, CKM_SHA_1},
    {"1.3.132.1.11.0", CKM_ECDH1_DERIVE, CKM_SHA224},
    {"1.3.132.1.11.1", CKM_ECDH1_DERIVE, CKM_SHA256},
    {"1.3.132.1.11.2", CKM_ECDH1_DERIVE, CKM_SHA384},
    {"1.3.132.1.11.3", CKM_ECDH1_DERIVE, CKM_SHA512},
    {"1.3.133.16.840.63.0.3", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA_1},
    {"1.3.132.1.14.0", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA224},
    {"1.3.132.1.14.1", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA256},
    {"1.3.132.1.14.2", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA384},
    {"1.3.132.1.14.3", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA512},
    {"1.3.133.16.840.63.0.16", CKM_ECMQV_DERIVE, CKM_SHA_1},
    {"1.3.132.1.15.0", CKM_ECMQV_DERIVE, CKM_SHA224},
    {"1.3.132.1.15.1", CKM_ECMQV_DERIVE, CKM_SHA256},
    {"1.3.132.1.15.2", CKM_ECMQV_DERIVE, CKM_SHA384},
    {"1.3.132.1.15.3", CKM_ECMQV_DERIVE, CKM_SHA512},
};

// The elements of a SEQUENCE, one at a time.
class SequenceReader
{
public:
    // False when der is no SEQUENCE filling the bytes.
    bool Open(const uint8_t* der, uint64_t length)
    {
        DerValue contents;
        if (!der || DerGetTaggedValue(der, length, &contents, kDerTagSequence) != kDerOk)
            return false;
        // The tagged read alone would accept bytes after the SEQUENCE, so header and contents must
        // add up to the whole input. With 5 bytes 30 03 02 01 05 the header is 2 and the contents
        // 3, which fits; a sixth byte gives 5 against 6 and is refused.
        uint64_t header = 0;
        if (DerGetLength(der, length, &header) < 0 || header + contents.length != length)
            return false;
        // Reading starts at the contents, behind the SEQUENCE header. An empty SEQUENCE leaves 0
        // bytes, so AtEnd is true at once and the decoders keep their defaults.
        m_next = contents.data;
        m_left = contents.length;
        return true;
    }
    bool AtEnd() const { return m_left == 0; }
    // The next element: its tag, the whole element and its contents.
    int32_t Next(uint8_t* tag, DerValue* element, DerValue* contents)
    {
        uint64_t header = 0;
        // A negative result is a DER error code and is passed on as it is; the outputs and the
        // position then stay unchanged. A caller must leave its loop on such an error, since
        // another call would meet the same bytes again.
        const int32_t length = DerGetLength(m_next, m_left, &header);
        if (length < 0)
            return length;
        *tag = m_next[0];
        *element = {m_next, header + static_cast<uint64_t>(length)};
        *contents = {m_next + header, static_cast<uint64_t>(length)};
        // The step covers header and contents, so a nested element is passed over as a whole and
        // not entered.
        m_next += element->length;
        m_left -= element->length;
        return kDerOk;
    }

private:
    const uint8_t* m_next = nullptr;
    uint64_t m_left = 0;
};

// Replaces the whole record, so parameters from an earlier use do not stay behind next to the new
// OID.
void SetSha1(DerAlgorithm* algorithm)
{
    *algorithm = DerAlgorithm{};
    std::strcpy(algorithm->oidText, kOidSha1);
}

// The AlgorithmIdentifier inside an explicit tag's contents.
int32_t DecodeTaggedAlgorithm(const DerValue& contents, DerAlgorithm* algorithm)
{
    return DerDecodeAlgorithm(contents.data, contents.length, algorithm);
}

// An MGF1 identifier inside [1]: its hash; -3 for another MGF.
int32_t DecodeMgf(const DerValue& contents, DerAlgorithm* mgfHash)
{
    DerAlgorithm mgf;
    int32_t rc = DecodeTaggedAlgorithm(contents, &mgf);
    if (rc != kDerOk)
        return rc;
    if (!Same(mgf.oidText, kOidMgf1))
        return kDerBadEncoding;
    if (mgf.parameters.Empty())
    {
        SetSha1(mgfHash);
        return kDerOk;
    }
    return DerDecodeAlgorithm(mgf.parameters.data, mgf.parameters.length, mgfHash);
}

// The IV of a cipher's parameters: DES, DES3 and AES carry an OCTET STRING,
// RC2 the RC2-CBC-Parameter ending with it.
bool IvOfParameters(const CipherRow& row, const DerValue& parameters, DerValue* iv)
{
    if (parameters.Empty())
        return false;
    // The RC2 parameters may begin with a version INTEGER of varying size, so the IV is located
    // from the end: tag, length and 8 bytes make 10. With a 3-byte INTEGER in front the contents
    // are 13 bytes long and the OCTET STRING starts at offset 3.
    if (row.mechanism == CKM_RC2_CBC_PAD)
    {
        DerValue contents;
        if (DerGetTaggedValue(parameters.data, parameters.length, &contents, kDerTagSequence) != kDerOk ||
            contents.length < 10)
            return false;
        const uint8_t* octets = contents.data + contents.length - 10;
        if (octets[0] != kDerTagOctetString || octets[1] != 8)
            return false;
        *iv = {octets + 2, 8};
        return true;
    }
    if (DerGetTaggedValue(parameters.data, parameters.length, iv, kDerTagOctetString) != kDerOk)
        return false;
    // SetCipher copies ivLength bytes without a length of its own to compare, so a shorter IV
    // accepted here would be read past its end.
    return iv->length == row.ivLength;
}

// The IV must hold row.ivLength bytes, or 8 for RC2. It is not touched for a cipher without IV, so
// RC4 may come with a null pointer.
void SetCipher(const CipherRow& row, const uint8_t* iv, HelperPkcs11Mechanism* mechanism)
{
    if (row.ivLength == 0)
        mechanism->Set(row.mechanism);
    else if (row.mechanism == CKM_RC2_CBC_PAD)
    {
        HelperPkcs11Rc2CbcParams parameters{};
        std::memcpy(parameters.iv, iv, sizeof parameters.iv);
        mechanism->Set(row.mechanism, &parameters, sizeof parameters);
    }
    else
        mechanism->Set(row.mechanism, iv, row.ivLength);
}

} // namespace

// ---- HelperPkcs11Mechanism ------------------------------------------------

void HelperPkcs11Mechanism::Set(CK_MECHANISM_TYPE type)
{
    m_parameter.clear();
    m_label.clear();
    m_mechanism = {type, nullptr, 0};
}

// The bytes are copied, so the caller's parameter may be a local variable. They must not come from
// this object's own m_parameter, because assign does not allow a source inside the vector it
// fills.
void HelperPkcs11Mechanism::Set(CK_MECHANISM_TYPE type, const void* parameter, size_t length)
{
    m_label.clear();
    const uint8_t* bytes = static_cast<const uint8_t*>(parameter);
    m_parameter.assign(bytes, bytes + length);
    // The CK_MECHANISM points into m_parameter's buffer, so any change that may reallocate the
    // vector has to set this pointer again. A move hands the buffer over as it is, which keeps the
    // pointer good in the new object.
    m_mechanism = {type, m_parameter.empty() ? nullptr : m_parameter.data(), m_parameter.size()};
}

void HelperPkcs11Mechanism::SetOaep(CK_MECHANISM_TYPE hash, CK_ULONG mgf, const uint8_t* label,
                                    size_t labelLength)
{
    // The label must be stored before the parameter record is built, since the record keeps a
    // pointer to m_label's bytes. A null label counts as empty whatever length comes with it.
    m_label.assign(label, label + (label ? labelLength : 0));
    CK_RSA_PKCS_OAEP_PARAMS parameters{hash, mgf, CKZ_DATA_SPECIFIED,
                                       m_label.empty() ? nullptr : m_label.data(), m_label.size()};
    // Only the record itself is copied here; the label stays in m_label. Both vectors must
    // therefore live as long as the mechanism is in use.
    m_parameter.assign(reinterpret_cast<const uint8_t*>(&parameters),
                       reinterpret_cast<const uint8_t*>(&parameters) + sizeof parameters);
    m_mechanism = {CKM_RSA_PKCS_OAEP, m_parameter.data(), m_parameter.size()};
}

// Meaningful only for the content ciphers: for a PSS or OAEP mechanism it would return the raw
// bytes of the parameter record. The size test keeps the read inside m_parameter when an RC2
// mechanism was set with something other than the full record.
std::vector<uint8_t> HelperPkcs11Mechanism::Iv() const
{
    if (m_mechanism.mechanism == CKM_RC2_CBC_PAD && m_parameter.size() == sizeof(HelperPkcs11Rc2CbcParams))
    {
        const uint8_t* iv = m_parameter.data() + offsetof(HelperPkcs11Rc2CbcParams, iv);
        return std::vector<uint8_t>(iv, iv + 8);
    }
    return m_parameter;
}

// Overwrites the bytes in place and never resizes, so the pointer in m_mechanism stays valid. A
// mechanism without parameter, such as RC4, refuses every IV, even one of length 0.
bool HelperPkcs11Mechanism::SetIv(const uint8_t* iv, size_t length)
{
    if (!iv)
        return false;
    if (m_mechanism.mechanism == CKM_RC2_CBC_PAD && m_parameter.size() == sizeof(HelperPkcs11Rc2CbcParams))
    {
        if (length != 8)
            return false;
        std::memcpy(m_parameter.data() + offsetof(HelperPkcs11Rc2CbcParams, iv), iv, 8);
        return true;
    }
    if (m_parameter.empty() || length != m_parameter.size())
        return false;
    std::memcpy(m_parameter.data(), iv, length);
    return true;
}

// ---- Digests and signature mechanisms ---------------------------------------

CK_MECHANISM_TYPE HelperPkcs11DigestFromOid(const char* oid)
{
    for (const DigestRow& row : kDigests)
        if (Same(row.oid, oid))
            return row.mechanism;
    return 0;
}

// Digests are tried first, then the HMAC and signature rows. A 0 from the first lookup means not
// found and lets the search go on.
CK_MECHANISM_TYPE HelperPkcs11MechanismFromOid(const char* oid)
{
    if (CK_MECHANISM_TYPE digest = HelperPkcs11DigestFromOid(oid))
        return digest;
    for (const OidRow& row : kAlgorithms)
        if (Same(row.oid, oid))
            return row.mechanism;
    return 0;
}

CK_ULONG HelperPkcs11MgfOfDigest(CK_MECHANISM_TYPE digest)
{
    const DigestRow* row = DigestByMechanism(digest);
    return row ? row->mgf : 0;
}

// Digest 0 selects the raw mechanism, yet HelperPkcs11DigestFromOid also returns 0 for an unknown
// OID. A caller that passes that result on must test it first, or an unknown digest turns into
// CKM_RSA_PKCS or CKM_ECDSA.
CK_MECHANISM_TYPE HelperPkcs11SignMechanismOfKeyType(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE digest)
{
    if (keyType != CKK_RSA && keyType != CKK_EC)
        return 0;
    for (const SignRow& row : kSignMechanisms)
        if (row.digest == digest)
            return keyType == CKK_RSA ? row.rsa : row.ec;
    return 0;
}

CK_MECHANISM_TYPE HelperPkcs11SignMechanism(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                            CK_MECHANISM_TYPE digest)
{
    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &keyType, sizeof keyType};
    if (WrapperPkcs11().C_GetAttributeValue(session, key, &attribute, 1) != CKR_OK)
        return 0;
    return HelperPkcs11SignMechanismOfKeyType(keyType, digest);
}

bool HelperPkcs11GetKeySize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ULONG* size)
{
    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &keyType, sizeof keyType};
    if (!size || WrapperPkcs11().C_GetAttributeValue(session, key, &attribute, 1) != CKR_OK)
        return false;
    if (keyType != CKK_RSA && keyType != CKK_EC)
        return false;
    // A null value pointer asks the token for the length alone, so no buffer is needed. An RSA key
    // of 2048 bits gives 256.
    CK_ATTRIBUTE value = {keyType == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, nullptr, 0};
    // The call can succeed and still report the length as unavailable. That marker is the largest
    // CK_ULONG and would otherwise pass for a size.
    if (WrapperPkcs11().C_GetAttributeValue(session, key, &value, 1) != CKR_OK ||
        value.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    if (keyType == CKK_EC)
    {
        // The length is unsigned, so subtracting 2 from a smaller one would wrap round to a huge
        // size.
        if (value.ulValueLen < 2)
            return false;
        value.ulValueLen -= 2;
    }
    *size = value.ulValueLen;
    return true;
}

bool HelperPkcs11EncodeDigestInfo(CK_MECHANISM_TYPE digest, const uint8_t* value, CK_ULONG valueLength,
                                  uint8_t* buffer, CK_ULONG* length)
{
    if (!length)
        return false;
    // The capacity is saved before the length is cleared. Clearing it first means that each later
    // failure reports 0 without doing so itself.
    const CK_ULONG capacity = *length;
    *length = 0;
    size_t prefixLength = 0;
    const uint8_t* prefix = nullptr;
    if (digest != 0)
    {
        const DigestRow* row = DigestByMechanism(digest);
        // The prefix states the digest's length, so a value of another length would make a
        // DigestInfo that contradicts itself. With digest 0 there is no prefix and any length is
        // taken.
        if (!row || valueLength != DigestLength(digest))
            return false;
        prefix = row->prefix;
        prefixLength = row->prefixLength;
    }
    const CK_ULONG needed = prefixLength + valueLength;
    // The size query also returns false, so a caller tells it from a failure by the length: for
    // SHA-256 it is 19 + 32 = 51. It comes before the test of value, so value may still be null,
    // but valueLength must already be right.
    if (!buffer)
    {
        *length = needed;
        return false;
    }
    if (capacity < needed || (!value && valueLength))
        return false;
    // With digest 0 the prefix is null, and memcpy must not be given a null pointer even for 0
    // bytes.
    if (prefixLength)
        std::memcpy(buffer, prefix, prefixLength);
    if (valueLength)
        std::memcpy(buffer + prefixLength, value, valueLength);
    *length = needed;
    return true;
}

// ---- RSASSA-PSS and RSAES-OAEP parameters -------------------------------------

int32_t HelperPkcs11DecodeRsaParams(const uint8_t* der, uint64_t length, DerAlgorithm* hash,
                                    DerAlgorithm* mgfHash, DerValue* extra, uint64_t* saltLength)
{
    // The defaults go in before anything is read, so each absent field keeps its own. After an
    // error the outputs may mix defaults with fields already decoded; use them only when the
    // result is kDerOk.
    SetSha1(hash);
    SetSha1(mgfHash);
    *extra = {};
    if (saltLength)
        *saltLength = 20;
    SequenceReader reader;
    if (!reader.Open(der, length))
        return kDerBadEncoding;
    // At most four elements are read. An element with a tag not handled below is skipped without
    // error but still counts towards the four.
    for (int count = 0; count < 4 && !reader.AtEnd(); ++count)
    {
        uint8_t tag = 0;
        DerValue element, contents;
        int32_t rc = reader.Next(&tag, &element, &contents);
        if (rc != kDerOk)
            return rc;
        // 0xA0, 0xA1 and 0xA2 are the explicit tags [0], [1] and [2], so contents is a complete
        // inner DER value with its own header.
        if (tag == 0xA0)
            rc = DecodeTaggedAlgorithm(contents, hash);
        else if (tag == 0xA1)
            rc = DecodeMgf(contents, mgfHash);
        else if (tag == 0xA2)
        {
            DerInteger salt;
            // Decoded even when the caller wants no salt length, so a malformed [2] fails in
            // either case.
            rc = DerGetSmallInteger(contents.data, contents.length, &salt, kDerTagInteger);
            if (rc == kDerOk && saltLength)
                *saltLength = salt.value;
        }
        else if (tag == kDerTagOctetString)
            *extra = contents;
        if (rc != kDerOk)
            return rc;
    }
    return kDerOk;
}

int32_t Pkcs7DecodeOaepParams(const uint8_t* der, uint64_t length, DerAlgorithm* hash, DerAlgorithm* mgfHash,
                              DerValue* source)
{
    // Same scheme as in HelperPkcs11DecodeRsaParams: defaults first, then each field present
    // replaces its own. Here all elements are read, and one with another tag is only traced.
    SetSha1(hash);
    SetSha1(mgfHash);
    *source = {};
    SequenceReader reader;
    if (!reader.Open(der, length))
    {
        TraceWrite("Pkcs7 - Failed to get top sequence");
        return kDerBadEncoding;
    }
    while (!reader.AtEnd())
    {
        uint8_t tag = 0;
        DerValue element, contents;
        if (reader.Next(&tag, &element, &contents) != kDerOk)
        {
            TraceWrite("Pkcs7 - Failed to get oaep value");
            return kDerBadLength;
        }
        if (tag == 0xA0)
        {
            if (int32_t rc = DecodeTaggedAlgorithm(contents, hash); rc != kDerOk)
            {
                TraceWrite("Pkcs7 - Hash function is invalid");
                return rc;
            }
        }
        else if (tag == 0xA1)
        {
            if (int32_t rc = DecodeMgf(contents, mgfHash); rc != kDerOk)
            {
                TraceWrite("Pkcs7 - Mask geneneration function is invalid");
                return rc;
            }
        }
        else if (tag == 0xA2)
        {
            // pSourceFunc: id-pSpecified with the label as OCTET STRING.
            DerAlgorithm function;
            int32_t rc = DecodeTaggedAlgorithm(contents, &function);
            DerValue label;
            // Without parameters the label stays empty, which is the same result as an absent
            // source function.
            if (rc == kDerOk && !function.parameters.Empty())
                rc = DerGetTaggedValue(function.parameters.data, function.parameters.length, &label,
                                       kDerTagOctetString);
            if (rc != kDerOk)
            {
                TraceWrite("Pkcs7 - Source function is invalid");
                return rc;
            }
            *source = label;
        }
        else
            TraceWrite("Pkcs7 - Ignored der value (%d bytes)", element.length);
    }
    return kDerOk;
}

bool HelperPkcs11PssMechanism(const uint8_t* der, uint64_t length, HelperPkcs11Mechanism* mechanism)
{
    // A signature algorithm without parameters is accepted, and the mechanism then carries none.
    // Code that reads the parameter record must allow for a null pointer.
    if (!der || length == 0)
    {
        mechanism->Set(CKM_RSA_PKCS_PSS);
        return true;
    }
    DerAlgorithm hash, mgfHash;
    DerValue extra;
    uint64_t saltLength = 0;
    if (HelperPkcs11DecodeRsaParams(der, length, &hash, &mgfHash, &extra, &saltLength) != kDerOk)
        return false;
    const CK_MECHANISM_TYPE hashMechanism = HelperPkcs11DigestFromOid(hash.oidText);
    // An unknown MGF hash becomes 0 in the first lookup and stays 0 in the second, and MD5 has MGF
    // 0 in its row. The one test of mgf below covers both cases.
    const CK_ULONG mgf = HelperPkcs11MgfOfDigest(HelperPkcs11DigestFromOid(mgfHash.oidText));
    if (!hashMechanism || !mgf)
        return false;
    // The plain structure: standard modules refuse a longer parameter.
    const CK_RSA_PKCS_PSS_PARAMS parameters{hashMechanism, mgf, saltLength};
    mechanism->Set(CKM_RSA_PKCS_PSS, &parameters, sizeof parameters);
    return true;
}

// ---- Content ciphers, key transport, key wrap, key agreement ---------------------

CK_RV HelperPkcs11ContentCipherOid(const char* oid, HelperPkcs11Mechanism* mechanism, CK_KEY_TYPE* keyType,
                                   CK_ULONG* keyLength)
{
    const CipherRow* row = CipherByOid(oid);
    if (!row)
        return CKR_FUNCTION_FAILED;
    // Large enough for the longest IV in kCiphers, the 16 bytes of AES. If the random source
    // fails, nothing is set, so the message cannot go out under the zeros the buffer starts with.
    uint8_t iv[16] = {};
    if (row->ivLength && RandomGenerate(iv, row->ivLength) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    SetCipher(*row, iv, mechanism);
    *keyType = row->keyType;
    *keyLength = row->keyLength;
    return CKR_OK;
}

CK_RV HelperPkcs11CipherMechanism(const DerAlgorithm& algorithm, HelperPkcs11Mechanism* mechanism,
                                  CK_KEY_TYPE* keyType, CK_ULONG* keyLength)
{
    const CipherRow* row = CipherByOid(algorithm.oidText);
    if (!row)
        return CKR_FUNCTION_FAILED;
    DerValue iv;
    // A cipher that needs an IV and has none (or a malformed one) cannot
    // decrypt the message: refused rather than run with a made-up IV.
    if (row->ivLength && !IvOfParameters(*row, algorithm.parameters, &iv))
        return CKR_FUNCTION_FAILED;
    // For a cipher without IV the test above is skipped and iv stays empty, which SetCipher
    // accepts. Mechanism, key type and key length are written only once the algorithm is accepted.
    SetCipher(*row, iv.data, mechanism);
    *keyType = row->keyType;
    *keyLength = row->keyLength;
    return CKR_OK;
}

CK_RV HelperPkcs11KeyTransportMechanism(const DerAlgorithm& keyEncryption, const DerAlgorithm& content,
                                        HelperPkcs11Mechanism* unwrap,
                                        HelperPkcs11Mechanism* contentMechanism, CK_KEY_TYPE* keyType,
                                        CK_ULONG* keyLength)
{
    // Only OAEP and rsaEncryption lead on to the content cipher. For any other OID the function
    // returns CKR_OK early, with key type and key length not written either, so a caller must look
    // at the unwrap mechanism before using the rest.
    if (Same(keyEncryption.oidText, kOidOaep))
    {
        DerAlgorithm hash, mgfHash;
        DerValue source;
        if (!keyEncryption.parameters.Empty() &&
            Pkcs7DecodeOaepParams(keyEncryption.parameters.data, keyEncryption.parameters.length, &hash,
                                  &mgfHash, &source) != kDerOk)
            return CKR_FUNCTION_FAILED;
        // The decoder, which fills in the defaults, does not run without parameters, so SHA-1 is
        // set here for both hashes. The label then stays empty.
        if (keyEncryption.parameters.Empty())
        {
            SetSha1(&hash);
            SetSha1(&mgfHash);
        }
        const CK_MECHANISM_TYPE hashMechanism = HelperPkcs11DigestFromOid(hash.oidText);
        const CK_ULONG mgf = HelperPkcs11MgfOfDigest(HelperPkcs11DigestFromOid(mgfHash.oidText));
        // MD5 has a row in kDigests and would pass the lookup, so it is refused by name. As the
        // MGF hash it already fails through its MGF of 0.
        if (!hashMechanism || hashMechanism == CKM_MD5 || !mgf)
            return CKR_FUNCTION_FAILED;
        // SetOaep copies the label, so the mechanism does not depend on the message's bytes
        // afterwards.
        unwrap->SetOaep(hashMechanism, mgf, source.data, source.length);
    }
    else if (Same(keyEncryption.oidText, kOidRsaEncryption))
        unwrap->Set(CKM_RSA_PKCS);
    else
        return CKR_OK;
    // A failure here leaves the unwrap mechanism already set, so the return code decides, not the
    // state of the outputs.
    return HelperPkcs11CipherMechanism(content, contentMechanism, keyType, keyLength);
}

CK_RV HelperPkcs11KeyAgreementMechanism(const DerAlgorithm& keyEncryption, const DerAlgorithm& content,
                                        HelperPkcs11KeyAgreement* agreement)
{
    DerAlgorithm wrapAlgorithm;
    // The key-encryption OID names the ECDH scheme, and its parameters hold a second
    // AlgorithmIdentifier that names the key wrap. Without them the wrap is unknown, so there is
    // no default to fall back on.
    if (keyEncryption.parameters.Empty() ||
        DerDecodeAlgorithm(keyEncryption.parameters.data, keyEncryption.parameters.length, &wrapAlgorithm) !=
            kDerOk)
        return CKR_FUNCTION_FAILED;
    const WrapRow* wrap = WrapByOid(wrapAlgorithm.oidText);
    if (!wrap)
        return CKR_FUNCTION_FAILED;
    // The record is filled step by step: wrap, scheme, then content cipher. A later failure leaves
    // the earlier fields set, so it is usable only after CKR_OK.
    agreement->wrap = wrap->mechanism;
    agreement->wrapKeyType = wrap->keyType;
    agreement->wrapKeyLength = wrap->keyLength;
    if (HelperPkcs11EcdhKdfOid(keyEncryption.oidText, &agreement->derive, &agreement->kdfDigest) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return HelperPkcs11CipherMechanism(content, &agreement->content, &agreement->contentKeyType,
                                       &agreement->contentKeyLength);
}

CK_RV HelperPkcs11KeyWrapOid(const char* oid, HelperPkcs11Mechanism* mechanism)
{
    if (Same(oid, kOidRsaEncryption))
        mechanism->Set(CKM_RSA_PKCS);
    else if (Same(oid, kOidOaep))
        mechanism->SetOaep(CKM_SHA_1, CKG_MGF1_SHA1, nullptr, 0);
    else if (const WrapRow* row = WrapByOid(oid))
        mechanism->Set(row->mechanism);
    else
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// The outputs are written only on a match; for an unknown OID they keep what the caller had in
// them.
CK_RV HelperPkcs11EcdhKdfOid(const char* oid, CK_MECHANISM_TYPE* derive, CK_MECHANISM_TYPE* kdfDigest)
{
    for (const SchemeRow& row : kSchemes)
        if (Same(row.oid, oid))
        {
            *derive = row.derive;
            *kdfDigest = row.kdfDigest;
            return CKR_OK;
        }
    return CKR_FUNCTION_FAILED;
}

// Gives an answer for every input: an unknown or null OID finds no row and also yields
// rsaEncryption. It therefore does not tell whether the content cipher is supported;
// HelperPkcs11ContentCipherOid does.
const char* HelperPkcs11KeyTransportOid(const char* contentOid)
{
    const CipherRow* row = CipherByOid(contentOid);
    return row && row->keyType == CKK_AES ? kOidOaep : kOidRsaEncryption;
}

// The OID and mechanism tables of certificates and signed messages.
#include "client/CertificateAlgorithms.h"

#include "client/TokenCryptoTables.h"
#include "der/x509/CCertificate.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"

#include <cstring>

namespace
{

constexpr const char* kOidPss = "1.2.840.113549.1.1.10";
// The four hash OIDs serve twice in kOids: as the second half of the PSS rows and as digest rows
// of their own, so a change here alters both lookups.
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kOidSha384 = "2.16.840.1.101.3.4.2.2";
constexpr const char* kOidSha512 = "2.16.840.1.101.3.4.2.3";

// One row: the OID (PSS rows with the hash OID as well), the mechanism, and
// whether the mechanism is written back as this OID.
struct OidRow
{
    const char* oid;
    const char* hash; // PSS only; null: any other text after the comma, or none
    CK_MECHANISM_TYPE mechanism;
    // False makes a row one-way: the ECDH, HMAC and AES-CMAC rows turn an OID into a mechanism,
    // but CertificateOidFromMechanism passes them by and returns null.
    bool reverse;
};

// PSS rows with a hash come before the row without one, which also takes
// an unknown hash.
constexpr OidRow kOids[] = {
    {"1.2.840.113549.1.1.1", nullptr, CKM_RSA_PKCS, true},
    {"1.2.840.113549.1.1.4", nullptr, CKM_MD5_RSA_PKCS, true},
    {"1.2.840.113549.1.1.5", nullptr, CKM_SHA1_RSA_PKCS, true},
    {kOidPss, kOidSha1, CKM_SHA1_RSA_PKCS_PSS, true},
    {kOidPss, kOidSha256, CKM_SHA256_RSA_PKCS_PSS, true},
    {kOidPss, kOidSha384, CKM_SHA384_RSA_PKCS_PSS, true},
    {kOidPss, kOidSha512, CKM_SHA512_RSA_PKCS_PSS, true},
    {kOidPss, nullptr, CKM_RSA_PKCS_PSS, true},
    {"1.2.840.113549.1.1.11", nullptr, CKM_SHA256_RSA_PKCS, true},
    {"1.2.840.113549.1.1.12", nullptr, CKM_SHA384_RSA_PKCS, true},
    {"1.2.840.113549.1.1.13", nullptr, CKM_SHA512_RSA_PKCS, true},
    {"1.2.840.113549.1.1.14", nullptr, CKM_SHA224_RSA_PKCS, true},
    // The EC key's own OID stands for ECDSA without a hash, as rsaEncryption
    // does for RSA: a signature over a digest that the caller made.
    {"1.2.840.10045.2.1", nullptr, CKM_ECDSA, true},
    {"1.2.840.10045.4.1", nullptr, CKM_ECDSA_SHA1, true},
    {"1.2.840.10045.4.3.1", nullptr, CKM_ECDSA_SHA224, true},
    {"1.2.840.10045.4.3.2", nullptr, CKM_ECDSA_SHA256, true},
    {"1.2.840.10045.4.3.3", nullptr, CKM_ECDSA_SHA384, true},
    {"1.2.840.10045.4.3.4", nullptr, CKM_ECDSA_SHA512, true},
    {"1.3.133.16.840.63.0.2", nullptr, CKM_ECDH1_DERIVE, false},
    {"1.2.840.113549.2.5", nullptr, CKM_MD5, true},
    {kOidSha1, nullptr, CKM_SHA_1, true},
    {kOidSha256, nullptr, CKM_SHA256, true},
    {kOidSha384, nullptr, CKM_SHA384, true},
    {kOidSha512, nullptr, CKM_SHA512, true},
    {"2.16.840.1.101.3.4.2.4", nullptr, CKM_SHA224, true},
    {"1.2.840.113549.2.7", nullptr, CKM_SHA_1_HMAC, false},
    {"1.2.840.113549.2.8", nullptr, CKM_SHA224_HMAC, false},
    {"1.2.840.113549.2.9", nullptr, CKM_SHA256_HMAC, false},
    {"1.2.840.113549.2.10", nullptr, CKM_SHA384_HMAC, false},
    {"1.2.840.113549.2.11", nullptr, CKM_SHA512_HMAC, false},
    // This identifier is AES-CMAC here, not an AES-CCM mechanism.
    {"2.16.840.1.101.3.4.1.7", nullptr, CKM_AES_CMAC, false},
};

// The PSS OID texts with their hash, as CertificateOidFromMechanism hands
// them out.
struct PssText
{
    CK_MECHANISM_TYPE mechanism;
    const char* text;
};
// Each text with a hash has the form CertificateMechanismFromOid parses, one comma and no blank,
// so it maps back to the same mechanism. The literals repeat kOidPss and the hash constants and
// must be kept in step with them.
constexpr PssText kPssTexts[] = {
    {CKM_RSA_PKCS_PSS, "1.2.840.113549.1.1.10"},
    {CKM_SHA1_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,1.3.14.3.2.26"},
    {CKM_SHA256_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1"},
    {CKM_SHA384_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.2"},
    {CKM_SHA512_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.3"},
};

// Signature mechanisms by digest for RSA and EC keys (0: none).
struct SignRow
{
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE rsa;
    CK_MECHANISM_TYPE ec;
};
// There are no PSS rows, so an RSA key gets a PKCS#1 v1.5 mechanism from this table. MD5 has no EC
// partner, hence its 0.
constexpr SignRow kSignMechanisms[] = {
    {kCertificateNoDigest, CKM_RSA_PKCS, CKM_ECDSA},     {CKM_MD5, CKM_MD5_RSA_PKCS, 0},
    {CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1},      {CKM_SHA224, CKM_SHA224_RSA_PKCS, CKM_ECDSA_SHA224},
    {CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256}, {CKM_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384},
    {CKM_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512},
};

// A combined signature mechanism, its digest and its signature part.
struct SplitRow
{
    CK_MECHANISM_TYPE combined;
    CK_MECHANISM_TYPE digest;
    // RSA rows reduce to the bare CKM_RSA_PKCS or CKM_RSA_PKCS_PSS, while EC rows with a hash keep
    // the combined mechanism here.
    CK_MECHANISM_TYPE signature;
};
constexpr SplitRow kSplits[] = {
    {CKM_RSA_PKCS, 0, CKM_RSA_PKCS},
    {CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, CKM_RSA_PKCS},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, CKM_RSA_PKCS},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, CKM_RSA_PKCS},
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKM_RSA_PKCS_PSS},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKM_RSA_PKCS_PSS},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKM_RSA_PKCS_PSS},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKM_RSA_PKCS_PSS},
    {CKM_ECDSA, 0, CKM_ECDSA},
    {CKM_ECDSA_SHA1, CKM_SHA_1, CKM_ECDSA_SHA1},
    {CKM_ECDSA_SHA224, CKM_SHA224, CKM_ECDSA_SHA224},
    {CKM_ECDSA_SHA256, CKM_SHA256, CKM_ECDSA_SHA256},
    {CKM_ECDSA_SHA384, CKM_SHA384, CKM_ECDSA_SHA384},
    {CKM_ECDSA_SHA512, CKM_SHA512, CKM_ECDSA_SHA512},
};

// The PSS combined mechanism of a digest; CKM_RSA_PKCS_PSS for a digest
// without one.
CK_MECHANISM_TYPE PssOfDigest(CK_MECHANISM_TYPE digest)
{
    // The signature test is needed because a digest occurs in several rows: for CKM_SHA256 the
    // PKCS#1 row comes first and must be skipped to reach CKM_SHA256_RSA_PKCS_PSS.
    for (const SplitRow& row : kSplits)
        if (row.signature == CKM_RSA_PKCS_PSS && row.digest == digest)
            return row.combined;
    return CKM_RSA_PKCS_PSS;
}

// The certificate's key type: CKK_RSA, CKK_EC, or -1.
int64_t KeyTypeOf(CCertificate* record)
{
    // CKK_RSA is 0, so a missing record needs a negative value to differ from an RSA key.
    return record ? record->cert.GetKeyType() : -1;
}

} // namespace

// Takes "oid" or "oid,hashOid" and returns the first matching row's mechanism, or 0 after a trace.
// The part after the comma counts only for PSS rows; elsewhere it is ignored.
CK_MECHANISM_TYPE CertificateMechanismFromOid(const char* oid)
{
    // strchr, strlen and the trace below need a real string; an empty one matches no row and ends
    // in 0.
    if (!oid)
        oid = "";
    const char* comma = std::strchr(oid, ',');
    const size_t head = comma ? static_cast<size_t>(comma - oid) : std::strlen(oid);
    for (const OidRow& row : kOids)
    {
        // Both tests are needed: "1.2.840.113549.1.1.1" (20 characters) equals the start of
        // "1.2.840.113549.1.1.11", and only the length keeps the two apart.
        if (std::strlen(row.oid) != head || std::strncmp(row.oid, oid, head) != 0)
            continue;
        // For PSS with the SHA-256 OID after the comma, the SHA-1 row fails here and the next one
        // matches. Bare PSS fails all four hash rows and stops at the one with a null hash.
        if (!row.hash || (comma && std::strcmp(comma + 1, row.hash) == 0))
            return row.mechanism;
    }
    TraceWrite("Certificate - Mechanism %s not supported", oid);
    return 0;
}

// The result points to constant text that lives as long as the program, so the caller must not
// free it. Null means no row can be written back.
const char* CertificateOidFromMechanism(CK_MECHANISM_TYPE mechanism)
{
    // This table has to be searched first: the PSS rows of kOids would also match but give the OID
    // without its hash.
    for (const PssText& row : kPssTexts)
        if (row.mechanism == mechanism)
            return row.text;
    for (const OidRow& row : kOids)
        if (row.mechanism == mechanism && row.reverse)
            return row.oid;
    TraceWrite("Certificate - Mechanism 0x%.8X not supported", mechanism);
    return nullptr;
}

// Returns 0 for a key type other than RSA or EC, for an unlisted digest and for MD5 with EC. With
// CKM_SHA256 an EC key gets CKM_ECDSA_SHA256.
CK_MECHANISM_TYPE CertificateSignMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE digest)
{
    if (keyType != CKK_RSA && keyType != CKK_EC)
        return 0;
    for (const SignRow& row : kSignMechanisms)
        if (row.digest == digest)
            return keyType == CKK_RSA ? row.rsa : row.ec;
    return 0;
}

// Works from the OID text alone, without algorithm parameters. The outputs are written only on
// success; combined may be null.
bool CertificateSplitMechanism(const char* oid, CK_MECHANISM_TYPE* digest, CK_MECHANISM_TYPE* signature,
                               CK_MECHANISM_TYPE* combined)
{
    if (!digest || !signature)
        return false;
    CK_MECHANISM_TYPE mechanism = CertificateMechanismFromOid(oid);
    // PSS without a hash is taken as PSS with SHA-256.
    if (mechanism == CKM_RSA_PKCS_PSS)
        mechanism = CKM_SHA256_RSA_PKCS_PSS;
    // An unsupported OID arrives here as 0, which no row has as its combined mechanism, so the
    // result is false.
    for (const SplitRow& row : kSplits)
        if (row.combined == mechanism)
        {
            *digest = row.digest;
            *signature = row.signature;
            if (combined)
                *combined = row.combined;
            return true;
        }
    return false;
}

// Unlike CertificateSplitMechanism, this reads the PSS hash from the algorithm's parameters. On a
// null result digest, signature and combined may already have been written, so callers should use
// them only when a text comes back.
const char* CertificateAlgorithmMechanisms(const DerAlgorithm& algorithm, CK_MECHANISM_TYPE* digest,
                                           CK_MECHANISM_TYPE* signature, CK_MECHANISM_TYPE* combined)
{
    if (!digest || !signature || !combined)
        return nullptr;
    if (!CertificateSplitMechanism(algorithm.oidText, digest, signature, combined))
        return nullptr;
    // The split has by now filled in SHA-256 for a PSS OID without a hash; the block replaces
    // digest and combined with what the parameters say.
    if (*signature == CKM_RSA_PKCS_PSS)
    {
        // Absent (or NULL) parameters leave every field at its default, SHA-1.
        const DerValue& parameters = algorithm.parameters;
        // The Empty test must come first, since data[0] may be read only when there is at least
        // one byte.
        const bool absent = parameters.Empty() || parameters.data[0] == kDerTagNull;
        DerAlgorithm hash, mgfHash;
        DerValue extra;
        if (!absent && HelperPkcs11DecodeRsaParams(parameters.data, parameters.length, &hash, &mgfHash,
                                                   &extra) != kDerOk)
        {
            TraceWrite("Certificate - Failed to decode signature parameters");
            return nullptr;
        }
        *digest = absent ? CKM_SHA_1 : HelperPkcs11DigestFromOid(hash.oidText);
        // A known digest without a PSS row, such as SHA-224, is still reported in digest, but
        // combined becomes CKM_RSA_PKCS_PSS and the returned text carries no hash.
        if (*digest == 0)
            return nullptr;
        *combined = PssOfDigest(*digest);
    }
    return CertificateOidFromMechanism(*combined);
}

// With signaturePart false the text names the whole algorithm. With true, SHA-256 with RSA becomes
// "1.2.840.113549.1.1.1" and PSS loses its hash part, while ECDSA with a hash keeps its full OID.
const char* CertificateSignatureOid(CCertificate* record, bool signaturePart)
{
    if (!record)
        return nullptr;
    const DerAlgorithm& algorithm = record->cert.InfoAlgorithm();
    CK_MECHANISM_TYPE digest = 0, signature = 0, combined = 0;
    const char* text = CertificateAlgorithmMechanisms(algorithm, &digest, &signature, &combined);
    if (!text || !signaturePart)
        return text;
    return CertificateOidFromMechanism(signature);
}

// Chooses by the certificate's public key type, not by the algorithm it was signed with. Null when
// there is no record, the key type is unsupported or the pair has no mechanism.
const char* CertificateSignOidForKey(CCertificate* record, CK_MECHANISM_TYPE digest)
{
    const int64_t type = KeyTypeOf(record);
    // This must precede the cast, which would turn -1 into a large unsigned key type.
    if (type < 0)
        return nullptr;
    const CK_MECHANISM_TYPE mechanism = CertificateSignMechanism(static_cast<CK_KEY_TYPE>(type), digest);
    return mechanism ? CertificateOidFromMechanism(mechanism) : nullptr;
}

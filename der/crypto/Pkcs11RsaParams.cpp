/*
 * Turns a digest's dotted OID into the DER parameter block for RSA-PSS. The OID is looked up in a
 * fixed table, which also supplies the salt length. The digest's AlgorithmIdentifier is encoded
 * once and used twice, as field [0] and inside the mask generator's identifier in [1]. Any encoder
 * failure returns at once, so the buffer may then hold a partial result.
 */
#include "der/crypto/Pkcs11RsaParams.h"

#include "der/asn1/Der.h"

#include <cstring>

namespace
{

struct HashEntry
{
    const char* oid;
    uint32_t length;
};

constexpr HashEntry kHashes[] = {
    {"1.2.840.113549.2.5", 16},     // MD5
    {"1.3.14.3.2.26", 20},          // SHA-1
    {"2.16.840.1.101.3.4.2.4", 28}, // SHA-224
    {"2.16.840.1.101.3.4.2.1", 32}, // SHA-256
    {"2.16.840.1.101.3.4.2.2", 48}, // SHA-384
    {"2.16.840.1.101.3.4.2.3", 64}, // SHA-512
};

constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";

} // namespace

int32_t HelperPkcs11EncodeRsaParams(const char* hashOid, uint8_t* buffer, uint64_t* length)
{
    if (!hashOid || !buffer || !length)
        return kDerFailed;
    const HashEntry* hash = nullptr;
    for (const HashEntry& entry : kHashes)
        if (std::strcmp(entry.oid, hashOid) == 0)
            hash = &entry;
    if (!hash)
        return kDerFailed;
    // Saved first because length is also the output and is overwritten.
    const uint64_t capacity = *length;
    if (std::strcmp(hashOid, kOidSha1) == 0)
        return DerEncodeValue(kDerTagSequence, nullptr, 0, buffer, length);

    // Each field is written at the end of what is already there, then the
    // outer head goes in front of them all.
    uint8_t hashAlgorithm[32];
    uint64_t hashLength = sizeof(hashAlgorithm);
    DerAlgorithm algorithm;
    // The OID equals a table entry here, so the copy is at most 22 characters plus the terminator.
    std::strcpy(algorithm.oidText, hashOid);
    int32_t rc = DerEncodeAlgorithm(algorithm, hashAlgorithm, &hashLength);
    if (rc != kDerOk)
        return rc;
    uint64_t used = 0;
    uint64_t part = capacity;
    rc = DerEncodeValue(0xA0, hashAlgorithm, hashLength, buffer, &part);
    if (rc != kDerOk)
        return rc;
    used += part;

    uint8_t mgf[64];
    uint64_t mgfLength = sizeof(mgf);
    DerAlgorithm mgfAlgorithm;
    std::strcpy(mgfAlgorithm.oidText, kOidMgf1);
    mgfAlgorithm.parameters = {hashAlgorithm, hashLength};
    rc = DerEncodeAlgorithm(mgfAlgorithm, mgf, &mgfLength);
    if (rc != kDerOk)
        return rc;
    // part goes in as the room left and comes back as the bytes written, so it is reset before
    // each field.
    part = capacity - used;
    rc = DerEncodeValue(0xA1, mgf, mgfLength, buffer + used, &part);
    if (rc != kDerOk)
        return rc;
    used += part;

    uint8_t salt[8];
    uint64_t saltLength = sizeof(salt);
    rc = DerEncodeInteger64(kDerTagInteger, hash->length, salt, &saltLength);
    if (rc != kDerOk)
        return rc;
    part = capacity - used;
    rc = DerEncodeValue(0xA2, salt, saltLength, buffer + used, &part);
    if (rc != kDerOk)
        return rc;
    used += part;

    // For SHA-256 the fields take 17 + 30 + 5 = 52 bytes, and the two-byte head makes 54.
    return DerWrapSequence(buffer, used, capacity, length);
}

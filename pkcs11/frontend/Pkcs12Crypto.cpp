// The cryptography of PKCS#12 files: the key derivation of RFC 7292
// appendix B with SHA-1, the six PKCS#12 password-based ciphers (RC4,
// triple DES and RC2 in CBC mode), the HMAC-SHA-1 check of the MacData,
// and the walk that decrypts the safes and shrouded key bags of a decoded
// file in place.  Every derived key, IV and MAC key lives in a CBuffer or is
// wiped explicitly, and nothing secret is traced.
#include "der/crypto/Pkcs12Kdf.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Pkcs12Import.h"

#include "der/crypto/CipherFlags.h"
#include "der/crypto/Des.h"
#include "der/crypto/Hmac.h"
#include "der/crypto/Rc2.h"
#include "der/crypto/Rc4.h"
#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"

#include <cstring>

namespace
{

constexpr size_t kHashBytes = 20; // u of RFC 7292 B.2 for SHA-1
constexpr size_t kCbcBlock = 8;

// The only MacData digest served: SHA-1.
constexpr const char* kOidSha1 = "1.3.14.3.2.26";

constexpr int32_t kUnknownAlgorithm = -666;
constexpr int32_t kBadLength = -3;

enum class Cipher
{
    Rc4,
    Des3,
    Rc2,
};

struct PbeScheme
{
    const char* oid;
    Cipher cipher;
    size_t keyBytes;
    size_t ivBytes;
};

constexpr PbeScheme kSchemes[] = {
    {"1.2.840.113549.1.12.1.1", Cipher::Rc4, 16, 0},  {"1.2.840.113549.1.12.1.2", Cipher::Rc4, 5, 0},
    {"1.2.840.113549.1.12.1.3", Cipher::Des3, 24, 8}, {"1.2.840.113549.1.12.1.4", Cipher::Des3, 16, 8},
    {"1.2.840.113549.1.12.1.5", Cipher::Rc2, 16, 8},  {"1.2.840.113549.1.12.1.6", Cipher::Rc2, 5, 8},
};

const PbeScheme* FindScheme(const char* oid)
{
    for (const PbeScheme& scheme : kSchemes)
        if (std::strcmp(scheme.oid, oid) == 0)
            return &scheme;
    return nullptr;
}

void Wipe(void* data, size_t length)
{
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    while (length--)
        *bytes++ = 0;
}

// CBC decryption in place with one 8-byte block primitive.
template <typename DecryptBlock>
void CbcDecrypt(uint8_t* data, uint64_t length, const uint8_t* iv, DecryptBlock decrypt)
{
    uint8_t previous[kCbcBlock];
    uint8_t cipher[kCbcBlock];
    std::memcpy(previous, iv, kCbcBlock);
    for (uint64_t offset = 0; offset + kCbcBlock <= length; offset += kCbcBlock)
    {
        uint8_t* block = data + offset;
        std::memcpy(cipher, block, kCbcBlock);
        decrypt(block);
        for (size_t i = 0; i < kCbcBlock; ++i)
            block[i] ^= previous[i];
        std::memcpy(previous, cipher, kCbcBlock);
    }
    Wipe(previous, sizeof previous);
    Wipe(cipher, sizeof cipher);
}

// The writable bytes of a reference into the import's own copy of the file.
uint8_t* Writable(const DerValue& value)
{
    return const_cast<uint8_t*>(value.data);
}

// The MAC of the authenticated safe's content, checked against the stored
// digest: 0 when it matches, 1 when it does not, -1 when it cannot be
// checked (a digest other than SHA-1, no memory).
int32_t CheckMac(const CBuffer& units, const Pkcs12Pfx& pfx)
{
    const Pkcs12MacData& mac = pfx.mac;
    if (std::strcmp(mac.digestInfo.algorithm.oidText, kOidSha1) != 0)
    {
        TraceWrite("PKCS12 - Unsupported MAC algorithm %s", mac.digestInfo.algorithm.oidText);
        return -1;
    }
    CBuffer key;
    if (key.Resize(kHashBytes) != CKR_OK ||
        Pkcs12DeriveFromUnits(units, kPkcs12IdMac, mac.salt.data, mac.salt.length, mac.iterations, key.data,
                              kHashBytes) != 0)
    {
        TraceWrite("PKCS12 - Failed to derive key");
        return -1;
    }
    uint8_t digest[kHashBytes];
    HmacSha1(pfx.authSafe.content.data, pfx.authSafe.content.length, key.data, kHashBytes, digest);
    key.Free();
    const DerValue& stored = mac.digestInfo.digest;
    const bool equal =
        stored.length == kHashBytes && stored.data && SecureEqual(digest, stored.data, kHashBytes);
    Wipe(digest, sizeof digest);
    return equal ? 0 : 1;
}

// Pkcs12PbeDecrypt over password units already made.
int32_t PbeDecryptUnits(const CBuffer& units, const Pkcs12Algorithm& algorithm, uint8_t* data,
                        uint64_t* length)
{
    const PbeScheme* scheme = FindScheme(algorithm.oidText);
    if (!scheme)
    {
        TraceWrite("PKCS12 - Unknown encryption algorithm");
        return kUnknownAlgorithm;
    }
    if (!length || (!data && *length))
        return kBadLength;
    if (scheme->ivBytes && *length % kCbcBlock != 0)
    {
        // Never decrypt past the end of the data: a cut block is refused.
        TraceWrite("PKCS12 - Encrypted data length invalid");
        return kBadLength;
    }
    CBuffer key;
    CBuffer iv;
    const DerValue& salt = algorithm.pbe.salt;
    const uint32_t iterations = algorithm.hasPbe ? algorithm.pbe.iterations : 1;
    if (key.Resize(scheme->keyBytes) != CKR_OK ||
        iv.Resize(scheme->ivBytes ? scheme->ivBytes : 1) != CKR_OK ||
        Pkcs12DeriveFromUnits(units, kPkcs12IdKey, salt.data, salt.length, iterations, key.data,
                              scheme->keyBytes) != 0 ||
        Pkcs12DeriveFromUnits(units, kPkcs12IdIv, salt.data, salt.length, iterations, iv.data,
                              scheme->ivBytes) != 0)
    {
        TraceWrite("PKCS12 - Failed to derive key and/or IV");
        return -1;
    }
    switch (scheme->cipher)
    {
    case Cipher::Rc4:
    {
        Rc4Context context;
        Rc4SetKey(context, key.data, scheme->keyBytes);
        Rc4Crypt(context, data, data, *length);
        Wipe(&context, sizeof context);
        return 0;
    }
    case Cipher::Des3:
    {
        // A two-key key runs as K1, K2, K1.
        DesKeySchedule k1;
        DesKeySchedule k2;
        DesKeySchedule k3;
        Des3SetKey(k1, k2, k3, key.data, scheme->keyBytes);
        CbcDecrypt(data, *length, iv.data,
                   [&](uint8_t* block) { Des3CryptBlock(k1, k2, k3, kCipherDecrypt, block, block); });
        Wipe(&k1, sizeof k1);
        Wipe(&k2, sizeof k2);
        Wipe(&k3, sizeof k3);
        break;
    }
    case Cipher::Rc2:
    {
        Rc2Context context;
        context.effectiveBits = static_cast<int32_t>(scheme->keyBytes * 8);
        Rc2SetKey(context, key.data, scheme->keyBytes);
        CbcDecrypt(data, *length, iv.data,
                   [&](uint8_t* block) { Rc2CryptBlock(context, kCipherDecrypt, block, block); });
        Wipe(&context, sizeof context);
        break;
    }
    }
    // The padding length is taken from the last byte; the padding bytes
    // themselves are not checked.
    if (*length)
    {
        const uint8_t pad = data[*length - 1];
        if (pad >= 1 && pad <= kCbcBlock && pad <= *length)
            *length -= pad;
    }
    return 0;
}

} // namespace

int32_t Pkcs12PbeDecrypt(const char* password, const Pkcs12Algorithm& algorithm, uint8_t* data,
                         uint64_t* length)
{
    CBuffer units;
    if (Pkcs12PasswordUnits(password, units) != CKR_OK)
        return -1;
    return PbeDecryptUnits(units, algorithm, data, length);
}

int32_t Pkcs12Decrypt(const char* password, Pkcs12Pfx& pfx)
{
    CBuffer units;
    if (Pkcs12PasswordUnits(password, units) != CKR_OK)
    {
        TraceWrite("PKCS12 - Failed to derive key");
        return -1;
    }
    int32_t mac = CheckMac(units, pfx);
    if (mac == 1 && units.length == 0)
    {
        // Files protected with an empty password come in two forms: with an
        // empty P, and (as OpenSSL writes them) with P holding only the
        // terminating zero unit.  The form whose MAC matches is used for
        // the whole file.
        const uint8_t terminator[2] = {0, 0};
        if (units.Assign(terminator, sizeof terminator) != CKR_OK)
            return -1;
        mac = CheckMac(units, pfx);
    }
    if (mac != 0)
    {
        if (mac == 1)
            TraceWrite("PKCS12 - Checksum not equal, probably bad password");
        return -1;
    }

    pfx.safeCount = kPkcs12MaxSafes;
    pfx.bagCount = 0;
    if (DerPkcs12DecodeSafes(Writable(pfx.authSafe.content), pfx.authSafe.content.length, pfx.safes,
                             &pfx.safeCount) != 0)
    {
        TraceWrite("PKCS12 - Failed to decode content");
        return -2;
    }
    if (pfx.safeCount > kPkcs12MaxSafes)
        pfx.safeCount = kPkcs12MaxSafes;

    for (size_t i = 0; i < pfx.safeCount; ++i)
    {
        Pkcs12ContentInfo& safe = pfx.safes[i];
        if (pfx.bagCount >= kPkcs12MaxBags)
        {
            TraceWrite("PKCS12 - No more bages available");
            break;
        }
        if (safe.type == kPkcs12ContentEncryptedData)
        {
            Pkcs12EncryptedData encrypted;
            if (DerPkcs12DecodeEncryptedData(Writable(safe.content), safe.content.length, &encrypted) != 0)
            {
                TraceWrite("PKCS12 - Failed to decode encrypted bag");
                return -2;
            }
            uint64_t length = encrypted.content.length;
            if (PbeDecryptUnits(units, encrypted.algorithm, Writable(encrypted.content), &length) != 0)
            {
                TraceWrite("PKCS12 - Failed to decrypt encrypted bag");
                return -2;
            }
            safe.content = {encrypted.content.data, length};
            safe.type = kPkcs12ContentData;
        }
        size_t count = kPkcs12MaxBags - pfx.bagCount;
        if (safe.type != kPkcs12ContentData ||
            DerPkcs12DecodeSafeContents(Writable(safe.content), safe.content.length, pfx.bags + pfx.bagCount,
                                        &count) != 0)
        {
            TraceWrite("PKCS12 - Failed to decode content");
            return -2;
        }
        if (count > kPkcs12MaxBags - pfx.bagCount)
        {
            TraceWrite("PKCS12 - Internal error, more bags used than allowed");
            count = kPkcs12MaxBags - pfx.bagCount;
        }
        pfx.bagCount += count;
    }

    int32_t result = 0;
    for (size_t i = 0; i < pfx.bagCount; ++i)
    {
        Pkcs12SafeBag& bag = pfx.bags[i];
        if (bag.type != kPkcs12BagShroudedKey)
            continue;
        uint64_t length = bag.encrypted.length;
        result = PbeDecryptUnits(units, bag.algorithm, Writable(bag.encrypted), &length);
        if (result != 0)
        {
            TraceWrite("PKCS12 - Failed to decrypt key bag");
            continue;
        }
        bag.type = kPkcs12BagKey;
        bag.value = {bag.encrypted.data, length};
    }
    return result;
}

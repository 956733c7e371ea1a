// The RSA encodings: PKCS#1 v1.5, OAEP, PSS and MGF1.
#include "der/crypto/RsaPadding.h"

#include "der/crypto/DigestContext.h"
#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

namespace
{

// Largest digest of the supported hashes.
constexpr size_t kMaxDigest = 64;

// Mask helpers of the constant-time decoders: all ones or all zeros.
inline size_t CtIsZero(size_t x)
{
    // The top bit of x | -x is set exactly when x is not zero.
    return ((x | (0 - x)) >> (sizeof(size_t) * 8 - 1)) - 1;
}

inline size_t CtEqual(size_t a, size_t b)
{
    // The XOR is zero exactly when both values are equal, so no comparison that could become a
    // branch is needed.
    return CtIsZero(a ^ b);
}

// a < b for values below 2^63.
inline size_t CtLess(size_t a, size_t b)
{
    // A smaller a makes the subtraction wrap and sets the top bit: 9 - 10 is all ones, which gives
    // the mask of all ones, while 10 - 10 is 0 and gives 0.
    return 0 - ((a - b) >> (sizeof(size_t) * 8 - 1));
}

// Random bytes none of which is zero (the padding string of PKCS#1 v1.5
// encryption blocks).
CK_RV RandomNonZero(uint8_t* out, size_t length)
{
    // The whole string is drawn at once, then each zero byte is drawn again until it is non-zero,
    // which keeps the 255 other values equally likely. A generator failure ends both loops.
    CK_RV rv = RandomGenerate(out, (int64_t)length);
    for (size_t i = 0; rv == CKR_OK && i < length; ++i)
        while (rv == CKR_OK && out[i] == 0)
            rv = RandomGenerate(out + i, 1);
    return rv;
}

// Length of the encoded message of PSS and the bits of its top byte that
// must be zero, for a block of k bytes and a modulus of bits bits (0: 8k).
void PssLayout(uint64_t k, uint64_t bits, uint64_t* emLength, uint8_t* topMask)
{
    // The encoded message is one bit shorter than the modulus, which keeps it below the modulus as
    // a number. For 2,048 bits emBits is 2,047, the length 256 and the mask 0x7F; for 2,049 bits
    // the length is still 256, the mask 0xFF, and the block of 257 bytes has one byte in front.
    const uint64_t emBits = (bits ? bits : 8 * k) - 1;
    *emLength = (emBits + 7) / 8;
    const unsigned unused = (unsigned)(8 * *emLength - emBits);
    *topMask = (uint8_t)(0xFF >> unused);
}

} // namespace

CK_RV HashParts(CK_MECHANISM_TYPE mechanism, std::initializer_list<HashPart> parts, uint8_t* out)
{
    DigestContext context;
    CK_RV rv = DigestInit(context, mechanism, nullptr, 0);
    // Empty parts are skipped, so an absent label or salt with a null pointer never reaches
    // DigestUpdate. After an error the remaining parts are passed over.
    for (const HashPart& part : parts)
        if (rv == CKR_OK && part.length)
            rv = DigestUpdate(context, part.data, part.length);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG length = 0;
    return DigestFinal(context, out, length);
}

CK_RV Pkcs1Encode(CBuffer& data, uint64_t k, uint8_t blockType)
{
    // k is tested first because k - 11 is unsigned and would wrap. A 256-byte block takes at most
    // 245 bytes of data, which leaves exactly the eight padding bytes required.
    if (k < 11 || data.length > k - 11)
    {
        TraceWrite("EngineAssymetric - Failed to pad data, data too big");
        return CKR_DATA_LEN_RANGE;
    }
    if (blockType != kPkcs1BlockEncryption && blockType != kPkcs1BlockSignature)
    {
        TraceWrite("EngineAssymetric - Unknown key type");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t fill = k - data.length - 3;
    // The prepended zeros already supply the leading 00 and the 00 separator in front of the data;
    // only the type byte and the fill are written afterwards. For 32 bytes in a 256-byte block the
    // fill is 221 bytes and the separator sits at index 223.
    CK_RV rv = data.Prepend(fill + 3, 0);
    if (rv != CKR_OK)
        return rv;
    data.data[1] = blockType;
    if (blockType == kPkcs1BlockEncryption)
        rv = RandomNonZero(data.data + 2, (size_t)fill);
    else
        memset(data.data + 2, 0xFF, (size_t)fill);
    return rv;
}

CK_RV Pkcs1Decode(CBuffer& data, uint8_t blockType)
{
    const size_t k = (size_t)data.length;
    const uint8_t* b = data.data;
    if (blockType == kPkcs1BlockEncryption)
    {
        // 00 02, at least eight non-zero bytes, 00, message; the scan
        // runs over the whole block whatever it holds.
        size_t bad = k < 11 ? ~(size_t)0 : (size_t)(b[0] | (b[1] ^ 0x02));
        // Widens any non-zero fault bits to a mask of all ones, so that it combines with the masks
        // below.
        bad = ~CtIsZero(bad);
        size_t found = 0;
        size_t separator = 0;
        for (size_t i = 2; i < k; ++i)
        {
            const size_t isZero = CtIsZero(b[i]);
            // Takes the index of the first zero byte only, since found is still clear just then;
            // it must therefore be updated after this line. With zeros at 12 and 15, separator
            // becomes 12 and stays so.
            separator |= ~found & isZero & i;
            found |= isZero;
        }
        // Faults are a missing separator and one before index 10, which would mean fewer than
        // eight padding bytes from index 2 on.
        bad |= ~found | CtLess(separator, 10);
        if (bad)
        {
            TraceWrite("EngineAssymetric - Invalid padding, data not 0x0002<random>00<data>");
            return CKR_ENCRYPTED_DATA_INVALID;
        }
        // Drops the separator too: 13 bytes for a separator at 12. A separator in the last byte
        // gives an empty message.
        data.DropFront(separator + 1);
        return CKR_OK;
    }
    // A signature block is recovered with the public key and is no secret, so this branch may stop
    // at the first fault. Only the padding is judged; comparing the recovered data is left to the
    // caller.
    if (blockType == kPkcs1BlockSignature)
    {
        size_t i = 2;
        if (k >= 3 && b[0] == 0 && b[1] == 1)
            while (i < k && b[i] == 0xFF)
                ++i;
        // At least eight 0xFF bytes, as PKCS#1 requires: a shorter run
        // leaves room for crafted blocks that recover to chosen data.
        if (k < 3 || b[0] != 0 || b[1] != 1 || i >= k || b[i] != 0 || i - 2 < 8)
        {
            TraceWrite("EngineAssymetric - Invalid padding, data not 0x0001ffff...ffff00<data>");
            return CKR_DATA_INVALID;
        }
        data.DropFront(i + 1);
        return CKR_OK;
    }
    TraceWrite("EngineAssymetric - Unknown key type");
    return CKR_DEVICE_ERROR;
}

CK_MECHANISM_TYPE Mgf1Hash(CK_ULONG mgf)
{
    switch (mgf)
    {
    case CKG_MGF1_SHA1:
        return CKM_SHA_1;
    case CKG_MGF1_SHA256:
        return CKM_SHA256;
    case CKG_MGF1_SHA384:
        return CKM_SHA384;
    case CKG_MGF1_SHA512:
        return CKM_SHA512;
    case CKG_MGF1_SHA224:
        return CKM_SHA224;
    default:
        // Zero stands for no hash, which Mgf1 turns into CKR_MECHANISM_INVALID.
        return 0;
    }
}

// XOR undoes itself, so encoders and decoders use the same call to mask and unmask. The seed is
// hashed again for each block while output is being changed, so the two ranges must not overlap.
CK_RV Mgf1(CK_ULONG mgf, const uint8_t* seed, size_t seedLength, uint8_t* output, size_t outputLength,
           bool copy)
{
    const CK_MECHANISM_TYPE hash = Mgf1Hash(mgf);
    if (!hash)
        return CKR_MECHANISM_INVALID;
    const size_t hLength = DigestLength(hash);
    uint8_t block[kMaxDigest];
    CK_RV rv = CKR_OK;
    uint32_t counter = 0;
    for (size_t done = 0; rv == CKR_OK && done < outputLength; done += hLength, ++counter)
    {
        // The counter is hashed as four big-endian bytes, starting from zero.
        const uint8_t c[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                              (uint8_t)counter};
        rv = HashParts(hash, {{seed, seedLength}, {c, 4}}, block);
        // The last block is cut to what is left: 223 bytes with SHA-256 take six full blocks and
        // 31 bytes of the seventh.
        const size_t n = outputLength - done < hLength ? outputLength - done : hLength;
        for (size_t i = 0; rv == CKR_OK && i < n; ++i)
            output[done + i] = copy ? block[i] : (uint8_t)(output[done + i] ^ block[i]);
    }
    SecureWipe(block, sizeof block);
    return rv;
}

CK_RV OaepEncode(CBuffer& data, uint64_t k, const AsymmetricParameters& parameters)
{
    const size_t hLength = DigestLength(parameters.oaepHash);
    if (hLength == 0)
        return CKR_MECHANISM_INVALID;
    // The fixed parts take two digests and two bytes, so SHA-256 in a 256-byte block leaves 190
    // bytes for the message. The first test keeps the subtraction from wrapping.
    if (k < 2 * hLength + 2 || data.length > k - 2 * hLength - 2)
        return CKR_ENCRYPTED_DATA_INVALID;
    CBuffer block;
    // The leading byte and the run between label hash and 0x01 are never written below, so the
    // encoding relies on Resize delivering zeros.
    CK_RV rv = block.Resize(k);
    if (rv != CKR_OK)
        return rv;
    uint8_t* seed = block.data + 1;
    uint8_t* db = seed + hLength;
    const size_t dbLength = (size_t)(k - hLength - 1);
    // DB begins with the label hash; an empty label is hashed as empty input.
    rv = HashParts(parameters.oaepHash, {{parameters.oaepLabel.data, (size_t)parameters.oaepLabel.length}},
                   db);
    if (rv != CKR_OK)
        return rv;
    // The message ends flush with DB and the 0x01 stands right before it. With SHA-256, k = 256
    // and 32 bytes of data, DB has 223 bytes, the marker is at 190 and the message at 191 to 222.
    db[dbLength - data.length - 1] = 0x01;
    if (data.length)
        memcpy(db + dbLength - data.length, data.data, (size_t)data.length);
    rv = RandomGenerate(seed, (int64_t)hLength);
    // DB is masked from the clear seed first, then the seed from the masked DB. OaepDecode undoes
    // the two steps in reverse, so the order must stay.
    if (rv == CKR_OK)
        rv = Mgf1(parameters.oaepMgf, seed, hLength, db, dbLength, false);
    if (rv == CKR_OK)
        rv = Mgf1(parameters.oaepMgf, db, dbLength, seed, hLength, false);
    // The caller's data is replaced only here, so an earlier error leaves the message as it was.
    if (rv == CKR_OK)
        rv = data.Assign(block.data, k);
    return rv;
}

CK_RV OaepDecode(CBuffer& data, const AsymmetricParameters& parameters)
{
    const size_t hLength = DigestLength(parameters.oaepHash);
    if (hLength == 0)
        return CKR_MECHANISM_INVALID;
    const size_t k = (size_t)data.length;
    if (k < 2 * hLength + 2)
        return CKR_ENCRYPTED_DATA_INVALID;
    CBuffer work;
    // Unmasking works on a copy, so a rejected block leaves data unchanged.
    CK_RV rv = work.Assign(data.data, k);
    if (rv != CKR_OK)
        return rv;
    uint8_t* seed = work.data + 1;
    uint8_t* db = seed + hLength;
    const size_t dbLength = k - hLength - 1;
    uint8_t labelHash[kMaxDigest];
    // The seed has to be recovered first, from the still masked DB, because it generates the mask
    // of DB.
    rv = Mgf1(parameters.oaepMgf, db, dbLength, seed, hLength, false);
    if (rv == CKR_OK)
        rv = Mgf1(parameters.oaepMgf, seed, hLength, db, dbLength, false);
    if (rv == CKR_OK)
        rv = HashParts(parameters.oaepHash,
                       {{parameters.oaepLabel.data, (size_t)parameters.oaepLabel.length}}, labelHash);
    if (rv != CKR_OK)
        return rv;

    // Every check runs over the whole block; only the sum of them decides.
    size_t bad = work.data[0];
    for (size_t i = 0; i < hLength; ++i)
        bad |= (size_t)(db[i] ^ labelHash[i]);
    bad = ~CtIsZero(bad);
    size_t found = 0;
    size_t separator = 0;
    // Up to the first 0x01 only zero bytes are allowed; any other value sets bad. Once found is
    // set, the message bytes no longer affect bad or separator, though the loop still visits them.
    for (size_t i = hLength; i < dbLength; ++i)
    {
        const size_t isOne = CtEqual(db[i], 1);
        const size_t isZero = CtIsZero(db[i]);
        separator |= ~found & isOne & i;
        bad |= ~found & ~isOne & ~isZero;
        found |= isOne;
    }
    bad |= ~found;
    SecureWipe(labelHash, sizeof labelHash);
    if (bad)
        return CKR_ENCRYPTED_DATA_INVALID;
    // The separator index is used only after bad is known to be zero. A 0x01 in the last byte of
    // DB yields an empty message.
    return data.Assign(db + separator + 1, dbLength - separator - 1);
}

CK_RV PssEncode(CBuffer& data, uint64_t k, const AsymmetricParameters& parameters, uint64_t modulusBits)
{
    const size_t hLength = DigestLength(parameters.pssHash);
    if (hLength == 0)
        return CKR_MECHANISM_INVALID;
    uint64_t emLength = 0;
    uint8_t topMask = 0;
    PssLayout(k, modulusBits, &emLength, &topMask);

    CBuffer salt;
    CK_RV rv = CKR_OK;
    // A fixed salt takes precedence over both saltAny and saltLength.
    if (parameters.salt.length)
    {
        TraceWrite("EngineAssymetric - Salt value provided (%u bytes)", (unsigned)parameters.salt.length);
        rv = salt.Assign(parameters.salt.data, parameters.salt.length);
    }
    else
    {
        const uint64_t saltLength = parameters.saltAny ? hLength : parameters.saltLength;
        if (parameters.saltAny)
            TraceWrite("EngineAssymetric - Salt value not provided (will auto-generate %u bytes)",
                       (unsigned)hLength);
        // Bounds the requested length before memory is allocated and random bytes are drawn; the
        // exact limit is tested below for both kinds of salt.
        if (saltLength > emLength)
            return CKR_MECHANISM_PARAM_INVALID;
        rv = salt.Resize(saltLength);
        if (rv == CKR_OK)
            rv = RandomGenerate(salt.data, (int64_t)saltLength);
    }
    if (rv != CKR_OK)
        return rv;
    // Besides the salt there must be room for H, the 0x01 marker and the trailer byte: SHA-256
    // with 2,048 bits allows up to 222 bytes of salt.
    if (emLength < hLength + 2 || salt.length > emLength - hLength - 2)
        return CKR_MECHANISM_PARAM_INVALID;

    CBuffer block;
    rv = block.Resize(k);
    if (rv != CKR_OK)
        return rv;
    // The encoded message is right-aligned in the block. Any byte in front of it, and the padding
    // before 0x01, are not written here and must be zero from Resize.
    uint8_t* em = block.data + (k - emLength);
    const size_t dbLength = (size_t)(emLength - hLength - 1);
    uint8_t* h = em + dbLength;
    static const uint8_t zeros[8] = {};
    rv = HashParts(parameters.pssHash,
                   {{zeros, 8}, {data.data, (size_t)data.length}, {salt.data, (size_t)salt.length}}, h);
    if (rv != CKR_OK)
        return rv;
    em[dbLength - salt.length - 1] = 0x01;
    if (salt.length)
        memcpy(em + dbLength - salt.length, salt.data, (size_t)salt.length);
    em[emLength - 1] = 0xBC;
    // Only DB is masked. H stays in the clear because PssDecode needs it as the seed.
    rv = Mgf1(parameters.pssMgf, h, hLength, em, dbLength, false);
    if (rv != CKR_OK)
        return rv;
    // Must follow the masking, which can set the top bits again.
    em[0] &= topMask;
    return data.Assign(block.data, k);
}

CK_RV PssDecode(CBuffer& data, const AsymmetricParameters& parameters, uint64_t modulusBits)
{
    const size_t hLength = DigestLength(parameters.pssHash);
    if (hLength == 0)
        return CKR_MECHANISM_INVALID;
    const uint64_t k = data.length;
    uint64_t emLength = 0;
    uint8_t topMask = 0;
    PssLayout(k, modulusBits, &emLength, &topMask);
    if (emLength > k || emLength < hLength + 2)
        return CKR_SIGNATURE_INVALID;
    uint8_t* em = data.data + (k - emLength);
    // These checks need no unmasking: the byte in front, the trailer, and the top bits that
    // PssEncode clears.
    if ((k > emLength && data.data[0] != 0) || em[emLength - 1] != 0xBC || (em[0] & ~topMask) != 0)
        return CKR_SIGNATURE_INVALID;
    const size_t dbLength = (size_t)(emLength - hLength - 1);
    const uint8_t* h = em + dbLength;
    // Unmasks inside data itself, so its content is changed even when a later check rejects the
    // block.
    CK_RV rv = Mgf1(parameters.pssMgf, h, hLength, em, dbLength, false);
    if (rv != CKR_OK)
        return rv;
    // The mask was XORed onto bits that the encoder had cleared, so they now hold mask bits and
    // are cleared before the padding is compared with zero.
    em[0] &= topMask;

    size_t start = 0; // index of the salt in DB
    if (!parameters.saltAny)
    {
        const uint64_t saltLength = parameters.saltLength;
        if (saltLength + 1 > dbLength)
            return CKR_SIGNATURE_INVALID;
        // A known salt length fixes the position of the marker: with DB of 223 bytes and 32 bytes
        // of salt it must be at 190, with zeros before it and the salt from 191.
        const size_t one = dbLength - (size_t)saltLength - 1;
        for (size_t i = 0; i < one; ++i)
            if (em[i] != 0)
                return CKR_SIGNATURE_INVALID;
        if (em[one] != 0x01)
            return CKR_SIGNATURE_INVALID;
        start = one + 1;
        if (parameters.salt.length)
        {
            if (parameters.salt.length != saltLength ||
                memcmp(em + start, parameters.salt.data, saltLength) != 0)
            {
                TraceWrite("EngineAssymetric - Recovered salt value NOT equal to provided value");
                return CKR_SIGNATURE_INVALID;
            }
            TraceWrite("EngineAssymetric - Recovered salt value equal to provided value");
        }
    }
    else
    {
        // With no length given, the first non-zero byte must be the 0x01 marker, and whatever
        // follows it in DB is the salt, possibly nothing.
        size_t i = 0;
        while (i < dbLength && em[i] == 0)
            ++i;
        if (i == dbLength || em[i] != 0x01)
            return CKR_SIGNATURE_INVALID;
        TraceWrite("EngineAssymetric - Salt value not provided (will allow auto-generated value)");
        start = i + 1;
    }
    // salt || H
    const size_t offset = (size_t)(k - emLength) + start;
    // Salt and H are adjacent, so one copy takes both and leaves out the trailer: 256 - 1 - 191 =
    // 64 bytes, 32 of each in the example above.
    return data.Assign(data.data + offset, emLength - 1 - start);
}

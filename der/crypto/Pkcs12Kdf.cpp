// PKCS#12 key derivation (see Pkcs12Kdf.h).
#include "der/crypto/Pkcs12Kdf.h"

#include "der/crypto/Sha1.h"

#include <cstring>

namespace
{

constexpr size_t kHashBytes = 20;  // u of RFC 7292 B.2 for SHA-1
constexpr size_t kBlockBytes = 64; // v

// One code point of UTF-8 text, or -1 for a malformed, overlong or
// surrogate sequence.
int32_t NextCodePoint(const uint8_t*& text, const uint8_t* end)
{
    const uint8_t first = *text++;
    if (first < 0x80)
        return first;
    int extra = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if ((first & 0xE0) == 0xC0)
    {
        extra = 1;
        value = first & 0x1F;
        minimum = 0x80;
    }
    else if ((first & 0xF0) == 0xE0)
    {
        extra = 2;
        value = first & 0x0F;
        minimum = 0x800;
    }
    else if ((first & 0xF8) == 0xF0)
    {
        extra = 3;
        value = first & 0x07;
        minimum = 0x10000;
    }
    else
        return -1;
    if (end - text < extra)
        return -1;
    for (int i = 0; i < extra; ++i)
    {
        if ((text[i] & 0xC0) != 0x80)
            return -1;
        value = (value << 6) | (text[i] & 0x3F);
    }
    text += extra;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return -1;
    return static_cast<int32_t>(value);
}

CK_RV AppendUnit(CBuffer& out, uint32_t unit)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit)};
    return out.Append(bytes, 2);
}

// bytes repeated up to the next multiple of 64 bytes, appended to out.
CK_RV AppendRepeated(CBuffer& out, const uint8_t* bytes, size_t length)
{
    if (!length)
        return CKR_OK;
    const size_t total = (length + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    for (size_t done = 0; done < total;)
    {
        const size_t take = total - done < length ? total - done : length;
        const CK_RV rv = out.Append(bytes, take);
        if (rv != CKR_OK)
            return rv;
        done += take;
    }
    return CKR_OK;
}

// block := (block + addend + 1) mod 2^512, both 64-byte big-endian numbers.
void AddPlusOne(uint8_t* block, const uint8_t* addend)
{
    unsigned carry = 1;
    for (size_t i = kBlockBytes; i-- > 0;)
    {
        carry += block[i] + addend[i];
        block[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

// The key derivation over password units already made (P of RFC 7292 B.2)
// for one or two purposes (lanes) that share password, salt, iteration
// count and output length.  Each output block is a chain of rounds whose
// start depends on the block before; the chains of the two lanes have no
// tie, so they go through the SHA-1 iteration together.
int32_t DeriveLanes(const CBuffer& units, const int* ids, uint8_t* const* outputs, size_t lanes,
                    const uint8_t* salt, size_t saltLength, uint32_t iterations, size_t outputLength)
{
    if (!outputLength)
        return 0;
    if (!salt && saltLength)
        return -1;
    for (size_t lane = 0; lane < lanes; ++lane)
        if (!outputs[lane])
            return -1;
    CBuffer input[2]; // I = S || P per lane
    CBuffer chain[2]; // B, then the hash of each round
    for (size_t lane = 0; lane < lanes; ++lane)
        if (AppendRepeated(input[lane], salt, saltLength) != CKR_OK ||
            AppendRepeated(input[lane], units.data, units.length) != CKR_OK ||
            chain[lane].Resize(kBlockBytes) != CKR_OK)
            return -1;
    const uint32_t rounds = iterations ? iterations : 1;
    for (size_t done = 0; done < outputLength;)
    {
        for (size_t lane = 0; lane < lanes; ++lane)
        {
            uint8_t diversifier[kBlockBytes];
            std::memset(diversifier, ids[lane], sizeof diversifier);
            Sha1Context context;
            Sha1Init(context);
            Sha1Update(context, diversifier, sizeof diversifier);
            Sha1Update(context, input[lane].data, input[lane].length);
            Sha1Final(context, chain[lane].data);
        }
        // The other rounds hash 20 bytes each: one fixed padded block.
        if (lanes == 2)
            Sha1IteratePair(chain[0].data, chain[1].data, rounds - 1);
        else
            Sha1Iterate(chain[0].data, rounds - 1);
        const size_t take = outputLength - done < kHashBytes ? outputLength - done : kHashBytes;
        for (size_t lane = 0; lane < lanes; ++lane)
            std::memcpy(outputs[lane] + done, chain[lane].data, take);
        done += take;
        if (done >= outputLength)
            break;
        // B: the hash repeated to 64 bytes; every block of I becomes I + B + 1.
        for (size_t lane = 0; lane < lanes; ++lane)
        {
            uint8_t* hash = chain[lane].data;
            for (size_t i = kHashBytes; i < kBlockBytes; ++i)
                hash[i] = hash[i % kHashBytes];
            for (uint64_t offset = 0; offset < input[lane].length; offset += kBlockBytes)
                AddPlusOne(input[lane].data + offset, hash);
        }
    }
    return 0;
}

} // namespace

CK_RV Pkcs12PasswordUnits(const char* password, CBuffer& out)
{
    out.Free();
    if (!password || !*password)
        return CKR_OK;
    const auto* text = reinterpret_cast<const uint8_t*>(password);
    const uint8_t* end = text + std::strlen(password);
    CK_RV rv = CKR_OK;
    bool utf8 = true;
    for (const uint8_t* p = text; p < end && rv == CKR_OK;)
    {
        const int32_t point = NextCodePoint(p, end);
        if (point < 0)
        {
            utf8 = false;
            break;
        }
        if (point >= 0x10000)
        {
            const uint32_t rest = static_cast<uint32_t>(point) - 0x10000;
            rv = AppendUnit(out, 0xD800 | (rest >> 10));
            if (rv == CKR_OK)
                rv = AppendUnit(out, 0xDC00 | (rest & 0x3FF));
        }
        else
            rv = AppendUnit(out, static_cast<uint32_t>(point));
    }
    if (!utf8)
    {
        out.Free();
        for (const uint8_t* p = text; p < end && rv == CKR_OK; ++p)
            rv = AppendUnit(out, *p);
    }
    if (rv == CKR_OK)
        rv = AppendUnit(out, 0);
    if (rv != CKR_OK)
        out.Free();
    return rv;
}

int32_t Pkcs12DeriveFromUnits(const CBuffer& units, int id, const uint8_t* salt, size_t saltLength,
                              uint32_t iterations, uint8_t* output, size_t outputLength)
{
    return DeriveLanes(units, &id, &output, 1, salt, saltLength, iterations, outputLength);
}

int32_t Pkcs12DeriveKey(const char* password, int id, const uint8_t* salt, size_t saltLength,
                        uint32_t iterations, uint8_t* output, size_t outputLength)
{
    CBuffer units;
    if (Pkcs12PasswordUnits(password, units) != CKR_OK)
        return -1;
    return Pkcs12DeriveFromUnits(units, id, salt, saltLength, iterations, output, outputLength);
}

int32_t Pkcs12DeriveKeyPair(const char* password, int firstId, int secondId, const uint8_t* salt,
                            size_t saltLength, uint32_t iterations, uint8_t* first, uint8_t* second,
                            size_t outputLength)
{
    CBuffer units;
    if (Pkcs12PasswordUnits(password, units) != CKR_OK)
        return -1;
    const int ids[2] = {firstId, secondId};
    uint8_t* const outputs[2] = {first, second};
    return DeriveLanes(units, ids, outputs, 2, salt, saltLength, iterations, outputLength);
}

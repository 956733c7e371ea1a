#include "der/crypto/Cmac.h"

#include "der/crypto/Aes.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

namespace
{
// Doubling in GF(2^128) as CMAC defines it: shift left by one bit,
// big-endian, and reduce with 0x87 when the top bit fell out.
void Double(uint8_t out[16], const uint8_t in[16])
{
    const uint8_t carry = in[0] >> 7;
    for (int i = 0; i < 15; ++i)
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    out[15] = static_cast<uint8_t>((in[15] << 1) ^ (0x87 & (0u - carry)));
}

void Subkeys(const AesContext& aes, uint8_t k1[16], uint8_t k2[16])
{
    uint8_t l[16] = {};
    AesEncryptBlock(aes, l, l);
    Double(k1, l);
    Double(k2, k1);
    SecureWipe(l, sizeof(l));
}
} // namespace

bool AesCmacKeyLengthValid(size_t keyLength)
{
    return keyLength == 16 || keyLength == 24 || keyLength == 32;
}

bool AesCmacSubkeys(const uint8_t* key, size_t keyLength, uint8_t k1[16], uint8_t k2[16])
{
    if (!key || !AesCmacKeyLengthValid(keyLength))
        return false;
    AesContext aes;
    AesSetKey(aes, key, keyLength);
    Subkeys(aes, k1, k2);
    return true;
}

bool AesCmac(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[16])
{
    if (!key || !AesCmacKeyLengthValid(keyLength))
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    AesContext aes;
    AesSetKey(aes, key, keyLength);
    uint8_t k1[16], k2[16];
    Subkeys(aes, k1, k2);

    // All blocks but the last are chained as they stand.
    uint8_t x[16] = {};
    const size_t blocks = length ? (length + 15) / 16 : 1;
    for (size_t b = 0; b + 1 < blocks; ++b, p += 16)
    {
        for (int i = 0; i < 16; ++i)
            x[i] ^= p[i];
        AesEncryptBlock(aes, x, x);
    }
    // The last block: whole, XOR K1; partial or empty, padded with 0x80 and
    // zeros, XOR K2.
    const size_t rest = length - (blocks - 1) * 16;
    uint8_t last[16] = {};
    if (rest)
        std::memcpy(last, p, rest);
    if (rest == 16)
    {
        for (int i = 0; i < 16; ++i)
            last[i] ^= k1[i];
    }
    else
    {
        last[rest] = 0x80;
        for (int i = 0; i < 16; ++i)
            last[i] ^= k2[i];
    }
    for (int i = 0; i < 16; ++i)
        x[i] ^= last[i];
    AesEncryptBlock(aes, out, x);
    SecureWipe(k1, sizeof(k1));
    SecureWipe(k2, sizeof(k2));
    SecureWipe(x, sizeof(x));
    SecureWipe(last, sizeof(last));
    return true;
}

void AesCmacSubkeys(const uint8_t key[16], uint8_t k1[16], uint8_t k2[16])
{
    AesCmacSubkeys(key, 16, k1, k2);
}

void AesCmac(const void* data, size_t length, const uint8_t key[16], uint8_t out[16])
{
    AesCmac(data, length, key, 16, out);
}

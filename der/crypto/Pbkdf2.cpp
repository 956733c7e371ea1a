#include "der/crypto/Pbkdf2.h"

#include "der/crypto/DigestBytes.h"
#include "der/crypto/HmacState.h"

namespace
{
// One block with the HMAC states already keyed.  From U2 on, each HMAC runs
// as exactly two compressions of a ready-padded 20-byte message, which is
// where PBKDF2 spends its time.
void Block(const HmacState<HmacHashSha1>& prf, const uint8_t* salt, size_t saltLength, uint32_t iterations,
           uint8_t out[20], uint32_t blockIndex)
{
    uint8_t index[4];
    StoreBe32(index, blockIndex);
    uint8_t u[20];
    prf.Compute(salt, saltLength, u, index, sizeof(index));

    uint32_t t[5];
    for (int i = 0; i < 5; ++i)
        t[i] = LoadBe32(u + 4 * i);

    // The message block of a 20-byte message after a 64-byte pad block:
    // 0x80, zeros, bit length (64 + 20) x 8.
    uint8_t block[64] = {};
    std::memcpy(block, u, 20);
    block[20] = 0x80;
    StoreBe64(block + 56, (64 + 20) * 8);
    uint32_t state[5];
    for (uint32_t j = 1; j < iterations; ++j)
    {
        std::memcpy(state, prf.Inner().state, sizeof(state));
        Sha1Transform(state, block, 1);
        for (int i = 0; i < 5; ++i)
            StoreBe32(block + 4 * i, state[i]);
        std::memcpy(state, prf.Outer().state, sizeof(state));
        Sha1Transform(state, block, 1);
        for (int i = 0; i < 5; ++i)
        {
            StoreBe32(block + 4 * i, state[i]);
            t[i] ^= state[i];
        }
    }
    for (int i = 0; i < 5; ++i)
        StoreBe32(out + 4 * i, t[i]);
    SecureWipe(u, sizeof(u));
    SecureWipe(t, sizeof(t));
    SecureWipe(block, sizeof(block));
    SecureWipe(state, sizeof(state));
}
} // namespace

void Pbkdf2Sha1Block(const uint8_t* phrase, size_t phraseLength, const uint8_t* salt, size_t saltLength,
                     uint32_t iterations, uint8_t out[20], uint32_t blockIndex)
{
    const HmacState<HmacHashSha1> prf(phrase, phraseLength);
    Block(prf, salt, saltLength, iterations, out, blockIndex);
}

bool Pbkdf2Sha1(const uint8_t* phrase, size_t phraseLength, const uint8_t* salt, size_t saltLength,
                uint32_t iterations, uint8_t* out, size_t keyLength)
{
    if (!out || !keyLength || (keyLength - 1) / 20 >= 0xFFFFFFFFu)
        return false;
    const HmacState<HmacHashSha1> prf(phrase, phraseLength);
    uint32_t index = 1;
    for (size_t done = 0; done < keyLength; done += 20, ++index)
    {
        uint8_t block[20];
        Block(prf, salt, saltLength, iterations, block, index);
        const size_t take = keyLength - done < 20 ? keyLength - done : 20;
        std::memcpy(out + done, block, take);
        SecureWipe(block, sizeof(block));
    }
    return true;
}

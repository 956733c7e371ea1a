// Building blocks of the portable AES code: the byte-oriented round
// functions and the key expansions.  The state is column-major: state[r][c]
// holds input byte r + 4c.
#pragma once

#include <cstddef>
#include <cstdint>

using AesState = uint8_t[4][4];

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (reduction 0x1B).
// Free of data-dependent branches; constant factors fold away when inlined.
constexpr uint8_t AesGfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
#pragma GCC unroll 8
    for (int bit = 0; bit < 8; ++bit)
    {
        product ^= static_cast<uint8_t>(a & -(b & 1));
        const uint8_t carry = static_cast<uint8_t>(-(a >> 7));
        a = static_cast<uint8_t>((a << 1) ^ (carry & 0x1B));
        b >>= 1;
    }
    return product;
}

void AesShiftRows(AesState& state);
void AesInvShiftRows(AesState& state);

// Whole cipher / inverse cipher on a loaded state with the schedule of
// rounds + 1 round keys.
void AesEncryptRounds(AesState& state, const uint8_t* schedule, unsigned rounds);
void AesDecryptRounds(AesState& state, const uint8_t* schedule, unsigned rounds);

// FIPS 197 key expansion for Nk = keyLength / 4 words (4, 6 or 8); writes
// 16 x (Nk + 7) schedule bytes.
void AesKeyExpansion(uint8_t* schedule, const uint8_t* key, size_t keyLength);
// The same expansion for 128-bit keys only (176 schedule bytes).
void AesExpandKey(uint8_t schedule[176], const uint8_t key[16]);

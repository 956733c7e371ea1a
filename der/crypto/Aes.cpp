/*
 * Encrypts and decrypts AES blocks, singly or chained as ECB and CBC, with a key schedule prepared
 * beforehand in an AesContext. Setting a key must come first: the cipher calls check the context
 * and return false, or write zeros for a single block, when it holds no valid schedule. Past that
 * check, a call goes either to the AES-NI functions or to the portable path, which loads each
 * block into a 4x4 state, runs the rounds and stores the result. Both paths read the same schedule
 * bytes, so the choice may change between calls without setting the key again.
 */
#include "der/crypto/Aes.h"

#include <array>
#include <atomic>
#include <cstring>

#include "der/crypto/AesNi.h"
#include "der/crypto/AesRounds.h"
#include "der/crypto/BlockModes.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// The shift is done in int, and the cast drops what leaves the byte: 0x80 rotated by 1 is 0x100 |
// 0x01, which becomes 0x01.
constexpr uint8_t RotateLeft8(uint8_t value, unsigned count)
{
    return static_cast<uint8_t>((value << count) | (value >> (8 - count)));
}

// FIPS 197 section 5.1.1: multiplicative inverse in GF(2^8) (0 maps to 0)
// followed by the affine transformation with the constant 0x63.
constexpr std::array<uint8_t, 256> MakeSbox()
{
    std::array<uint8_t, 256> box{};
    for (unsigned value = 0; value < 256; ++value)
    {
        // value^254 is the inverse of value, and 0 for 0.
        uint8_t inverse = 1;
        uint8_t power = static_cast<uint8_t>(value);
        // Square and multiply: power runs through value^1, ^2, ^4 up to ^128, and 254 = 11111110b
        // multiplies in all of them but the first.
        for (unsigned exponent = 254; exponent; exponent >>= 1)
        {
            if (exponent & 1)
                inverse = AesGfMul(inverse, power);
            power = AesGfMul(power, power);
        }
        // For value 1 the inverse is 1 and its rotations are 2, 4, 8 and 16; together they XOR to
        // 0x1F, and 0x1F ^ 0x63 = 0x7C.
        box[value] = static_cast<uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                                          RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
    }
    return box;
}

// Relies on the S-box being a permutation, so that every slot is written exactly once. For
// example, box[0] = 0x63 sets inverse[0x63] = 0.
constexpr std::array<uint8_t, 256> MakeInvSbox(const std::array<uint8_t, 256>& box)
{
    std::array<uint8_t, 256> inverse{};
    for (unsigned value = 0; value < 256; ++value)
        inverse[box[value]] = static_cast<uint8_t>(value);
    return inverse;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox(kSbox);

// Entries of the table printed in FIPS 197 figure 7.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0xFF] == 0x7D);
// Second product by hand: 0x13 is 0x10 ^ 0x02 ^ 0x01, and 0x57 times these is 0x07, 0xAE and 0x57,
// which XOR to 0xFE.
static_assert(AesGfMul(0x57, 0x83) == 0xC1 && AesGfMul(0x57, 0x13) == 0xFE);

// Steps the round constant of the key expansions: 0x40 gives 0x80, and 0x80 overflows the byte and
// reduces to 0x1B.
constexpr uint8_t XTime(uint8_t value)
{
    return AesGfMul(value, 2);
}

void AddRoundKey(AesState& state, const uint8_t* roundKey)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            state[r][c] ^= roundKey[r + 4 * c];
}

void SubBytes(AesState& state, const std::array<uint8_t, 256>& box)
{
    for (auto& row : state)
        for (auto& cell : row)
            cell = box[cell];
}

void MixColumns(AesState& state)
{
    for (int c = 0; c < 4; ++c)
    {
        // Copied first because each new byte depends on all four old ones. The column DB 13 53 45
        // becomes 8E 4D A1 BC; its first byte is AD ^ 35 ^ 53 ^ 45 = 8E.
        const uint8_t a0 = state[0][c], a1 = state[1][c], a2 = state[2][c], a3 = state[3][c];
        state[0][c] = AesGfMul(a0, 2) ^ AesGfMul(a1, 3) ^ a2 ^ a3;
        state[1][c] = a0 ^ AesGfMul(a1, 2) ^ AesGfMul(a2, 3) ^ a3;
        state[2][c] = a0 ^ a1 ^ AesGfMul(a2, 2) ^ AesGfMul(a3, 3);
        state[3][c] = AesGfMul(a0, 3) ^ a1 ^ a2 ^ AesGfMul(a3, 2);
    }
}

// Multiplies each column by the inverse of the MixColumns matrix. Row 0 here times column 0 there
// (2, 1, 1, 3) is 28 ^ 11 ^ 13 ^ 27 = 1, as an inverse requires.
void InvMixColumns(AesState& state)
{
    for (int c = 0; c < 4; ++c)
    {
        const uint8_t a0 = state[0][c], a1 = state[1][c], a2 = state[2][c], a3 = state[3][c];
        state[0][c] = AesGfMul(a0, 14) ^ AesGfMul(a1, 11) ^ AesGfMul(a2, 13) ^ AesGfMul(a3, 9);
        state[1][c] = AesGfMul(a0, 9) ^ AesGfMul(a1, 14) ^ AesGfMul(a2, 11) ^ AesGfMul(a3, 13);
        state[2][c] = AesGfMul(a0, 13) ^ AesGfMul(a1, 9) ^ AesGfMul(a2, 14) ^ AesGfMul(a3, 11);
        state[3][c] = AesGfMul(a0, 11) ^ AesGfMul(a1, 13) ^ AesGfMul(a2, 9) ^ AesGfMul(a3, 14);
    }
}

void LoadState(AesState& state, const uint8_t* in)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            state[r][c] = in[r + 4 * c];
}

void StoreState(uint8_t* out, const AesState& state)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[r + 4 * c] = state[r][c];
}

// Both fields must agree, so a context whose length does not fit its round count is refused too.
// The accepted pairs are 10/176, 12/208 and 14/240.
bool HasKey(const AesContext& context)
{
    return (context.rounds == 10 || context.rounds == 12 || context.rounds == 14) &&
           context.scheduleLength == 16 * (context.rounds + 1);
}

std::atomic<bool> g_forcePortable{false};

bool UseHardware()
{
    // The cpuid test runs once, on the first call, while the flag is read on every call so that
    // AesForcePortable can still take effect later. Relaxed order is enough because the flag
    // guards no other data.
    static const bool available = AesNiSupported();
    return available && !g_forcePortable.load(std::memory_order_relaxed);
}

void PortableBlock(const AesContext& context, bool decrypt, uint8_t* out, const uint8_t* in)
{
    // All work happens in this copy and out is written only at the end, which lets out equal in.
    // The copy holds block data, so it is wiped.
    AesState state;
    LoadState(state, in);
    if (decrypt)
        AesDecryptRounds(state, context.schedule, context.rounds);
    else
        AesEncryptRounds(state, context.schedule, context.rounds);
    StoreState(out, state);
    SecureWipe(state, sizeof(state));
}

} // namespace

AesContext::~AesContext()
{
    SecureWipe(this, sizeof(*this));
}

void AesShiftRows(AesState& state)
{
    for (int r = 1; r < 4; ++r)
    {
        // The temporary row keeps a cell from being overwritten before it is read. Row 1 turns a b
        // c d into b c d a; row 0 never moves.
        uint8_t row[4];
        for (int c = 0; c < 4; ++c)
            row[c] = state[r][(c + r) & 3];
        std::memcpy(state[r], row, 4);
    }
}

void AesInvShiftRows(AesState& state)
{
    for (int r = 1; r < 4; ++r)
    {
        uint8_t row[4];
        for (int c = 0; c < 4; ++c)
            row[(c + r) & 3] = state[r][c];
        std::memcpy(state[r], row, 4);
    }
}

void AesEncryptRounds(AesState& state, const uint8_t* schedule, unsigned rounds)
{
    AddRoundKey(state, schedule);
    for (unsigned round = 1; round < rounds; ++round)
    {
        SubBytes(state, kSbox);
        AesShiftRows(state);
        MixColumns(state);
        AddRoundKey(state, schedule + 16 * round);
    }
    // The last round has no MixColumns, so it stands outside the loop; AesDecryptRounds likewise
    // leaves out one InvMixColumns.
    SubBytes(state, kSbox);
    AesShiftRows(state);
    AddRoundKey(state, schedule + 16 * rounds);
}

void AesDecryptRounds(AesState& state, const uint8_t* schedule, unsigned rounds)
{
    AddRoundKey(state, schedule + 16 * rounds);
    // The test for 0 keeps rounds - 1 from wrapping to a huge unsigned value. The loop stops at 1
    // because key 0 belongs to the final round below.
    for (unsigned round = rounds > 0 ? rounds - 1 : 0; round >= 1; --round)
    {
        AesInvShiftRows(state);
        SubBytes(state, kInvSbox);
        AddRoundKey(state, schedule + 16 * round);
        // The schedule holds plain encryption keys, so the key is added before InvMixColumns.
        // Swapping the two steps would need transformed keys, as the AES-NI code uses.
        InvMixColumns(state);
    }
    AesInvShiftRows(state);
    SubBytes(state, kInvSbox);
    AddRoundKey(state, schedule);
}

// Needs a keyLength of 16, 24 or 32, which AesSetKey ensures; with 0 the i % nk below would divide
// by zero. The loop fills 44, 52 or 60 words, counting the key itself.
void AesKeyExpansion(uint8_t* schedule, const uint8_t* key, size_t keyLength)
{
    const size_t nk = keyLength / 4;
    const size_t words = 4 * (nk + 7);
    std::memcpy(schedule, key, 4 * nk);
    uint8_t temp[4];
    uint8_t rcon = 1;
    for (size_t i = nk; i < words; ++i)
    {
        std::memcpy(temp, schedule + 4 * (i - 1), 4);
        if (i % nk == 0)
        {
            // RotWord, SubWord, Rcon.
            const uint8_t first = temp[0];
            // temp[0] was saved in first because this line overwrites it before the last byte of
            // the rotated word needs it.
            temp[0] = static_cast<uint8_t>(kSbox[temp[1]] ^ rcon);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
            rcon = XTime(rcon);
        }
        else if (nk > 6 && i % nk == 4)
        {
            for (auto& byte : temp)
                byte = kSbox[byte];
        }
        for (int b = 0; b < 4; ++b)
            schedule[4 * i + b] = schedule[4 * (i - nk) + b] ^ temp[b];
    }
    SecureWipe(temp, sizeof(temp));
}

void AesExpandKey(uint8_t schedule[176], const uint8_t key[16])
{
    std::memcpy(schedule, key, 16);
    uint8_t rcon = 1;
    for (int round = 1; round <= 10; ++round)
    {
        const uint8_t* previous = schedule + 16 * (round - 1);
        uint8_t* next = schedule + 16 * round;
        // Bytes 12 to 15 are the last word of the previous round key; the index order 13, 14, 15,
        // 12 does the rotation without a temporary.
        next[0] = static_cast<uint8_t>(previous[0] ^ kSbox[previous[13]] ^ rcon);
        next[1] = previous[1] ^ kSbox[previous[14]];
        next[2] = previous[2] ^ kSbox[previous[15]];
        next[3] = previous[3] ^ kSbox[previous[12]];
        // Must run upwards, since next[b - 4] is the word just produced for this round key.
        for (int b = 4; b < 16; ++b)
            next[b] = previous[b] ^ next[b - 4];
        rcon = XTime(rcon);
    }
}

void AesSetKey(AesContext& context, const uint8_t* key, size_t keyLength)
{
    // Cleared before the checks, so a rejected key leaves no earlier key usable. For the same
    // reason key must not point into the context.
    SecureWipe(&context, sizeof(context));
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32))
        return;
    context.rounds = static_cast<uint8_t>(keyLength / 4 + 6);
    // The largest value, 16 x 15 = 240 for a 32-byte key, still fits in the uint8_t.
    context.scheduleLength = static_cast<uint8_t>(16 * (context.rounds + 1));
    AesKeyExpansion(context.schedule, key, keyLength);
}

void AesSetKey128(AesContext& context, const uint8_t key[16])
{
    SecureWipe(&context, sizeof(context));
    if (!key)
        return;
    context.rounds = 10;
    context.scheduleLength = 176;
    AesExpandKey(context.schedule, key);
}

void AesCryptBlock(const AesContext& context, unsigned flags, uint8_t out[16], const uint8_t in[16])
{
    if (!HasKey(context))
    {
        std::memset(out, 0, 16);
        return;
    }
    const bool decrypt = (flags & kCipherDecrypt) != 0;
    if (UseHardware())
    {
        if (decrypt)
            AesNiDecryptBlocks(context, out, in, 1);
        else
            AesNiEncryptBlocks(context, out, in, 1);
        return;
    }
    PortableBlock(context, decrypt, out, in);
}

void AesEncryptBlock(const AesContext& context, uint8_t out[16], const uint8_t in[16])
{
    AesCryptBlock(context, 0, out, in);
}

bool AesEcbCrypt(const AesContext& context, unsigned flags, uint8_t* out, const uint8_t* in, size_t length)
{
    // A length of 0 succeeds even with null buffers, provided the context has a key. The key must
    // be checked here because the AES-NI functions silently do nothing for an unknown round count.
    if (length % 16 != 0 || !HasKey(context) || (length && (!out || !in)))
        return false;
    const bool decrypt = (flags & kCipherDecrypt) != 0;
    if (UseHardware())
    {
        if (decrypt)
            AesNiDecryptBlocks(context, out, in, length / 16);
        else
            AesNiEncryptBlocks(context, out, in, length / 16);
        return true;
    }
    return BlockEcbCrypt<16>([&](uint8_t* o, const uint8_t* i) { PortableBlock(context, decrypt, o, i); },
                             out, in, length);
}

bool AesCbcEncrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in, size_t length)
{
    // Unlike out and in, iv is required even for a length of 0, as the AES-NI code loads and
    // stores it regardless of the block count.
    if (length % 16 != 0 || !HasKey(context) || !iv || (length && (!out || !in)))
        return false;
    if (UseHardware())
    {
        AesNiCbcEncrypt(context, iv, out, in, length / 16);
        return true;
    }
    return BlockCbcEncrypt<16>([&](uint8_t* o, const uint8_t* i) { PortableBlock(context, false, o, i); }, iv,
                               out, in, length);
}

bool AesCbcDecrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in, size_t length)
{
    if (length % 16 != 0 || !HasKey(context) || !iv || (length && (!out || !in)))
        return false;
    if (UseHardware())
    {
        AesNiCbcDecrypt(context, iv, out, in, length / 16);
        return true;
    }
    return BlockCbcDecrypt<16>([&](uint8_t* o, const uint8_t* i) { PortableBlock(context, true, o, i); }, iv,
                               out, in, length);
}

bool AesHardwareAvailable()
{
    // Reports the processor alone; AesUsingHardware also takes AesForcePortable into account.
    static const bool available = AesNiSupported();
    return available;
}

void AesForcePortable(bool portable)
{
    g_forcePortable.store(portable, std::memory_order_relaxed);
}

bool AesUsingHardware()
{
    return UseHardware();
}

/*
 * Implements the DES block cipher, triple DES in encrypt-decrypt-encrypt order and a two-key MAC.
 * The standard's tables are turned at compile time into lookup tables that do the 64-bit
 * permutations by nibble and each S-box together with P in one step. DesSetKey stores every round
 * key as two words in just the bit layout that Feistel expects, so those two must change together.
 * DesCore runs the sixteen rounds, and its flags decide the direction and which outer permutations
 * apply. The public functions load and store blocks big-endian around it, and a schedule must be
 * set before it is used.
 */
#include "der/crypto/Des.h"

#include <array>

#include "foundation/util/SecureWipe.h"

namespace
{

// Tables of FIPS 46-3, bit positions counted from 1 at the most significant
// bit as the standard does.
constexpr uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFinalPermutation[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                           38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                           36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                           34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// No multiple of 8 appears here, so the lowest bit of each key byte is ignored; keys that differ
// only in those bits give the same schedule.
constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries pick from C (positions 1 to 28), the last 24 from D (29 to 56).
constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, a full turn of each half, so C and D end where they began.
constexpr uint8_t kLeftShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Indexed by box, row and column, with the boxes counted from 0: kSboxes[0] is S1.
constexpr uint8_t kSboxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                       {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                       {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                       {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                       {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                       {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                       {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                       {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Every row of every S-box is a permutation of 0..15, and the final
// permutation is the inverse of the initial one: a typo in the tables
// fails the build.
constexpr bool TablesConsistent()
{
    for (const auto& box : kSboxes)
        for (const auto& row : box)
        {
            // Sixteen distinct values from 0 to 15 set exactly the low 16 bits; a repeated value
            // leaves a gap and a larger one sets a higher bit.
            unsigned seen = 0;
            for (uint8_t value : row)
                seen |= 1u << value;
            if (seen != 0xFFFF)
                return false;
        }
    // For i = 0 the initial permutation takes bit 58, so entry 57 of the final one must be 1.
    for (int i = 0; i < 64; ++i)
        if (kFinalPermutation[kInitialPermutation[i] - 1] != i + 1)
            return false;
    return true;
}
// Covers the S-box rows and the two 64-entry tables. Two values swapped within one S-box row, or
// an edit to P, the key choices or the shifts, still compile, so such changes need checking
// against known DES results.
static_assert(TablesConsistent(), "DES tables damaged");

// Applies a permutation table of 'outBits' entries to an 'inBits'-bit value.
constexpr uint64_t Permute(uint64_t value, const uint8_t* table, int outBits, int inBits)
{
    // Position 1 is the most significant bit, hence the shift by inBits - table[i]: entry 57 of a
    // 64-bit value is read at shift 7. The result is right-aligned, with the first table entry at
    // bit outBits - 1.
    uint64_t result = 0;
    for (int i = 0; i < outBits; ++i)
        result = (result << 1) | ((value >> (inBits - table[i])) & 1);
    return result;
}

using NibbleTable = std::array<std::array<uint64_t, 16>, 16>;

// A 64-bit permutation as 16 lookups: entry [n][v] is the permutation of the
// block whose nibble n (0 = most significant) is v and whose other bits are 0.
constexpr NibbleTable MakeNibbleTable(const uint8_t* table)
{
    NibbleTable nibbles{};
    // The shift 60 - 4 * n puts nibble 0 at bits 63 to 60 and nibble 15 at bits 3 to 0, the same
    // numbering ApplyNibbles uses to take a block apart.
    for (int n = 0; n < 16; ++n)
        for (uint64_t v = 0; v < 16; ++v)
            nibbles[n][v] = Permute(v << (60 - 4 * n), table, 64, 64);
    return nibbles;
}

// SP box i: S-box i followed by the permutation P, indexed by the 6 input
// bits b1..b6 (b1 the most significant; row b1b6, column b2..b5).
using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable MakeSpTable()
{
    SpTable sp{};
    for (int box = 0; box < 8; ++box)
        for (unsigned x = 0; x < 64; ++x)
        {
            // b1 is bit 5 of x and moves to bit 1 of the row, while b6 stays at bit 0. For x = 33
            // (100001) the row is 3 and the column 0, so S1 yields 15.
            const unsigned row = ((x >> 4) & 2) | (x & 1);
            const unsigned column = (x >> 1) & 15;
            // Puts the four output bits where P expects them: box 0 in bits 31 to 28, box 7 in
            // bits 3 to 0. P then sends each box to bits of its own, so Feistel can join the eight
            // results with OR.
            const uint64_t placed = static_cast<uint64_t>(kSboxes[box][row][column]) << (28 - 4 * box);
            sp[box][x] = static_cast<uint32_t>(Permute(placed, kPermutationP, 32, 32));
        }
    return sp;
}

constexpr NibbleTable kInitialNibbles = MakeNibbleTable(kInitialPermutation);
constexpr NibbleTable kFinalNibbles = MakeNibbleTable(kFinalPermutation);
constexpr SpTable kSp = MakeSpTable();

uint64_t ApplyNibbles(const NibbleTable& table, uint64_t block)
{
    uint64_t result = 0;
    // A permutation moves each bit independently of the others, so the results for the 16 nibbles
    // never overlap and OR puts the whole block together.
    for (int n = 0; n < 16; ++n)
        result |= table[n][(block >> (60 - 4 * n)) & 15];
    return result;
}

constexpr uint32_t RotateLeft(uint32_t value, unsigned count)
{
    // count must be 1 to 31, because 0 would shift right by the full 32 bits, which is undefined.
    // The calls here use 31 and 3.
    return (value << count) | (value >> (32 - count));
}

// The cipher function f(R, K).  E is never built: rotating R right by one
// puts the expanded groups 1, 3, 5, 7 at bits 26, 18, 10, 2, and rotating it
// left by three does the same for groups 2, 4, 6, 8.
inline uint32_t Feistel(uint32_t right, const uint32_t* subkey)
{
    // Rotating left by 31 is the rotation right by one. The subkey words hold their groups at the
    // same bit positions, so a single XOR per word mixes in four groups.
    const uint32_t odd = RotateLeft(right, 31) ^ subkey[0];
    const uint32_t even = RotateLeft(right, 3) ^ subkey[1];
    // Each group takes 6 bits of its byte-wide slot, and the mask with 63 removes the two bits
    // between groups, which the rotation fills with other bits of R.
    return kSp[0][(odd >> 26) & 63] | kSp[2][(odd >> 18) & 63] | kSp[4][(odd >> 10) & 63] |
           kSp[6][(odd >> 2) & 63] | kSp[1][(even >> 26) & 63] | kSp[3][(even >> 18) & 63] |
           kSp[5][(even >> 10) & 63] | kSp[7][(even >> 2) & 63];
}

uint64_t DesCore(unsigned flags, uint64_t block, const DesKeySchedule& schedule)
{
    // Without this flag the block is taken as already permuted, as when it comes from an earlier
    // DesCore call that skipped the final permutation.
    if (flags & kDesInitialPermutation)
        block = ApplyNibbles(kInitialNibbles, block);
    uint32_t left = static_cast<uint32_t>(block >> 32);
    uint32_t right = static_cast<uint32_t>(block);
    const bool decrypt = (flags & kCipherDecrypt) != 0;
    for (int round = 0; round < 16; ++round)
    {
        // Decryption is the same network with the round keys in reverse: its round 0 reads words
        // 30 and 31, and its round 15 reads words 0 and 1.
        const uint32_t* subkey = schedule.subkeys + 2 * (decrypt ? 15 - round : round);
        const uint32_t next = left ^ Feistel(right, subkey);
        left = right;
        right = next;
    }
    // Pre-output R16 L16.
    block = (static_cast<uint64_t>(right) << 32) | left;
    // The halves were joined in swapped order, which is what lets the same rounds undo themselves
    // and lets a following DesCore call take the block as it is.
    if (flags & kDesFinalPermutation)
        block = ApplyNibbles(kFinalNibbles, block);
    return block;
}

uint64_t LoadBigEndian(const uint8_t* in)
{
    // Byte 0 ends up most significant, so bit 1 of the tables is the top bit of the first byte.
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | in[i];
    return value;
}

void StoreBigEndian(uint8_t* out, uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

} // namespace

DesKeySchedule::~DesKeySchedule()
{
    SecureWipe(subkeys, sizeof(subkeys));
}

// Expands 8 key bytes into 32 words, two per round. Every word is overwritten, so a schedule can
// be set again with a new key.
void DesSetKey(DesKeySchedule& schedule, const uint8_t key[8])
{
    uint64_t keyBits = LoadBigEndian(key);
    uint64_t cd = Permute(keyBits, kPermutedChoice1, 56, 64);
    // The 56 bits split into C, the upper 28, and D, the lower 28, each kept right-aligned in its
    // own word.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round)
    {
        const unsigned shift = kLeftShifts[round];
        // Rotates within 28 bits: the bits shifted out at the top come back at the bottom, and the
        // mask removes their copies above bit 27.
        c = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFF;
        d = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFF;
        cd = (static_cast<uint64_t>(c) << 28) | d;
        uint64_t subkey = Permute(cd, kPermutedChoice2, 48, 56);
        uint32_t odd = 0, even = 0;
        for (int group = 0; group < 8; ++group)
        {
            // Group 0 is the top 6 of the 48 bits (shift 42), group 7 the lowest (shift 0).
            const uint32_t bits = static_cast<uint32_t>(subkey >> (42 - 6 * group)) & 63;
            // Groups 0 and 1 go to bit 26, 2 and 3 to 18, 4 and 5 to 10, 6 and 7 to 2. Even group
            // numbers fill the odd word, because the standard counts them from 1.
            const unsigned position = 26 - 8 * (group / 2);
            if (group % 2 == 0)
                odd |= bits << position;
            else
                even |= bits << position;
        }
        schedule.subkeys[2 * round] = odd;
        schedule.subkeys[2 * round + 1] = even;
        SecureWipe(&subkey, sizeof(subkey));
    }
    SecureWipe(&keyBits, sizeof(keyBits));
    SecureWipe(&cd, sizeof(cd));
    SecureWipe(&c, sizeof(c));
    SecureWipe(&d, sizeof(d));
}

void DesCrypt(unsigned flags, uint8_t out[8], const uint8_t in[8], const DesKeySchedule& schedule)
{
    // The input is read in full before the output is written, so in and out may be the same
    // buffer; DesRetailMac relies on this.
    StoreBigEndian(out, DesCore(flags, LoadBigEndian(in), schedule));
}

void Des3SetKey(DesKeySchedule& k1, DesKeySchedule& k2, DesKeySchedule& k3, const uint8_t* key,
                size_t keyLength)
{
    // A null or too short key zeroes all three schedules and is not reported, so the caller has to
    // check the length beforehand.
    if (!key || keyLength < 8)
    {
        SecureWipe(k1.subkeys, sizeof(k1.subkeys));
        SecureWipe(k2.subkeys, sizeof(k2.subkeys));
        SecureWipe(k3.subkeys, sizeof(k3.subkeys));
        return;
    }
    // Lengths from 8 to 15 use one key for all three steps, which equals single DES; 16 to 23 give
    // two keys with k3 = k1; from 24 on there are three. Bytes beyond the last whole key are
    // ignored.
    DesSetKey(k1, key);
    if (keyLength >= 16)
        DesSetKey(k2, key + 8);
    else
        k2 = k1;
    if (keyLength >= 24)
        DesSetKey(k3, key + 16);
    else
        k3 = k1;
}

// Looks only at the decrypt bit of flags; the permutation bits have no effect, since a complete
// block is always processed. The initial permutation runs only before the first pass and the final
// one only after the last, because between passes the two would cancel out.
void Des3CryptBlock(const DesKeySchedule& k1, const DesKeySchedule& k2, const DesKeySchedule& k3,
                    unsigned flags, uint8_t out[8], const uint8_t in[8])
{
    uint64_t block = LoadBigEndian(in);
    if (flags & kCipherDecrypt)
    {
        // Undoes the encryption from its last step back: decrypt with k3, encrypt with k2, decrypt
        // with k1.
        block = DesCore(kDesInitialPermutation | kCipherDecrypt, block, k3);
        block = DesCore(0, block, k2);
        block = DesCore(kDesFinalPermutation | kCipherDecrypt, block, k1);
    }
    else
    {
        block = DesCore(kDesInitialPermutation, block, k1);
        block = DesCore(kCipherDecrypt, block, k2);
        block = DesCore(kDesFinalPermutation, block, k3);
    }
    StoreBigEndian(out, block);
}

void DesRetailMac(const uint8_t key[16], const uint8_t* data, size_t length, uint8_t mac[8])
{
    DesKeySchedule k1, k2;
    DesSetKey(k1, key);
    DesSetKey(k2, key + 8);
    uint8_t chain[8] = {};
    // Chains whole blocks only. Of 20 bytes the first 16 are used and the last 4 do not enter the
    // MAC, so the caller must pad the data to a multiple of 8.
    for (size_t at = 0; at + 8 <= length; at += 8)
    {
        for (int i = 0; i < 8; ++i)
            chain[i] ^= data[at + i];
        DesCrypt(kDesFullBlock, chain, chain, k1);
    }
    // The chain already ends with an encryption under k1, so these two steps complete a triple DES
    // on the last block alone. With no data they act on a block of zeros.
    DesCrypt(kDesFullBlock | kCipherDecrypt, chain, chain, k2);
    DesCrypt(kDesFullBlock, chain, chain, k1);
    // Written only after all data has been read, so mac may lie within the data buffer.
    for (int i = 0; i < 8; ++i)
        mac[i] = chain[i];
    SecureWipe(chain, sizeof chain);
}

/*
 * Hashes byte streams with SHA-1 and iterates the hash over 20-byte values. A stream goes through
 * Sha1Init, then Sha1Update as often as needed, then Sha1Final; the buffer, byte count and
 * chaining words in the context carry it from call to call. Both buffering helpers hand blocks to
 * Sha1Transform, which runs the compression function that DigestSha1Blocks returns. The iterating
 * functions bypass the context and feed each digest back as the next message.
 */
#include "der/crypto/Sha1.h"

#include <cstring>

#include "der/crypto/DigestBuffer.h"
#include "der/crypto/DigestCpu.h"
#include "der/crypto/ShaKernels.h"
#include "foundation/util/SecureWipe.h"

// Rounds with the message words kept in a 16-word ring; the three round
// functions of FIPS 180-4 in forms with few operations.
#define SHA1_CH(b, c, d) (((c ^ d) & b) ^ d)
#define SHA1_PARITY(b, c, d) (b ^ c ^ d)
#define SHA1_MAJ(b, c, d) ((b & c) | (d & (b | c)))
// Indexes are taken mod 16, so +13, +8 and +2 mean t-3, t-8 and t-14. For t = 16 this reads w[13],
// w[8], w[2] and w[0], then overwrites w[0]. Each t must therefore be evaluated once and in rising
// order.
#define SHA1_W(t)                                                                                            \
    (w[(t)&15] = Rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Instead of moving five variables along, a round changes only e and b; the next round passes the
// names rotated by one, so the updated e serves as its a. wt may have side effects and must appear
// once here.
#define SHA1_R(f, k, a, b, c, d, e, wt)                                                                      \
    {                                                                                                        \
        e += Rotl32(a, 5) + f(b, c, d) + (k) + (wt);                                                         \
        b = Rotl32(b, 30);                                                                                   \
    }
// After five rounds the names are back in their starting places, so these groups can be chained
// without moving values.
#define SHA1_5(f, k, t, wfn)                                                                                 \
    SHA1_R(f, k, a, b, c, d, e, wfn(t));                                                                     \
    SHA1_R(f, k, e, a, b, c, d, wfn(t + 1));                                                                 \
    SHA1_R(f, k, d, e, a, b, c, wfn(t + 2));                                                                 \
    SHA1_R(f, k, c, d, e, a, b, wfn(t + 3));                                                                 \
    SHA1_R(f, k, b, c, d, e, a, wfn(t + 4))
#define SHA1_WLOAD(t) w[(t)&15]

void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64)
    {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        SHA1_5(SHA1_CH, 0x5a827999, 0, SHA1_WLOAD);
        SHA1_5(SHA1_CH, 0x5a827999, 5, SHA1_WLOAD);
        SHA1_5(SHA1_CH, 0x5a827999, 10, SHA1_WLOAD);
        // This group is written out because it straddles the schedule: round 15 reads the last
        // loaded word, while rounds 16 to 19 compute theirs.
        SHA1_R(SHA1_CH, 0x5a827999, a, b, c, d, e, w[15]);
        SHA1_R(SHA1_CH, 0x5a827999, e, a, b, c, d, SHA1_W(16));
        SHA1_R(SHA1_CH, 0x5a827999, d, e, a, b, c, SHA1_W(17));
        SHA1_R(SHA1_CH, 0x5a827999, c, d, e, a, b, SHA1_W(18));
        SHA1_R(SHA1_CH, 0x5a827999, b, c, d, e, a, SHA1_W(19));
        SHA1_5(SHA1_PARITY, 0x6ed9eba1, 20, SHA1_W);
        SHA1_5(SHA1_PARITY, 0x6ed9eba1, 25, SHA1_W);
        SHA1_5(SHA1_PARITY, 0x6ed9eba1, 30, SHA1_W);
        SHA1_5(SHA1_PARITY, 0x6ed9eba1, 35, SHA1_W);
        SHA1_5(SHA1_MAJ, 0x8f1bbcdc, 40, SHA1_W);
        SHA1_5(SHA1_MAJ, 0x8f1bbcdc, 45, SHA1_W);
        SHA1_5(SHA1_MAJ, 0x8f1bbcdc, 50, SHA1_W);
        SHA1_5(SHA1_MAJ, 0x8f1bbcdc, 55, SHA1_W);
        SHA1_5(SHA1_PARITY, 0xca62c1d6, 60, SHA1_W);
        SHA1_5(SHA1_PARITY, 0xca62c1d6, 65, SHA1_W);
        SHA1_5(SHA1_PARITY, 0xca62c1d6, 70, SHA1_W);
        SHA1_5(SHA1_PARITY, 0xca62c1d6, 75, SHA1_W);
        // The working variables are added to the old chaining words, not stored over them; the
        // next block starts from these sums.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

void Sha1Init(Sha1Context& context)
{
    for (int i = 0; i < 5; ++i)
        context.state[i] = kSha1Initial[i];
    context.count = 0;
}

void Sha1Transform(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    if (blocks)
        DigestSha1Blocks()(state, data, blocks);
}

void Sha1Update(Sha1Context& context, const void* data, size_t length)
{
    DigestBufferedUpdate<64>(context.buffer, context.count, static_cast<const uint8_t*>(data), length,
                             [&](const uint8_t* p, size_t n) { Sha1Transform(context.state, p, n); });
}

void Sha1Final(Sha1Context& context, uint8_t out[20])
{
    // Padding can compress one or two more blocks: 55 leftover bytes still leave room for the end
    // mark and 8-byte length, 56 do not. The digest words are final only after this call.
    DigestPad64(context.buffer, context.count, true,
                [&](const uint8_t* p, size_t n) { Sha1Transform(context.state, p, n); });
    for (int i = 0; i < 5; ++i)
        StoreBe32(out + 4 * i, context.state[i]);
    SecureWipe(&context, sizeof(context));
}

void Sha1Iterate(uint8_t hash[20], uint64_t rounds)
{
    if (!rounds)
        return;
    uint32_t state[5];
#ifdef UVN_DIGEST_X86
    // This path keeps the value as host-order words across all rounds, so bytes are converted only
    // on entry and exit.
    if (DigestActivePath() == DigestPath::ShaNi)
    {
        for (int i = 0; i < 5; ++i)
            state[i] = LoadBe32(hash + 4 * i);
        Sha1IterateShaNi(state, rounds);
        for (int i = 0; i < 5; ++i)
            StoreBe32(hash + 4 * i, state[i]);
        SecureWipe(state, sizeof(state));
        return;
    }
#endif
    // The block: the value in words 0..4, the end mark in word 5, the bit
    // length in word 15; only the value changes from round to round.
    uint8_t block[64] = {};
    std::memcpy(block, hash, 20);
    block[20] = 0x80;
    // 20 bytes are 160 bits, which fits the last byte of the big-endian length; the bytes before
    // it stay zero.
    block[63] = 160;
    const Sha1BlocksFunction compress = DigestSha1Blocks();
    for (; rounds; --rounds)
    {
        // Every round is a separate hash, so the chaining words must restart here; otherwise the
        // rounds would chain as one long message.
        for (int i = 0; i < 5; ++i)
            state[i] = kSha1Initial[i];
        compress(state, block, 1);
        // The digest overwrites bytes 0 to 19 only, leaving the padding intact, and so forms the
        // next round's message.
        for (int i = 0; i < 5; ++i)
            StoreBe32(block + 4 * i, state[i]);
    }
    std::memcpy(hash, block, 20);
    SecureWipe(block, sizeof(block));
    SecureWipe(state, sizeof(state));
}

void Sha1IteratePair(uint8_t first[20], uint8_t second[20], uint64_t rounds)
{
    if (!rounds)
        return;
#ifdef UVN_DIGEST_X86
    // The arrays must not overlap: this path loads both values before storing either, while the
    // sequential path finishes the first before reading the second.
    if (DigestActivePath() == DigestPath::ShaNi)
    {
        uint32_t states[2][5];
        for (int i = 0; i < 5; ++i)
        {
            states[0][i] = LoadBe32(first + 4 * i);
            states[1][i] = LoadBe32(second + 4 * i);
        }
        Sha1IteratePairShaNi(states[0], states[1], rounds);
        for (int i = 0; i < 5; ++i)
        {
            StoreBe32(first + 4 * i, states[0][i]);
            StoreBe32(second + 4 * i, states[1][i]);
        }
        SecureWipe(states, sizeof(states));
        return;
    }
#endif
    // The other paths compress one block at a time in any case.
    Sha1Iterate(first, rounds);
    Sha1Iterate(second, rounds);
}

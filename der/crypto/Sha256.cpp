/*
 * Computes SHA-256 and SHA-224 incrementally over a context that holds the chaining words, a byte
 * count and a partial block. An Init function sets the words and the count, Update may then be
 * called repeatedly, and a Final function pads, writes the digest and wipes the context, so a
 * further message needs Init again. Blocks from both updates and padding pass through
 * Sha256Transform to the kernel that DigestSha256Blocks returns; Sha256BlocksPortable is the plain
 * C++ form of that compression.
 */
#include "der/crypto/Sha256.h"

#include "der/crypto/DigestBuffer.h"
#include "der/crypto/ShaKernels.h"
#include "foundation/util/SecureWipe.h"

// The header's extern declaration must be in view here: a const at namespace scope would otherwise
// get internal linkage, and other files could not link to the table.
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace
{
// The capital forms work inside a round, S0 on the current a and S1 on the current e; the
// lower-case forms expand the message schedule.
inline uint32_t S0(uint32_t x)
{
    return Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22);
}
inline uint32_t S1(uint32_t x)
{
    return Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25);
}
inline uint32_t s0(uint32_t x)
{
    return Rotr32(x, 7) ^ Rotr32(x, 18) ^ (x >> 3);
}
inline uint32_t s1(uint32_t x)
{
    return Rotr32(x, 17) ^ Rotr32(x, 19) ^ (x >> 10);
}
} // namespace

// One round.  Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the
// a ^ b of the round before (ab and bc trade places each round); the parts
// of the sum known early are added first.
#define SHA256_R(a, b, c, d, e, f, g, h, wk, ab, bc)                                                         \
    {                                                                                                        \
        h += (wk);                                                                                           \
        h += g ^ (e & (f ^ g));                                                                              \
        h += S1(e);                                                                                          \
        d += h;                                                                                              \
        ab = a ^ b;                                                                                          \
        h += S0(a);                                                                                          \
        bc = (bc & ab) ^ b;                                                                                  \
        h += bc;                                                                                             \
    }
// w is a ring of sixteen words. Before the update, slot i & 15 still holds W[i-16]; the other
// reads are W[i-2], W[i-7] and W[i-15]. For i = 16 this is w[0] += s1(w[14]) + w[9] + s0(w[1]).
// The macro changes w, so it must be evaluated once per round, with i rising by one.
#define SHA256_WS(i) (w[(i)&15] += s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + s0(w[((i) + 1) & 15]))
// The variables are not shifted after a round; the argument list is rotated instead, so the h just
// computed is passed as the next a. After eight rounds the names line up again, and m1 holds the
// last a ^ b, which the next group needs as its b ^ c.
#define SHA256_8(r, wfn)                                                                                     \
    SHA256_R(a, b, c, d, e, f, g, h, kSha256K[r] + wfn(r), m0, m1);                                          \
    SHA256_R(h, a, b, c, d, e, f, g, kSha256K[r + 1] + wfn(r + 1), m1, m0);                                  \
    SHA256_R(g, h, a, b, c, d, e, f, kSha256K[r + 2] + wfn(r + 2), m0, m1);                                  \
    SHA256_R(f, g, h, a, b, c, d, e, kSha256K[r + 3] + wfn(r + 3), m1, m0);                                  \
    SHA256_R(e, f, g, h, a, b, c, d, kSha256K[r + 4] + wfn(r + 4), m0, m1);                                  \
    SHA256_R(d, e, f, g, h, a, b, c, kSha256K[r + 5] + wfn(r + 5), m1, m0);                                  \
    SHA256_R(c, d, e, f, g, h, a, b, kSha256K[r + 6] + wfn(r + 6), m0, m1);                                  \
    SHA256_R(b, c, d, e, f, g, h, a, kSha256K[r + 7] + wfn(r + 7), m1, m0)
#define SHA256_WL(i) w[(i)&15]

void Sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64)
    {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // m1 is seeded with the b ^ c that the first round expects to inherit; m0 needs no value
        // because that round writes it before reading it.
        uint32_t m0, m1 = b ^ c;
        SHA256_8(0, SHA256_WL);
        SHA256_8(8, SHA256_WL);
        SHA256_8(16, SHA256_WS);
        SHA256_8(24, SHA256_WS);
        SHA256_8(32, SHA256_WS);
        SHA256_8(40, SHA256_WS);
        SHA256_8(48, SHA256_WS);
        SHA256_8(56, SHA256_WS);
        // state has kept its values from before this block, and the sum of old and new words
        // becomes the input of the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

void Sha224Init(Sha256State& context)
{
    static const uint32_t initial[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                        0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    for (int i = 0; i < 8; ++i)
        context.state[i] = initial[i];
    context.count = 0;
}

void Sha256Init(Sha256State& context)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i)
        context.state[i] = initial[i];
    context.count = 0;
}

void Sha256Transform(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    // With no blocks, no kernel is looked up and data is not read.
    if (blocks)
        DigestSha256Blocks()(state, data, blocks);
}

void Sha256Update(Sha256State& context, const void* data, size_t length)
{
    DigestBufferedUpdate<64>(context.buffer, context.count, static_cast<const uint8_t*>(data), length,
                             [&](const uint8_t* p, size_t n) { Sha256Transform(context.state, p, n); });
}

namespace
{
// The order matters: padding compresses the last data into the chaining words, which are then
// stored, and only then is the context wiped. out must have room for 4 * words bytes; with words =
// 7 the last store covers bytes 24 to 27 and state[7] is left out.
void Sha256FinalWords(Sha256State& context, uint8_t* out, int words)
{
    DigestPad64(context.buffer, context.count, true,
                [&](const uint8_t* p, size_t n) { Sha256Transform(context.state, p, n); });
    for (int i = 0; i < words; ++i)
        StoreBe32(out + 4 * i, context.state[i]);
    SecureWipe(&context, sizeof(context));
}
} // namespace

void Sha256Final(Sha256State& context, uint8_t out[32])
{
    Sha256FinalWords(context, out, 8);
}

void Sha224Final(Sha256State& context, uint8_t out[28])
{
    Sha256FinalWords(context, out, 7);
}

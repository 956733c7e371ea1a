/*
 * Computes SHA-512 and SHA-384 incrementally with 64-bit words, 128-byte blocks and 80 rounds. An
 * Init function must come first, then any number of updates, then the matching Final function,
 * which pads, writes the digest and wipes the context. Blocks from updates and padding reach
 * Sha512Transform, which picks one of two builds of the same compression loop: a portable one, or
 * on x86 one compiled for BMI2. Both variants share everything but their initial words and the
 * number of words written out.
 */
#include "der/crypto/Sha512.h"

#include "der/crypto/DigestBuffer.h"
#include "der/crypto/DigestCpu.h"
#include "der/crypto/ShaKernels.h"
#include "foundation/util/SecureWipe.h"

namespace
{
// One constant per round, so the table has 80 entries, and SHA512_8 reads eight in a row starting
// at its r. It stays private to this file, since both builds of the compression loop are here.
const uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// As in the 32-bit code, S0 and S1 serve the rounds, on a and e, while s0 and s1 serve the
// schedule, on W[t-15] and W[t-2]. The rotation counts belong to the 64-bit algorithm and cannot
// be shared with SHA-256.
inline uint64_t S0(uint64_t x)
{
    return Rotr64(x, 28) ^ Rotr64(x, 34) ^ Rotr64(x, 39);
}
inline uint64_t S1(uint64_t x)
{
    return Rotr64(x, 14) ^ Rotr64(x, 18) ^ Rotr64(x, 41);
}
// The third term is a plain shift, so the low seven bits of x drop out of it instead of wrapping
// round to the top.
inline uint64_t s0(uint64_t x)
{
    return Rotr64(x, 1) ^ Rotr64(x, 8) ^ (x >> 7);
}
inline uint64_t s1(uint64_t x)
{
    return Rotr64(x, 19) ^ Rotr64(x, 61) ^ (x >> 6);
}
} // namespace

// One round.  Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the
// a ^ b of the round before (ab and bc trade places each round); the parts
// of the sum known early are added first.
#define SHA512_R(a, b, c, d, e, f, g, h, wk, ab, bc)                                                         \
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
// Sixteen words are enough for all 80 rounds because each new word replaces the one sixteen places
// back. For i = 20, w[4] holds W[4] and gains s1(w[2]), w[13] and s0(w[5]), which are W[18], W[13]
// and W[5] at that moment. Evaluating it twice or out of order would corrupt later words.
#define SHA512_WS(i) (w[(i)&15] += s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + s0(w[((i) + 1) & 15]))
#define SHA512_WL(i) w[(i)&15]
// Eight rounds bring the rotated names back to their starting places, so groups can follow one
// another without moving any variable. The count is also even, which leaves the a ^ b of the last
// round in m1, where the next group's first round reads it as b ^ c.
#define SHA512_8(r, wfn)                                                                                     \
    SHA512_R(a, b, c, d, e, f, g, h, kSha512K[r] + wfn(r), m0, m1);                                          \
    SHA512_R(h, a, b, c, d, e, f, g, kSha512K[r + 1] + wfn(r + 1), m1, m0);                                  \
    SHA512_R(g, h, a, b, c, d, e, f, kSha512K[r + 2] + wfn(r + 2), m0, m1);                                  \
    SHA512_R(f, g, h, a, b, c, d, e, kSha512K[r + 3] + wfn(r + 3), m1, m0);                                  \
    SHA512_R(e, f, g, h, a, b, c, d, kSha512K[r + 4] + wfn(r + 4), m0, m1);                                  \
    SHA512_R(d, e, f, g, h, a, b, c, kSha512K[r + 5] + wfn(r + 5), m1, m0);                                  \
    SHA512_R(c, d, e, f, g, h, a, b, kSha512K[r + 6] + wfn(r + 6), m0, m1);                                  \
    SHA512_R(b, c, d, e, f, g, h, a, kSha512K[r + 7] + wfn(r + 7), m1, m0)

namespace
{
// Forced inlining puts this body into each caller, where it is compiled for that caller's target.
// As a separate function it would be built for the baseline instruction set, and the BMI2 wrapper
// would gain nothing. With blocks at zero, state stays as it was.
__attribute__((always_inline)) inline void Sha512Blocks(uint64_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks; --blocks, data += 128)
    {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe64(data + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Only m1 needs a starting value, the b ^ c of the incoming words; the first round sets m0
        // before using it.
        uint64_t m0, m1 = b ^ c;
        // Rounds 0 to 15 take the loaded words as they are. From round 16 on the words must be
        // expanded, so the macro argument changes to SHA512_WS.
        SHA512_8(0, SHA512_WL);
        SHA512_8(8, SHA512_WL);
        SHA512_8(16, SHA512_WS);
        SHA512_8(24, SHA512_WS);
        SHA512_8(32, SHA512_WS);
        SHA512_8(40, SHA512_WS);
        SHA512_8(48, SHA512_WS);
        SHA512_8(56, SHA512_WS);
        SHA512_8(64, SHA512_WS);
        SHA512_8(72, SHA512_WS);
        // The words from before the block are added back in; this links each block to the one
        // before it.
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

void Sha512BlocksPortable(uint64_t state[8], const uint8_t* data, size_t blocks)
{
    Sha512Blocks(state, data, blocks);
}

#ifdef UVN_DIGEST_X86
// The same code with BMI2's rotations, which leave their source intact.
__attribute__((target("bmi,bmi2"))) void Sha512BlocksBmi2(uint64_t state[8], const uint8_t* data,
                                                          size_t blocks)
{
    Sha512Blocks(state, data, blocks);
}
#endif
} // namespace

// The choice is made on each call. The BMI2 build is used whenever the active path is not Portable
// and the AVX2 path is available, even if the active path is a different one. In all other cases,
// and in builds without UVN_DIGEST_X86, the portable loop runs. Zero blocks need no test, as both
// loops then do nothing.
void Sha512Transform(uint64_t state[8], const uint8_t* data, size_t blocks)
{
#ifdef UVN_DIGEST_X86
    // The AVX2 path is only chosen where BMI1 and BMI2 exist too.
    if (DigestActivePath() != DigestPath::Portable && DigestPathAvailable(DigestPath::Avx2))
    {
        Sha512BlocksBmi2(state, data, blocks);
        return;
    }
#endif
    Sha512BlocksPortable(state, data, blocks);
}

void Sha384Init(Sha512State& context)
{
    static const uint64_t initial[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                        0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                        0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    for (int i = 0; i < 8; ++i)
        context.state[i] = initial[i];
    context.count = 0;
}

void Sha512Init(Sha512State& context)
{
    static const uint64_t initial[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    for (int i = 0; i < 8; ++i)
        context.state[i] = initial[i];
    context.count = 0;
}

void Sha512Update(Sha512State& context, const void* data, size_t length)
{
    // The template argument is the block size in bytes, and must agree with the 128 bytes that
    // Sha512Blocks consumes per block. The lambda holds context by reference, so compression
    // updates the caller's chaining words directly.
    DigestBufferedUpdate<128>(context.buffer, context.count, static_cast<const uint8_t*>(data), length,
                              [&](const uint8_t* p, size_t n) { Sha512Transform(context.state, p, n); });
}

namespace
{
// Storing must wait until the padding has been compressed, and wiping must come after storing,
// because the digest is read from the context itself. out needs 8 * words bytes: 64 for eight
// words, 48 for six.
void Sha512FinalWords(Sha512State& context, uint8_t* out, int words)
{
    DigestPad128(context.buffer, context.count,
                 [&](const uint8_t* p, size_t n) { Sha512Transform(context.state, p, n); });
    for (int i = 0; i < words; ++i)
        StoreBe64(out + 8 * i, context.state[i]);
    SecureWipe(&context, sizeof(context));
}
} // namespace

void Sha512Final(Sha512State& context, uint8_t out[64])
{
    Sha512FinalWords(context, out, 8);
}

void Sha384Final(Sha512State& context, uint8_t out[48])
{
    // Six words give the 48 bytes of SHA-384; state[6] and state[7] take part in the compression
    // but are never written out.
    Sha512FinalWords(context, out, 6);
}

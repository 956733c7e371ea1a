// The SHA-NI code paths on a processor without SHA instructions: the
// kernels are compiled a second time here with each SHA instruction
// replaced by a software model written from the instruction descriptions
// of the Intel SDM, and compared with the portable code.  This checks the
// kernels' word order, shuffles and schedule; the models themselves stand
// in for the hardware, which this test cannot reach.
#include "der/crypto/DigestBytes.h"
#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/ShaKernels.h"

#include <gtest/gtest.h>

#include <random>

#ifdef UVN_DIGEST_X86
#include <immintrin.h>

namespace shamodel
{
struct Words
{
    uint32_t w[4]; // w[0] = bits 31:0 ... w[3] = bits 127:96
};

inline Words Get(__m128i v)
{
    Words x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x.w), v);
    return x;
}

inline __m128i Put(const Words& x)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.w));
}

inline uint32_t Ch(uint32_t e, uint32_t f, uint32_t g)
{
    return (e & f) ^ (~e & g);
}
inline uint32_t Maj(uint32_t a, uint32_t b, uint32_t c)
{
    return (a & b) ^ (a & c) ^ (b & c);
}
inline uint32_t Sigma0(uint32_t a)
{
    return Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
}
inline uint32_t Sigma1(uint32_t e)
{
    return Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
}
inline uint32_t sigma0(uint32_t w)
{
    return Rotr32(w, 7) ^ Rotr32(w, 18) ^ (w >> 3);
}
inline uint32_t sigma1(uint32_t w)
{
    return Rotr32(w, 17) ^ Rotr32(w, 19) ^ (w >> 10);
}

// SHA256RNDS2: src1 = (C, D, G, H), src2 = (A, B, E, F), high word first.
inline __m128i Sha256Rnds2(__m128i src1, __m128i src2, __m128i wk)
{
    const Words s1 = Get(src1), s2 = Get(src2), k = Get(wk);
    uint32_t a = s2.w[3], b = s2.w[2], c = s1.w[3], d = s1.w[2];
    uint32_t e = s2.w[1], f = s2.w[0], g = s1.w[1], h = s1.w[0];
    for (int i = 0; i < 2; ++i)
    {
        const uint32_t t = Ch(e, f, g) + Sigma1(e) + k.w[i] + h;
        const uint32_t a1 = t + Maj(a, b, c) + Sigma0(a);
        const uint32_t e1 = t + d;
        h = g;
        g = f;
        f = e;
        e = e1;
        d = c;
        c = b;
        b = a;
        a = a1;
    }
    return Put({{f, e, b, a}});
}

inline __m128i Sha256Msg1(__m128i src1, __m128i src2)
{
    const Words s1 = Get(src1), s2 = Get(src2);
    return Put({{s1.w[0] + sigma0(s1.w[1]), s1.w[1] + sigma0(s1.w[2]), s1.w[2] + sigma0(s1.w[3]),
                 s1.w[3] + sigma0(s2.w[0])}});
}

inline __m128i Sha256Msg2(__m128i src1, __m128i src2)
{
    const Words s1 = Get(src1), s2 = Get(src2);
    const uint32_t w16 = s1.w[0] + sigma1(s2.w[2]);
    const uint32_t w17 = s1.w[1] + sigma1(s2.w[3]);
    const uint32_t w18 = s1.w[2] + sigma1(w16);
    const uint32_t w19 = s1.w[3] + sigma1(w17);
    return Put({{w16, w17, w18, w19}});
}

inline uint32_t Sha1F(int func, uint32_t b, uint32_t c, uint32_t d)
{
    switch (func)
    {
    case 0:
        return (b & c) ^ (~b & d);
    case 2:
        return (b & c) ^ (b & d) ^ (c & d);
    default:
        return b ^ c ^ d;
    }
}

inline __m128i Sha1Rnds4(__m128i src1, __m128i src2, int func)
{
    static const uint32_t k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    const Words s1 = Get(src1), s2 = Get(src2);
    uint32_t a = s1.w[3], b = s1.w[2], c = s1.w[1], d = s1.w[0], e = 0;
    const uint32_t w[4] = {s2.w[3], s2.w[2], s2.w[1], s2.w[0]}; // W0 + E first
    for (int i = 0; i < 4; ++i)
    {
        const uint32_t a1 = Sha1F(func, b, c, d) + Rotl32(a, 5) + w[i] + (i ? e : 0) + k[func];
        e = d;
        d = c;
        c = Rotl32(b, 30);
        b = a;
        a = a1;
    }
    return Put({{d, c, b, a}});
}

inline __m128i Sha1Nexte(__m128i src1, __m128i src2)
{
    Words s2 = Get(src2);
    s2.w[3] += Rotl32(Get(src1).w[3], 30);
    return Put(s2);
}

inline __m128i Sha1Msg1(__m128i src1, __m128i src2)
{
    const Words s1 = Get(src1), s2 = Get(src2);
    const uint32_t w0 = s1.w[3], w1 = s1.w[2], w2 = s1.w[1], w3 = s1.w[0], w4 = s2.w[3], w5 = s2.w[2];
    return Put({{w5 ^ w3, w4 ^ w2, w3 ^ w1, w2 ^ w0}});
}

inline __m128i Sha1Msg2(__m128i src1, __m128i src2)
{
    const Words s1 = Get(src1), s2 = Get(src2);
    const uint32_t w13 = s2.w[2], w14 = s2.w[1], w15 = s2.w[0];
    const uint32_t w16 = Rotl32(s1.w[3] ^ w13, 1);
    const uint32_t w17 = Rotl32(s1.w[2] ^ w14, 1);
    const uint32_t w18 = Rotl32(s1.w[1] ^ w15, 1);
    const uint32_t w19 = Rotl32(s1.w[0] ^ w16, 1);
    return Put({{w19, w18, w17, w16}});
}
} // namespace shamodel

#define _mm_sha256rnds2_epu32 shamodel::Sha256Rnds2
#define _mm_sha256msg1_epu32 shamodel::Sha256Msg1
#define _mm_sha256msg2_epu32 shamodel::Sha256Msg2
// Without optimisation the compiler's header makes this one a macro.
#undef _mm_sha1rnds4_epu32
#define _mm_sha1rnds4_epu32 shamodel::Sha1Rnds4
#define _mm_sha1nexte_epu32 shamodel::Sha1Nexte
#define _mm_sha1msg1_epu32 shamodel::Sha1Msg1
#define _mm_sha1msg2_epu32 shamodel::Sha1Msg2

// The kernels under test, each in a namespace of its own so that they do
// not clash with the library's or with each other.
namespace sha1kernels
{
#include "der/crypto/Sha1X86.cpp"
} // namespace sha1kernels
namespace sha256kernels
{
#include "der/crypto/Sha256X86.cpp"
} // namespace sha256kernels

namespace
{
bool Sse41()
{
    return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

TEST(ShaNiModel, Sha256KernelMatchesPortable)
{
    if (!Sse41())
        GTEST_SKIP() << "no SSE4.1";
    std::mt19937 random(256);
    std::vector<uint8_t> data(64 * 5);
    for (int round = 0; round < 20; ++round)
    {
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        uint32_t expected[8], actual[8];
        for (int i = 0; i < 8; ++i)
            expected[i] = actual[i] = static_cast<uint32_t>(random());
        const size_t blocks = 1 + round % 5;
        Sha256BlocksPortable(expected, data.data(), blocks);
        sha256kernels::Sha256BlocksShaNi(actual, data.data(), blocks);
        EXPECT_TRUE(std::equal(expected, expected + 8, actual)) << blocks << " blocks";
    }
}

TEST(ShaNiModel, Sha1KernelMatchesPortable)
{
    if (!Sse41())
        GTEST_SKIP() << "no SSE4.1";
    std::mt19937 random(160);
    std::vector<uint8_t> data(64 * 5);
    for (int round = 0; round < 20; ++round)
    {
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        uint32_t expected[5], actual[5];
        for (int i = 0; i < 5; ++i)
            expected[i] = actual[i] = static_cast<uint32_t>(random());
        const size_t blocks = 1 + round % 5;
        Sha1BlocksPortable(expected, data.data(), blocks);
        sha1kernels::Sha1BlocksShaNi(actual, data.data(), blocks);
        EXPECT_TRUE(std::equal(expected, expected + 5, actual)) << blocks << " blocks";
    }
}
} // namespace
#endif

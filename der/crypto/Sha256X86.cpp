// SHA-256 compression on x86 vector units, chosen at run time (DigestCpu).
// The message schedule runs in SSE/AVX2 registers, four words at a time, and
// leaves W[t] + K[t] in a small stack area that the scalar rounds read; the
// AVX2 form schedules two blocks at once, one per 128-bit lane, while the
// rounds of the first block run, so the rounds of the second block find
// their words ready.  The SHA-NI form uses the processor's SHA-256 round and
// schedule instructions.  Each function carries its own target attribute,
// so the rest of the build needs no special compiler flags.
#include "der/crypto/ShaKernels.h"

#ifdef UVN_DIGEST_X86

#include "der/crypto/DigestBytes.h"
#include "der/crypto/Sha256.h"

#include <immintrin.h>

namespace
{
// One round.  Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the
// a ^ b of the round before: the two helper variables trade places each
// round.  The sum is built so that the parts known early are added first.
#define S256_ROUND(a, b, c, d, e, f, g, h, wk, ab, bc)                                                       \
    {                                                                                                        \
        h += (wk);                                                                                           \
        h += (e & f) + (~e & g);                                                                             \
        h += Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);                                                   \
        d += h;                                                                                              \
        ab = a ^ b;                                                                                          \
        h += Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);                                                   \
        bc = (bc & ab) ^ b;                                                                                  \
        h += bc;                                                                                             \
    }
#define S256_ROUNDS4(x, wk, i)                                                                               \
    S256_ROUND(x##0, x##1, x##2, x##3, x##4, x##5, x##6, x##7, wk[(i) + 0], m0, m1);                         \
    S256_ROUND(x##7, x##0, x##1, x##2, x##3, x##4, x##5, x##6, wk[(i) + 1], m1, m0);                         \
    S256_ROUND(x##6, x##7, x##0, x##1, x##2, x##3, x##4, x##5, wk[(i) + 2], m0, m1);                         \
    S256_ROUND(x##5, x##6, x##7, x##0, x##1, x##2, x##3, x##4, wk[(i) + 3], m1, m0)
#define S256_ROUNDS4B(x, wk, i)                                                                              \
    S256_ROUND(x##4, x##5, x##6, x##7, x##0, x##1, x##2, x##3, wk[(i) + 0], m0, m1);                         \
    S256_ROUND(x##3, x##4, x##5, x##6, x##7, x##0, x##1, x##2, wk[(i) + 1], m1, m0);                         \
    S256_ROUND(x##2, x##3, x##4, x##5, x##6, x##7, x##0, x##1, wk[(i) + 2], m0, m1);                         \
    S256_ROUND(x##1, x##2, x##3, x##4, x##5, x##6, x##7, x##0, wk[(i) + 3], m1, m0)

// Next four schedule words from the last sixteen (x0 oldest); lanes are
// independent 128-bit halves, so the same code serves one or two blocks.  One
// copy per instruction set, so that each inlines into its own callers.
#define S256_SCHEDULE_STEP(name, isa, Ops)                                                                   \
    __attribute__((always_inline, target(isa))) inline Ops::V name(Ops::V x0, Ops::V x1, Ops::V x2,          \
                                                                   Ops::V x3)                                \
    {                                                                                                        \
        using V = Ops::V;                                                                                    \
        const V w15 = Ops::Alignr4(x1, x0);                                                                  \
        const V w7 = Ops::Alignr4(x3, x2);                                                                   \
        /* sigma0 = ror7 ^ ror18 ^ shr3 */                                                                   \
        V s0 = Ops::Xor(Ops::Xor(Ops::Srl(w15, 7), Ops::Sll(w15, 25)),                                       \
                        Ops::Xor(Ops::Xor(Ops::Srl(w15, 18), Ops::Sll(w15, 14)), Ops::Srl(w15, 3)));         \
        V t = Ops::Add(Ops::Add(x0, w7), s0);                                                                \
        /* sigma1 = ror17 ^ ror19 ^ shr10, on 64-bit lanes holding a word twice */                           \
        V d = Ops::template Shuffle32<0xFA>(x3); /* W[t-2] W[t-2] W[t-1] W[t-1] */                           \
        V s1 = Ops::Xor(Ops::Xor(Ops::Srl64(d, 17), Ops::Srl64(d, 19)), Ops::Srl(d, 10));                    \
        t = Ops::Add(t, Ops::LowPair(s1));                                                                   \
        d = Ops::template Shuffle32<0x50>(t); /* W[t] W[t] W[t+1] W[t+1] */                                  \
        s1 = Ops::Xor(Ops::Xor(Ops::Srl64(d, 17), Ops::Srl64(d, 19)), Ops::Srl(d, 10));                      \
        return Ops::Add(t, Ops::HighPair(s1));                                                               \
    }

struct Ops128
{
    using V = __m128i;
    __attribute__((always_inline, target("ssse3"))) static V Alignr4(V hi, V lo)
    {
        return _mm_alignr_epi8(hi, lo, 4);
    }
    __attribute__((always_inline, target("ssse3"))) static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    __attribute__((always_inline, target("ssse3"))) static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    __attribute__((always_inline, target("ssse3"))) static V Srl(V a, int n) { return _mm_srli_epi32(a, n); }
    __attribute__((always_inline, target("ssse3"))) static V Sll(V a, int n) { return _mm_slli_epi32(a, n); }
    __attribute__((always_inline, target("ssse3"))) static V Srl64(V a, int n)
    {
        return _mm_srli_epi64(a, n);
    }
    template <int imm> __attribute__((always_inline, target("ssse3"))) static V Shuffle32(V a)
    {
        return _mm_shuffle_epi32(a, imm);
    }
    // Words 0 and 2 moved to 0 and 1, the rest zero.
    __attribute__((always_inline, target("ssse3"))) static V LowPair(V a)
    {
        return _mm_shuffle_epi8(a, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1));
    }
    // Words 0 and 2 moved to 2 and 3, the rest zero.
    __attribute__((always_inline, target("ssse3"))) static V HighPair(V a)
    {
        return _mm_shuffle_epi8(a, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11));
    }
};

struct Ops256
{
    using V = __m256i;
    __attribute__((always_inline, target("avx2"))) static V Alignr4(V hi, V lo)
    {
        return _mm256_alignr_epi8(hi, lo, 4);
    }
    __attribute__((always_inline, target("avx2"))) static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    __attribute__((always_inline, target("avx2"))) static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    __attribute__((always_inline, target("avx2"))) static V Srl(V a, int n)
    {
        return _mm256_srli_epi32(a, n);
    }
    __attribute__((always_inline, target("avx2"))) static V Sll(V a, int n)
    {
        return _mm256_slli_epi32(a, n);
    }
    __attribute__((always_inline, target("avx2"))) static V Srl64(V a, int n)
    {
        return _mm256_srli_epi64(a, n);
    }
    template <int imm> __attribute__((always_inline, target("avx2"))) static V Shuffle32(V a)
    {
        return _mm256_shuffle_epi32(a, imm);
    }
    __attribute__((always_inline, target("avx2"))) static V LowPair(V a)
    {
        return _mm256_shuffle_epi8(a, _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1,
                                                       -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1,
                                                       -1, -1));
    }
    __attribute__((always_inline, target("avx2"))) static V HighPair(V a)
    {
        return _mm256_shuffle_epi8(a, _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10,
                                                       11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9,
                                                       10, 11));
    }
};

S256_SCHEDULE_STEP(ScheduleStep128, "ssse3", Ops128)
S256_SCHEDULE_STEP(ScheduleStep256, "avx2", Ops256)

// One block: the schedule of words 16..63 is computed four words ahead of
// the rounds that use them.
__attribute__((always_inline, target("ssse3"))) inline void Sha256OneBlock(uint32_t state[8],
                                                                           const uint8_t* p)
{
    alignas(16) uint32_t wk[64];
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i* k = reinterpret_cast<const __m128i*>(kSha256K);
    __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
    __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), swap);
    __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), swap);
    __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), swap);
    __m128i* out = reinterpret_cast<__m128i*>(wk);
    _mm_store_si128(out + 0, _mm_add_epi32(x0, _mm_loadu_si128(k + 0)));
    _mm_store_si128(out + 1, _mm_add_epi32(x1, _mm_loadu_si128(k + 1)));
    _mm_store_si128(out + 2, _mm_add_epi32(x2, _mm_loadu_si128(k + 2)));
    _mm_store_si128(out + 3, _mm_add_epi32(x3, _mm_loadu_si128(k + 3)));

    uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
    uint32_t s4 = state[4], s5 = state[5], s6 = state[6], s7 = state[7];
    uint32_t m0, m1 = s1 ^ s2;
    for (int g = 4; g < 16; g += 4)
    {
        S256_ROUNDS4(s, wk, 4 * g - 16);
        x0 = ScheduleStep128(x0, x1, x2, x3);
        _mm_store_si128(out + g, _mm_add_epi32(x0, _mm_loadu_si128(k + g)));
        S256_ROUNDS4B(s, wk, 4 * g - 12);
        x1 = ScheduleStep128(x1, x2, x3, x0);
        _mm_store_si128(out + g + 1, _mm_add_epi32(x1, _mm_loadu_si128(k + g + 1)));
        S256_ROUNDS4(s, wk, 4 * g - 8);
        x2 = ScheduleStep128(x2, x3, x0, x1);
        _mm_store_si128(out + g + 2, _mm_add_epi32(x2, _mm_loadu_si128(k + g + 2)));
        S256_ROUNDS4B(s, wk, 4 * g - 4);
        x3 = ScheduleStep128(x3, x0, x1, x2);
        _mm_store_si128(out + g + 3, _mm_add_epi32(x3, _mm_loadu_si128(k + g + 3)));
    }
    for (int i = 48; i < 64; i += 8)
    {
        S256_ROUNDS4(s, wk, i);
        S256_ROUNDS4B(s, wk, i + 4);
    }
    state[0] += s0;
    state[1] += s1;
    state[2] += s2;
    state[3] += s3;
    state[4] += s4;
    state[5] += s5;
    state[6] += s6;
    state[7] += s7;
}
} // namespace

__attribute__((target("ssse3"))) void Sha256BlocksSsse3(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64)
        Sha256OneBlock(state, data);
}

namespace
{
__attribute__((always_inline, target("avx2"))) inline __m256i LoadPair(const uint8_t* a, const uint8_t* b,
                                                                       __m256i swap)
{
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_shuffle_epi8(v, swap);
}

__attribute__((always_inline, target("avx2"))) inline __m256i KPair(int group)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K) + group));
}

// Two consecutive blocks.  wk holds, per group of four words, four words of
// the first block and then four of the second.
__attribute__((target("avx2,bmi,bmi2"))) void Sha256TwoBlocks(uint32_t state[8], const uint8_t* p)
{
    alignas(32) uint32_t wk[128];
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i x0 = LoadPair(p, p + 64, swap);
    __m256i x1 = LoadPair(p + 16, p + 80, swap);
    __m256i x2 = LoadPair(p + 32, p + 96, swap);
    __m256i x3 = LoadPair(p + 48, p + 112, swap);
    __m256i* out = reinterpret_cast<__m256i*>(wk);
    _mm256_store_si256(out + 0, _mm256_add_epi32(x0, KPair(0)));
    _mm256_store_si256(out + 1, _mm256_add_epi32(x1, KPair(1)));
    _mm256_store_si256(out + 2, _mm256_add_epi32(x2, KPair(2)));
    _mm256_store_si256(out + 3, _mm256_add_epi32(x3, KPair(3)));

    uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
    uint32_t s4 = state[4], s5 = state[5], s6 = state[6], s7 = state[7];
    uint32_t m0, m1 = s1 ^ s2;
    for (int g = 4; g < 16; g += 4)
    {
        S256_ROUNDS4(s, wk, 8 * g - 32);
        x0 = ScheduleStep256(x0, x1, x2, x3);
        _mm256_store_si256(out + g, _mm256_add_epi32(x0, KPair(g)));
        S256_ROUNDS4B(s, wk, 8 * g - 24);
        x1 = ScheduleStep256(x1, x2, x3, x0);
        _mm256_store_si256(out + g + 1, _mm256_add_epi32(x1, KPair(g + 1)));
        S256_ROUNDS4(s, wk, 8 * g - 16);
        x2 = ScheduleStep256(x2, x3, x0, x1);
        _mm256_store_si256(out + g + 2, _mm256_add_epi32(x2, KPair(g + 2)));
        S256_ROUNDS4B(s, wk, 8 * g - 8);
        x3 = ScheduleStep256(x3, x0, x1, x2);
        _mm256_store_si256(out + g + 3, _mm256_add_epi32(x3, KPair(g + 3)));
    }
    for (int i = 96; i < 128; i += 16)
    {
        S256_ROUNDS4(s, wk, i);
        S256_ROUNDS4B(s, wk, i + 8);
    }
    s0 = state[0] += s0;
    s1 = state[1] += s1;
    s2 = state[2] += s2;
    s3 = state[3] += s3;
    s4 = state[4] += s4;
    s5 = state[5] += s5;
    s6 = state[6] += s6;
    s7 = state[7] += s7;
    m1 = s1 ^ s2;
    // Second block: every word is ready.
    for (int i = 4; i < 128; i += 16)
    {
        S256_ROUNDS4(s, wk, i);
        S256_ROUNDS4B(s, wk, i + 8);
    }
    state[0] += s0;
    state[1] += s1;
    state[2] += s2;
    state[3] += s3;
    state[4] += s4;
    state[5] += s5;
    state[6] += s6;
    state[7] += s7;
}

__attribute__((target("avx2,bmi,bmi2"))) void Sha256OneBlockAvx2(uint32_t state[8], const uint8_t* p)
{
    Sha256OneBlock(state, p);
}
} // namespace

void Sha256BlocksAvx2(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks >= 2; blocks -= 2, data += 128)
        Sha256TwoBlocks(state, data);
    if (blocks)
        Sha256OneBlockAvx2(state, data);
}

// SHA-NI: the state is kept as the two registers the round instruction
// works on, (A, B, E, F) and (C, D, G, H), highest word first.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksShaNi(uint32_t state[8], const uint8_t* data,
                                                                   size_t blocks)
{
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i* k = reinterpret_cast<const __m128i*>(kSha256K);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks; --blocks, data += 64)
    {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i m[4];
        // Both loops are unrolled so that the message words stay in
        // registers (indexed by constants) instead of going through memory.
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i), swap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g)
        {
            const __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(k + g));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
            // Words of group g + 1: its slot holds W[t-16..t-13] plus sigma0
            // of W[t-15..t-12] (sha256msg1 below, two groups ago); add
            // W[t-7..t-4] and let sha256msg2 add sigma1 of W[t-2..t+1].
            if (g >= 3 && g <= 14)
            {
                const __m128i w7 = _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4);
                m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], w7), m[g & 3]);
            }
            // Group g - 1 is no longer needed whole: start group g + 3 in its slot.
            if (g >= 1 && g <= 12)
                m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

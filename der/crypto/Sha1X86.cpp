// SHA-1 compression on x86 vector units, chosen at run time (DigestCpu).
// The message schedule runs in SSE/AVX2 registers four words at a time and
// leaves W[t] + K[t] in a stack area that the scalar rounds read; from word
// 32 on it uses the equivalent recurrence W[t] = rol2(W[t-6] ^ W[t-16] ^
// W[t-28] ^ W[t-32]), which has no dependency inside a group of four.  The
// AVX2 form schedules two blocks at once (one per 128-bit lane) while the
// first block's rounds run.  The SHA-NI form uses the processor's SHA-1
// instructions.  Each function carries its own target attribute.
#include "der/crypto/ShaKernels.h"

#ifdef UVN_DIGEST_X86

#include "der/crypto/DigestBytes.h"
#include "der/crypto/Sha1.h"

#include <immintrin.h>

namespace
{
#define S1_CH(b, c, d) (d ^ (b & (c ^ d)))
#define S1_PARITY(b, c, d) (b ^ c ^ d)
#define S1_MAJ(b, c, d) ((b & c) | (d & (b | c)))

// One round.  Only rol5(a) depends on the round just before, so it is added
// last: the rest of the sum is ready by then.
#define S1_ROUND(f, a, b, c, d, e, wk)                                                                       \
    {                                                                                                        \
        e += (wk);                                                                                           \
        e += f(b, c, d);                                                                                     \
        e += Rotl32(a, 5);                                                                                   \
        b = Rotl32(b, 30);                                                                                   \
    }
// Round r uses the working variables rotated by r mod 5.
#define S1_R0(f, wk) S1_ROUND(f, a, b, c, d, e, wk)
#define S1_R1(f, wk) S1_ROUND(f, e, a, b, c, d, wk)
#define S1_R2(f, wk) S1_ROUND(f, d, e, a, b, c, wk)
#define S1_R3(f, wk) S1_ROUND(f, c, d, e, a, b, wk)
#define S1_R4(f, wk) S1_ROUND(f, b, c, d, e, a, wk)
#define S1_GROUP(f, q0, q1, q2, q3, wk, i)                                                                   \
    S1_R##q0(f, wk[(i) + 0]);                                                                                \
    S1_R##q1(f, wk[(i) + 1]);                                                                                \
    S1_R##q2(f, wk[(i) + 2]);                                                                                \
    S1_R##q3(f, wk[(i) + 3])
// Group g (rounds 4g..4g+3) of a run of five groups starting at a multiple of 20 rounds.
#define S1_G0(f, wk, i) S1_GROUP(f, 0, 1, 2, 3, wk, i)
#define S1_G1(f, wk, i) S1_GROUP(f, 4, 0, 1, 2, wk, i)
#define S1_G2(f, wk, i) S1_GROUP(f, 3, 4, 0, 1, wk, i)
#define S1_G3(f, wk, i) S1_GROUP(f, 2, 3, 4, 0, wk, i)
#define S1_G4(f, wk, i) S1_GROUP(f, 1, 2, 3, 4, wk, i)

const uint32_t kSha1K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

struct Ops128
{
    using V = __m128i;
    __attribute__((always_inline, target("ssse3"))) static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    __attribute__((always_inline, target("ssse3"))) static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    template <int n> __attribute__((always_inline, target("ssse3"))) static V Rol(V a)
    {
        return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n));
    }
    // Words 2, 3 of lo and 0, 1 of hi.
    __attribute__((always_inline, target("ssse3"))) static V Mid(V hi, V lo)
    {
        return _mm_alignr_epi8(hi, lo, 8);
    }
    // Words 1, 2, 3 moved down one place, zero on top.
    __attribute__((always_inline, target("ssse3"))) static V Down1(V a) { return _mm_srli_si128(a, 4); }
    // Word 0 moved to the top, zero below.
    __attribute__((always_inline, target("ssse3"))) static V Top0(V a) { return _mm_slli_si128(a, 12); }
    __attribute__((always_inline, target("ssse3"))) static V K(int round)
    {
        return _mm_set1_epi32(static_cast<int>(kSha1K[round / 20]));
    }
};

struct Ops256
{
    using V = __m256i;
    __attribute__((always_inline, target("avx2"))) static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    __attribute__((always_inline, target("avx2"))) static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    template <int n> __attribute__((always_inline, target("avx2"))) static V Rol(V a)
    {
        return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n));
    }
    __attribute__((always_inline, target("avx2"))) static V Mid(V hi, V lo)
    {
        return _mm256_alignr_epi8(hi, lo, 8);
    }
    __attribute__((always_inline, target("avx2"))) static V Down1(V a) { return _mm256_srli_si256(a, 4); }
    __attribute__((always_inline, target("avx2"))) static V Top0(V a) { return _mm256_slli_si256(a, 12); }
    __attribute__((always_inline, target("avx2"))) static V K(int round)
    {
        return _mm256_set1_epi32(static_cast<int>(kSha1K[round / 20]));
    }
};

// Words 16..31: W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).  The top
// word needs W[t] of the same group; it is added afterwards as rol2 of the
// bottom word's input.
// Words 32..79: W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]).
#define S1_SCHEDULE(suffix, isa, Ops)                                                                        \
    __attribute__((always_inline, target(isa))) inline Ops::V StepEarly##suffix(Ops::V w16, Ops::V w12,      \
                                                                                Ops::V w8, Ops::V w4)        \
    {                                                                                                        \
        const Ops::V t = Ops::Xor(Ops::Xor(w16, Ops::Mid(w12, w16)), Ops::Xor(w8, Ops::Down1(w4)));          \
        return Ops::Xor(Ops::Rol<1>(t), Ops::Rol<2>(Ops::Top0(t)));                                          \
    }                                                                                                        \
    __attribute__((always_inline, target(isa))) inline Ops::V StepLate##suffix(                              \
        Ops::V w32, Ops::V w28, Ops::V w16, Ops::V w8, Ops::V w4)                                            \
    {                                                                                                        \
        const Ops::V t = Ops::Xor(Ops::Xor(w32, w28), Ops::Xor(w16, Ops::Mid(w4, w8)));                      \
        return Ops::Rol<2>(t);                                                                               \
    }

S1_SCHEDULE(128, "ssse3", Ops128)
S1_SCHEDULE(256, "avx2", Ops256)

// Schedule of group i (words 4i..4i+3) into x[i & 7], with W + K stored in
// the vector out[i].
#define S1_SCHED(suffix, Ops, x, out, i)                                                                     \
    {                                                                                                        \
        if ((i) < 8)                                                                                         \
            x[(i)&7] = StepEarly##suffix(x[((i)-4) & 7], x[((i)-3) & 7], x[((i)-2) & 7], x[((i)-1) & 7]);    \
        else                                                                                                 \
            x[(i)&7] = StepLate##suffix(x[((i)-8) & 7], x[((i)-7) & 7], x[((i)-4) & 7], x[((i)-2) & 7],      \
                                        x[((i)-1) & 7]);                                                     \
        out[i] = Ops::Add(x[(i)&7], Ops::K(4 * (i)));                                                        \
        /* The rounds read the words from memory rather than extracting them from vector registers. */       \
        __asm__ volatile("" : : "r"(out) : "memory");                                                        \
    }

// Twenty rounds reading wk (stride words per group, from offset base),
// without schedule work.
#define S1_RUN20(f, wk, stride, base, g)                                                                     \
    S1_G0(f, wk, (base) + ((g) + 0) * (stride));                                                             \
    S1_G1(f, wk, (base) + ((g) + 1) * (stride));                                                             \
    S1_G2(f, wk, (base) + ((g) + 2) * (stride));                                                             \
    S1_G3(f, wk, (base) + ((g) + 3) * (stride));                                                             \
    S1_G4(f, wk, (base) + ((g) + 4) * (stride))

// Twenty rounds with the schedule of group g + 4 done beside group g.
#define S1_RUN20_SCHED(f, suffix, Ops, x, out, wk, stride, g)                                                \
    S1_G0(f, wk, ((g) + 0) * (stride));                                                                      \
    if ((g) + 4 < 20)                                                                                        \
        S1_SCHED(suffix, Ops, x, out, (g) + 4);                                                              \
    S1_G1(f, wk, ((g) + 1) * (stride));                                                                      \
    if ((g) + 5 < 20)                                                                                        \
        S1_SCHED(suffix, Ops, x, out, (g) + 5);                                                              \
    S1_G2(f, wk, ((g) + 2) * (stride));                                                                      \
    if ((g) + 6 < 20)                                                                                        \
        S1_SCHED(suffix, Ops, x, out, (g) + 6);                                                              \
    S1_G3(f, wk, ((g) + 3) * (stride));                                                                      \
    if ((g) + 7 < 20)                                                                                        \
        S1_SCHED(suffix, Ops, x, out, (g) + 7);                                                              \
    S1_G4(f, wk, ((g) + 4) * (stride));                                                                      \
    if ((g) + 8 < 20)                                                                                        \
    S1_SCHED(suffix, Ops, x, out, (g) + 8)

__attribute__((always_inline, target("ssse3"))) inline void Sha1OneBlock(uint32_t state[5], const uint8_t* p)
{
    alignas(16) uint32_t wk[80];
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m128i x[8];
    __m128i* out = reinterpret_cast<__m128i*>(wk);
    for (int i = 0; i < 4; ++i)
    {
        x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i), swap);
        out[i] = Ops128::Add(x[i], Ops128::K(0));
    }
    __asm__ volatile("" : : "r"(out) : "memory");
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    S1_RUN20_SCHED(S1_CH, 128, Ops128, x, out, wk, 4, 0);
    S1_RUN20_SCHED(S1_PARITY, 128, Ops128, x, out, wk, 4, 5);
    S1_RUN20_SCHED(S1_MAJ, 128, Ops128, x, out, wk, 4, 10);
    S1_RUN20_SCHED(S1_PARITY, 128, Ops128, x, out, wk, 4, 15);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}
} // namespace

__attribute__((target("ssse3"))) void Sha1BlocksSsse3(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64)
        Sha1OneBlock(state, data);
}

namespace
{
__attribute__((target("avx2,bmi,bmi2"))) void Sha1OneBlockAvx2(uint32_t state[5], const uint8_t* p)
{
    Sha1OneBlock(state, p);
}

// Two consecutive blocks; wk holds per group four words of the first block
// and then four of the second.
__attribute__((target("avx2,bmi,bmi2"))) void Sha1TwoBlocks(uint32_t state[5], const uint8_t* p)
{
    alignas(32) uint32_t wk[160];
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i x[8];
    __m256i* out = reinterpret_cast<__m256i*>(wk);
    for (int i = 0; i < 4; ++i)
    {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64) + i), 1);
        x[i] = _mm256_shuffle_epi8(v, swap);
        out[i] = Ops256::Add(x[i], Ops256::K(0));
    }
    __asm__ volatile("" : : "r"(out) : "memory");
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    S1_RUN20_SCHED(S1_CH, 256, Ops256, x, out, wk, 8, 0);
    S1_RUN20_SCHED(S1_PARITY, 256, Ops256, x, out, wk, 8, 5);
    S1_RUN20_SCHED(S1_MAJ, 256, Ops256, x, out, wk, 8, 10);
    S1_RUN20_SCHED(S1_PARITY, 256, Ops256, x, out, wk, 8, 15);
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    S1_RUN20(S1_CH, wk, 8, 4, 0);
    S1_RUN20(S1_PARITY, wk, 8, 4, 5);
    S1_RUN20(S1_MAJ, wk, 8, 4, 10);
    S1_RUN20(S1_PARITY, wk, 8, 4, 15);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}
} // namespace

void Sha1BlocksAvx2(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    for (; blocks >= 2; blocks -= 2, data += 128)
        Sha1TwoBlocks(state, data);
    if (blocks)
        Sha1OneBlockAvx2(state, data);
}

// SHA-NI: (A, B, C, D) in one register, A in the top word; E in the top word
// of another, added to the message words by sha1nexte.  One group of four
// rounds on the registers named (abcd, e, ePrevious, m[4]).
#define S1NI_GROUP_OF(i, func, abcd, e, ePrevious, m)                                                        \
    {                                                                                                        \
        if ((i) == 0)                                                                                        \
            e = _mm_add_epi32(e, m[0]);                                                                      \
        else                                                                                                 \
            e = _mm_sha1nexte_epu32(ePrevious, m[(i)&3]);                                                    \
        ePrevious = abcd;                                                                                    \
        abcd = _mm_sha1rnds4_epu32(abcd, e, func);                                                           \
        if ((i) >= 3 && (i) <= 18)                                                                           \
            m[((i) + 1) & 3] =                                                                               \
                _mm_sha1msg2_epu32(_mm_xor_si128(m[((i) + 1) & 3], m[((i)-1) & 3]), m[(i)&3]);               \
        if ((i) >= 1 && (i) <= 16)                                                                           \
            m[((i)-1) & 3] = _mm_sha1msg1_epu32(m[((i)-1) & 3], m[(i)&3]);                                   \
    }
#define S1NI_GROUP(i, func) S1NI_GROUP_OF(i, func, abcd, e, ePrevious, m)

// The 80 rounds of one block: twenty groups of four through the group
// macro G, the round function changing every five groups.
#define S1NI_TWENTY(G)                                                                                       \
    {                                                                                                        \
        G(0, 0);                                                                                             \
        G(1, 0);                                                                                             \
        G(2, 0);                                                                                             \
        G(3, 0);                                                                                             \
        G(4, 0);                                                                                             \
        G(5, 1);                                                                                             \
        G(6, 1);                                                                                             \
        G(7, 1);                                                                                             \
        G(8, 1);                                                                                             \
        G(9, 1);                                                                                             \
        G(10, 2);                                                                                            \
        G(11, 2);                                                                                            \
        G(12, 2);                                                                                            \
        G(13, 2);                                                                                            \
        G(14, 2);                                                                                            \
        G(15, 3);                                                                                            \
        G(16, 3);                                                                                            \
        G(17, 3);                                                                                            \
        G(18, 3);                                                                                            \
        G(19, 3);                                                                                            \
    }
#define S1NI_ROUNDS() S1NI_TWENTY(S1NI_GROUP)

__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksShaNi(uint32_t state[5], const uint8_t* data,
                                                                 size_t blocks)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i eSaved = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks; --blocks, data += 64)
    {
        const __m128i abcdSaved = abcd;
        __m128i e = eSaved;
        __m128i ePrevious;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i), reverse);
        S1NI_ROUNDS();
        eSaved = _mm_sha1nexte_epu32(ePrevious, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(eSaved, 3));
}

// The SHA-NI rounds of Sha1BlocksShaNi on the one block of a 20-byte
// message, whose words come straight from the last round's state: words
// 0..3 are (A, B, C, D) as they stand (the same top-first order), word 4 is
// E, word 5 the end mark and word 15 the bit length 160.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1IterateShaNi(uint32_t state[5], uint64_t rounds)
{
    const __m128i initialAbcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha1Initial)), 0x1B);
    const __m128i initialE = _mm_set_epi32(static_cast<int>(kSha1Initial[4]), 0, 0, 0);
    const __m128i endMark = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    const __m128i bitLength = _mm_set_epi32(0, 0, 0, 160);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i eWord = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; rounds; --rounds)
    {
        __m128i m[4] = {abcd, _mm_or_si128(eWord, endMark), _mm_setzero_si128(), bitLength};
        __m128i e = initialE;
        __m128i ePrevious;
        abcd = initialAbcd;
        S1NI_ROUNDS();
        eWord = _mm_sha1nexte_epu32(ePrevious, initialE);
        abcd = _mm_add_epi32(abcd, initialAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(eWord, 3));
}

// A group of the two chains of Sha1IteratePairShaNi, the first's then the
// second's.
#define S1NI_GROUP_PAIR(i, func)                                                                             \
    S1NI_GROUP_OF(i, func, abcd0, e0, ePrevious0, m0);                                                       \
    S1NI_GROUP_OF(i, func, abcd1, e1, ePrevious1, m1)

// Sha1IterateShaNi on two values at once.  Each group of four rounds of
// the first chain is followed by the same group of the second: the chains
// do not depend on each other, so the second one's instructions fill the
// cycles in which the first one waits for its sha1rnds4 result.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1IteratePairShaNi(uint32_t first[5], uint32_t second[5],
                                                                      uint64_t rounds)
{
    const __m128i initialAbcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha1Initial)), 0x1B);
    const __m128i initialE = _mm_set_epi32(static_cast<int>(kSha1Initial[4]), 0, 0, 0);
    const __m128i endMark = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    const __m128i bitLength = _mm_set_epi32(0, 0, 0, 160);
    __m128i abcd0 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), 0x1B);
    __m128i abcd1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 0x1B);
    __m128i eWord0 = _mm_set_epi32(static_cast<int>(first[4]), 0, 0, 0);
    __m128i eWord1 = _mm_set_epi32(static_cast<int>(second[4]), 0, 0, 0);
    for (; rounds; --rounds)
    {
        __m128i m0[4] = {abcd0, _mm_or_si128(eWord0, endMark), _mm_setzero_si128(), bitLength};
        __m128i m1[4] = {abcd1, _mm_or_si128(eWord1, endMark), _mm_setzero_si128(), bitLength};
        __m128i e0 = initialE;
        __m128i e1 = initialE;
        __m128i ePrevious0;
        __m128i ePrevious1;
        abcd0 = initialAbcd;
        abcd1 = initialAbcd;
        S1NI_TWENTY(S1NI_GROUP_PAIR);
        eWord0 = _mm_sha1nexte_epu32(ePrevious0, initialE);
        eWord1 = _mm_sha1nexte_epu32(ePrevious1, initialE);
        abcd0 = _mm_add_epi32(abcd0, initialAbcd);
        abcd1 = _mm_add_epi32(abcd1, initialAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm_shuffle_epi32(abcd0, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second), _mm_shuffle_epi32(abcd1, 0x1B));
    first[4] = static_cast<uint32_t>(_mm_extract_epi32(eWord0, 3));
    second[4] = static_cast<uint32_t>(_mm_extract_epi32(eWord1, 3));
}

#endif

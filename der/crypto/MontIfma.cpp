// The IFMA exponentiation of MontIfma.h.
//
// A number of n words is held as L limbs of 52 bits (L = 20, 30, 40) in K
// registers of eight 64-bit lanes (K = 3, 4, 5), the lanes above L zero.  The
// Montgomery radix is R = 2^(52 L), more than four times the modulus, so
// that the products need no final subtraction: for inputs below 2m the
// output (a b + q m) / R stays below 2m (almost Montgomery multiplication).
// Only the final result is brought below m, by a masked subtraction.
//
// The product scans b limb by limb.  For limb b[i] the accumulator gets the
// low halves of a b[i] and of m y, with y chosen to clear its lowest limb;
// it then moves down one limb and gets the high halves, which belong one limb
// up.  The lowest limb, on which y depends, is kept exactly in a
// general-purpose register (the full 104-bit products a[0] b[i] and m[0] y,
// and the next limb, taken from lane 1 before m y is added, with the low
// half of m[1] y), and its vector copy is discarded by the move; so the
// serial path of a limb step stays in scalar registers.  The limbs are not
// normalised during the scan (each lane stays below 2^60); at the end one
// carry pass and a carry-lookahead on lane masks bring them below 2^52
// again, without a branch.
//
// The whole file compiles for baseline x86-64: the vector code carries
// function-level target attributes and runs only after the cpuid check.

#include "der/crypto/MontIfma.h"

#include <cstring>

#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/Montgomery.h"
#include "foundation/util/SecureWipe.h"

#if defined(__x86_64__)
#include <cpuid.h>
// GCC 12 takes the deliberately undefined source operands inside the
// AVX-512 intrinsics for uninitialised variables (at light optimisation,
// as in the instrumented trees, for possibly uninitialised ones).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

bool IfmaDetect()
{
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    if (!(ecx & (1u << 27))) // OSXSAVE
        return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XMM, YMM, the opmask registers and both halves of the ZMM state.
    if ((lo & 0xE6) != 0xE6)
        return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool avx512f = ebx & (1u << 16);
    const bool ifma = ebx & (1u << 21);
    const bool bmi2 = ebx & (1u << 8);
    return avx512f && ifma && bmi2;
#else
    return false;
#endif
}

bool& IfmaEnabled()
{
    static bool enabled = IfmaDetect();
    return enabled;
}

bool IfmaSizeSupported(size_t n)
{
#if defined(__x86_64__)
    return n == 16 || n == 24 || n == 32 || n == 48 || n == 64;
#else
    (void)n;
    return false;
#endif
}

#if defined(__x86_64__)

namespace
{

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma,bmi2")))
#define IFMA_INLINE IFMA_TARGET inline __attribute__((always_inline))

constexpr BigWord MASK52 = ((BigWord)1 << 52) - 1;
constexpr size_t WINDOW = 5;
constexpr size_t ENTRIES = (size_t)1 << WINDOW;

// n words as limbs of 52 bits in `lanes` lanes (the positions are public).
void ToLimbs(BigWord* limbs, size_t lanes, const BigWord* x, size_t n)
{
    for (size_t j = 0; j < lanes; ++j)
    {
        const size_t bit = 52 * j;
        const size_t w = bit / 64;
        const unsigned shift = (unsigned)(bit % 64);
        BigWord v = w < n ? x[w] >> shift : 0;
        if (shift > 12 && w + 1 < n)
            v |= x[w + 1] << (64 - shift);
        limbs[j] = v & MASK52;
    }
}

// Normalised limbs back to n words; bits above 64 n are dropped.
void FromLimbs(BigWord* x, size_t n, const BigWord* limbs, size_t lanes)
{
    memset(x, 0, n * sizeof(BigWord));
    for (size_t j = 0; j < lanes; ++j)
    {
        const size_t bit = 52 * j;
        const size_t w = bit / 64;
        const unsigned shift = (unsigned)(bit % 64);
        if (w < n)
            x[w] |= limbs[j] << shift;
        if (shift > 12 && w + 1 < n)
            x[w + 1] |= limbs[j] >> (64 - shift);
    }
}

// The modulus of one job in limbs, with k0 = -m^-1 mod 2^52.
template <size_t K> struct alignas(64) Modulus
{
    BigWord m[8 * K];
    BigWord k0;
};

// Brings every lane below 2^52, carrying into the lane above.  Lanes hold
// less than 2^63 on entry.  The first pass leaves at most one carry per
// lane; which lanes receive one follows from the lanes that generate a carry
// (above 2^52 - 1) and those that pass one on (equal to it), by adding the
// two lane masks as integers: C = ((G << 1) + P) ^ P.
template <size_t K> IFMA_INLINE void Normalize(__m512i* r)
{
    const __m512i mask = _mm512_set1_epi64((long long)MASK52);
    const __m512i zero = _mm512_setzero_si512();
    __m512i carry[K];
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k)
    {
        carry[k] = _mm512_srli_epi64(r[k], 52);
        r[k] = _mm512_and_si512(r[k], mask);
    }
    r[0] = _mm512_add_epi64(r[0], _mm512_alignr_epi64(carry[0], zero, 7));
#pragma GCC unroll 16
    for (size_t k = 1; k < K; ++k)
        r[k] = _mm512_add_epi64(r[k], _mm512_alignr_epi64(carry[k], carry[k - 1], 7));
    // Up to 16 registers: the lane masks of 128 bits.
    static_assert(K <= 16, "lane masks fit into 128 bits");
    BigDouble generate = 0, propagate = 0;
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k)
    {
        generate |= (BigDouble)_mm512_cmpgt_epu64_mask(r[k], mask) << (8 * k);
        propagate |= (BigDouble)_mm512_cmpeq_epu64_mask(r[k], mask) << (8 * k);
    }
    const BigDouble in = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k)
    {
        r[k] = _mm512_mask_add_epi64(r[k], (__mmask8)(in >> (8 * k)), r[k], one);
        r[k] = _mm512_and_si512(r[k], mask);
    }
}

// out[p] = a[p] b[p] R^-1 mod m[p] (below 2 m[p]) for P products side by
// side; a, b below 2m with normalised limbs.  out may be a or b.
template <size_t K, size_t L, size_t P>
IFMA_TARGET void AlmostMontMul(BigWord* const* out, const BigWord* const* a, const BigWord* const* b,
                               const Modulus<K>* const* mod)
{
    static_assert(L <= 8 * K && 8 * K < L + 8, "limbs fill the registers");
    __m512i r[P][K], va[P][K], vm[P][K];
    BigWord acc[P], a0[P], m0[P], m1[P], k0[P];
    const __m512i zero = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
#pragma GCC unroll 16
        for (size_t k = 0; k < K; ++k)
        {
            r[p][k] = zero;
            va[p][k] = _mm512_load_si512(a[p] + 8 * k);
            vm[p][k] = _mm512_load_si512(mod[p]->m + 8 * k);
        }
        acc[p] = 0;
        a0[p] = a[p][0];
        m0[p] = mod[p]->m[0];
        m1[p] = mod[p]->m[1];
        k0[p] = mod[p]->k0;
    }
    for (size_t i = 0; i < L; ++i)
    {
#pragma GCC unroll 16
        for (size_t p = 0; p < P; ++p)
        {
            // The products with b[i] do not wait for y: their low halves go
            // in first, and lane 1, the next lowest limb, leaves for the
            // scalar side before m y is known.
            const BigWord bi = b[p][i];
            const __m512i vb = _mm512_set1_epi64((long long)bi);
            __m512i hi[K];
#pragma GCC unroll 16
            for (size_t k = 0; k < K; ++k)
            {
                r[p][k] = _mm512_add_epi64(r[p][k], _mm512_madd52lo_epu64(zero, va[p][k], vb));
                hi[k] = _mm512_madd52hi_epu64(zero, va[p][k], vb);
            }
            const BigWord next = (BigWord)_mm_extract_epi64(_mm512_castsi512_si128(r[p][0]), 1);
            // The exact lowest limb, in 64-bit pieces that keep the serial
            // path short: t = acc + a[0] b[i] (low half), y clears its low
            // 52 bits, and what t + m[0] y carries, the high halves and the
            // next limb (with the low half of m[1] y) form the new one.
            const BigDouble ab = (BigDouble)a0[p] * bi;
            const BigWord t = acc[p] + ((BigWord)ab & MASK52);
            const BigWord abHigh = (BigWord)(ab >> 52);
            const BigWord y = (t * k0[p]) & MASK52;
            const BigDouble my = (BigDouble)m0[p] * y;
            const BigWord myHigh = (BigWord)(my >> 52);
            acc[p] = ((t + ((BigWord)my & MASK52)) >> 52) + myHigh + (abHigh + next) + ((m1[p] * y) & MASK52);
            const __m512i vy = _mm512_set1_epi64((long long)y);
#pragma GCC unroll 16
            for (size_t k = 0; k < K; ++k)
            {
                r[p][k] = _mm512_madd52lo_epu64(r[p][k], vm[p][k], vy);
                hi[k] = _mm512_madd52hi_epu64(hi[k], vm[p][k], vy);
            }
// One limb down (lane 0, held exactly in acc, is dropped), then
// the high halves, which belong one limb up.
#pragma GCC unroll 16
            for (size_t k = 0; k + 1 < K; ++k)
                r[p][k] = _mm512_add_epi64(_mm512_alignr_epi64(r[p][k + 1], r[p][k], 1), hi[k]);
            r[p][K - 1] = _mm512_add_epi64(_mm512_alignr_epi64(zero, r[p][K - 1], 1), hi[K - 1]);
        }
    }
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        r[p][0] = _mm512_mask_set1_epi64(r[p][0], 1, (long long)acc[p]);
        Normalize<K>(r[p]);
#pragma GCC unroll 16
        for (size_t k = 0; k < K; ++k)
            _mm512_store_si512(out[p] + 8 * k, r[p][k]);
    }
}

// out = table[index] (entries of 8K lanes), reading every entry in full and
// keeping the wanted one with a lane mask, so that neither the time nor the
// addresses depend on the index.
template <size_t K> IFMA_TARGET void Gather(BigWord* out, const BigWord* table, BigWord index)
{
    const __m512i want = _mm512_set1_epi64((long long)index);
    __m512i r[K];
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k)
        r[k] = _mm512_setzero_si512();
    for (size_t i = 0; i < ENTRIES; ++i)
    {
        const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64((long long)i), want);
#pragma GCC unroll 16
        for (size_t k = 0; k < K; ++k)
            r[k] = _mm512_mask_mov_epi64(r[k], hit, _mm512_load_si512(table + (i * K + k) * 8));
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k)
        _mm512_store_si512(out + 8 * k, r[k]);
}

// Bits pos .. pos + width - 1 of an exponent of ew words (public positions).
BigWord WindowBits(const BigWord* e, size_t ew, size_t pos, size_t width)
{
    const size_t word = pos / 64;
    const unsigned shift = (unsigned)(pos % 64);
    BigWord v = e[word] >> shift;
    if (shift + width > 64 && word + 1 < ew)
        v |= e[word + 1] << (64 - shift);
    return v & (((BigWord)1 << width) - 1);
}

// The working set of one job.
template <size_t K> struct alignas(64) JobState
{
    Modulus<K> mod;
    BigWord table[ENTRIES * 8 * K];
    BigWord acc[8 * K];
    BigWord tmp[8 * K];
    BigWord one[8 * K];
};

template <size_t K, size_t L, size_t P> struct Engine
{
    JobState<K>* s[P];
    const Modulus<K>* mods[P];

    void Mul(BigWord* const* out, const BigWord* const* a, const BigWord* const* b)
    {
        AlmostMontMul<K, L, P>(out, a, b, mods);
    }
};

// R^2 mod m = 2^exponent mod m: for a secret modulus (an RSA prime) by
// constant-time doublings and squares, for a public one by a division.
// scratch has 2 BIG_MAX_WORDS + 2 words.
void SquareOfR(BigWord* out, const MontModulus& mm, size_t exponent, BigWord* scratch, bool secret)
{
    if (secret)
    {
        MontPowerOfTwo(out, mm, exponent, scratch);
        return;
    }
    const size_t words = exponent / 64 + 1;
    BigAssign2Exp(scratch, exponent, words);
    BigMod(out, scratch, words, mm.m, mm.n);
}

// acc = base^e for a short public exponent e (at most 64 bits, such as
// 65537) by plain square-and-multiply, whose branches follow only its public
// bits; table[1] holds the base.
template <size_t K, size_t L> void PublicShort(Engine<K, L, 1>& eng, JobState<K>& st, BigWord e)
{
    BigWord* out[1] = {st.acc};
    const BigWord* a[1] = {st.acc};
    const BigWord* b[1] = {st.table + 8 * K};
    memcpy(st.acc, st.table + 8 * K, sizeof st.acc);
    for (int bit = 62 - __builtin_clzll(e); bit >= 0; --bit)
    {
        eng.Mul(out, a, a);
        if ((e >> bit) & 1)
            eng.Mul(out, a, b);
    }
}

// acc = base^e for each job in fixed windows over ew words, every window
// with WINDOW squares and one product by a gathered table entry; table[0]
// and table[1] hold 1 and the base.
template <size_t K, size_t L, size_t P>
void FixedWindows(Engine<K, L, P>& eng, JobState<K>* states, const BigWord (*exps)[BIG_MAX_WORDS], size_t ew)
{
    BigWord* out[P];
    const BigWord* a[P];
    const BigWord* b[P];
    for (size_t i = 2; i < ENTRIES; ++i)
    {
#pragma GCC unroll 16
        for (size_t p = 0; p < P; ++p)
        {
            BigWord* t = states[p].table;
            out[p] = t + i * 8 * K;
            a[p] = i % 2 == 0 ? t + (i / 2) * 8 * K : t + (i - 1) * 8 * K;
            b[p] = i % 2 == 0 ? a[p] : t + 8 * K;
        }
        eng.Mul(out, a, b);
    }

    const size_t bits = 64 * ew;
    const size_t windows = (bits + WINDOW - 1) / WINDOW;
    size_t pos = (windows - 1) * WINDOW;
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
        Gather<K>(states[p].acc, states[p].table, WindowBits(exps[p], ew, pos, bits - pos));
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        out[p] = states[p].acc;
        a[p] = states[p].acc;
    }
    while (pos > 0)
    {
        pos -= WINDOW;
#pragma GCC unroll 16
        for (size_t k = 0; k < WINDOW; ++k)
            eng.Mul(out, a, a);
#pragma GCC unroll 16
        for (size_t p = 0; p < P; ++p)
        {
            Gather<K>(states[p].tmp, states[p].table, WindowBits(exps[p], ew, pos, WINDOW));
            b[p] = states[p].tmp;
        }
        eng.Mul(out, a, b);
    }
}

// The jobs' exponentiations with P of them side by side.
template <size_t K, size_t L, size_t P> void ModExpSized(const IfmaJob* jobs, size_t n)
{
    JobState<K> states[P];
    Engine<K, L, P> eng;
    size_t ew = 0;
    BigWord words[BIG_MAX_WORDS];
    BigWord scratch[2 * BIG_MAX_WORDS + 2];
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        JobState<K>& st = states[p];
        memset(&st, 0, sizeof st);
        eng.s[p] = &st;
        eng.mods[p] = &st.mod;
        ew = jobs[p].ew > ew ? jobs[p].ew : ew;
        MontModulus mm;
        MontSetup(mm, jobs[p].m, n);
        // n0 = -m^-1 mod 2^64, whose low 52 bits are -m^-1 mod 2^52.
        st.mod.k0 = mm.n0 & MASK52;
        ToLimbs(st.mod.m, 8 * K, jobs[p].m, n);
        SquareOfR(words, mm, 2 * 52 * L, scratch, jobs[p].secret);
        ToLimbs(st.tmp, 8 * K, words, n);        // R^2
        ToLimbs(st.acc, 8 * K, jobs[p].base, n); // base
        st.one[0] = 1;
    }
    BigWord* out[P];
    const BigWord* a[P];
    const BigWord* b[P];
// table[0] = R (the form of 1), table[1] = base R.
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        out[p] = states[p].table;
        a[p] = states[p].tmp;
        b[p] = states[p].one;
    }
    eng.Mul(out, a, b);
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        out[p] = states[p].table + 8 * K;
        b[p] = states[p].acc;
    }
    eng.Mul(out, a, b);
    // The exponents, zero-padded to the longest (the lengths are public).
    BigWord exps[P][BIG_MAX_WORDS];
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        memset(exps[p], 0, sizeof exps[p]);
        memcpy(exps[p], jobs[p].e, jobs[p].ew * sizeof(BigWord));
    }
    bool done = false;
    if constexpr (P == 1)
    {
        done = !jobs[0].secret && ew == 1 && exps[0][0] != 0;
        if (done)
            PublicShort(eng, states[0], exps[0][0]);
    }
    if (!done)
        FixedWindows(eng, states, exps, ew);
// Out of the Montgomery form: acc R^-1, at most m; then below m.
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        out[p] = states[p].acc;
        a[p] = states[p].acc;
        b[p] = states[p].one;
    }
    eng.Mul(out, a, b);
#pragma GCC unroll 16
    for (size_t p = 0; p < P; ++p)
    {
        FromLimbs(words, n, states[p].acc, 8 * K);
        BigWord borrow = KernelSub(scratch, words, jobs[p].m, n);
        KernelSelect(jobs[p].out, 0 - borrow, words, scratch, n);
    }
    SecureWipe(states, sizeof states);
    SecureWipe(exps, sizeof exps);
    SecureWipe(words, sizeof words);
    SecureWipe(scratch, sizeof scratch);
}

// Two jobs side by side up to the CRT sizes; the full moduli (whose working
// sets would need twice 23 KB of stack) one after the other.
template <size_t K, size_t L> void ModExpCount(const IfmaJob* jobs, size_t count, size_t n)
{
    if constexpr (K <= 5)
    {
        if (count == 2)
        {
            ModExpSized<K, L, 2>(jobs, n);
            return;
        }
    }
    for (size_t i = 0; i < count; ++i)
        ModExpSized<K, L, 1>(jobs + i, n);
}

} // namespace

void IfmaModExp(const IfmaJob* jobs, size_t count, size_t n)
{
    switch (n)
    {
    case 16:
        ModExpCount<3, 20>(jobs, count, n);
        break;
    case 24:
        ModExpCount<4, 30>(jobs, count, n);
        break;
    case 32:
        ModExpCount<5, 40>(jobs, count, n);
        break;
    case 48:
        ModExpCount<8, 60>(jobs, count, n);
        break;
    case 64:
        ModExpCount<10, 80>(jobs, count, n);
        break;
    default:
        break;
    }
}

#else

void IfmaModExp(const IfmaJob*, size_t, size_t) {}

#endif

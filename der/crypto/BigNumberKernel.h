// Word-level loops shared by the multi-precision arithmetic and the
// Montgomery code: rows of multiply-accumulate, squaring, a 128-by-64-bit
// division and constant-time selection.  Kept inline so that the hot loops
// of multiplication and exponentiation are compiled in place.  Products use
// the compiler's 128-bit type; on x86-64 processors with BMI2 and ADX the
// rows run in the assembly loops of BigNumberKernelAdx.h instead.
#pragma once

#include <cstddef>

#include "der/crypto/BigNumber.h"

typedef unsigned __int128 BigDouble;

#define BIG_INLINE inline __attribute__((always_inline))

// r[0..n) += a[0..n) x d; returns the carry word.
BIG_INLINE BigWord KernelMulAddRowC(BigWord* r, const BigWord* a, size_t n, BigWord d)
{
    BigWord c = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        BigDouble p0 = (BigDouble)a[i] * d + r[i] + c;
        r[i] = (BigWord)p0;
        BigDouble p1 = (BigDouble)a[i + 1] * d + r[i + 1] + (BigWord)(p0 >> 64);
        r[i + 1] = (BigWord)p1;
        BigDouble p2 = (BigDouble)a[i + 2] * d + r[i + 2] + (BigWord)(p1 >> 64);
        r[i + 2] = (BigWord)p2;
        BigDouble p3 = (BigDouble)a[i + 3] * d + r[i + 3] + (BigWord)(p2 >> 64);
        r[i + 3] = (BigWord)p3;
        c = (BigWord)(p3 >> 64);
    }
    for (; i < n; ++i)
    {
        BigDouble p = (BigDouble)a[i] * d + r[i] + c;
        r[i] = (BigWord)p;
        c = (BigWord)(p >> 64);
    }
    return c;
}

// r[0..n) -= a[0..n) x d; returns the word still to be subtracted above.
BIG_INLINE BigWord KernelMulSubRow(BigWord* r, const BigWord* a, size_t n, BigWord d)
{
    BigWord c = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble p = (BigDouble)a[i] * d + c;
        BigWord lo = (BigWord)p;
        BigWord ri = r[i];
        r[i] = ri - lo;
        c = (BigWord)(p >> 64) + (ri < lo);
    }
    return c;
}

// r = a + b over n words; returns the carry.
BIG_INLINE BigWord KernelAdd(BigWord* r, const BigWord* a, const BigWord* b, size_t n)
{
    BigWord c = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble s = (BigDouble)a[i] + b[i] + c;
        r[i] = (BigWord)s;
        c = (BigWord)(s >> 64);
    }
    return c;
}

// r = a - b over n words; returns the borrow.
BIG_INLINE BigWord KernelSub(BigWord* r, const BigWord* a, const BigWord* b, size_t n)
{
    BigWord borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble d = (BigDouble)a[i] - b[i] - borrow;
        r[i] = (BigWord)d;
        borrow = (BigWord)(d >> 64) & 1;
    }
    return borrow;
}

// Doubles t[0..2n) and adds the squares a[i]^2 at word 2i.
BIG_INLINE void KernelDoubleAddSquaresC(BigWord* t, const BigWord* a, size_t n)
{
    BigWord carry = 0;
    BigWord shifted = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble sq = (BigDouble)a[i] * a[i];
        BigWord lo = t[2 * i];
        BigWord hi = t[2 * i + 1];
        BigWord dlo = (lo << 1) | shifted;
        BigWord dhi = (hi << 1) | (lo >> 63);
        shifted = hi >> 63;
        BigDouble s = (BigDouble)dlo + (BigWord)sq + carry;
        t[2 * i] = (BigWord)s;
        s = (BigDouble)dhi + (BigWord)(sq >> 64) + (BigWord)(s >> 64);
        t[2 * i + 1] = (BigWord)s;
        carry = (BigWord)(s >> 64);
    }
}

#if defined(__x86_64__)
#include "der/crypto/BigNumberKernelAdx.h"
#else
inline bool KernelHasAdx()
{
    return false;
}
#endif

// The row and diagonal loops of one kind: Adx for the BMI2/ADX code, else the
// portable one.  Callers choose the kind once per operation.
template <bool Adx> BIG_INLINE BigWord KernelMulAddRowOf(BigWord* r, const BigWord* a, size_t n, BigWord d)
{
#if defined(__x86_64__)
    if constexpr (Adx)
        return n ? KernelMulAddRowAdx(r, a, n, d) : 0;
#endif
    return KernelMulAddRowC(r, a, n, d);
}

template <bool Adx> BIG_INLINE void KernelDoubleAddSquaresOf(BigWord* t, const BigWord* a, size_t n)
{
#if defined(__x86_64__)
    if constexpr (Adx)
    {
        KernelDoubleAddSquaresAdx(t, a, n);
        return;
    }
#endif
    KernelDoubleAddSquaresC(t, a, n);
}

// t[0..na+nb) = a[0..na) x b[0..nb); na, nb >= 1; t must not overlap a or b.
template <bool Adx>
BIG_INLINE void KernelMulOf(BigWord* t, const BigWord* a, size_t na, const BigWord* b, size_t nb)
{
    for (size_t i = 0; i < na; ++i)
        t[i] = 0;
    for (size_t j = 0; j < nb; ++j)
        t[j + na] = KernelMulAddRowOf<Adx>(t + j, a, na, b[j]);
}

// t[0..2n) = a[0..n)^2; n >= 1; t must not overlap a.
template <bool Adx> BIG_INLINE void KernelSqrOf(BigWord* t, const BigWord* a, size_t n)
{
    // The products a[i] x a[j] for i < j, each once: row i starts at word
    // 2i + 1, and its carry lands on word i + n, not yet written.
    for (size_t i = 0; i <= n; ++i)
        t[i] = 0;
    t[2 * n - 1] = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        t[i + n] = KernelMulAddRowOf<Adx>(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
    // Double them and add the squares a[i]^2 on the diagonal.
    KernelDoubleAddSquaresOf<Adx>(t, a, n);
}

inline void KernelMul(BigWord* t, const BigWord* a, size_t na, const BigWord* b, size_t nb)
{
    if (KernelHasAdx())
        KernelMulOf<true>(t, a, na, b, nb);
    else
        KernelMulOf<false>(t, a, na, b, nb);
}

inline void KernelSqr(BigWord* t, const BigWord* a, size_t n)
{
    if (KernelHasAdx())
        KernelSqrOf<true>(t, a, n);
    else
        KernelSqrOf<false>(t, a, n);
}

// (hi:lo) / d for hi < d; the remainder goes to *rem.
BIG_INLINE BigWord KernelDiv(BigWord hi, BigWord lo, BigWord d, BigWord* rem)
{
#if defined(__x86_64__)
    BigWord q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
#else
    BigDouble x = ((BigDouble)hi << 64) | lo;
    *rem = (BigWord)(x % d);
    return (BigWord)(x / d);
#endif
}

// All ones when x == y, else zero, without a branch.
BIG_INLINE BigWord KernelEqualMask(BigWord x, BigWord y)
{
    BigWord z = x ^ y;
    return ((z | (0 - z)) >> 63) - 1;
}

// r = mask ? a : b, word by word without a branch.
BIG_INLINE void KernelSelect(BigWord* r, BigWord mask, const BigWord* a, const BigWord* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Copies and clears of n words that accept null arrays when n is 0.
BIG_INLINE void KernelCopy(BigWord* dst, const BigWord* src, size_t n)
{
    if (n)
        __builtin_memmove(dst, src, n * sizeof(BigWord));
}

BIG_INLINE void KernelZero(BigWord* dst, size_t n)
{
    if (n)
        __builtin_memset(dst, 0, n * sizeof(BigWord));
}

BIG_INLINE size_t KernelSignificant(const BigWord* a, size_t n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    return n;
}

BIG_INLINE size_t KernelBitLength(const BigWord* a, size_t n)
{
    n = KernelSignificant(a, n);
    if (n == 0)
        return 0;
    return 64 * (n - 1) + (64 - (size_t)__builtin_clzll(a[n - 1]));
}

// Montgomery products, squares and reduction over 64-bit words.

#include "der/crypto/Montgomery.h"

#include <cstring>

#include "der/crypto/BigNumberKernel.h"

void MontSetup(MontModulus& mod, const BigWord* m, size_t n)
{
    mod.m = m;
    mod.n = n;
    // Newton's iteration for the inverse of an odd word: x = m0 is correct
    // to 3 bits, each step doubles the correct bits (3, 6, 12, 24, 48, 96).
    BigWord m0 = m[0];
    BigWord x = m0;
    for (int i = 0; i < 5; ++i)
        x *= 2 - m0 * x;
    mod.n0 = 0 - x;
}

// x = 2 x mod m for x < m, subtracting with masks instead of branches.
static void MontDouble(BigWord* x, const MontModulus& mod)
{
    const size_t n = mod.n;
    BigWord top = x[n - 1] >> 63;
    BigWord carry = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigWord w = x[i];
        x[i] = (w << 1) | carry;
        carry = w >> 63;
    }
    // Subtract m unless the doubled value is below m with no bit shifted out.
    BigWord borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble d = (BigDouble)x[i] - mod.m[i] - borrow;
        borrow = (BigWord)(d >> 64) & 1;
    }
    BigWord mask = ((~top & borrow) & 1) - 1;
    borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble d = (BigDouble)x[i] - (mod.m[i] & mask) - borrow;
        x[i] = (BigWord)d;
        borrow = (BigWord)(d >> 64) & 1;
    }
}

void MontPowerOfTwo(BigWord* out, const MontModulus& mod, size_t exponent, BigWord* t)
{
    const size_t n = mod.n;
    const size_t bits = KernelBitLength(mod.m, n);
    // In Montgomery form 2^x is held as 2^(64 n + x), and a Montgomery square
    // takes it to 2^(64 n + 2 x).  Write exponent - 64 n = j 2^s with j odd.
    // Doubling 2^(bits - 1), which is below m since m > 1 is odd, gives
    // 2^(64 n + j); s squares then give 2^(64 n + j 2^s) = 2^exponent.
    const size_t above = exponent - 64 * n;
    const size_t s = (size_t)__builtin_ctzll(above);
    const size_t j = above >> s;
    memset(out, 0, n * sizeof(BigWord));
    out[(bits - 1) / 64] = (BigWord)1 << ((bits - 1) % 64);
    for (size_t k = bits - 1; k < 64 * n + j; ++k)
        MontDouble(out, mod);
    for (size_t k = 0; k < s; ++k)
        MontSqr(out, out, mod, t);
}

void MontSquareOfR(BigWord* rr, const MontModulus& mod, BigWord* t)
{
    MontPowerOfTwo(rr, mod, 128 * mod.n, t);
}

// The n rows of the reduction, t[i..i+n) += (t[i] n0) m for each i < n;
// returns the bit carried out above t[2n).
template <bool Adx>
static inline __attribute__((always_inline)) BigWord ReduceRows(BigWord* t, const MontModulus& mod)
{
    const size_t n = mod.n;
#if defined(__x86_64__)
    if constexpr (Adx)
    {
        switch (n)
        {
        case 8:
            return KernelReduceRowsAdxFixed<8>(t, mod.m, mod.n0);
        case 16:
            return KernelReduceRowsAdxFixed<16>(t, mod.m, mod.n0);
        case 24:
            return KernelReduceRowsAdxFixed<24>(t, mod.m, mod.n0);
        case 32:
            return KernelReduceRowsAdxFixed<32>(t, mod.m, mod.n0);
        case 48:
            return KernelReduceRowsAdxFixed<48>(t, mod.m, mod.n0);
        case 64:
            return KernelReduceRowsAdxFixed<64>(t, mod.m, mod.n0);
        default:
            return KernelReduceRowsAdx(t, mod.m, n, mod.n0);
        }
    }
#endif
    BigWord hi = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigWord u = t[i] * mod.n0; // makes word i zero
        BigWord c = KernelMulAddRowOf<Adx>(t + i, mod.m, n, u);
        BigDouble s = (BigDouble)t[i + n] + c + hi;
        t[i + n] = (BigWord)s;
        hi = (BigWord)(s >> 64);
    }
    return hi;
}

template <bool Adx>
static inline __attribute__((always_inline)) void MontReduceOf(BigWord* out, BigWord* t,
                                                               const MontModulus& mod)
{
    const size_t n = mod.n;
    const BigWord* m = mod.m;
    BigWord hi = ReduceRows<Adx>(t, mod);
    // The value hi:t[n..2n) is below 2m; subtract m unless it is below m.
    BigWord* r = t + n;
    BigWord borrow = KernelSub(t, r, m, n);
    BigWord keepMask = 0 - ((~hi & borrow) & 1);
    KernelSelect(out, keepMask, r, t, n);
}

void MontReduce(BigWord* out, BigWord* t, const MontModulus& mod)
{
    if (KernelHasAdx())
        MontReduceOf<true>(out, t, mod);
    else
        MontReduceOf<false>(out, t, mod);
}

#if defined(__x86_64__)
// t[0..2N) = a x b with unrolled rows.
template <size_t N> static void MulFixedAdx(BigWord* t, const BigWord* a, const BigWord* b)
{
    memset(t, 0, N * sizeof(BigWord));
    for (size_t j = 0; j < N; ++j)
        t[j + N] = KernelMulAddRowAdxFixed<N>(t + j, a, b[j]);
}

// Rows I .. N-2 of the products a[i] a[j] for i < j: row I adds
// a[I] x a[I+1..N) at word 2I + 1, its carry lands on word I + N.
template <size_t N, size_t I>
static inline __attribute__((always_inline)) void TriangleRowsAdx(BigWord* t, const BigWord* a)
{
    if constexpr (I + 1 < N)
    {
        t[I + N] = KernelMulAddRowAdxFixed<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]);
        TriangleRowsAdx<N, I + 1>(t, a);
    }
}

template <size_t N> static void SqrFixedAdx(BigWord* t, const BigWord* a)
{
    memset(t, 0, (N + 1) * sizeof(BigWord));
    t[2 * N - 1] = 0;
    TriangleRowsAdx<N, 0>(t, a);
    KernelDoubleAddSquaresAdx(t, a, N);
}

static bool SqrFixed(BigWord* t, const BigWord* a, size_t n)
{
    switch (n)
    {
    case 8:
        SqrFixedAdx<8>(t, a);
        return true;
    case 16:
        SqrFixedAdx<16>(t, a);
        return true;
    case 24:
        SqrFixedAdx<24>(t, a);
        return true;
    case 32:
        SqrFixedAdx<32>(t, a);
        return true;
    case 48:
        SqrFixedAdx<48>(t, a);
        return true;
    case 64:
        SqrFixedAdx<64>(t, a);
        return true;
    default:
        return false;
    }
}

static bool MulFixed(BigWord* t, const BigWord* a, const BigWord* b, size_t n)
{
    switch (n)
    {
    case 8:
        MulFixedAdx<8>(t, a, b);
        return true;
    case 16:
        MulFixedAdx<16>(t, a, b);
        return true;
    case 24:
        MulFixedAdx<24>(t, a, b);
        return true;
    case 32:
        MulFixedAdx<32>(t, a, b);
        return true;
    case 48:
        MulFixedAdx<48>(t, a, b);
        return true;
    case 64:
        MulFixedAdx<64>(t, a, b);
        return true;
    default:
        return false;
    }
}
#endif

void MontMul(BigWord* out, const BigWord* a, const BigWord* b, const MontModulus& mod, BigWord* t)
{
    if (KernelHasAdx())
    {
#if defined(__x86_64__)
        if (!MulFixed(t, a, b, mod.n))
#endif
            KernelMulOf<true>(t, a, mod.n, b, mod.n);
        MontReduceOf<true>(out, t, mod);
    }
    else
    {
        KernelMulOf<false>(t, a, mod.n, b, mod.n);
        MontReduceOf<false>(out, t, mod);
    }
}

void MontSqr(BigWord* out, const BigWord* a, const MontModulus& mod, BigWord* t)
{
    if (KernelHasAdx())
    {
#if defined(__x86_64__)
        if (!SqrFixed(t, a, mod.n))
#endif
            KernelSqrOf<true>(t, a, mod.n);
        MontReduceOf<true>(out, t, mod);
    }
    else
    {
        KernelSqrOf<false>(t, a, mod.n);
        MontReduceOf<false>(out, t, mod);
    }
}

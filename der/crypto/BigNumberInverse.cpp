// Modular inverses modulo odd numbers by Bernstein and Yang's "divsteps"
// (safe GCD): batches of 62 steps are worked out on the low 64 bits of the
// two running values alone, as a 2x2 matrix of signed factors, which is then
// applied to the full numbers.  The numbers are held in signed limbs of 62
// bits, so that a matrix application is a run of 128-bit multiply-adds.
// Much faster than Euclid's algorithm with long divisions (the private RSA
// operation inverts its random blinding factor every time).  The time
// depends on the values only through the number of batches.

#include <cstring>

#include "der/crypto/BigNumber.h"
#include "der/crypto/BigNumberKernel.h"
#include "foundation/util/SecureWipe.h"

namespace
{

typedef __int128 Wide;

constexpr unsigned LIMB_BITS = 62;
constexpr int64_t LIMB_MASK = (int64_t)((~(uint64_t)0) >> 2);
// Limbs for the largest modulus: its bits plus room for the sign and for
// values down to -2 m.
constexpr size_t MAX_LIMBS = (64 * BIG_MAX_WORDS) / LIMB_BITS + 3;

struct Matrix
{
    int64_t u, v, q, r;
};

// The matrix of 62 divsteps from delta and the low bits of f (odd) and g:
// 2^62 [f', g'] = [[u, v], [q, r]] [f, g].  Returns the new delta.
int64_t DivSteps62(int64_t delta, uint64_t f, uint64_t g, Matrix& t)
{
    uint64_t u = 1, v = 0, q = 0, r = 1;
    for (unsigned i = 0; i < LIMB_BITS; ++i)
    {
        if (g & 1)
        {
            if (delta > 0)
            {
                delta = 1 - delta;
                uint64_t oldF = f;
                f = g;
                g = (g - oldF) >> 1;
                uint64_t nu = q << 1, nv = r << 1;
                q -= u;
                r -= v;
                u = nu;
                v = nv;
            }
            else
            {
                delta = 1 + delta;
                g = (g + f) >> 1;
                q += u;
                r += v;
                u <<= 1;
                v <<= 1;
            }
        }
        else
        {
            delta = 1 + delta;
            g >>= 1;
            u <<= 1;
            v <<= 1;
        }
    }
    t.u = (int64_t)u;
    t.v = (int64_t)v;
    t.q = (int64_t)q;
    t.r = (int64_t)r;
    return delta;
}

// [f, g] = [[u, v], [q, r]] [f, g] / 2^62, exact by construction.
void UpdateFg(int64_t* f, int64_t* g, size_t limbs, const Matrix& t)
{
    Wide cf = (Wide)t.u * f[0] + (Wide)t.v * g[0];
    Wide cg = (Wide)t.q * f[0] + (Wide)t.r * g[0];
    cf >>= LIMB_BITS;
    cg >>= LIMB_BITS;
    for (size_t i = 1; i < limbs; ++i)
    {
        cf += (Wide)t.u * f[i] + (Wide)t.v * g[i];
        cg += (Wide)t.q * f[i] + (Wide)t.r * g[i];
        f[i - 1] = (int64_t)cf & LIMB_MASK;
        g[i - 1] = (int64_t)cg & LIMB_MASK;
        cf >>= LIMB_BITS;
        cg >>= LIMB_BITS;
    }
    f[limbs - 1] = (int64_t)cf;
    g[limbs - 1] = (int64_t)cg;
}

// [d, e] = ([[u, v], [q, r]] [d, e] + m [md, me]) / 2^62, with md and me
// chosen so that the division is exact; d and e stay within (-2m, m).
// mi = m^-1 mod 2^62.
void UpdateDe(int64_t* d, int64_t* e, size_t limbs, const Matrix& t, const int64_t* m, uint64_t mi)
{
    const int64_t sd = d[limbs - 1] >> 63;
    const int64_t se = e[limbs - 1] >> 63;
    int64_t md = (t.u & sd) + (t.v & se);
    int64_t me = (t.q & sd) + (t.r & se);
    Wide cd = (Wide)t.u * d[0] + (Wide)t.v * e[0];
    Wide ce = (Wide)t.q * d[0] + (Wide)t.r * e[0];
    md -= (int64_t)((mi * (uint64_t)cd + (uint64_t)md) & (uint64_t)LIMB_MASK);
    me -= (int64_t)((mi * (uint64_t)ce + (uint64_t)me) & (uint64_t)LIMB_MASK);
    cd += (Wide)m[0] * md;
    ce += (Wide)m[0] * me;
    cd >>= LIMB_BITS;
    ce >>= LIMB_BITS;
    for (size_t i = 1; i < limbs; ++i)
    {
        cd += (Wide)t.u * d[i] + (Wide)t.v * e[i] + (Wide)m[i] * md;
        ce += (Wide)t.q * d[i] + (Wide)t.r * e[i] + (Wide)m[i] * me;
        d[i - 1] = (int64_t)cd & LIMB_MASK;
        e[i - 1] = (int64_t)ce & LIMB_MASK;
        cd >>= LIMB_BITS;
        ce >>= LIMB_BITS;
    }
    d[limbs - 1] = (int64_t)cd;
    e[limbs - 1] = (int64_t)ce;
}

// Carries each limb's bits above 62 into the next one.
void Propagate(int64_t* x, size_t limbs)
{
    for (size_t i = 0; i + 1 < limbs; ++i)
    {
        x[i + 1] += x[i] >> LIMB_BITS;
        x[i] &= LIMB_MASK;
    }
}

// x = sign x mod m for x in (-2m, m); the result in [0, m).
void Normalize(int64_t* x, int64_t sign, const int64_t* m, size_t limbs)
{
    int64_t add = x[limbs - 1] >> 63;
    for (size_t i = 0; i < limbs; ++i)
        x[i] += m[i] & add;
    int64_t negate = sign >> 63;
    for (size_t i = 0; i < limbs; ++i)
        x[i] = (x[i] ^ negate) - negate;
    Propagate(x, limbs);
    add = x[limbs - 1] >> 63;
    for (size_t i = 0; i < limbs; ++i)
        x[i] += m[i] & add;
    Propagate(x, limbs);
}

void ToLimbs(int64_t* limbs, size_t count, const BigWord* a, size_t n)
{
    for (size_t i = 0; i < count; ++i)
    {
        size_t bit = i * LIMB_BITS;
        size_t word = bit / 64;
        unsigned shift = (unsigned)(bit % 64);
        BigWord v = word < n ? a[word] >> shift : 0;
        if (shift > 64 - LIMB_BITS && word + 1 < n)
            v |= a[word + 1] << (64 - shift);
        limbs[i] = (int64_t)(v & (uint64_t)LIMB_MASK);
    }
}

// a (n words) from non-negative limbs that each hold 62 bits.
void FromLimbs(BigWord* a, size_t n, const int64_t* limbs, size_t count)
{
    KernelZero(a, n);
    for (size_t i = 0; i < count; ++i)
    {
        size_t bit = i * LIMB_BITS;
        size_t word = bit / 64;
        unsigned shift = (unsigned)(bit % 64);
        uint64_t v = (uint64_t)limbs[i];
        if (word < n)
            a[word] |= v << shift;
        if (shift > 64 - LIMB_BITS && word + 1 < n)
            a[word + 1] |= v >> (64 - shift);
    }
}

bool IsZero(const int64_t* x, size_t limbs)
{
    int64_t any = 0;
    for (size_t i = 0; i < limbs; ++i)
        any |= x[i];
    return any == 0;
}

// +1 or -1 when x is one of them, else 0.
int UnitSign(const int64_t* x, size_t limbs)
{
    bool one = x[0] == 1, minusOne = x[0] == LIMB_MASK;
    for (size_t i = 1; i + 1 < limbs; ++i)
    {
        one = one && x[i] == 0;
        minusOne = minusOne && x[i] == LIMB_MASK;
    }
    if (limbs > 1)
    {
        one = one && x[limbs - 1] == 0;
        minusOne = minusOne && x[limbs - 1] == -1;
    }
    return one ? 1 : minusOne ? -1 : 0;
}

struct InverseWork
{
    int64_t f[MAX_LIMBS], g[MAX_LIMBS], d[MAX_LIMBS], e[MAX_LIMBS], m[MAX_LIMBS];
    ~InverseWork() { SecureWipe(this, sizeof *this); }
};

} // namespace

bool BigModInverseOdd(BigWord* out, const BigWord* value, const BigWord* modulus, size_t n)
{
    if (n == 0)
        return false;
    const size_t nm = KernelSignificant(modulus, n);
    const size_t bits = KernelBitLength(modulus, nm);
    if (nm == 0 || nm > BIG_MAX_WORDS || !(modulus[0] & 1) || bits < 2)
    {
        KernelZero(out, n);
        return false;
    }
    const size_t limbs = bits / LIMB_BITS + 2;
    InverseWork w{};
    ToLimbs(w.m, limbs, modulus, nm);
    ToLimbs(w.f, limbs, modulus, nm);
    {
        // g = value mod m.
        BigWord reduced[BIG_MAX_WORDS];
        if (KernelSignificant(value, n) > nm || BigCompare(value, modulus, nm) >= 0)
            BigMod(reduced, value, n, modulus, nm);
        else
            memcpy(reduced, value, nm * sizeof(BigWord));
        ToLimbs(w.g, limbs, reduced, nm);
        SecureWipe(reduced, sizeof reduced);
    }
    w.e[0] = 1;

    // m^-1 mod 2^64 by Newton's iteration (3 correct bits doubling 5 times).
    uint64_t mi = modulus[0];
    for (int i = 0; i < 5; ++i)
        mi *= 2 - modulus[0] * mi;

    // The number of divsteps that always suffices (Bernstein and Yang).
    const size_t maxBatches = ((49 * bits + 80) / 17) / LIMB_BITS + 2;
    int64_t delta = 1;
    size_t batch = 0;
    for (; batch < maxBatches && !IsZero(w.g, limbs); ++batch)
    {
        Matrix t;
        delta = DivSteps62(delta, (uint64_t)w.f[0], (uint64_t)w.g[0], t);
        UpdateFg(w.f, w.g, limbs, t);
        UpdateDe(w.d, w.e, limbs, t, w.m, mi);
        SecureWipe(&t, sizeof t);
    }
    // f is now plus or minus the gcd; only a gcd of one gives an inverse.
    const int sign = IsZero(w.g, limbs) ? UnitSign(w.f, limbs) : 0;
    if (sign == 0)
    {
        KernelZero(out, n);
        return false;
    }
    Normalize(w.d, sign, w.m, limbs);
    FromLimbs(out, n, w.d, limbs);
    return true;
}

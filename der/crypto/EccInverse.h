// r = a^-1 mod m for an odd modulus m and 0 <= a < m, in constant time:
// the division steps of Bernstein and Yang ("Fast constant-time gcd
// computation and modular inversion", 2019), 60 at a time on the low bits
// of f and g, each batch's transition matrix then applied to the whole f,
// g and to the Bezout factors d, e (kept modulo m).  The number of steps is
// the paper's proven bound for inputs of the modulus's size, so it depends
// on the modulus only; no branch and no memory address depends on a.  An a
// of zero gives zero.
//
// Numbers are held in L signed limbs of 60 bits: limbs 0 .. L - 2 in
// [0, 2^60), the top limb a two's-complement int64 carrying the rest and
// the sign.  Products of a limb and a matrix entry (both at most 2^60 in
// magnitude) are summed in 128 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/util/SecureWipe.h"

namespace ecc_inverse
{

constexpr int kLimbBits = 60;
constexpr uint64_t kLimbMask = ((uint64_t)1 << kLimbBits) - 1;
// Division steps per batch, one per bit of a limb: the matrix entries stay
// within 2^60.
constexpr int kBatch = kLimbBits;

// Limbs for a W-word modulus: the Bezout factors reach (-m, 2m) between
// batches, two bits over the modulus, plus the sign.
template <size_t W> constexpr size_t kLimbs = (64 * W + 2 + kLimbBits - 1) / kLimbBits;

template <size_t L> struct SignedLimbs
{
    int64_t v[L];
};

// 2^60 (f', g') = (u f + v g, q f + r g) after one batch.
struct Transition
{
    int64_t u, v, q, r;
};

// Batches of division steps that bring g to zero for every input below
// 2^bits (Theorem 11.2 of the paper, for delta starting at 1).
constexpr size_t Batches(size_t bits)
{
    const size_t steps = bits >= 46 ? (49 * bits + 57) / 17 : (49 * bits + 80) / 17;
    return (steps + kBatch - 1) / kBatch;
}

// Half a batch on the low bits of f (odd) and g.  A step: when delta > 0
// and g is odd ("exchange"), (delta, f, g) = (1 - delta, g, (g - f) / 2);
// else (1 + delta, f, (g + (g mod 2) f) / 2).  The rows of the matrix
// follow f and g, each packed in one word as u + 2^32 v (the entries stay
// within 2^30 in magnitude, and the steps are linear, so the packed words
// add, negate and double as the pairs would); instead of halving the g
// row, the f row is doubled.  -delta is kept, so that its sign bit is the
// mask of delta > 0.  f and g come back as the low bits of the new f and g.
inline void HalfDivsteps(uint64_t& minusDelta, uint64_t& f, uint64_t& g, Transition& t)
{
    uint64_t fRow = 1, gRow = (uint64_t)1 << 32;
    for (int i = 0; i < kBatch / 2; ++i)
    {
        const uint64_t odd = 0 - (g & 1);
        const uint64_t exchange = static_cast<uint64_t>(static_cast<int64_t>(minusDelta) >> 63) & odd;
        // What the g row gains: the f row where g is odd, negated on an
        // exchange (exchange implies odd).
        const uint64_t addF = ((f & odd) ^ exchange) - exchange;
        const uint64_t addRow = ((fRow & odd) ^ exchange) - exchange;
        f ^= (f ^ g) & exchange;
        fRow ^= (fRow ^ gRow) & exchange;
        g = (g + addF) >> 1;
        gRow += addRow;
        fRow <<= 1;
        minusDelta = ((minusDelta ^ exchange) - exchange) - 1;
    }
    const auto low = [](uint64_t packed) { return static_cast<int64_t>(static_cast<int32_t>(packed)); };
    const auto high = [](uint64_t packed, int64_t low)
    { return static_cast<int64_t>(packed - static_cast<uint64_t>(low)) >> 32; };
    t.u = low(fRow);
    t.v = high(fRow, t.u);
    t.q = low(gRow);
    t.r = high(gRow, t.q);
}

// One batch: two halves, their matrices multiplied (entries within 2^60).
inline int64_t Divsteps(int64_t delta, uint64_t f, uint64_t g, Transition& t)
{
    uint64_t minusDelta = 0 - static_cast<uint64_t>(delta);
    Transition a, b;
    HalfDivsteps(minusDelta, f, g, a);
    HalfDivsteps(minusDelta, f, g, b);
    t.u = b.u * a.u + b.v * a.q;
    t.v = b.u * a.v + b.v * a.r;
    t.q = b.q * a.u + b.r * a.q;
    t.r = b.q * a.v + b.r * a.r;
    return -static_cast<int64_t>(minusDelta);
}

// (f, g) = (u f + v g, q f + r g) / 2^60: the division is exact.
template <size_t L> inline void UpdateFG(SignedLimbs<L>& f, SignedLimbs<L>& g, const Transition& t)
{
    __int128 cf = (__int128)t.u * f.v[0] + (__int128)t.v * g.v[0];
    __int128 cg = (__int128)t.q * f.v[0] + (__int128)t.r * g.v[0];
    cf >>= kLimbBits;
    cg >>= kLimbBits;
    for (size_t i = 1; i < L; ++i)
    {
        cf += (__int128)t.u * f.v[i] + (__int128)t.v * g.v[i];
        cg += (__int128)t.q * f.v[i] + (__int128)t.r * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kLimbMask);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kLimbMask);
        cf >>= kLimbBits;
        cg >>= kLimbBits;
    }
    f.v[L - 1] = static_cast<int64_t>(cf);
    g.v[L - 1] = static_cast<int64_t>(cg);
}

// a += m where mask is all ones.
template <size_t L> inline void AddMasked(SignedLimbs<L>& a, const SignedLimbs<L>& m, int64_t mask)
{
    int64_t carry = 0;
    for (size_t i = 0; i + 1 < L; ++i)
    {
        carry += a.v[i] + (m.v[i] & mask);
        a.v[i] = static_cast<int64_t>(static_cast<uint64_t>(carry) & kLimbMask);
        carry >>= kLimbBits;
    }
    a.v[L - 1] += (m.v[L - 1] & mask) + carry;
}

// r = a - b.
template <size_t L>
inline void Difference(SignedLimbs<L>& r, const SignedLimbs<L>& a, const SignedLimbs<L>& b)
{
    int64_t borrow = 0;
    for (size_t i = 0; i + 1 < L; ++i)
    {
        borrow += a.v[i] - b.v[i];
        r.v[i] = static_cast<int64_t>(static_cast<uint64_t>(borrow) & kLimbMask);
        borrow >>= kLimbBits;
    }
    r.v[L - 1] = a.v[L - 1] - b.v[L - 1] + borrow;
}

// a in (-m, 2m) brought into [0, m).
template <size_t L> inline void Normalize(SignedLimbs<L>& a, const SignedLimbs<L>& m)
{
    AddMasked<L>(a, m, a.v[L - 1] >> 63);
    SignedLimbs<L> t;
    Difference<L>(t, a, m);
    const int64_t keep = t.v[L - 1] >> 63; // a < m
    for (size_t i = 0; i < L; ++i)
        a.v[i] = (a.v[i] & keep) | (t.v[i] & ~keep);
}

// (d, e) = (u d + v e, q d + r e) / 2^60 mod m, for d, e in [0, m): a
// multiple of m below 2^60 m is added to each to make the division exact,
// which leaves them in (-m, 2m) before they are normalised.
template <size_t L>
inline void UpdateDE(SignedLimbs<L>& d, SignedLimbs<L>& e, const Transition& t, const SignedLimbs<L>& m,
                     uint64_t mInverse)
{
    const uint64_t d0 = static_cast<uint64_t>(d.v[0]), e0 = static_cast<uint64_t>(e.v[0]);
    const uint64_t u = static_cast<uint64_t>(t.u), v = static_cast<uint64_t>(t.v);
    const uint64_t q = static_cast<uint64_t>(t.q), r = static_cast<uint64_t>(t.r);
    const int64_t md = static_cast<int64_t>(((0 - (u * d0 + v * e0)) * mInverse) & kLimbMask);
    const int64_t me = static_cast<int64_t>(((0 - (q * d0 + r * e0)) * mInverse) & kLimbMask);
    __int128 cd = (__int128)t.u * d.v[0] + (__int128)t.v * e.v[0] + (__int128)md * m.v[0];
    __int128 ce = (__int128)t.q * d.v[0] + (__int128)t.r * e.v[0] + (__int128)me * m.v[0];
    cd >>= kLimbBits;
    ce >>= kLimbBits;
    for (size_t i = 1; i < L; ++i)
    {
        cd += (__int128)t.u * d.v[i] + (__int128)t.v * e.v[i] + (__int128)md * m.v[i];
        ce += (__int128)t.q * d.v[i] + (__int128)t.r * e.v[i] + (__int128)me * m.v[i];
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kLimbMask);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kLimbMask);
        cd >>= kLimbBits;
        ce >>= kLimbBits;
    }
    d.v[L - 1] = static_cast<int64_t>(cd);
    e.v[L - 1] = static_cast<int64_t>(ce);
    Normalize<L>(d, m);
    Normalize<L>(e, m);
}

// W little-endian words below 2^(60 (L - 1) + 63) into limbs, and back.
template <size_t W, size_t L> inline void ToLimbs(SignedLimbs<L>& out, const uint64_t* a)
{
    for (size_t i = 0; i < L; ++i)
    {
        const size_t bit = i * kLimbBits, word = bit / 64, shift = bit % 64;
        uint64_t value = word < W ? a[word] >> shift : 0;
        if (shift > 64 - kLimbBits && word + 1 < W)
            value |= a[word + 1] << (64 - shift);
        out.v[i] = static_cast<int64_t>(i + 1 < L ? value & kLimbMask : value);
    }
}

// A value in [0, 2^(64 W)) out of limbs.
template <size_t W, size_t L> inline void FromLimbs(uint64_t* r, const SignedLimbs<L>& a)
{
    for (size_t j = 0; j < W; ++j)
        r[j] = 0;
    for (size_t i = 0; i < L; ++i)
    {
        const size_t bit = i * kLimbBits, word = bit / 64, shift = bit % 64;
        const uint64_t value = static_cast<uint64_t>(a.v[i]);
        if (word < W)
            r[word] |= value << shift;
        if (shift && word + 1 < W)
            r[word + 1] |= value >> (64 - shift);
    }
}

// m^-1 mod 2^64 for odd m, by Newton's iteration (each doubles the bits
// that are right; m itself is right to 3 bits).
inline uint64_t InverseMod64(uint64_t m)
{
    uint64_t x = m;
    for (int i = 0; i < 5; ++i)
        x *= 2 - m * x;
    return x;
}

} // namespace ecc_inverse

// r = a^-1 mod m (W words each, m an odd prime below 2^bits, a below m);
// zero for a = 0.  r may be a.
template <size_t W> void EccInverseMod(uint64_t* r, const uint64_t* a, const uint64_t* m, size_t bits)
{
    using namespace ecc_inverse;
    constexpr size_t L = kLimbs<W>;
    SignedLimbs<L> f, g, d = {}, e = {}, modulus;
    ToLimbs<W, L>(modulus, m);
    f = modulus;
    ToLimbs<W, L>(g, a);
    e.v[0] = 1;
    const uint64_t mInverse = InverseMod64(m[0]);
    int64_t delta = 1;
    Transition t;
    for (size_t batch = Batches(bits); batch; --batch)
    {
        delta = Divsteps(delta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        UpdateDE<L>(d, e, t, modulus, mInverse);
        UpdateFG<L>(f, g, t);
    }
    // g is zero and f = +-gcd(m, a); d a = f mod m.  For f = -1 the inverse
    // is -d: negated, then m added when that leaves it below zero.
    const int64_t negative = f.v[L - 1] >> 63;
    const SignedLimbs<L> zero = {};
    SignedLimbs<L> minus;
    Difference<L>(minus, zero, d);
    AddMasked<L>(minus, modulus, minus.v[L - 1] >> 63);
    for (size_t i = 0; i < L; ++i)
        d.v[i] = (minus.v[i] & negative) | (d.v[i] & ~negative);
    FromLimbs<W, L>(r, d);
    SecureWipe(&f, sizeof(f));
    SecureWipe(&g, sizeof(g));
    SecureWipe(&d, sizeof(d));
    SecureWipe(&e, sizeof(e));
    SecureWipe(&minus, sizeof(minus));
}

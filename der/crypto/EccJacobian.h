// The point code of the dedicated curve paths (EccP256.cpp, EccP521.cpp),
// written once over a curve class C: points in Jacobian coordinates
// (x = X / Z^2, y = Y / Z^3; Z = 0 is the point at infinity), the generator
// table, the constant-time scalar products and the double-base product of
// verification.  C is a field on one kernel (P256Field<K>, P521Field<K>: the
// word count, the constants, the field steps and the conversions in and out
// of the field's own form) plus what belongs to the curve:
//  - kBaseWidth, kBaseWindows: the signed windows of the generator table
//    (entry [w][j - 1] is j 2^(kBaseWidth w) G, j = 1..2^(kBaseWidth - 1));
//  - kPointWidth, kPointWindows: the signed windows of the product of a
//    point from outside, over its multiples 1 P .. 2^(kPointWidth - 1) P;
//  - kScalarWords: the most words a scalar may have, and ReduceScalar, which
//    brings it below n without a branch;
//  - Double: r = 2 P for a = -3 in the form cheapest on the field (r may
//    be P; the point at infinity stays there);
//  - Table(): the curve's slot for its generator table, shared by both
//    kernels (they give the same values).
// The products that take a secret read every table entry with masks and run
// the same steps for every scalar: no branch and no memory address depends
// on it.  Verification handles public values only and may branch on them.
// The functions are templates over C; a C of internal linkage (each curve's
// is in its source's anonymous namespace) keeps them file-local, so that
// the compiler is free to inline them as it sees fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <x86intrin.h>

#include "der/crypto/EccLookup.h"
#include "der/crypto/EccScalar.h"
#include "foundation/util/SecureWipe.h"

// The small steps are forced inline except in the instrumented builds (see
// EccEngine.h).
#ifdef UVN_ECC_LEAN
#define ECC_JACOBIAN_INLINE inline
#else
#define ECC_JACOBIAN_INLINE inline __attribute__((always_inline))
#endif

namespace ecc_jacobian
{

// Whole 16-byte vectors each, for the masked table reads.
template <size_t W> struct alignas(16) Jacobian
{
    uint64_t x[W], y[W], z[W];
};

template <size_t W> struct alignas(16) Affine
{
    uint64_t x[W], y[W];
};

// A curve's generator table, built once per process on first use with the
// kernel of that call and freed when the library is unloaded; null when
// memory was short.
template <size_t W> struct BaseTable
{
    Affine<W>* entries = nullptr;
    std::once_flag once;
    ~BaseTable() { delete[] entries; }
};

template <size_t W> bool Equal(const uint64_t* a, const uint64_t* b)
{
    return memcmp(a, b, W * sizeof(uint64_t)) == 0;
}

// True when a < b (public values only).
template <size_t W> bool Below(const uint64_t* a, const uint64_t* b)
{
    unsigned long long v;
    unsigned char borrow = 0;
    for (size_t i = 0; i < W; ++i)
        borrow = _subborrow_u64(borrow, a[i], b[i], &v);
    return borrow != 0;
}

// ---- Point steps ---------------------------------------------------------------

// The coordinates both additions share, from R = S2 - S1, H^3, V = U1 H^2
// and S1: X3 = R^2 - H^3 - 2 V, Y3 = R (V - X3) - S1 H^3.
template <class C>
ECC_JACOBIAN_INLINE void Combine(Jacobian<C::kWords>& sum, const uint64_t* rr, const uint64_t* hhh,
                                 const uint64_t* v, const uint64_t* s1)
{
    uint64_t t[C::kWords];
    C::Sqr(sum.x, rr);
    C::Sub(sum.x, sum.x, hhh);
    C::Twice(t, v);
    C::Sub(sum.x, sum.x, t);
    C::Sub(t, v, sum.x);
    C::Mul(t, rr, t);
    C::Mul(sum.y, s1, hhh);
    C::Sub(sum.y, t, sum.y);
}

// r = P + Q for P, Q not equal: either may be the point at infinity, and
// P = -Q gives it.  Returns all ones when P = Q (neither at infinity), where
// the result is wrong and the caller must double instead; zero otherwise.
// No branch depends on the values.  r may be P or Q.
template <class C>
uint64_t Add(Jacobian<C::kWords>& r, const Jacobian<C::kWords>& p, const Jacobian<C::kWords>& q)
{
    constexpr size_t W = C::kWords;
    uint64_t z1z1[W], z2z2[W], u1[W], u2[W], s1[W], s2[W], h[W], rr[W], hh[W], hhh[W], v[W], t[W];
    Jacobian<W> sum;
    C::Sqr(z1z1, p.z);
    C::Sqr(z2z2, q.z);
    C::Mul(u1, p.x, z2z2);
    C::Mul(u2, q.x, z1z1);
    C::Mul(s1, q.z, z2z2);
    C::Mul(s1, p.y, s1);
    C::Mul(s2, p.z, z1z1);
    C::Mul(s2, q.y, s2);
    C::Sub(h, u2, u1);
    C::Sub(rr, s2, s1);
    C::Sqr(hh, h);
    C::Mul(hhh, h, hh);
    C::Mul(v, u1, hh);
    Combine<C>(sum, rr, hhh, v, s1);
    // Z3 = Z1 Z2 H
    C::Mul(t, p.z, q.z);
    C::Mul(sum.z, t, h);
    const uint64_t pInfinity = C::IsZero(p.z), qInfinity = C::IsZero(q.z);
    const uint64_t same = C::IsZero(h) & C::IsZero(rr) & ~pInfinity & ~qInfinity;
    C::Select(sum.x, q.x, sum.x, pInfinity);
    C::Select(sum.y, q.y, sum.y, pInfinity);
    C::Select(sum.z, q.z, sum.z, pInfinity);
    C::Select(r.x, p.x, sum.x, qInfinity);
    C::Select(r.y, p.y, sum.y, qInfinity);
    C::Select(r.z, p.z, sum.z, qInfinity);
    return same;
}

// r = P + Q for any P and an affine Q (Z = 1); P at infinity gives Q.
// Returns all ones when P = Q (P not at infinity), where the caller must
// double instead; P = -Q gives the point at infinity.  8 products and 3
// squares; r may be P.  Left out of line: forced inline into the
// generator's constant-time product it ran slower on P-521 and no faster on
// P-256.
template <class C>
uint64_t AddAffine(Jacobian<C::kWords>& r, const Jacobian<C::kWords>& p, const Affine<C::kWords>& q)
{
    constexpr size_t W = C::kWords;
    uint64_t z1z1[W], u2[W], s2[W], h[W], rr[W], hh[W], hhh[W], v[W];
    Jacobian<W> sum;
    C::Sqr(z1z1, p.z);
    C::Mul(u2, q.x, z1z1);
    C::Mul(s2, p.z, z1z1);
    C::Mul(s2, q.y, s2);
    C::Sub(h, u2, p.x);
    C::Sub(rr, s2, p.y);
    C::Sqr(hh, h);
    C::Mul(hhh, h, hh);
    C::Mul(v, p.x, hh);
    Combine<C>(sum, rr, hhh, v, p.y);
    C::Mul(sum.z, p.z, h);
    const uint64_t pInfinity = C::IsZero(p.z);
    const uint64_t same = C::IsZero(h) & C::IsZero(rr) & ~pInfinity;
    C::Select(r.x, q.x, sum.x, pInfinity);
    C::Select(r.y, q.y, sum.y, pInfinity);
    C::Select(r.z, C::kOne, sum.z, pInfinity);
    return same;
}

// Plain affine coordinates; false for the point at infinity.
template <class C> bool ToAffine(uint64_t* x, uint64_t* y, const Jacobian<C::kWords>& p)
{
    constexpr size_t W = C::kWords;
    if (C::IsZero(p.z))
        return false;
    uint64_t zi[W], zi2[W], t[W];
    C::Invert(zi, p.z);
    C::Sqr(zi2, zi);
    C::Mul(t, p.x, zi2);
    C::FromField(x, t);
    C::Mul(zi2, zi2, zi);
    C::Mul(t, p.y, zi2);
    C::FromField(y, t);
    SecureWipe(zi, sizeof(zi));
    SecureWipe(zi2, sizeof(zi2));
    SecureWipe(t, sizeof(t));
    return true;
}

// r = P + Q for public points, doubling where they are equal.
template <class C>
void AddPublic(Jacobian<C::kWords>& r, const Jacobian<C::kWords>& p, const Jacobian<C::kWords>& q)
{
    Jacobian<C::kWords> sum;
    if (Add<C>(sum, p, q))
        C::Double(sum, p);
    r = sum;
}

// ---- Scalars ---------------------------------------------------------------------

// The signed digit of a window of `width` bits from its width + 1 bits v
// (the window and the bit below it): the magnitude, 0 .. 2^(width - 1),
// and all ones in `negative` when the digit is below zero.
ECC_JACOBIAN_INLINE uint64_t Digit(uint64_t v, int width, uint64_t& negative)
{
    const uint64_t top = v >> width;
    const uint64_t value = (v >> 1) + (v & 1);
    negative = (uint64_t)0 - top;
    return ((value ^ negative) + top + (negative & ((uint64_t)1 << width))) & (((uint64_t)2 << width) - 1);
}

// The digit of window w of k in windows of `width` bits.
template <size_t W>
ECC_JACOBIAN_INLINE uint64_t WindowDigit(const uint64_t* k, int width, size_t w, uint64_t& negative)
{
    return Digit(EccBits(k, W, width * (int64_t)w - 1, (unsigned)width + 1), width, negative);
}

// ---- The generator table -----------------------------------------------------------

template <class C> constexpr size_t kBaseEntries = (size_t)1 << (C::kBaseWidth - 1);
template <class C> constexpr size_t kPointEntries = (size_t)1 << (C::kPointWidth - 1);

template <class C> Affine<C::kWords>* BuildBaseTable()
{
    constexpr size_t W = C::kWords, entries = kBaseEntries<C>, count = C::kBaseWindows * entries;
    std::unique_ptr<Jacobian<W>[]> points(new (std::nothrow) Jacobian<W>[count]);
    std::unique_ptr<uint64_t[][W]> prefix(new (std::nothrow) uint64_t[count][W]);
    std::unique_ptr<Affine<W>[]> table(new (std::nothrow) Affine<W>[count]);
    if (!points || !prefix || !table)
        return nullptr;
    Jacobian<W> base;
    C::ToField(base.x, C::kGx);
    C::ToField(base.y, C::kGy);
    C::Copy(base.z, C::kOne);
    for (size_t w = 0; w < C::kBaseWindows; ++w)
    {
        Jacobian<W>* row = &points[entries * w];
        row[0] = base;
        C::Double(row[1], base);
        for (size_t j = 2; j < entries; ++j)
            Add<C>(row[j], row[j - 1], base);
        C::Double(base, row[entries - 1]); // 2^kBaseWidth base
    }
    // One inversion for all: prefix products of the Z, the inverse of the
    // last, then each inverse from the running inverse and the prefix
    // before it.
    for (size_t i = 0; i < count; ++i)
    {
        if (C::IsZero(points[i].z))
            return nullptr;
        if (i == 0)
            C::Copy(prefix[0], points[0].z);
        else
            C::Mul(prefix[i], prefix[i - 1], points[i].z);
    }
    uint64_t inverse[W], zi[W], zi2[W];
    C::Invert(inverse, prefix[count - 1]);
    for (size_t i = count; i-- > 0;)
    {
        if (i == 0)
            C::Copy(zi, inverse);
        else
        {
            C::Mul(zi, inverse, prefix[i - 1]);
            C::Mul(inverse, inverse, points[i].z);
        }
        C::Sqr(zi2, zi);
        C::Mul(table[i].x, points[i].x, zi2);
        C::Mul(zi2, zi2, zi);
        C::Mul(table[i].y, points[i].y, zi2);
    }
    return table.release();
}

template <class C> const Affine<C::kWords>* GeneratorTable()
{
    BaseTable<C::kWords>& slot = C::Table();
    std::call_once(slot.once, [&slot] { slot.entries = BuildBaseTable<C>(); });
    return slot.entries;
}

// ---- Scalar products ---------------------------------------------------------------

// r = k G for k below n: for each window w (lowest first) the signed digit
// d picks |d| 2^(kBaseWidth w) G from the table, negated when d < 0, and one
// mixed addition adds it; a zero digit keeps the sum.  Each curve's window
// choice keeps the mixed addition away from P = +-Q for every scalar below
// n (its curve class says why), so its mask is not needed.
template <class C>
void MultiplyBase(Jacobian<C::kWords>& r, const uint64_t* k, const Affine<C::kWords>* table)
{
    constexpr size_t W = C::kWords, entries = kBaseEntries<C>;
    Jacobian<W> acc, sum;
    Affine<W> pick;
    uint64_t negY[W];
    for (size_t w = 0; w < C::kBaseWindows; ++w)
    {
        uint64_t negative;
        const uint64_t magnitude = WindowDigit<W>(k, C::kBaseWidth, w, negative);
        EccLookup<entries>(pick, table + entries * w, magnitude);
        C::Neg(negY, pick.y);
        C::Select(pick.y, negY, pick.y, negative);
        if (w == 0)
        {
            // The sum so far is the point at infinity: the first pick is
            // the sum (a zero digit leaves it at infinity, Z = 0).
            memset(&acc, 0, sizeof(acc));
            C::Copy(acc.x, pick.x);
            C::Copy(acc.y, pick.y);
            C::Select(acc.z, acc.z, C::kOne, C::WordIsZero(magnitude));
            continue;
        }
        AddAffine<C>(sum, acc, pick);
        const uint64_t none = C::WordIsZero(magnitude);
        C::Select(acc.x, acc.x, sum.x, none);
        C::Select(acc.y, acc.y, sum.y, none);
        C::Select(acc.z, acc.z, sum.z, none);
    }
    r = acc;
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&sum, sizeof(sum));
    SecureWipe(&pick, sizeof(pick));
    SecureWipe(negY, sizeof(negY));
}

// r = k P for k below n, P affine (in the field's form) on the curve: signed
// windows from the top, kPointWidth doublings and one addition each, over
// 1 P .. 2^(kPointWidth - 1) P.  Before the addition of window w > 0 the sum
// is 2^kPointWidth M P with 0 <= 2^kPointWidth M < n / 2^kPointWidth +
// 2^kPointWidth and the addend d P with |d| <= 2^(kPointWidth - 1), so the
// two can be equal (or opposite) only in the last window, where
// 2^kPointWidth M may reach n; there the doubling is computed too and taken
// by mask.
template <class C>
void MultiplyPoint(Jacobian<C::kWords>& r, const Affine<C::kWords>& point, const uint64_t* k)
{
    constexpr size_t W = C::kWords, entries = kPointEntries<C>;
    Jacobian<W> T[entries];
    C::Copy(T[0].x, point.x);
    C::Copy(T[0].y, point.y);
    C::Copy(T[0].z, C::kOne);
    for (size_t j = 1; j < entries; ++j)
    {
        // T[j] = (j + 1) P
        if (j % 2 == 1)
            C::Double(T[j], T[j / 2]);
        else
            Add<C>(T[j], T[j - 1], T[0]);
    }
    Jacobian<W> acc, pick, twice;
    uint64_t negY[W], negative;
    uint64_t magnitude = WindowDigit<W>(k, C::kPointWidth, C::kPointWindows - 1, negative);
    // The top digit is never negative: the windows cover more bits than n
    // has.
    EccLookup<entries>(acc, T, magnitude);
    for (size_t w = C::kPointWindows - 1; w-- > 0;)
    {
        for (int s = 0; s < C::kPointWidth; ++s)
            C::Double(acc, acc);
        magnitude = WindowDigit<W>(k, C::kPointWidth, w, negative);
        EccLookup<entries>(pick, T, magnitude);
        C::Neg(negY, pick.y);
        C::Select(pick.y, negY, pick.y, negative);
        if (w == 0)
            C::Double(twice, acc);
        const uint64_t same = Add<C>(acc, acc, pick);
        if (w == 0)
        {
            C::Select(acc.x, twice.x, acc.x, same);
            C::Select(acc.y, twice.y, acc.y, same);
            C::Select(acc.z, twice.z, acc.z, same);
        }
    }
    r = acc;
    SecureWipe(T, sizeof(T));
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&pick, sizeof(pick));
    SecureWipe(&twice, sizeof(twice));
    SecureWipe(negY, sizeof(negY));
}

// r = k G: through the generator's table, or as the product of any point
// when memory was short for the table.
template <class C> void MultiplyGenerator(Jacobian<C::kWords>& r, const uint64_t* k)
{
    if (const Affine<C::kWords>* table = GeneratorTable<C>())
        MultiplyBase<C>(r, k, table);
    else
    {
        Affine<C::kWords> g;
        C::ToField(g.x, C::kGx);
        C::ToField(g.y, C::kGy);
        MultiplyPoint<C>(r, g, k);
    }
}

// u G for a public u below n: the generator's table read by index, one
// mixed addition per non-zero digit; false when there is no table.
template <class C> bool MultiplyBasePublic(Jacobian<C::kWords>& r, const uint64_t* u)
{
    constexpr size_t W = C::kWords, entries = kBaseEntries<C>;
    const Affine<W>* table = GeneratorTable<C>();
    if (!table)
        return false;
    memset(&r, 0, sizeof(r));
    for (size_t w = 0; w < C::kBaseWindows; ++w)
    {
        uint64_t negative;
        const uint64_t magnitude = WindowDigit<W>(u, C::kBaseWidth, w, negative);
        if (!magnitude)
            continue;
        Affine<W> entry = table[entries * w + magnitude - 1];
        if (negative)
            C::Neg(entry.y, entry.y);
        Jacobian<W> before = r;
        if (AddAffine<C>(r, before, entry))
            C::Double(r, before);
    }
    return true;
}

// u1 G + u2 Q and the check of its x against r (all public).
template <class C>
bool Verify(const uint64_t* u1, const uint64_t* u2, const Affine<C::kWords>& q, const uint64_t* r)
{
    constexpr size_t W = C::kWords;
    Jacobian<W> acc, part;
    if (!MultiplyBasePublic<C>(part, u1))
        MultiplyGenerator<C>(part, u1);
    // u2 Q by its NAF over Q, 3 Q, .., 15 Q.
    Jacobian<W> odd[8];
    C::Copy(odd[0].x, q.x);
    C::Copy(odd[0].y, q.y);
    C::Copy(odd[0].z, C::kOne);
    Jacobian<W> q2;
    C::Double(q2, odd[0]);
    for (size_t i = 1; i < 8; ++i)
        Add<C>(odd[i], odd[i - 1], q2);
    int8_t digits[kEccNafDigits<W>];
    const size_t count = EccNaf5<W>(digits, u2);
    memset(&acc, 0, sizeof(acc));
    bool started = false;
    for (size_t i = count; i-- > 0;)
    {
        if (started)
            C::Double(acc, acc);
        const int d = digits[i];
        if (d == 0)
            continue;
        Jacobian<W> addend = odd[(d > 0 ? d : -d) / 2];
        if (d < 0)
            C::Neg(addend.y, addend.y);
        if (started)
            AddPublic<C>(acc, acc, addend);
        else
            acc = addend;
        started = true;
    }
    AddPublic<C>(acc, acc, part);
    if (C::IsZero(acc.z))
        return false;
    // x = X / Z^2 is r or r + n (when that is below p): compare r Z^2 and
    // (r + n) Z^2 with X, without the inversion.
    uint64_t zz[W], rf[W], t[W], x[W];
    C::Canonical(x, acc.x);
    C::Sqr(zz, acc.z);
    C::ToField(rf, r);
    C::Mul(t, rf, zz);
    C::Canonical(t, t);
    if (Equal<W>(t, x))
        return true;
    uint64_t rn[W];
    unsigned long long v;
    unsigned char carry = 0;
    for (size_t i = 0; i < W; ++i)
    {
        carry = _addcarry_u64(carry, r[i], C::kN[i], &v);
        rn[i] = v;
    }
    if (carry || !Below<W>(rn, C::kP))
        return false;
    C::ToField(rf, rn);
    C::Mul(t, rf, zz);
    C::Canonical(t, t);
    return Equal<W>(t, x);
}

// ---- The entry points over a curve's two kernels -------------------------------------
// P and A are the curve on its portable and on its BMI2/ADX kernel; `adx`
// picks A.

template <class C> bool MultiplyBaseWith(uint64_t* x, uint64_t* y, const uint64_t* k)
{
    Jacobian<C::kWords> product;
    MultiplyGenerator<C>(product, k);
    const bool ok = ToAffine<C>(x, y, product);
    SecureWipe(&product, sizeof(product));
    return ok;
}

template <class C>
bool MultiplyPointWith(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k)
{
    Affine<C::kWords> point;
    C::ToField(point.x, px);
    C::ToField(point.y, py);
    Jacobian<C::kWords> product;
    MultiplyPoint<C>(product, point, k);
    const bool ok = ToAffine<C>(x, y, product);
    SecureWipe(&product, sizeof(product));
    return ok;
}

template <class C>
bool VerifyWith(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                const uint64_t* r)
{
    Affine<C::kWords> q;
    C::ToField(q.x, qx);
    C::ToField(q.y, qy);
    return Verify<C>(u1, u2, q, r);
}

// Affine x, y = k G for a scalar of up to P::kScalarWords words, reduced
// modulo n first; false for the point at infinity.
template <class P, class A>
bool MultiplyBaseOn(bool adx, uint64_t* x, uint64_t* y, const uint64_t* k, size_t words)
{
    if (!x || !y || !k || words > P::kScalarWords)
        return false;
    uint64_t reduced[P::kWords];
    P::ReduceScalar(reduced, k, words);
    const bool ok = adx ? MultiplyBaseWith<A>(x, y, reduced) : MultiplyBaseWith<P>(x, y, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

// The same for k P, P = (px, py) a point of the curve.
template <class P, class A>
bool MultiplyPointOn(bool adx, uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py,
                     const uint64_t* k, size_t words)
{
    if (!x || !y || !px || !py || !k || words > P::kScalarWords)
        return false;
    uint64_t reduced[P::kWords];
    P::ReduceScalar(reduced, k, words);
    const bool ok =
        adx ? MultiplyPointWith<A>(x, y, px, py, reduced) : MultiplyPointWith<P>(x, y, px, py, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

template <class P, class A>
bool VerifyOn(bool adx, const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
              const uint64_t* r)
{
    if (!u1 || !u2 || !qx || !qy || !r)
        return false;
    return adx ? VerifyWith<A>(u1, u2, qx, qy, r) : VerifyWith<P>(u1, u2, qx, qy, r);
}

// True when the numbers are the curve's p, a = p - 3, b, G and n.
template <class C>
bool Matches(const uint64_t* p, const uint64_t* a, const uint64_t* b, const uint64_t* gx, const uint64_t* gy,
             const uint64_t* n)
{
    constexpr size_t W = C::kWords;
    uint64_t minus3[W];
    unsigned long long v;
    unsigned char borrow = 0;
    for (size_t i = 0; i < W; ++i)
    {
        borrow = _subborrow_u64(borrow, C::kP[i], i == 0 ? 3 : 0, &v);
        minus3[i] = v;
    }
    return Equal<W>(p, C::kP) && Equal<W>(a, minus3) && Equal<W>(b, C::kB) && Equal<W>(gx, C::kGx) &&
           Equal<W>(gy, C::kGy) && Equal<W>(n, C::kN);
}

// True when (x, y) (plain) is a point of the curve with both coordinates
// below p.
template <class C> bool OnCurve(const uint64_t* x, const uint64_t* y)
{
    constexpr size_t W = C::kWords;
    if (!Below<W>(x, C::kP) || !Below<W>(y, C::kP))
        return false;
    uint64_t xf[W], yf[W], lhs[W], rhs[W], t[W];
    C::ToField(xf, x);
    C::ToField(yf, y);
    C::Sqr(lhs, yf);
    // x^3 - 3 x + b
    C::Sqr(rhs, xf);
    C::Mul(rhs, rhs, xf);
    C::Add(t, xf, xf);
    C::Add(t, t, xf);
    C::Sub(rhs, rhs, t);
    C::ToField(t, C::kB);
    C::Add(rhs, rhs, t);
    C::Canonical(lhs, lhs);
    C::Canonical(rhs, rhs);
    return Equal<W>(lhs, rhs);
}

} // namespace ecc_jacobian

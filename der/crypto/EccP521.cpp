// The dedicated P-521 path: Jacobian point steps, the generator table, the
// constant-time scalar products and the double-base product of
// verification (see EccP521.h).

#include "der/crypto/EccP521.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "der/crypto/EccLookup.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP521Field.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// Whole 16-byte vectors each, for the masked table reads.
struct alignas(16) Jacobian
{
    uint64_t x[9], y[9], z[9];
};

struct alignas(16) Affine
{
    uint64_t x[9], y[9];
};

// Signed 5-bit windows for both constant-time products: 105 windows cover
// 525 bits, so that the digits of any scalar below 2^521 end with a
// non-negative top digit; digits lie in [-16, 16].
constexpr int kWidth = 5;
constexpr size_t kEntries = 1u << (kWidth - 1);
constexpr size_t kWindows = 105;

// ---- Point steps ---------------------------------------------------------------

// r = 2^K a mod p: the 521 bits rotated left by K (2^521 = 1 mod p), for
// K up to 9.  p stays p, and a value below p stays below p.
template <int K> P521_INLINE void Times(uint64_t* r, const uint64_t* a)
{
    static_assert(K > 0 && K <= 9, "the rotated bits come from the top word");
    const uint64_t wrapped = a[8] >> (9 - K);
    uint64_t t[9];
    t[0] = (a[0] << K) | wrapped;
    for (size_t i = 1; i < 9; ++i)
        t[i] = (a[i] << K) | (a[i - 1] >> (64 - K));
    t[8] &= kP521TopMask;
    P521Copy(r, t);
}

// r = 2 P for a = -3: delta = Z^2, gamma = Y^2, beta = X gamma,
// alpha = 3 (X - delta)(X + delta), X3 = alpha^2 - 8 beta,
// Z3 = (Y + Z)^2 - gamma - delta, Y3 = alpha (4 beta - X3) - 8 gamma^2
// (3 products, 5 squares); the point at infinity (Z = 0) stays there.
// r may be P.
template <class F> void Double(Jacobian& r, const Jacobian& p)
{
    uint64_t delta[9], gamma[9], beta[9], alpha[9], t[9], u[9];
    F::Sqr(delta, p.z);
    F::Sqr(gamma, p.y);
    F::Mul(beta, p.x, gamma);
    P521Sub(t, p.x, delta);
    P521Add(u, p.x, delta);
    F::Mul(alpha, t, u);
    P521Add(t, alpha, alpha);
    P521Add(alpha, alpha, t);
    P521Add(t, p.y, p.z);
    F::Sqr(t, t);
    P521Sub(t, t, gamma);
    P521Sub(r.z, t, delta);
    F::Sqr(r.x, alpha);
    Times<3>(u, beta);
    P521Sub(r.x, r.x, u);
    Times<2>(beta, beta);
    P521Sub(beta, beta, r.x);
    F::Mul(beta, alpha, beta);
    F::Sqr(gamma, gamma);
    Times<3>(gamma, gamma);
    P521Sub(r.y, beta, gamma);
}

// r = P + Q for P, Q not equal: either may be the point at infinity, and
// P = -Q gives it.  Returns all ones when P = Q (neither at infinity), where
// the result is wrong and the caller must double instead; zero otherwise.
// No branch depends on the values.  r may be P or Q.
template <class F> uint64_t Add(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    uint64_t z1z1[9], z2z2[9], u1[9], u2[9], s1[9], s2[9], h[9], rr[9], hh[9], hhh[9], v[9], t[9];
    Jacobian sum;
    F::Sqr(z1z1, p.z);
    F::Sqr(z2z2, q.z);
    F::Mul(u1, p.x, z2z2);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s1, q.z, z2z2);
    F::Mul(s1, p.y, s1);
    F::Mul(s2, p.z, z1z1);
    F::Mul(s2, q.y, s2);
    P521Sub(h, u2, u1);
    P521Sub(rr, s2, s1);
    F::Sqr(hh, h);
    F::Mul(hhh, h, hh);
    F::Mul(v, u1, hh);
    // X3 = R^2 - H^3 - 2 V
    F::Sqr(sum.x, rr);
    P521Sub(sum.x, sum.x, hhh);
    Times<1>(t, v);
    P521Sub(sum.x, sum.x, t);
    // Y3 = R (V - X3) - S1 H^3
    P521Sub(t, v, sum.x);
    F::Mul(t, rr, t);
    F::Mul(sum.y, s1, hhh);
    P521Sub(sum.y, t, sum.y);
    // Z3 = Z1 Z2 H
    F::Mul(t, p.z, q.z);
    F::Mul(sum.z, t, h);
    const uint64_t pInfinity = P521IsZero(p.z), qInfinity = P521IsZero(q.z);
    const uint64_t same = P521IsZero(h) & P521IsZero(rr) & ~pInfinity & ~qInfinity;
    P521Select(sum.x, q.x, sum.x, pInfinity);
    P521Select(sum.y, q.y, sum.y, pInfinity);
    P521Select(sum.z, q.z, sum.z, pInfinity);
    P521Select(r.x, p.x, sum.x, qInfinity);
    P521Select(r.y, p.y, sum.y, qInfinity);
    P521Select(r.z, p.z, sum.z, qInfinity);
    return same;
}

// r = P + Q for any P and an affine Q (Z = 1); P at infinity gives Q.
// Returns all ones when P = Q (P not at infinity), where the caller must
// double instead; P = -Q gives the point at infinity.  8 products and 3
// squares; r may be P.
template <class F> uint64_t AddAffine(Jacobian& r, const Jacobian& p, const Affine& q)
{
    uint64_t z1z1[9], u2[9], s2[9], h[9], rr[9], hh[9], hhh[9], v[9], t[9];
    Jacobian sum;
    F::Sqr(z1z1, p.z);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s2, p.z, z1z1);
    F::Mul(s2, q.y, s2);
    P521Sub(h, u2, p.x);
    P521Sub(rr, s2, p.y);
    F::Sqr(hh, h);
    F::Mul(hhh, h, hh);
    F::Mul(v, p.x, hh);
    F::Sqr(sum.x, rr);
    P521Sub(sum.x, sum.x, hhh);
    Times<1>(t, v);
    P521Sub(sum.x, sum.x, t);
    P521Sub(t, v, sum.x);
    F::Mul(t, rr, t);
    F::Mul(sum.y, p.y, hhh);
    P521Sub(sum.y, t, sum.y);
    F::Mul(sum.z, p.z, h);
    const uint64_t pInfinity = P521IsZero(p.z);
    const uint64_t same = P521IsZero(h) & P521IsZero(rr) & ~pInfinity;
    P521Select(r.x, q.x, sum.x, pInfinity);
    P521Select(r.y, q.y, sum.y, pInfinity);
    P521Select(r.z, kP521One, sum.z, pInfinity);
    return same;
}

// Plain affine coordinates; false for the point at infinity.
template <class F> bool ToAffine(uint64_t* x, uint64_t* y, const Jacobian& p)
{
    if (P521IsZero(p.z))
        return false;
    uint64_t zi[9], zi2[9];
    P521Invert<F>(zi, p.z);
    F::Sqr(zi2, zi);
    F::Mul(x, p.x, zi2);
    P521Canonical(x, x);
    F::Mul(zi2, zi2, zi);
    F::Mul(y, p.y, zi2);
    P521Canonical(y, y);
    SecureWipe(zi, sizeof(zi));
    SecureWipe(zi2, sizeof(zi2));
    return true;
}

// ---- Scalars ---------------------------------------------------------------------

// k mod n into nine words for a scalar of up to nine words (any value),
// without a branch: with k = L + H 2^521 (L the low 521 bits, H below
// 2^55) and 2^521 = d (mod n), d = 2^521 - n below 2^261, L + H d is below
// 2^521 + 2^316 < 2n, so one masked subtraction of n completes it.
void ReduceScalar(uint64_t* out, const uint64_t* k, size_t words)
{
    uint64_t w[9] = {};
    for (size_t i = 0; i < 9 && i < words; ++i)
        w[i] = k[i];
    const uint64_t high = w[8] >> 9;
    w[8] &= kP521TopMask;
    // d = p - n + 1 = (p XOR n) + 1: five words.
    uint64_t d[5];
    unsigned long long v;
    unsigned char carry = 1;
    for (size_t i = 0; i < 5; ++i)
    {
        carry = _addcarry_u64(carry, kP521P[i] ^ kP521N[i], 0, &v);
        d[i] = v;
    }
    // w += high d
    uint64_t c = 0;
    carry = 0;
    for (size_t i = 0; i < 5; ++i)
    {
        const P521Double product = (P521Double)high * d[i] + c;
        c = (uint64_t)(product >> 64);
        carry = _addcarry_u64(carry, w[i], (uint64_t)product, &v);
        w[i] = v;
    }
    carry = _addcarry_u64(carry, w[5], c, &v);
    w[5] = v;
    for (size_t i = 6; i < 9; ++i)
    {
        carry = _addcarry_u64(carry, w[i], 0, &v);
        w[i] = v;
    }
    uint64_t s[9];
    unsigned char borrow = 0;
    for (size_t i = 0; i < 9; ++i)
    {
        borrow = _subborrow_u64(borrow, w[i], kP521N[i], &v);
        s[i] = v;
    }
    P521Select(out, w, s, (uint64_t)0 - borrow);
    SecureWipe(w, sizeof(w));
    SecureWipe(s, sizeof(s));
}

// Bits [position, position + count) of a 9-word scalar, bit -1 reading as
// zero.  The words read depend on the position only.
P521_INLINE uint64_t Bits(const uint64_t* k, int position, unsigned count)
{
    uint64_t value;
    if (position < 0)
        value = k[0] << 1;
    else
    {
        const unsigned word = (unsigned)position / 64, shift = (unsigned)position % 64;
        value = word < 9 ? k[word] >> shift : 0;
        if (shift && word + 1 < 9)
            value |= k[word + 1] << (64 - shift);
    }
    return value & (((uint64_t)1 << count) - 1);
}

// The signed digit of a window of kWidth bits from its kWidth + 1 bits v
// (the window and the bit below it): the magnitude, 0 .. 16, and all ones
// in `negative` when the digit is below zero.
P521_INLINE uint64_t Digit(uint64_t v, uint64_t& negative)
{
    const uint64_t top = v >> kWidth;
    const uint64_t value = (v >> 1) + (v & 1);
    negative = (uint64_t)0 - top;
    return ((value ^ negative) + top + (negative & ((uint64_t)1 << kWidth))) & (((uint64_t)2 << kWidth) - 1);
}

// ---- The generator table -----------------------------------------------------------

struct BaseTable
{
    Affine* entries = nullptr; // kWindows x kEntries
    ~BaseTable() { delete[] entries; }
};

template <class F> Affine* BuildBaseTable()
{
    constexpr size_t count = kWindows * kEntries;
    std::unique_ptr<Jacobian[]> points(new (std::nothrow) Jacobian[count]);
    std::unique_ptr<uint64_t[][9]> prefix(new (std::nothrow) uint64_t[count][9]);
    std::unique_ptr<Affine[]> table(new (std::nothrow) Affine[count]);
    if (!points || !prefix || !table)
        return nullptr;
    Jacobian base;
    P521Copy(base.x, kP521Gx);
    P521Copy(base.y, kP521Gy);
    P521Copy(base.z, kP521One);
    for (size_t w = 0; w < kWindows; ++w)
    {
        Jacobian* row = &points[kEntries * w];
        row[0] = base;
        Double<F>(row[1], base);
        for (size_t j = 2; j < kEntries; ++j)
            Add<F>(row[j], row[j - 1], base);
        Double<F>(base, row[kEntries - 1]); // 32 base
    }
    // One inversion for all: prefix products of the Z, the inverse of the
    // last, then each inverse from the running inverse and the prefix
    // before it.
    for (size_t i = 0; i < count; ++i)
    {
        if (P521IsZero(points[i].z))
            return nullptr;
        if (i == 0)
            P521Copy(prefix[0], points[0].z);
        else
            F::Mul(prefix[i], prefix[i - 1], points[i].z);
    }
    uint64_t inverse[9], zi[9], zi2[9];
    P521Invert<F>(inverse, prefix[count - 1]);
    for (size_t i = count; i-- > 0;)
    {
        if (i == 0)
            P521Copy(zi, inverse);
        else
        {
            F::Mul(zi, inverse, prefix[i - 1]);
            F::Mul(inverse, inverse, points[i].z);
        }
        F::Sqr(zi2, zi);
        F::Mul(table[i].x, points[i].x, zi2);
        F::Mul(zi2, zi2, zi);
        F::Mul(table[i].y, points[i].y, zi2);
    }
    return table.release();
}

// The table, built once per process on first use with the kernel of that
// call (both kernels give the same values) and freed when the library is
// unloaded; null when memory was short.
BaseTable g_baseTable;
std::once_flag g_baseOnce;

template <class F> const Affine* GeneratorTable()
{
    std::call_once(g_baseOnce, [] { g_baseTable.entries = BuildBaseTable<F>(); });
    return g_baseTable.entries;
}

// ---- Scalar products ---------------------------------------------------------------

// r = k G for k below n: for each window w (lowest first) the signed digit
// d picks |d| 32^w G from the table, negated when d < 0, and one mixed
// addition adds it; a zero digit keeps the sum.  The sum before window w is
// A = k mod 32^w in signed digits, |A| < 32^w x 16/31, and the addend
// D = d 32^w with 1 <= |d| <= 16: A = +-D (mod n) would need A + D or
// A - D to be 0 or +-n, which |A +- D| < 16.6 x 32^w < n rules out below
// the top window; in the top window (w = 104, d = 1 or 2, D = d 2^520) it
// would need k = A + D to be 2^521 - n or 2^522 - 2n, far too small for
// such a top digit.  So the mixed addition never meets P = +-Q.
template <class F> void MultiplyBase(Jacobian& r, const uint64_t* k, const Affine* table)
{
    Jacobian acc, sum;
    Affine pick;
    uint64_t negY[9];
    memset(&acc, 0, sizeof(acc));
    for (size_t w = 0; w < kWindows; ++w)
    {
        uint64_t negative;
        const uint64_t magnitude = Digit(Bits(k, kWidth * (int)w - 1, kWidth + 1), negative);
        EccLookup<kEntries>(pick, table + kEntries * w, magnitude);
        P521Neg(negY, pick.y);
        P521Select(pick.y, negY, pick.y, negative);
        AddAffine<F>(sum, acc, pick);
        const uint64_t none = P521WordIsZero(magnitude);
        P521Select(acc.x, acc.x, sum.x, none);
        P521Select(acc.y, acc.y, sum.y, none);
        P521Select(acc.z, acc.z, sum.z, none);
    }
    r = acc;
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&sum, sizeof(sum));
    SecureWipe(&pick, sizeof(pick));
    SecureWipe(negY, sizeof(negY));
}

// r = k P for k below n, P affine on the curve: signed 5-bit windows from
// the top, five doublings and one addition each, over 1 P .. 16 P.  Before
// the addition of window w > 0 the sum is 32 M P with 0 <= 32 M < n / 32 +
// 32 and the addend d P with |d| <= 16, so the two can be equal (or
// opposite) only in the last window, where 32 M may reach n; there the
// doubling is computed too and taken by mask.
template <class F> void MultiplyPoint(Jacobian& r, const Affine& point, const uint64_t* k)
{
    Jacobian T[kEntries];
    P521Copy(T[0].x, point.x);
    P521Copy(T[0].y, point.y);
    P521Copy(T[0].z, kP521One);
    for (size_t j = 1; j < kEntries; ++j)
    {
        // T[j] = (j + 1) P
        if (j % 2 == 1)
            Double<F>(T[j], T[j / 2]);
        else
            Add<F>(T[j], T[j - 1], T[0]);
    }
    Jacobian acc, pick, twice;
    uint64_t negY[9], negative;
    uint64_t magnitude = Digit(Bits(k, kWidth * (int)(kWindows - 1) - 1, kWidth + 1), negative);
    // The top digit is never negative for k below 2^521.
    EccLookup<kEntries>(acc, T, magnitude);
    for (size_t w = kWindows - 1; w-- > 0;)
    {
        for (int s = 0; s < kWidth; ++s)
            Double<F>(acc, acc);
        magnitude = Digit(Bits(k, kWidth * (int)w - 1, kWidth + 1), negative);
        EccLookup<kEntries>(pick, T, magnitude);
        P521Neg(negY, pick.y);
        P521Select(pick.y, negY, pick.y, negative);
        if (w == 0)
            Double<F>(twice, acc);
        const uint64_t same = Add<F>(acc, acc, pick);
        if (w == 0)
        {
            P521Select(acc.x, twice.x, acc.x, same);
            P521Select(acc.y, twice.y, acc.y, same);
            P521Select(acc.z, twice.z, acc.z, same);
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
template <class F> void MultiplyGenerator(Jacobian& r, const uint64_t* k)
{
    if (const Affine* table = GeneratorTable<F>())
        MultiplyBase<F>(r, k, table);
    else
    {
        Affine g;
        P521Copy(g.x, kP521Gx);
        P521Copy(g.y, kP521Gy);
        MultiplyPoint<F>(r, g, k);
    }
}

// r = P + Q for public points, doubling where they are equal.
template <class F> void AddPublic(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    Jacobian sum;
    if (Add<F>(sum, p, q))
        Double<F>(sum, p);
    r = sum;
}

// Width-5 NAF of a public scalar below 2^576: digits odd in [-15, 15] or 0,
// least significant first; returns their count (at most 577).
size_t Naf5(int8_t* digits, const uint64_t* k)
{
    uint64_t t[10] = {};
    memcpy(t, k, 9 * sizeof(uint64_t));
    size_t count = 0;
    auto nonzero = [&t]
    {
        uint64_t any = 0;
        for (uint64_t word : t)
            any |= word;
        return any != 0;
    };
    while (nonzero())
    {
        int d = 0;
        if (t[0] & 1)
        {
            d = (int)(t[0] & 31);
            if (d >= 16)
                d -= 32;
            // t -= d, which clears the low five bits.
            unsigned long long v;
            unsigned char c;
            if (d > 0)
            {
                c = _subborrow_u64(0, t[0], (uint64_t)d, &v);
                t[0] = v;
                for (size_t i = 1; i < 10; ++i)
                {
                    c = _subborrow_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
            else
            {
                c = _addcarry_u64(0, t[0], (uint64_t)-d, &v);
                t[0] = v;
                for (size_t i = 1; i < 10; ++i)
                {
                    c = _addcarry_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
        }
        digits[count++] = (int8_t)d;
        for (size_t i = 0; i < 9; ++i)
            t[i] = (t[i] >> 1) | (t[i + 1] << 63);
        t[9] >>= 1;
    }
    return count;
}

// u1 G for a public u1 below n: the generator's table read by index,
// one mixed addition per non-zero digit; false when there is no table.
template <class F> bool MultiplyBasePublic(Jacobian& r, const uint64_t* u)
{
    const Affine* table = GeneratorTable<F>();
    if (!table)
        return false;
    memset(&r, 0, sizeof(r));
    for (size_t w = 0; w < kWindows; ++w)
    {
        uint64_t negative;
        const uint64_t magnitude = Digit(Bits(u, kWidth * (int)w - 1, kWidth + 1), negative);
        if (!magnitude)
            continue;
        Affine entry = table[kEntries * w + magnitude - 1];
        if (negative)
            P521Neg(entry.y, entry.y);
        Jacobian before = r;
        if (AddAffine<F>(r, before, entry))
            Double<F>(r, before);
    }
    return true;
}

// u1 G + u2 Q and the check of its x against r.
template <class F> bool Verify(const uint64_t* u1, const uint64_t* u2, const Affine& q, const uint64_t* r)
{
    Jacobian acc, part;
    if (!MultiplyBasePublic<F>(part, u1))
        MultiplyGenerator<F>(part, u1);
    // u2 Q by its NAF over Q, 3 Q, .., 15 Q.
    Jacobian odd[8];
    P521Copy(odd[0].x, q.x);
    P521Copy(odd[0].y, q.y);
    P521Copy(odd[0].z, kP521One);
    Jacobian q2;
    Double<F>(q2, odd[0]);
    for (size_t i = 1; i < 8; ++i)
        Add<F>(odd[i], odd[i - 1], q2);
    int8_t digits[580];
    const size_t count = Naf5(digits, u2);
    memset(&acc, 0, sizeof(acc));
    bool started = false;
    for (size_t i = count; i-- > 0;)
    {
        if (started)
            Double<F>(acc, acc);
        const int d = digits[i];
        if (d == 0)
            continue;
        Jacobian addend = odd[(d > 0 ? d : -d) / 2];
        if (d < 0)
            P521Neg(addend.y, addend.y);
        if (started)
            AddPublic<F>(acc, acc, addend);
        else
            acc = addend;
        started = true;
    }
    AddPublic<F>(acc, acc, part);
    if (P521IsZero(acc.z))
        return false;
    // x = X / Z^2 is r or r + n (when that is below p): compare r Z^2 and
    // (r + n) Z^2 with X, without the inversion.
    uint64_t zz[9], t[9], x[9];
    P521Canonical(x, acc.x);
    F::Sqr(zz, acc.z);
    F::Mul(t, r, zz);
    P521Canonical(t, t);
    if (memcmp(t, x, sizeof(t)) == 0)
        return true;
    uint64_t rn[9];
    unsigned long long v;
    unsigned char carry = 0;
    for (size_t i = 0; i < 9; ++i)
    {
        carry = _addcarry_u64(carry, r[i], kP521N[i], &v);
        rn[i] = v;
    }
    // r + n below p: no bit above the 521 bits and not all of them set.
    uint64_t canonical[9];
    P521Canonical(canonical, rn);
    if (carry || (rn[8] >> 9) || memcmp(canonical, rn, sizeof(rn)) != 0)
        return false;
    F::Mul(t, rn, zz);
    P521Canonical(t, t);
    return memcmp(t, x, sizeof(t)) == 0;
}

template <class F> bool MultiplyBaseWith(uint64_t* x, uint64_t* y, const uint64_t* k)
{
    Jacobian product;
    MultiplyGenerator<F>(product, k);
    const bool ok = ToAffine<F>(x, y, product);
    SecureWipe(&product, sizeof(product));
    return ok;
}

template <class F>
bool MultiplyPointWith(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k)
{
    Affine point;
    P521Copy(point.x, px);
    P521Copy(point.y, py);
    Jacobian product;
    MultiplyPoint<F>(product, point, k);
    const bool ok = ToAffine<F>(x, y, product);
    SecureWipe(&product, sizeof(product));
    return ok;
}

bool AdxPath()
{
    static const bool hasAdx = EccDetectAdx();
    return EccP521Selected() == EccP521Path::kAdx && hasAdx;
}

bool Equal(const uint64_t* a, const uint64_t* b)
{
    return memcmp(a, b, 9 * sizeof(uint64_t)) == 0;
}

// True when a < b (public values only).
bool Below(const uint64_t* a, const uint64_t* b)
{
    unsigned long long v;
    unsigned char borrow = 0;
    for (size_t i = 0; i < 9; ++i)
        borrow = _subborrow_u64(borrow, a[i], b[i], &v);
    return borrow != 0;
}

} // namespace

EccP521Path& EccP521Selected()
{
    static EccP521Path path = EccDetectAdx() ? EccP521Path::kAdx : EccP521Path::kPortable;
    return path;
}

const char* EccP521PathName(EccP521Path path)
{
    switch (path)
    {
    case EccP521Path::kGeneric:
        return "generic core";
    case EccP521Path::kPortable:
        return "dedicated P-521 (Mersenne reduction), portable 128-bit kernel";
    case EccP521Path::kAdx:
        return "dedicated P-521 (Mersenne reduction), BMI2/ADX kernel";
    }
    return "?";
}

bool EccP521Matches(const uint64_t* p, const uint64_t* a, const uint64_t* b, const uint64_t* gx,
                    const uint64_t* gy, const uint64_t* n)
{
    uint64_t minus3[9];
    P521Copy(minus3, kP521P);
    minus3[0] -= 3;
    return Equal(p, kP521P) && Equal(a, minus3) && Equal(b, kP521B) && Equal(gx, kP521Gx) &&
           Equal(gy, kP521Gy) && Equal(n, kP521N);
}

bool EccP521OnCurve(const uint64_t* x, const uint64_t* y)
{
    if (!Below(x, kP521P) || !Below(y, kP521P))
        return false;
    typedef P521Portable F;
    uint64_t lhs[9], rhs[9], t[9];
    F::Sqr(lhs, y);
    // x^3 - 3 x + b
    F::Sqr(rhs, x);
    F::Mul(rhs, rhs, x);
    P521Add(t, x, x);
    P521Add(t, t, x);
    P521Sub(rhs, rhs, t);
    P521Add(rhs, rhs, kP521B);
    P521Canonical(lhs, lhs);
    P521Canonical(rhs, rhs);
    return Equal(lhs, rhs);
}

bool EccP521MultiplyBase(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words)
{
    if (!x || !y || !k || words > 9)
        return false;
    uint64_t reduced[9];
    ReduceScalar(reduced, k, words);
    const bool ok =
        AdxPath() ? MultiplyBaseWith<P521Adx>(x, y, reduced) : MultiplyBaseWith<P521Portable>(x, y, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

bool EccP521MultiplyPoint(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words)
{
    if (!x || !y || !px || !py || !k || words > 9)
        return false;
    uint64_t reduced[9];
    ReduceScalar(reduced, k, words);
    const bool ok = AdxPath() ? MultiplyPointWith<P521Adx>(x, y, px, py, reduced)
                              : MultiplyPointWith<P521Portable>(x, y, px, py, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

bool EccP521VerifyCombination(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                              const uint64_t* r)
{
    if (!u1 || !u2 || !qx || !qy || !r)
        return false;
    Affine q;
    P521Copy(q.x, qx);
    P521Copy(q.y, qy);
    return AdxPath() ? Verify<P521Adx>(u1, u2, q, r) : Verify<P521Portable>(u1, u2, q, r);
}

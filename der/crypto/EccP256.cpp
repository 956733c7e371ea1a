// The dedicated P-256 path: Jacobian point steps, the generator table, the
// constant-time scalar products and the double-base product of
// verification (see EccP256.h).

#include "der/crypto/EccP256.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "der/crypto/EccLookup.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP256Field.h"
#include "foundation/util/SecureWipe.h"

namespace
{

struct Jacobian
{
    uint64_t x[4], y[4], z[4];
};

struct Affine
{
    uint64_t x[4], y[4];
};

// The generator table: kBaseWindows windows of 7 bits, entry [w][j - 1] is
// j 2^(7 w) G (affine, Montgomery form) for j = 1..64.  37 windows cover
// 259 bits, so that the signed digits of any scalar below 2^256 end with a
// non-negative top digit.
constexpr int kBaseWidth = 7;
constexpr size_t kBaseEntries = 1u << (kBaseWidth - 1);
constexpr size_t kBaseWindows = 37;
// The variable-base product: 52 windows of 5 bits over 1 P .. 16 P.
constexpr int kPointWidth = 5;
constexpr size_t kPointEntries = 1u << (kPointWidth - 1);
constexpr size_t kPointWindows = 52;

P256_INLINE void Copy(uint64_t* r, const uint64_t* a)
{
    memcpy(r, a, 4 * sizeof(uint64_t));
}

bool Equal(const uint64_t* a, const uint64_t* b)
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// True when a < b (public values only).
bool Below(const uint64_t* a, const uint64_t* b)
{
    unsigned long long v;
    unsigned char borrow = 0;
    for (size_t i = 0; i < 4; ++i)
        borrow = _subborrow_u64(borrow, a[i], b[i], &v);
    return borrow != 0;
}

// ---- Point steps ---------------------------------------------------------------

// r = 2 P for a = -3: M = 3 (X - Z^2)(X + Z^2), S = 4 X Y^2,
// X3 = M^2 - 2 S, Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z (4 products and 4
// squares); the point at infinity (Z = 0) stays there.  r may be P.
template <class F> void Double(Jacobian& r, const Jacobian& p)
{
    uint64_t s[4], zz[4], m[4], t[4], y4[4];
    P256Add(s, p.y, p.y);
    F::Sqr(zz, p.z);
    P256Add(m, p.x, zz);
    P256Sub(zz, p.x, zz);
    F::Sqr(s, s); // 4 Y^2
    F::Mul(t, p.z, p.y);
    F::Mul(m, m, zz);
    P256Add(zz, m, m);
    P256Add(m, zz, m);
    F::Sqr(y4, s); // 16 Y^4
    P256Half(y4, y4);
    F::Mul(s, s, p.x);
    P256Add(r.z, t, t);
    P256Add(t, s, s);
    F::Sqr(r.x, m);
    P256Sub(r.x, r.x, t);
    P256Sub(s, s, r.x);
    F::Mul(s, s, m);
    P256Sub(r.y, s, y4);
}

// r = P + Q for P, Q not equal: either may be the point at infinity, and
// P = -Q gives it.  Returns all ones when P = Q (neither at infinity), where
// the result is wrong and the caller must double instead; zero otherwise.
// No branch depends on the values.  r may be P or Q.
template <class F> uint64_t Add(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    uint64_t z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4], hh[4], hhh[4], v[4], t[4];
    Jacobian sum;
    F::Sqr(z1z1, p.z);
    F::Sqr(z2z2, q.z);
    F::Mul(u1, p.x, z2z2);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s1, q.z, z2z2);
    F::Mul(s1, p.y, s1);
    F::Mul(s2, p.z, z1z1);
    F::Mul(s2, q.y, s2);
    P256Sub(h, u2, u1);
    P256Sub(rr, s2, s1);
    F::Sqr(hh, h);
    F::Mul(hhh, h, hh);
    F::Mul(v, u1, hh);
    // X3 = R^2 - H^3 - 2 V
    F::Sqr(sum.x, rr);
    P256Sub(sum.x, sum.x, hhh);
    P256Sub(sum.x, sum.x, v);
    P256Sub(sum.x, sum.x, v);
    // Y3 = R (V - X3) - S1 H^3
    P256Sub(t, v, sum.x);
    F::Mul(t, rr, t);
    F::Mul(sum.y, s1, hhh);
    P256Sub(sum.y, t, sum.y);
    // Z3 = Z1 Z2 H
    F::Mul(t, p.z, q.z);
    F::Mul(sum.z, t, h);
    const uint64_t pInfinity = P256IsZero(p.z), qInfinity = P256IsZero(q.z);
    const uint64_t same = P256IsZero(h) & P256IsZero(rr) & ~pInfinity & ~qInfinity;
    P256Select(sum.x, q.x, sum.x, pInfinity);
    P256Select(sum.y, q.y, sum.y, pInfinity);
    P256Select(sum.z, q.z, sum.z, pInfinity);
    P256Select(r.x, p.x, sum.x, qInfinity);
    P256Select(r.y, p.y, sum.y, qInfinity);
    P256Select(r.z, p.z, sum.z, qInfinity);
    return same;
}

// r = P + Q for any P and an affine Q (Z = 1) other than P and -P (the
// generator table's sums never meet these, see MultiplyBase); P at infinity
// gives Q.  8 products and 3 squares; r may be P.
template <class F> void AddAffine(Jacobian& r, const Jacobian& p, const Affine& q)
{
    uint64_t z1z1[4], u2[4], s2[4], h[4], rr[4], hh[4], hhh[4], v[4], t[4];
    Jacobian sum;
    F::Sqr(z1z1, p.z);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s2, p.z, z1z1);
    F::Mul(s2, q.y, s2);
    P256Sub(h, u2, p.x);
    P256Sub(rr, s2, p.y);
    F::Sqr(hh, h);
    F::Mul(hhh, h, hh);
    F::Mul(v, p.x, hh);
    F::Sqr(sum.x, rr);
    P256Sub(sum.x, sum.x, hhh);
    P256Sub(sum.x, sum.x, v);
    P256Sub(sum.x, sum.x, v);
    P256Sub(t, v, sum.x);
    F::Mul(t, rr, t);
    F::Mul(sum.y, p.y, hhh);
    P256Sub(sum.y, t, sum.y);
    F::Mul(sum.z, p.z, h);
    const uint64_t pInfinity = P256IsZero(p.z);
    P256Select(r.x, q.x, sum.x, pInfinity);
    P256Select(r.y, q.y, sum.y, pInfinity);
    P256Select(r.z, kP256One, sum.z, pInfinity);
}

// Plain affine coordinates; false for the point at infinity.
template <class F> bool ToAffine(uint64_t* x, uint64_t* y, const Jacobian& p)
{
    if (P256IsZero(p.z))
        return false;
    uint64_t zi[4], zi2[4], t[4];
    P256Invert<F>(zi, p.z);
    F::Sqr(zi2, zi);
    F::Mul(t, p.x, zi2);
    P256FromMont<F>(x, t);
    F::Mul(zi2, zi2, zi);
    F::Mul(t, p.y, zi2);
    P256FromMont<F>(y, t);
    return true;
}

// ---- Scalars ---------------------------------------------------------------------

// k mod n into four words, for k below 2^257 (words of k: at most 5, the
// fifth 0 or 1), without a branch: 2^256 = 2^256 - n (mod n), and the sum
// is then below 2n, so one masked subtraction of n completes it.
void ReduceScalar(uint64_t* out, const uint64_t* k, size_t words)
{
    uint64_t lo[4] = {};
    for (size_t i = 0; i < 4 && i < words; ++i)
        lo[i] = k[i];
    const uint64_t hiMask = (uint64_t)0 - (words > 4 ? k[4] & 1 : 0);
    // c = 2^256 - n
    const uint64_t c[4] = {~kP256N[0] + 1, ~kP256N[1], ~kP256N[2], ~kP256N[3]};
    unsigned long long s[4], d[4], top;
    unsigned char carry = 0;
    for (size_t i = 0; i < 4; ++i)
        carry = _addcarry_u64(carry, lo[i], c[i] & hiMask, &s[i]);
    unsigned char borrow = 0;
    for (size_t i = 0; i < 4; ++i)
        borrow = _subborrow_u64(borrow, s[i], kP256N[i], &d[i]);
    borrow = _subborrow_u64(borrow, carry, 0, &top);
    const uint64_t sw[4] = {s[0], s[1], s[2], s[3]}, dw[4] = {d[0], d[1], d[2], d[3]};
    P256Select(out, sw, dw, (uint64_t)0 - borrow);
    SecureWipe(lo, sizeof(lo));
    SecureWipe(s, sizeof(s));
    SecureWipe(d, sizeof(d));
}

// Bits [position, position + count) of a 4-word scalar, bit -1 reading as
// zero.  The words read depend on the position only.
P256_INLINE uint64_t Bits(const uint64_t* k, int position, unsigned count)
{
    uint64_t value;
    if (position < 0)
        value = k[0] << 1;
    else
    {
        const unsigned word = (unsigned)position / 64, shift = (unsigned)position % 64;
        value = word < 4 ? k[word] >> shift : 0;
        if (shift && word + 1 < 4)
            value |= k[word + 1] << (64 - shift);
    }
    return value & (((uint64_t)1 << count) - 1);
}

// The signed digit of a window of `width` bits from its width + 1 bits v
// (the window and the bit below it): the magnitude, 0 .. 2^(width - 1),
// and all ones in `negative` when the digit is below zero.
P256_INLINE uint64_t Digit(uint64_t v, int width, uint64_t& negative)
{
    const uint64_t top = v >> width;
    const uint64_t value = (v >> 1) + (v & 1);
    negative = (uint64_t)0 - top;
    return ((value ^ negative) + top + (negative & ((uint64_t)1 << width))) & (((uint64_t)2 << width) - 1);
}

// ---- The generator table -----------------------------------------------------------

struct BaseTable
{
    Affine* entries = nullptr; // kBaseWindows x kBaseEntries
    ~BaseTable() { delete[] entries; }
};

template <class F> Affine* BuildBaseTable()
{
    constexpr size_t count = kBaseWindows * kBaseEntries;
    std::unique_ptr<Jacobian[]> points(new (std::nothrow) Jacobian[count]);
    std::unique_ptr<uint64_t[][4]> prefix(new (std::nothrow) uint64_t[count][4]);
    std::unique_ptr<Affine[]> table(new (std::nothrow) Affine[count]);
    if (!points || !prefix || !table)
        return nullptr;
    Jacobian base;
    P256ToMont<F>(base.x, kP256Gx);
    P256ToMont<F>(base.y, kP256Gy);
    Copy(base.z, kP256One);
    for (size_t w = 0; w < kBaseWindows; ++w)
    {
        Jacobian* row = &points[kBaseEntries * w];
        row[0] = base;
        Double<F>(row[1], base);
        for (size_t j = 2; j < kBaseEntries; ++j)
            Add<F>(row[j], row[j - 1], base);
        Double<F>(base, row[kBaseEntries - 1]); // 2^7 base
    }
    // One inversion for all: prefix products of the Z, the inverse of the
    // last, then each inverse from the running inverse and the prefix
    // before it.
    for (size_t i = 0; i < count; ++i)
    {
        if (P256IsZero(points[i].z))
            return nullptr;
        if (i == 0)
            Copy(prefix[0], points[0].z);
        else
            F::Mul(prefix[i], prefix[i - 1], points[i].z);
    }
    uint64_t inverse[4], zi[4], zi2[4];
    P256Invert<F>(inverse, prefix[count - 1]);
    for (size_t i = count; i-- > 0;)
    {
        if (i == 0)
            Copy(zi, inverse);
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

// r = k G for k below n: for each 7-bit window w (lowest first) the signed
// digit d picks |d| 2^(7 w) G from the table, negated when d < 0, and one
// mixed addition adds it; a zero digit keeps the sum.  The sum before
// window w is A = k mod 2^(7 w) in signed digits, |A| < 2^(7 w - 1) x
// 64/63, and the addend D = d 2^(7 w); A = +-D (mod n) would need
// A + D = 0 or A - D = 0 (mod n) with k = A + D below n, which the bounds
// rule out for every window: the mixed addition never meets P = +-Q.
template <class F> void MultiplyBase(Jacobian& r, const uint64_t* k, const Affine* table)
{
    Jacobian acc, sum;
    Affine pick;
    uint64_t negY[4];
    memset(&acc, 0, sizeof(acc));
    for (size_t w = 0; w < kBaseWindows; ++w)
    {
        uint64_t negative;
        const uint64_t magnitude =
            Digit(Bits(k, kBaseWidth * (int)w - 1, kBaseWidth + 1), kBaseWidth, negative);
        EccLookup<kBaseEntries>(pick, table + kBaseEntries * w, magnitude);
        P256Neg(negY, pick.y);
        P256Select(pick.y, negY, pick.y, negative);
        AddAffine<F>(sum, acc, pick);
        const uint64_t none = P256WordIsZero(magnitude);
        P256Select(acc.x, acc.x, sum.x, none);
        P256Select(acc.y, acc.y, sum.y, none);
        P256Select(acc.z, acc.z, sum.z, none);
    }
    r = acc;
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&sum, sizeof(sum));
    SecureWipe(&pick, sizeof(pick));
    SecureWipe(negY, sizeof(negY));
}

// r = k P for k below n, P affine (Montgomery form) on the curve: signed
// 5-bit windows from the top, five doublings and one addition each, over
// 1 P .. 16 P.  Before the addition of window w > 0 the sum is 32 M P with
// 0 <= 32 M < n / 32 + 32 and the addend d P with |d| <= 16, so the two can
// be equal (or opposite) only in the last window, where 32 M may reach n.
// For P-256's n (17 mod 32) no scalar below n gets there either; the last
// window still computes the doubling and takes it by mask, so that the
// product does not rest on that property.
template <class F> void MultiplyPoint(Jacobian& r, const Affine& point, const uint64_t* k)
{
    Jacobian T[kPointEntries];
    Copy(T[0].x, point.x);
    Copy(T[0].y, point.y);
    Copy(T[0].z, kP256One);
    for (size_t j = 1; j < kPointEntries; ++j)
    {
        // T[j] = (j + 1) P
        if (j % 2 == 1)
            Double<F>(T[j], T[j / 2]);
        else
            Add<F>(T[j], T[j - 1], T[0]);
    }
    Jacobian acc, pick, twice;
    uint64_t negY[4], negative;
    uint64_t magnitude =
        Digit(Bits(k, kPointWidth * (int)(kPointWindows - 1) - 1, kPointWidth + 1), kPointWidth, negative);
    // The top digit is never negative for k below 2^256.
    EccLookup<kPointEntries>(acc, T, magnitude);
    for (size_t w = kPointWindows - 1; w-- > 0;)
    {
        for (int s = 0; s < kPointWidth; ++s)
            Double<F>(acc, acc);
        magnitude = Digit(Bits(k, kPointWidth * (int)w - 1, kPointWidth + 1), kPointWidth, negative);
        EccLookup<kPointEntries>(pick, T, magnitude);
        P256Neg(negY, pick.y);
        P256Select(pick.y, negY, pick.y, negative);
        if (w == 0)
            Double<F>(twice, acc);
        const uint64_t same = Add<F>(acc, acc, pick);
        if (w == 0)
        {
            P256Select(acc.x, twice.x, acc.x, same);
            P256Select(acc.y, twice.y, acc.y, same);
            P256Select(acc.z, twice.z, acc.z, same);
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
        P256ToMont<F>(g.x, kP256Gx);
        P256ToMont<F>(g.y, kP256Gy);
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

// Width-5 NAF of a public scalar below 2^256: digits odd in [-15, 15] or 0,
// least significant first; returns their count (at most 257).
size_t Naf5(int8_t* digits, const uint64_t* k)
{
    uint64_t t[5] = {k[0], k[1], k[2], k[3], 0};
    size_t count = 0;
    while (t[0] | t[1] | t[2] | t[3] | t[4])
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
                for (size_t i = 1; i < 5; ++i)
                {
                    c = _subborrow_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
            else
            {
                c = _addcarry_u64(0, t[0], (uint64_t)-d, &v);
                t[0] = v;
                for (size_t i = 1; i < 5; ++i)
                {
                    c = _addcarry_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
        }
        digits[count++] = (int8_t)d;
        for (size_t i = 0; i < 4; ++i)
            t[i] = (t[i] >> 1) | (t[i + 1] << 63);
        t[4] >>= 1;
    }
    return count;
}

// u1 G + u2 Q and the check of its x against r.
template <class F> bool Verify(const uint64_t* u1, const uint64_t* u2, const Affine& q, const uint64_t* r)
{
    Jacobian acc, part;
    MultiplyGenerator<F>(part, u1);
    // u2 Q by its NAF over Q, 3 Q, .., 15 Q.
    Jacobian odd[8];
    Copy(odd[0].x, q.x);
    Copy(odd[0].y, q.y);
    Copy(odd[0].z, kP256One);
    Jacobian q2;
    Double<F>(q2, odd[0]);
    for (size_t i = 1; i < 8; ++i)
        Add<F>(odd[i], odd[i - 1], q2);
    int8_t digits[260];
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
            P256Neg(addend.y, addend.y);
        if (started)
            AddPublic<F>(acc, acc, addend);
        else
            acc = addend;
        started = true;
    }
    AddPublic<F>(acc, acc, part);
    if (P256IsZero(acc.z))
        return false;
    // x = X / Z^2 is r or r + n (when that is below p): compare r Z^2 and
    // (r + n) Z^2 with X, without the inversion.
    uint64_t zz[4], rm[4], t[4];
    F::Sqr(zz, acc.z);
    P256ToMont<F>(rm, r);
    F::Mul(t, rm, zz);
    if (Equal(t, acc.x))
        return true;
    uint64_t rn[4];
    unsigned long long v;
    unsigned char carry = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        carry = _addcarry_u64(carry, r[i], kP256N[i], &v);
        rn[i] = v;
    }
    if (carry || !Below(rn, kP256P))
        return false;
    P256ToMont<F>(rm, rn);
    F::Mul(t, rm, zz);
    return Equal(t, acc.x);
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
    P256ToMont<F>(point.x, px);
    P256ToMont<F>(point.y, py);
    Jacobian product;
    MultiplyPoint<F>(product, point, k);
    const bool ok = ToAffine<F>(x, y, product);
    SecureWipe(&product, sizeof(product));
    return ok;
}

bool AdxPath()
{
    static const bool hasAdx = EccDetectAdx();
    return EccP256Selected() == EccP256Path::kAdx && hasAdx;
}

// A scalar of at most 5 words (its value is not looked at).
bool ScalarShapeOk(const uint64_t* k, size_t words)
{
    return k && words <= 5;
}

} // namespace

EccP256Path& EccP256Selected()
{
    static EccP256Path path = EccDetectAdx() ? EccP256Path::kAdx : EccP256Path::kPortable;
    return path;
}

const char* EccP256PathName(EccP256Path path)
{
    switch (path)
    {
    case EccP256Path::kGeneric:
        return "generic core";
    case EccP256Path::kPortable:
        return "dedicated P-256, portable 128-bit kernel";
    case EccP256Path::kAdx:
        return "dedicated P-256, BMI2/ADX kernel";
    }
    return "?";
}

bool EccP256Matches(const uint64_t* p, const uint64_t* a, const uint64_t* b, const uint64_t* gx,
                    const uint64_t* gy, const uint64_t* n)
{
    const uint64_t three[4] = {3, 0, 0, 0};
    uint64_t minus3[4];
    unsigned long long v;
    unsigned char borrow = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        borrow = _subborrow_u64(borrow, kP256P[i], three[i], &v);
        minus3[i] = v;
    }
    return Equal(p, kP256P) && Equal(a, minus3) && Equal(b, kP256B) && Equal(gx, kP256Gx) &&
           Equal(gy, kP256Gy) && Equal(n, kP256N);
}

bool EccP256OnCurve(const uint64_t* x, const uint64_t* y)
{
    if (!Below(x, kP256P) || !Below(y, kP256P))
        return false;
    typedef P256Portable F;
    uint64_t xm[4], ym[4], lhs[4], rhs[4], t[4];
    P256ToMont<F>(xm, x);
    P256ToMont<F>(ym, y);
    F::Sqr(lhs, ym);
    // x^3 - 3 x + b
    F::Sqr(rhs, xm);
    F::Mul(rhs, rhs, xm);
    P256Add(t, xm, xm);
    P256Add(t, t, xm);
    P256Sub(rhs, rhs, t);
    P256ToMont<F>(t, kP256B);
    P256Add(rhs, rhs, t);
    return Equal(lhs, rhs);
}

bool EccP256MultiplyBase(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words)
{
    if (!x || !y || !ScalarShapeOk(k, words))
        return false;
    uint64_t reduced[4];
    ReduceScalar(reduced, k, words);
    const bool ok =
        AdxPath() ? MultiplyBaseWith<P256Adx>(x, y, reduced) : MultiplyBaseWith<P256Portable>(x, y, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

bool EccP256MultiplyPoint(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words)
{
    if (!x || !y || !px || !py || !ScalarShapeOk(k, words))
        return false;
    uint64_t reduced[4];
    ReduceScalar(reduced, k, words);
    const bool ok = AdxPath() ? MultiplyPointWith<P256Adx>(x, y, px, py, reduced)
                              : MultiplyPointWith<P256Portable>(x, y, px, py, reduced);
    SecureWipe(reduced, sizeof(reduced));
    return ok;
}

bool EccP256VerifyCombination(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                              const uint64_t* r)
{
    if (!u1 || !u2 || !qx || !qy || !r)
        return false;
    if (AdxPath())
    {
        Affine q;
        P256ToMont<P256Adx>(q.x, qx);
        P256ToMont<P256Adx>(q.y, qy);
        return Verify<P256Adx>(u1, u2, q, r);
    }
    Affine q;
    P256ToMont<P256Portable>(q.x, qx);
    P256ToMont<P256Portable>(q.y, qy);
    return Verify<P256Portable>(u1, u2, q, r);
}

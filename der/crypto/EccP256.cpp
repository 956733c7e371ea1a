// The dedicated P-256 path: the curve's doubling, windows and scalar
// reduction over the shared point code (EccJacobian.h), and the entry
// points (see EccP256.h).

#include "der/crypto/EccP256.h"

#include "der/crypto/EccJacobian.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP256Field.h"
#include "foundation/util/SecureWipe.h"

namespace
{

typedef ecc_jacobian::Jacobian<4> Jacobian;

ecc_jacobian::BaseTable<4> g_baseTable;

// P-256 on the kernel K.
//
// The generator table has 37 windows of 7 bits (64 entries each): 259 bits,
// so that the signed digits of any scalar below 2^256 end with a
// non-negative top digit.  The sum before window w is A = k mod 2^(7 w) in
// signed digits, |A| < 2^(7 w - 1) x 64/63, and the addend D = d 2^(7 w);
// A = +-D (mod n) would need A + D = 0 or A - D = 0 (mod n) with k = A + D
// below n, which the bounds rule out for every window: the mixed addition
// never meets P = +-Q.
//
// The product of a point from outside takes 52 windows of 5 bits (260
// bits).  For P-256's n (17 mod 32) no scalar below n makes its last
// addition meet P = +-Q either; the shared code still takes the doubling by
// mask there, so that the product does not rest on that property.
template <class K> struct P256Curve : P256Field<K>
{
    static constexpr int kBaseWidth = 7;
    static constexpr size_t kBaseWindows = 37;
    static constexpr int kPointWidth = 5;
    static constexpr size_t kPointWindows = 52;
    // A scalar below 2^257: four words and bit 0 of a fifth.
    static constexpr size_t kScalarWords = 5;

    static void Double(Jacobian& r, const Jacobian& p);
    static void ReduceScalar(uint64_t* out, const uint64_t* k, size_t words);
    static ecc_jacobian::BaseTable<4>& Table() { return g_baseTable; }
};

typedef P256Curve<P256Portable> Portable;
typedef P256Curve<P256Adx> Adx;

// r = 2 P for a = -3: M = 3 (X - Z^2)(X + Z^2), S = 4 X Y^2,
// X3 = M^2 - 2 S, Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z (4 products and 4
// squares, the halving cheaper here than the extra additions of the form
// with 3 products); the point at infinity (Z = 0) stays there.  r may be P.
template <class K> void P256Curve<K>::Double(Jacobian& r, const Jacobian& p)
{
    uint64_t s[4], zz[4], m[4], t[4], y4[4];
    P256Add(s, p.y, p.y);
    K::Sqr(zz, p.z);
    P256Add(m, p.x, zz);
    P256Sub(zz, p.x, zz);
    K::Sqr(s, s); // 4 Y^2
    K::Mul(t, p.z, p.y);
    K::Mul(m, m, zz);
    P256Add(zz, m, m);
    P256Add(m, zz, m);
    K::Sqr(y4, s); // 16 Y^4
    P256Half(y4, y4);
    K::Mul(s, s, p.x);
    P256Add(r.z, t, t);
    P256Add(t, s, s);
    K::Sqr(r.x, m);
    P256Sub(r.x, r.x, t);
    P256Sub(s, s, r.x);
    K::Mul(s, s, m);
    P256Sub(r.y, s, y4);
}

// k mod n into four words, for k below 2^257 (words of k: at most 5, the
// fifth 0 or 1), without a branch: 2^256 = 2^256 - n (mod n), and the sum
// is then below 2n, so one masked subtraction of n completes it.
template <class K> void P256Curve<K>::ReduceScalar(uint64_t* out, const uint64_t* k, size_t words)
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

bool AdxPath()
{
    static const bool hasAdx = EccDetectAdx();
    return EccP256Selected() == EccP256Path::kAdx && hasAdx;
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
    return ecc_jacobian::Matches<Portable>(p, a, b, gx, gy, n);
}

bool EccP256OnCurve(const uint64_t* x, const uint64_t* y)
{
    return ecc_jacobian::OnCurve<Portable>(x, y);
}

bool EccP256MultiplyBase(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words)
{
    return ecc_jacobian::MultiplyBaseOn<Portable, Adx>(AdxPath(), x, y, k, words);
}

bool EccP256MultiplyPoint(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words)
{
    return ecc_jacobian::MultiplyPointOn<Portable, Adx>(AdxPath(), x, y, px, py, k, words);
}

bool EccP256VerifyCombination(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                              const uint64_t* r)
{
    return ecc_jacobian::VerifyOn<Portable, Adx>(AdxPath(), u1, u2, qx, qy, r);
}

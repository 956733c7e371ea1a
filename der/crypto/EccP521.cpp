// The dedicated P-521 path: the curve's doubling, windows and scalar
// reduction over the shared point code (EccJacobian.h), and the entry
// points (see EccP521.h).

#include "der/crypto/EccP521.h"

#include "der/crypto/EccJacobian.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP521Field.h"
#include "foundation/util/SecureWipe.h"

namespace
{

typedef ecc_jacobian::Jacobian<9> Jacobian;

ecc_jacobian::BaseTable<9> g_baseTable;

// P-521 on the kernel K.
//
// Both constant-time products take signed 5-bit windows: 105 windows cover
// 525 bits, so that the digits of any scalar below 2^521 end with a
// non-negative top digit; digits lie in [-16, 16].  In the generator's
// product the sum before window w is A = k mod 32^w in signed digits,
// |A| < 32^w x 16/31, and the addend D = d 32^w with 1 <= |d| <= 16:
// A = +-D (mod n) would need A + D or A - D to be 0 or +-n, which
// |A +- D| < 16.6 x 32^w < n rules out below the top window; in the top
// window (w = 104, d = 1 or 2, D = d 2^520) it would need k = A + D to be
// 2^521 - n or 2^522 - 2n, far too small for such a top digit.  So the
// mixed addition never meets P = +-Q.
template <class K> struct P521Curve : P521Field<K>
{
    static constexpr int kBaseWidth = 5;
    static constexpr size_t kBaseWindows = 105;
    static constexpr int kPointWidth = 5;
    static constexpr size_t kPointWindows = 105;
    // A scalar of up to nine words, any value.
    static constexpr size_t kScalarWords = 9;

    static void Double(Jacobian& r, const Jacobian& p);
    static void ReduceScalar(uint64_t* out, const uint64_t* k, size_t words);
    static ecc_jacobian::BaseTable<9>& Table() { return g_baseTable; }
};

typedef P521Curve<P521Portable> Portable;
typedef P521Curve<P521Adx> Adx;

// r = 2 P for a = -3: delta = Z^2, gamma = Y^2, beta = X gamma,
// alpha = 3 (X - delta)(X + delta), X3 = alpha^2 - 8 beta,
// Z3 = (Y + Z)^2 - gamma - delta, Y3 = alpha (4 beta - X3) - 8 gamma^2
// (3 products, 5 squares: a square costs much less than a product here,
// and the multiples of 2 are rotations); the point at infinity (Z = 0)
// stays there.  r may be P.
template <class K> void P521Curve<K>::Double(Jacobian& r, const Jacobian& p)
{
    uint64_t delta[9], gamma[9], beta[9], alpha[9], t[9], u[9];
    K::Sqr(delta, p.z);
    K::Sqr(gamma, p.y);
    K::Mul(beta, p.x, gamma);
    P521Sub(t, p.x, delta);
    P521Add(u, p.x, delta);
    K::Mul(alpha, t, u);
    P521Add(t, alpha, alpha);
    P521Add(alpha, alpha, t);
    P521Add(t, p.y, p.z);
    K::Sqr(t, t);
    P521Sub(t, t, gamma);
    P521Sub(r.z, t, delta);
    K::Sqr(r.x, alpha);
    P521Times<3>(u, beta);
    P521Sub(r.x, r.x, u);
    P521Times<2>(beta, beta);
    P521Sub(beta, beta, r.x);
    K::Mul(beta, alpha, beta);
    K::Sqr(gamma, gamma);
    P521Times<3>(gamma, gamma);
    P521Sub(r.y, beta, gamma);
}

// k mod n into nine words for a scalar of up to nine words (any value),
// without a branch: with k = L + H 2^521 (L the low 521 bits, H below
// 2^55) and 2^521 = d (mod n), d = 2^521 - n below 2^261, L + H d is below
// 2^521 + 2^316 < 2n, so one masked subtraction of n completes it.
template <class K> void P521Curve<K>::ReduceScalar(uint64_t* out, const uint64_t* k, size_t words)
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

bool AdxPath()
{
    static const bool hasAdx = EccDetectAdx();
    return EccP521Selected() == EccP521Path::kAdx && hasAdx;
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
    return ecc_jacobian::Matches<Portable>(p, a, b, gx, gy, n);
}

bool EccP521OnCurve(const uint64_t* x, const uint64_t* y)
{
    return ecc_jacobian::OnCurve<Portable>(x, y);
}

bool EccP521MultiplyBase(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words)
{
    return ecc_jacobian::MultiplyBaseOn<Portable, Adx>(AdxPath(), x, y, k, words);
}

bool EccP521MultiplyPoint(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words)
{
    return ecc_jacobian::MultiplyPointOn<Portable, Adx>(AdxPath(), x, y, px, py, k, words);
}

bool EccP521VerifyCombination(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                              const uint64_t* r)
{
    return ecc_jacobian::VerifyOn<Portable, Adx>(AdxPath(), u1, u2, qx, qy, r);
}

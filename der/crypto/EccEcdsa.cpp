// ECDSA signing and verification (SEC 1, FIPS 186-4) on the arithmetic core,
// and the forms that hash the data first with the digest that fits the curve.

#include "der/crypto/Ecc.h"
#include "der/crypto/EccEngine.h"

#include <cstring>

#include "der/crypto/DigestContext.h"
#include "der/crypto/Random.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// Nonce draws before signing gives up; a draw fails only when it is not
// below n (2^-32 or less for the table's curves).
constexpr int kSignAttempts = 1000;

template <size_t N> struct Words
{
    BigWord w[N] = {};
    ~Words() { SecureWipe(w, sizeof(w)); }
    operator BigWord*() { return w; }
};

// e: the leftmost bits of the hash, as many as n has, reduced modulo n
// (plain form, N words).
template <size_t N>
void HashToScalar(BigWord* e, const uint8_t* hash, size_t hashLength, const EccGroup<N>& G)
{
    BigWord t[kEccMaxWords + 1] = {};
    BigFromBytes(t, kEccMaxWords + 1, hash, hashLength);
    if (8 * hashLength > G.orderBits)
        BigShiftRight(t, t, 8 * hashLength - G.orderBits, kEccMaxWords + 1);
    BigMod(e, t, kEccMaxWords + 1, G.plainN, N);
}

// True when 0 < v < n.
template <size_t N> bool InRange(const BigWord* v, const EccGroup<N>& G)
{
    return BigSignificantWords(v, N) != 0 && BigCompare(v, G.plainN, N) < 0;
}

// Loads a big-endian value of `bytes` bytes into N words; false when it
// does not fit.
template <size_t N> bool LoadScalar(BigWord* out, const uint8_t* bytes, size_t length)
{
    BigWord t[kEccMaxWords + 1] = {};
    BigFromBytes(t, kEccMaxWords + 1, bytes, length);
    const bool ok = EccNarrow<N>(out, t, kEccMaxWords + 1);
    SecureWipe(t, sizeof(t));
    return ok;
}

// True when the value has no bit at or above bit 8 x bytes.
template <size_t N> bool FitsBytes(const BigWord* v, size_t bytes)
{
    const size_t bits = 8 * bytes;
    BigWord high = 0;
    for (size_t i = 0; i < N; ++i)
    {
        if (64 * i >= bits)
            high |= v[i];
        else if (64 * (i + 1) > bits)
            high |= v[i] >> (bits - 64 * i);
    }
    return high == 0;
}

// One signature attempt with the nonce k (plain, 0 < k < n): false when r or
// s comes out zero or s does not fit into `bytes` bytes (possible only where
// n is longer than the coordinates, as for secp160r1).
template <size_t N>
bool SignWithNonce(BigWord* r, BigWord* s, const BigWord* d, const BigWord* k, const BigWord* e, size_t bytes,
                   const EccGroup<N>& G)
{
    const EccField<N>& fn = G.fn;
    EccProjective<N> R;
    Words<N> x, y;
    if (EccUseP256(G))
    {
        if (!EccP256MultiplyBase(x, y, k, N))
            return false;
    }
    else if (EccUseP521(G))
    {
        if (!EccP521MultiplyBase(x, y, k, N))
            return false;
    }
    else
    {
        EccMultiply<N>(R, G.g, true, k, G.orderBits, G);
        if (!EccToAffine<N>(x, y, R, G))
            return false;
    }
    // r = x mod n
    BigMod(r, x, N, G.plainN, N);
    if (BigSignificantWords(r, N) == 0)
        return false;
    // s = k^-1 (e + d r) mod n
    Words<N> kMont, kInverse, rMont, dr, sum;
    EccToMont<N>(kMont, k, fn);
    EccInvert<N>(kInverse, kMont, fn); // k^-1 R
    EccToMont<N>(rMont, r, fn);        // r R
    EccMul<N>(dr, d, rMont, fn);       // d r; d below R is enough
    EccAddMod<N>(sum, e, dr, fn);
    EccMul<N>(s, kInverse, sum, fn);
    SecureWipe(&R, sizeof(R));
    return BigSignificantWords(s, N) != 0 && FitsBytes<N>(s, bytes);
}

// The digest mechanism for a coordinate size; 0 below 20 bytes.
CK_MECHANISM_TYPE DigestForSize(uint64_t bytes)
{
    if (bytes >= 64)
        return CKM_SHA512;
    if (bytes >= 48)
        return CKM_SHA384;
    if (bytes >= 32)
        return CKM_SHA256;
    if (bytes >= 20)
        return CKM_SHA_1;
    return 0;
}

bool HashForCurve(const uint8_t* data, size_t length, const EccCurve* curve, uint8_t (&hash)[64],
                  CK_ULONG& hashLength)
{
    const CK_MECHANISM_TYPE mechanism = curve ? DigestForSize(curve->bytes) : 0;
    if (!mechanism || (!data && length))
        return false;
    DigestContext context;
    static const uint8_t none = 0;
    return DigestInit(context, mechanism, nullptr, 0) == 0 &&
           DigestUpdate(context, length ? data : &none, length) == 0 &&
           DigestFinal(context, hash, hashLength) == 0;
}

// ECDSA signing on the context of the curve.
template <size_t N>
bool SignOn(const EccGroup<N>& G, uint8_t* signature, const uint8_t* d, const uint8_t* k, const uint8_t* hash,
            size_t hashLength, const EccCurve* curve)
{
    if (!G.orderOk || 8 * curve->bytes > 64 * N)
        return false;
    const size_t bytes = curve->bytes;
    Words<N> e, dw, kw, r, s;
    HashToScalar<N>(e, hash, hashLength, G);
    if (!LoadScalar<N>(dw, d, bytes))
        return false;
    uint8_t draw[kEccMaxBytes];
    bool ok = false;
    for (int attempt = 0; attempt < kSignAttempts && !ok; ++attempt)
    {
        if (k)
            memcpy(draw, k, bytes);
        else if (RandomGenerate(draw, static_cast<int64_t>(bytes)) != 0)
            break;
        else
            draw[0] &= EccTopByteMask(curve->bits);
        if (LoadScalar<N>(kw, draw, bytes) && InRange<N>(kw, G))
            ok = SignWithNonce<N>(r, s, dw, kw, e, bytes, G);
        // A given nonce gives the same result every time.
        if (k)
            break;
    }
    SecureWipe(draw, sizeof(draw));
    if (!ok)
        return false;
    BigToBytes(signature, bytes, r, N);
    BigToBytes(signature + bytes, bytes, s, N);
    return true;
}

// ECDSA verification on the context of the curve.
template <size_t N>
bool VerifyOn(const EccGroup<N>& G, const uint8_t* signature, const uint8_t* x, const uint8_t* y,
              const uint8_t* hash, size_t hashLength, const EccCurve* curve)
{
    if (!G.orderOk || 8 * curve->bytes > 64 * N)
        return false;
    const size_t bytes = curve->bytes;
    Words<N> r, s, e, qx, qy;
    if (!LoadScalar<N>(r, signature, bytes) || !LoadScalar<N>(s, signature + bytes, bytes) ||
        !InRange<N>(r, G) || !InRange<N>(s, G))
        return false;
    // The public point must be a point of the curve.
    if (!LoadScalar<N>(qx, x, bytes) || !LoadScalar<N>(qy, y, bytes) || BigCompare(qx, G.fp.m, N) >= 0 ||
        BigCompare(qy, G.fp.m, N) >= 0)
        return false;
    EccProjective<N> Q, R1;
    EccToMont<N>(Q.x, qx, G.fp);
    EccToMont<N>(Q.y, qy, G.fp);
    EccCopy<N>(Q.z, G.fp.one);
    if (!EccOnCurve<N>(Q.x, Q.y, G))
        return false;
    HashToScalar<N>(e, hash, hashLength, G);
    // w = s^-1; u1 = e w, u2 = r w (plain, modulo n)
    Words<N> sMont, w, u1, u2;
    EccToMont<N>(sMont, s, G.fn);
    EccInvert<N>(w, sMont, G.fn);
    EccMul<N>(u1, e, w, G.fn);
    EccMul<N>(u2, r, w, G.fn);
    if (EccUseP256(G))
        return EccP256VerifyCombination(u1, u2, qx, qy, r);
    if (EccUseP521(G))
        return EccP521VerifyCombination(u1, u2, qx, qy, r);
    EccMultiplyPublicPair<N>(R1, u1, u2, Q, G.orderBits, G);
    Words<N> rx, ry, v;
    if (!EccToAffine<N>(rx, ry, R1, G))
        return false;
    BigMod(v, rx, N, G.plainN, N);
    return BigCompare(v, r, N) == 0;
}

} // namespace

bool EcdsaSign(uint8_t* signature, const uint8_t* d, const uint8_t* k, const uint8_t* hash, size_t hashLength,
               const EccCurve* curve)
{
    if (!signature || !d || (!hash && hashLength) || !curve || hashLength > curve->bytes ||
        curve->bytes > kEccMaxBytes)
        return false;
    return EccWithGroup(curve,
                        [&](const auto& G) { return SignOn(G, signature, d, k, hash, hashLength, curve); });
}

bool EcdsaVerify(const uint8_t* signature, const uint8_t* x, const uint8_t* y, const uint8_t* hash,
                 size_t hashLength, const EccCurve* curve)
{
    if (!signature || !x || !y || (!hash && hashLength) || !curve || hashLength > curve->bytes ||
        curve->bytes > kEccMaxBytes)
        return false;
    return EccWithGroup(curve,
                        [&](const auto& G) { return VerifyOn(G, signature, x, y, hash, hashLength, curve); });
}

bool EccSignWithHash(uint8_t* signature, const uint8_t* d, const uint8_t* data, size_t length,
                     const EccCurve* curve)
{
    uint8_t hash[64];
    CK_ULONG hashLength = 0;
    if (!HashForCurve(data, length, curve, hash, hashLength))
        return false;
    return EcdsaSign(signature, d, nullptr, hash, hashLength, curve);
}

bool EccVerifyWithHash(const uint8_t* signature, const uint8_t* x, const uint8_t* y, const uint8_t* data,
                       size_t length, const EccCurve* curve)
{
    uint8_t hash[64];
    CK_ULONG hashLength = 0;
    if (!HashForCurve(data, length, curve, hash, hashLength))
        return false;
    return EcdsaVerify(signature, x, y, hash, hashLength, curve);
}

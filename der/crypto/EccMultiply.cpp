// Scalar multiplication of points and key generation on the arithmetic core.

#include "der/crypto/Ecc.h"
#include "der/crypto/EccEngine.h"

#include <cstring>

#include "der/crypto/Random.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// A scalar work number, wiped when it goes out of scope.
struct Scalar
{
    BigWord w[kEccMaxWords + 1] = {};
    ~Scalar() { SecureWipe(w, sizeof(w)); }
};

// Keeps the low `bits` bits of the words.
void MaskToBits(BigWord* k, size_t words, size_t bits)
{
    for (size_t i = 0; i < words; ++i)
    {
        if (64 * i >= bits)
            k[i] = 0;
        else if (64 * (i + 1) > bits)
            k[i] &= ((BigWord)1 << (bits - 64 * i)) - 1;
    }
}

void SetInfinity(EccPoint* out)
{
    out->infinity = true;
    memset(out->x, 0, out->words * sizeof(BigWord));
    memset(out->y, 0, out->words * sizeof(BigWord));
}

// A dedicated curve path (EccP256.h, EccP521.h): the words of its
// coordinates, the longest scalar it takes and its products.
struct DedicatedPath
{
    size_t words;
    size_t maxBits;
    bool (*onCurve)(const uint64_t* x, const uint64_t* y);
    bool (*multiplyBase)(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words);
    bool (*multiplyPoint)(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words);
};

constexpr DedicatedPath kP256Path = {4, 257, EccP256OnCurve, EccP256MultiplyBase, EccP256MultiplyPoint};
constexpr DedicatedPath kP521Path = {9, 64 * 9, EccP521OnCurve, EccP521MultiplyBase, EccP521MultiplyPoint};

// x, y = k P on the context of the curve.
template <size_t N>
bool MultiplyOn(const EccGroup<N>& G, BigWord* x, BigWord* y, const EccPoint* P, const BigWord* k,
                size_t bits, const EccCurve* curve)
{
    const size_t words = curve->words;
    EccProjective<N> point, product;
    BigWord gx[N], gy[N];
    const bool isBase = EccNarrow<N>(gx, P->x, words) && EccNarrow<N>(gy, P->y, words) &&
                        memcmp(gx, G.plainGx, sizeof(gx)) == 0 && memcmp(gy, G.plainGy, sizeof(gy)) == 0;
    // P-256 takes its dedicated path for scalars of up to 257 bits and points
    // of the curve, P-521 its own for scalars of up to nine words; anything
    // else (a point off the curve included) keeps the generic core, whose
    // results the callers know.
    const DedicatedPath* dedicated = EccUseP256(G) ? &kP256Path : EccUseP521(G) ? &kP521Path : nullptr;
    if (dedicated && bits <= dedicated->maxBits && words >= dedicated->words)
    {
        const size_t scalarWords = (bits + 63) / 64;
        memset(x, 0, words * sizeof(BigWord));
        memset(y, 0, words * sizeof(BigWord));
        if (isBase)
            return dedicated->multiplyBase(x, y, k, scalarWords);
        if (EccNarrow<N>(gx, P->x, words) && EccNarrow<N>(gy, P->y, words) && dedicated->onCurve(gx, gy))
            return dedicated->multiplyPoint(x, y, gx, gy, k, scalarWords);
    }
    if (isBase)
        point = G.g;
    else
    {
        EccLoadField<N>(point.x, P->x, words, G.fp);
        EccLoadField<N>(point.y, P->y, words, G.fp);
        EccCopy<N>(point.z, G.fp.one);
    }
    EccMultiply<N>(product, point, isBase, k, bits, G);
    memset(x, 0, words * sizeof(BigWord));
    memset(y, 0, words * sizeof(BigWord));
    const bool ok = EccToAffine<N>(x, y, product, G);
    SecureWipe(&product, sizeof(product));
    return ok;
}

} // namespace

bool EccMultiplyPlain(BigWord* x, BigWord* y, const EccPoint* P, const BigWord* k, size_t bits,
                      const EccCurve* curve)
{
    if (!P || !P->x || !P->y || P->infinity || !curve || P->words != curve->words)
        return false;
    return EccWithGroup(curve, [&](const auto& G) { return MultiplyOn(G, x, y, P, k, bits, curve); });
}

bool EccPointMultiply(EccPoint* out, const EccPoint* P, const BigWord* scalar, const EccCurve* curve)
{
    if (!out || !out->x || !out->y || !P || !scalar || !curve || out->words != curve->words ||
        P->words != curve->words || curve->words > kEccMaxWords)
        return false;
    // The bits 0 up to and including the bit size count.
    const size_t bits = curve->bits + 1;
    Scalar k;
    memcpy(k.w, scalar, curve->words * sizeof(BigWord));
    MaskToBits(k.w, curve->words, bits);
    Scalar x, y;
    if (!EccMultiplyPlain(x.w, y.w, P, k.w, bits, curve))
    {
        SetInfinity(out);
        return false;
    }
    out->infinity = false;
    memcpy(out->x, x.w, out->words * sizeof(BigWord));
    memcpy(out->y, y.w, out->words * sizeof(BigWord));
    return true;
}

bool EccMultiplyPoint(uint8_t* outXY, const EccPoint* point, const uint8_t* scalar, const EccCurve* curve)
{
    if (!outXY || !point || !scalar || !curve || curve->words > kEccMaxWords)
        return false;
    Scalar k, x, y;
    BigFromBytes(k.w, curve->words, scalar, curve->bytes);
    if (!EccMultiplyPlain(x.w, y.w, point, k.w, 8 * curve->bytes, curve))
        return false;
    return EccNumberToBytes(x.w, curve->words, outXY, curve->bytes) &&
           EccNumberToBytes(y.w, curve->words, outXY + curve->bytes, curve->bytes);
}

bool EccScalarMultiply(uint8_t* outXY, const EccPoint* point, const uint8_t* scalar, const EccCurve* curve)
{
    return EccMultiplyPoint(outXY, point, scalar, curve);
}

bool EccGenerateKey(uint8_t* d, uint8_t* x, uint8_t* y, const EccCurve* curve)
{
    if (!d || !x || !y || !curve || !curve->n || curve->words > kEccMaxWords || curve->bytes > kEccMaxBytes)
        return false;
    const size_t words = curve->words;
    const size_t bytes = curve->bytes;
    uint8_t draw[kEccMaxBytes];
    Scalar k, px, py;
    bool ok = false;
    // Each draw fails only with a probability of about 2^-32 or less (a value
    // of n or more); the bound keeps a broken generator from looping forever.
    for (int attempt = 0; attempt < 1000 && !ok; ++attempt)
    {
        if (RandomGenerate(draw, static_cast<int64_t>(bytes)) != 0)
            break;
        draw[0] &= EccTopByteMask(curve->bits);
        BigFromBytes(k.w, words, draw, bytes);
        if (BigSignificantWords(k.w, words) == 0 || BigCompare(k.w, curve->n, words) >= 0)
            continue;
        ok = EccMultiplyPlain(px.w, py.w, &curve->g, k.w, 8 * bytes, curve);
    }
    if (ok)
    {
        memcpy(d, draw, bytes);
        ok = EccNumberToBytes(px.w, words, x, bytes) && EccNumberToBytes(py.w, words, y, bytes);
    }
    SecureWipe(draw, sizeof(draw));
    return ok;
}

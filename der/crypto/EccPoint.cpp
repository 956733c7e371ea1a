// Point records, their encodings and the curve-equation check, the affine
// doubling and addition steps, and the residue helpers for values that may
// be negative.

#include "der/crypto/Ecc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "der/asn1/Der.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// A zeroed work number of up to 4 x kEccMaxWords words, wiped when it goes
// out of scope.
struct Work
{
    // Four times the operand size because EccPointOnCurve reduces over 4n words; the initial zeros
    // matter there, since an n by n product fills only the lower half of that span.
    BigWord w[4 * kEccMaxWords] = {};
    ~Work() { SecureWipe(w, sizeof(w)); }
    operator BigWord*() { return w; }
};

bool IsZero(const BigWord* a, size_t n)
{
    // ORs every word without an early exit, so the time does not depend on where a nonzero word
    // sits.
    BigWord any = 0;
    for (size_t i = 0; i < n; ++i)
        any |= a[i];
    return any == 0;
}

bool IsNegative(const BigWord* a, size_t n)
{
    // The top bit of word n - 1 is the sign, so unsigned values passed to the signed helpers must
    // stay below 2^(64 n - 1).
    return n != 0 && (a[n - 1] >> 63) != 0;
}

// out = -a in two's complement over n words.
void Negate(BigWord* out, const BigWord* a, size_t n)
{
    BigWord carry = 1;
    for (size_t i = 0; i < n; ++i)
    {
        // The added one travels upward only while the words come out zero: for the words {0, 1}
        // the first gives 0 with a carry and the second gives ~1 + 1, which is -1. The most
        // negative value maps to itself, still the right magnitude when read as unsigned.
        const BigWord v = ~a[i] + carry;
        carry = carry && v == 0;
        out[i] = v;
    }
}

void SetInfinity(EccPoint* point)
{
    point->infinity = true;
    memset(point->x, 0, point->words * sizeof(BigWord));
    memset(point->y, 0, point->words * sizeof(BigWord));
}

bool SameShape(const EccPoint* point, const EccCurve* curve)
{
    return point && curve && point->x && point->y && point->words == curve->words &&
           curve->words <= kEccMaxWords;
}

// (x mod p) into out, n words.
void Reduce(BigWord* out, const BigWord* x, const BigWord* p, size_t n)
{
    BigMod(out, x, n, p, n);
}

} // namespace

// ---- Residues of signed values ------------------------------------------------

void EccModSigned(BigWord* out, const BigWord* value, size_t valueWords, const BigWord* modulus, size_t words)
{
    if (valueWords > 4 * kEccMaxWords || words > kEccMaxWords)
    {
        memset(out, 0, words * sizeof(BigWord));
        return;
    }
    Work magnitude;
    const bool negative = IsNegative(value, valueWords);
    if (negative)
        Negate(magnitude, value, valueWords);
    else
        memcpy(magnitude, value, valueWords * sizeof(BigWord));
    BigMod(out, magnitude, valueWords, modulus, words);
    // The remainder is taken of the magnitude and then mirrored: -3 mod 7 gives 3, then 7 - 3 = 4.
    // A zero remainder is left alone, since -7 would otherwise give 7, which is not below the
    // modulus.
    if (negative && !IsZero(out, words))
        BigSub(out, modulus, out, words);
}

void EccModMulSigned(BigWord* out, const BigWord* a, const BigWord* b, const BigWord* modulus, size_t words)
{
    if (words > kEccMaxWords)
    {
        memset(out, 0, words * sizeof(BigWord));
        return;
    }
    Work ma, mb, product;
    const bool na = IsNegative(a, words);
    const bool nb = IsNegative(b, words);
    if (na)
        Negate(ma, a, words);
    else
        memcpy(ma, a, words * sizeof(BigWord));
    if (nb)
        Negate(mb, b, words);
    else
        memcpy(mb, b, words * sizeof(BigWord));
    BigMul(product, ma, mb, words);
    BigMod(out, product, 2 * words, modulus, words);
    // The product is negative only when the signs differ: -2 times 3 mod 7 gives 6, then 7 - 6 =
    // 1.
    if (na != nb && !IsZero(out, words))
        BigSub(out, modulus, out, words);
}

void EccModInverseSigned(BigWord* out, const BigWord* value, const BigWord* modulus, size_t words)
{
    if (words > kEccMaxWords)
    {
        memset(out, 0, words * sizeof(BigWord));
        return;
    }
    Work residue;
    EccModSigned(residue, value, words, modulus, words);
    BigModInverse(out, residue, modulus, words);
}

// ---- Point records ------------------------------------------------------------

EccPoint* EccPointNew(size_t byteSize)
{
    if (byteSize == 0 || byteSize > kEccMaxBytes)
        return nullptr;
    EccPoint* point = new (std::nothrow) EccPoint;
    if (!point)
        return nullptr;
    // Rounds up with at least one spare byte, so that a coordinate never sets the sign bit and
    // small sums fit: 32 bytes give 5 words, 31 give 4 and 66 give 9.
    point->words = (byteSize + 8) / 8;
    point->x = static_cast<BigNumber>(calloc(point->words, sizeof(BigWord)));
    point->y = static_cast<BigNumber>(calloc(point->words, sizeof(BigWord)));
    if (!point->x || !point->y)
    {
        EccPointFree(point);
        return nullptr;
    }
    return point;
}

void EccPointFree(EccPoint* point)
{
    if (!point)
        return;
    BigFree(point->x, point->words);
    BigFree(point->y, point->words);
    delete point;
}

EccPoint* EccPointCreate(const uint8_t* x, const uint8_t* y, size_t byteSize)
{
    if (!x || !y)
        return nullptr;
    EccPoint* point = EccPointNew(byteSize);
    if (!point)
        return nullptr;
    // No curve is known here, so the coordinates are not compared with p; EccPointCheck does that.
    BigFromBytes(point->x, point->words, x, byteSize);
    BigFromBytes(point->y, point->words, y, byteSize);
    return point;
}

EccPoint* EccPointFromEncoding(const uint8_t* encoding, size_t length, size_t byteSize)
{
    if (!encoding || byteSize == 0 || byteSize > kEccMaxBytes)
        return nullptr;
    const size_t pair = 2 * byteSize;
    const uint8_t* xy = nullptr;
    // The length decides first, so raw X || Y whose first byte happens to be 0x04 is still read as
    // raw. With 32-byte coordinates, 64 bytes are raw, 65 need the leading 0x04, and 66 or 67 with
    // a two-byte DER header are an OCTET STRING around either of these.
    if (length == pair)
        xy = encoding;
    else if (length == pair + 1 && encoding[0] == 0x04)
        xy = encoding + 1;
    else if (length >= pair + 2 && encoding[0] == kDerTagOctetString)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        uint64_t header = 0;
        // The system's own form holds X || Y; applications give the standard
        // PKCS#11 form, whose contents start with the uncompressed-point byte.
        if (DerGetValue(encoding, length, &contents, &contentsLength, &header) == kDerOk &&
            header + contentsLength == length)
        {
            if (contentsLength == pair)
                xy = contents;
            else if (contentsLength == pair + 1 && contents[0] == 0x04)
                xy = contents + 1;
        }
    }
    if (!xy)
        return nullptr;
    return EccPointCreate(xy, xy + byteSize, byteSize);
}

bool EccPointToBytes(const EccPoint* point, size_t length, uint8_t* x, uint8_t* y)
{
    if (!point || point->infinity || !x || !y)
        return false;
    // x may already be written when y fails, so the outputs count only on true.
    return EccNumberToBytes(point->x, point->words, x, length) &&
           EccNumberToBytes(point->y, point->words, y, length);
}

bool EccPointOnCurve(const BigWord* x, const BigWord* y, const BigWord* p, const BigWord* a, const BigWord* b,
                     size_t words)
{
    if (!x || !y || !p || !a || !b || words == 0 || words > kEccMaxWords || IsZero(p, words))
        return false;
    const size_t n = words;
    Work lhs, rhs, product, x2, term;
    // y^2 mod p
    BigMul(product, y, y, n);
    BigMod(lhs, product, 2 * n, p, n);
    // x^3 mod p: x^2 is formed in 2n words, then times x in 4n words.
    BigMul(product, x, x, n);
    BigMod(x2, product, 2 * n, p, n);
    BigMul(product, x2, x, n);
    BigMod(rhs, product, 4 * n, p, n);
    // + a x
    BigMul(product, a, x, n);
    BigMod(term, product, 4 * n, p, n);
    BigAdd(rhs, rhs, term, n + 1);
    // + b; every term is below p < 2^(64 n), so the sum fits n + 1 words.
    memset(term, 0, sizeof(BigWord) * (n + 1));
    Reduce(term, b, p, n);
    BigAdd(rhs, rhs, term, n + 1);
    BigMod(term, rhs, n + 1, p, n);
    return BigCompare(lhs, term, n) == 0;
}

bool EccPointCheck(const EccPoint* point, const EccCurve* curve)
{
    if (!SameShape(point, curve))
        return false;
    const size_t n = curve->words;
    // The range tests are needed besides the equation, which reduces its terms and would also
    // accept x + p in place of x. Infinity is refused too.
    const bool ok = !point->infinity && BigCompare(point->x, curve->p, n) < 0 &&
                    BigCompare(point->y, curve->p, n) < 0 &&
                    EccPointOnCurve(point->x, point->y, curve->p, curve->a, curve->b, n);
    if (!ok)
        TraceWrite("ECC - Specified point not on curve '%s'", curve->name ? curve->name : "");
    return ok;
}

// ---- Affine steps ----------------------------------------------------------------

bool EccPointDouble(EccPoint* out, const EccPoint* P, const EccCurve* curve)
{
    // P at infinity is refused, not doubled to infinity. out may be P itself, because its
    // coordinates are copied first and the result is stored last.
    if (!SameShape(P, curve) || !SameShape(out, curve) || P->infinity)
        return false;
    const size_t n = curve->words;
    const BigWord* p = curve->p;
    Work x, y, t, u, lambda;
    Reduce(x, P->x, p, n);
    Reduce(y, P->y, p, n);
    // With y = 0 the tangent is vertical and 2 y has no inverse, so the double is infinity.
    if (IsZero(y, n))
    {
        SetInfinity(out);
        return true;
    }
    // lambda = (3 x^2 + a) / (2 y)
    BigModMul(t, x, x, p, n);
    // The sum 3 x^2 + a stays below 4 p and is reduced only once at the end, so p must leave at
    // least two free bits in its n words.
    BigAdd(u, t, t, n);
    BigAdd(u, u, t, n);
    Reduce(t, curve->a, p, n);
    BigAdd(u, u, t, n);
    Reduce(u, u, p, n);
    BigAdd(t, y, y, n);
    Reduce(t, t, p, n);
    EccModInverseSigned(lambda, t, p, n);
    BigModMul(lambda, lambda, u, p, n);
    // x3 = lambda^2 - 2x; y3 = lambda (x - x3) - y
    BigModMul(t, lambda, lambda, p, n);
    BigSub(t, t, x, n);
    BigSub(t, t, x, n);
    // t lies between -2 p and p here, so the signed reduction is required. For p = 97, a = 2 and P
    // = (3, 6): lambda = 29 / 12 = 59, lambda^2 = 86, x3 = 86 - 6 = 80 and y3 = 59 (3 - 80) - 6 =
    // 10 mod 97.
    EccModSigned(u, t, n, p, n); // u = x3
    BigSub(t, x, u, n);
    EccModMulSigned(t, lambda, t, p, n);
    BigSub(t, t, y, n);
    EccModSigned(t, t, n, p, n);
    out->infinity = false;
    memcpy(out->x, u, n * sizeof(BigWord));
    memcpy(out->y, t, n * sizeof(BigWord));
    return true;
}

bool EccPointAdd(EccPoint* out, const EccPoint* P, const EccPoint* Q, const EccCurve* curve)
{
    // Only Q may be infinity; an infinite P fails. out may be either input, since nothing is
    // stored before the inputs are last read.
    if (!SameShape(P, curve) || !SameShape(Q, curve) || !SameShape(out, curve) || P->infinity)
        return false;
    const size_t n = curve->words;
    const BigWord* p = curve->p;
    Work x1, y1, x2, y2, t, u, lambda;
    Reduce(x1, P->x, p, n);
    Reduce(y1, P->y, p, n);
    if (Q->infinity)
    {
        out->infinity = false;
        memcpy(out->x, x1, n * sizeof(BigWord));
        memcpy(out->y, y1, n * sizeof(BigWord));
        return true;
    }
    Reduce(x2, Q->x, p, n);
    Reduce(y2, Q->y, p, n);
    // Equal residues must be caught before the slope, because x2 - x1 would be zero and have no
    // inverse.
    if (BigCompare(x1, x2, n) == 0)
    {
        // The same point is doubled; a point and its negative cancel.
        if (BigCompare(y1, y2, n) == 0)
            return EccPointDouble(out, P, curve);
        SetInfinity(out);
        return true;
    }
    // lambda = (y2 - y1) / (x2 - x1)
    BigSub(t, x2, x1, n);
    EccModInverseSigned(u, t, p, n);
    BigSub(t, y2, y1, n);
    EccModMulSigned(lambda, t, u, p, n);
    // x3 = lambda^2 - x1 - x2; y3 = lambda (x1 - x3) - y1
    BigModMul(t, lambda, lambda, p, n);
    BigSub(t, t, x1, n);
    BigSub(t, t, x2, n);
    EccModSigned(u, t, n, p, n); // u = x3
    BigSub(t, x1, u, n);
    // x1 - x3 may be negative, and the plain BigModMul would read it as a huge unsigned number.
    EccModMulSigned(t, lambda, t, p, n);
    BigSub(t, t, y1, n);
    EccModSigned(t, t, n, p, n);
    out->infinity = false;
    memcpy(out->x, u, n * sizeof(BigWord));
    memcpy(out->y, t, n * sizeof(BigWord));
    return true;
}

// Elliptic curves over prime fields: the named-curve table of SEC 2 with the
// test curve "F17" in front, curve and point records, point arithmetic,
// scalar multiplication, key generation and ECDSA.  The PKCS#11 EC engines,
// the key coder, the card drivers and the attribute checks build on it.
//
// Numbers are BigNumbers (BigNumber.h) of (byte size + 8) / 8 words.  Points
// and curves own their numbers.  The affine single steps (EccPointDouble,
// EccPointAdd) follow the textbook formulas; scalar multiplication, key
// generation and ECDSA run in projective coordinates with Montgomery field
// arithmetic and complete addition formulas, without branches or table
// look-ups that depend on secret scalar bits, and give the same affine
// results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der/crypto/BigNumber.h"

// Largest coordinate size of a curve record (explicit parameters included)
// and the word count of its numbers.
constexpr size_t kEccMaxBytes = 128;
constexpr size_t kEccMaxWords = (kEccMaxBytes + 8) / 8;

struct EccPoint
{
    bool infinity = false; // the point at infinity (coordinates then zero)
    size_t words = 0;      // word count of x and y
    BigNumber x = nullptr;
    BigNumber y = nullptr;
};

struct EccCurve
{
    uint64_t bits = 0;          // field size in bits
    uint64_t bytes = 0;         // coordinate size in bytes, (bits + 7) / 8
    const char* name = nullptr; // table name; null until an explicit curve is identified
    const char* oid = nullptr;  // dotted identifier text ("" for the test curve)
    size_t words = 0;           // word count of every number, (bytes + 8) / 8
    BigNumber p = nullptr;      // field prime
    BigNumber a = nullptr;      // curve y^2 = x^3 + a x + b
    BigNumber b = nullptr;
    EccPoint g;            // base point
    BigNumber n = nullptr; // order of the base point
};

// ---- Named-curve table ------------------------------------------------------

// Bit size of the curve named by its name (any case) or dotted identifier.
bool EccCurveBits(const char* nameOrOid, uint64_t& bits);
// The same for a DER OBJECT IDENTIFIER element (tag, length, value).
bool EccCurveBitsFromOid(const uint8_t* oid, size_t length, uint64_t& bits);
// Copies the table name of the curve when it is shorter than the capacity;
// the bit size goes to bits when that is not null.
bool EccCurveName(const char* nameOrOid, char* name, size_t capacity, uint64_t* bits);
// The table row at index (0 first; the test curve, which has no identifier,
// is skipped) and advances index; false after the last row.
bool EccEnumCurves(const char*& name, uint64_t& bits, size_t& index);

// New curve record from the table; null for an unknown curve or short memory.
EccCurve* EccCurveFromName(const char* nameOrOid);
EccCurve* EccCurveFromOid(const uint8_t* oid, size_t length);
// Empty curve record of that coordinate size with all numbers allocated and
// zero (bits = 8 x byteSize, no name): the caller fills in explicit
// parameters and may name it with CKeyECC::IdentifyCurve.
EccCurve* EccCurveNew(size_t byteSize);
// Wipes and frees the record (null is ignored).
void EccCurveFree(EccCurve* curve);

// True when the number (of words words) equals the hexadecimal text.
bool EccHexEquals(const BigWord* number, size_t words, const char* hex);

// ---- Points -----------------------------------------------------------------

// New point at (0, 0) with (byteSize + 8) / 8 words; null for a byte size
// of 0 or above kEccMaxBytes, or when memory is short.
EccPoint* EccPointNew(size_t byteSize);
void EccPointFree(EccPoint* point);
// New point from big-endian coordinates of byteSize bytes each.
EccPoint* EccPointCreate(const uint8_t* x, const uint8_t* y, size_t byteSize);
// New point from X || Y (2 size bytes), 04 || X || Y (2 size + 1 bytes) or a
// DER OCTET STRING that fills the input and holds exactly X || Y; null for
// any other form.
EccPoint* EccPointFromEncoding(const uint8_t* encoding, size_t length, size_t byteSize);
// Both coordinates as big-endian strings of length bytes; false when they do
// not fit or the point is at infinity.
bool EccPointToBytes(const EccPoint* point, size_t length, uint8_t* x, uint8_t* y);
// y^2 = x^3 + a x + b (mod p), all numbers of words words.
bool EccPointOnCurve(const BigWord* x, const BigWord* y, const BigWord* p, const BigWord* a, const BigWord* b,
                     size_t words);
// True when the point has the curve's word count, is not at infinity, has
// coordinates below p and lies on the curve; a point off the curve traces
// "ECC - Specified point not on curve '<name>'".
bool EccPointCheck(const EccPoint* point, const EccCurve* curve);

// ---- Arithmetic ---------------------------------------------------------------
// out may be the same record as an input; all points have the curve's word count.

// out = 2P (infinity when P has y = 0); false when P is at infinity.
bool EccPointDouble(EccPoint* out, const EccPoint* P, const EccCurve* curve);
// out = P + Q: equal points are doubled, P + (-P) is the point at infinity,
// P + infinity is P; false when P is at infinity.
bool EccPointAdd(EccPoint* out, const EccPoint* P, const EccPoint* Q, const EccCurve* curve);
// out = scalar x P for a scalar of curve->words words, of which the bits 0 up
// to and including the curve's bit size count.  False, with out at infinity
// and zero coordinates, when the product is the point at infinity or P is.
bool EccPointMultiply(EccPoint* out, const EccPoint* P, const BigWord* scalar, const EccCurve* curve);
// outXY = X || Y (curve->bytes each) of scalar x point, for a big-endian
// scalar of curve->bytes bytes.  The main library's and the PKCS#11 module's
// names of the same operation.
bool EccScalarMultiply(uint8_t* outXY, const EccPoint* point, const uint8_t* scalar, const EccCurve* curve);
bool EccMultiplyPoint(uint8_t* outXY, const EccPoint* point, const uint8_t* scalar, const EccCurve* curve);
// New key pair: d in [1, n) from the random generator, (X, Y) = d x G; each
// output holds curve->bytes bytes, big-endian.
bool EccGenerateKey(uint8_t* d, uint8_t* x, uint8_t* y, const EccCurve* curve);

// Residues in [0, modulus) of values that may be negative, held in two's
// complement: value of valueWords words; a x b and value^-1 of words words.
// The inverse of a value that shares a factor with the modulus is zero.
void EccModSigned(BigWord* out, const BigWord* value, size_t valueWords, const BigWord* modulus,
                  size_t words);
void EccModMulSigned(BigWord* out, const BigWord* a, const BigWord* b, const BigWord* modulus, size_t words);
void EccModInverseSigned(BigWord* out, const BigWord* value, const BigWord* modulus, size_t words);

// ---- ECDSA --------------------------------------------------------------------

// signature = r || s (curve->bytes each) over a hash of at most curve->bytes
// bytes with the private value d (curve->bytes bytes).  The nonce is k when
// given (self-tests), else drawn from the random generator.
bool EcdsaSign(uint8_t* signature, const uint8_t* d, const uint8_t* k, const uint8_t* hash, size_t hashLength,
               const EccCurve* curve);
// True when r || s is a valid signature of the hash under the public point
// (X, Y) (curve->bytes each).
bool EcdsaVerify(const uint8_t* signature, const uint8_t* x, const uint8_t* y, const uint8_t* hash,
                 size_t hashLength, const EccCurve* curve);
// Hash the data with the digest that fits the coordinate size (64 bytes and
// more SHA-512, 48 SHA-384, 32 SHA-256, 20 SHA-1; false below 20), then sign
// or verify as above.
bool EccSignWithHash(uint8_t* signature, const uint8_t* d, const uint8_t* data, size_t length,
                     const EccCurve* curve);
bool EccVerifyWithHash(const uint8_t* signature, const uint8_t* x, const uint8_t* y, const uint8_t* data,
                       size_t length, const EccCurve* curve);

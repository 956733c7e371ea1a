// The dedicated path of the curve secp521r1 (P-521) behind the curve code's
// entry points: its own field arithmetic modulo the Mersenne prime 2^521 - 1
// (EccP521Field.h), points in Jacobian coordinates (x = X / Z^2,
// y = Y / Z^3; Z = 0 is the point at infinity) and three scalar products:
//  - k G over a precomputed table of the multiples j 32^w G, j = 1..16, for
//    the 105 windows of 5 bits of a scalar (signed digits, one mixed
//    addition per window and no doublings); key generation and signing;
//  - k P for a point from outside, in signed 5-bit windows over the
//    multiples 1 P .. 16 P (ECDH);
//  - u1 G + u2 Q for verification, which handles public values only and may
//    branch on them: the table for u1 G, a width-5 NAF for u2 Q.
// The first two read every table entry with masks and run the same steps for
// every scalar: no branch and no memory address depends on the scalar.  The
// point code is shared with P-256 (EccJacobian.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum class EccP521Path
{
    kGeneric,  // the generic core
    kPortable, // the dedicated path on the 128-bit-integer kernel
    kAdx,      // the dedicated path on the BMI2/ADX kernel
};

// The path the P-521 operations take: the fastest one this processor has,
// unless a test or a benchmark picks another (kAdx only where the processor
// has BMI2 and ADX).
EccP521Path& EccP521Selected();
const char* EccP521PathName(EccP521Path path);

// True when the numbers (9 words each) are P-521's p, a, b, G and n.
bool EccP521Matches(const uint64_t* p, const uint64_t* a, const uint64_t* b, const uint64_t* gx,
                    const uint64_t* gy, const uint64_t* n);
// True when (x, y) (plain, 9 words each) is a point of the curve with both
// coordinates below p.
bool EccP521OnCurve(const uint64_t* x, const uint64_t* y);

// Affine x, y (plain, 9 words) = k G for a scalar of `words` words (at most
// 9, any value).  The scalar is reduced modulo n first, without a branch.
// False when the product is the point at infinity (k a multiple of n).
bool EccP521MultiplyBase(uint64_t* x, uint64_t* y, const uint64_t* k, size_t words);
// The same for k P, P = (px, py) a point of the curve (EccP521OnCurve).
bool EccP521MultiplyPoint(uint64_t* x, uint64_t* y, const uint64_t* px, const uint64_t* py, const uint64_t* k,
                          size_t words);
// True when the x coordinate of u1 G + u2 Q, reduced modulo n, equals r
// (u1, u2, r below n; Q a point of the curve): the check of an ECDSA
// signature.
bool EccP521VerifyCombination(const uint64_t* u1, const uint64_t* u2, const uint64_t* qx, const uint64_t* qy,
                              const uint64_t* r);

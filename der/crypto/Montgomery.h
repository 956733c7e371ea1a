// Montgomery arithmetic modulo an odd number m of n significant words, with
// R = 2^(64 n).  A value x is held as x R mod m, so that a product needs no
// division: MontMul(a R, b R) = a b R.  Used by the modular exponentiation,
// which does thousands of products with one modulus.
#pragma once

#include <cstddef>

#include "der/crypto/BigNumber.h"

struct MontModulus
{
    const BigWord* m; // odd modulus, top word non-zero
    size_t n;         // its word count
    BigWord n0;       // -m^-1 mod 2^64
};

// Sets up the record for m (odd, n significant words).
void MontSetup(MontModulus& mod, const BigWord* m, size_t n);

// rr = R^2 mod m, computed by constant-time doubling and squaring (no division
// whose time could depend on a secret modulus such as an RSA prime); m > 1;
// t is a scratch area of 2n words.
void MontSquareOfR(BigWord* rr, const MontModulus& mod, BigWord* t);

// out = 2^exponent mod m for exponent > 64 n, by the same constant-time
// doublings and squares (for Montgomery forms of other radixes); m > 1; t as
// for MontSquareOfR.
void MontPowerOfTwo(BigWord* out, const MontModulus& mod, size_t exponent, BigWord* t);

// out = a b R^-1 mod m for a, b < m.  t is a scratch area of 2n words; out may
// be a or b.
void MontMul(BigWord* out, const BigWord* a, const BigWord* b, const MontModulus& mod, BigWord* t);

// out = a^2 R^-1 mod m for a < m; t as for MontMul.
void MontSqr(BigWord* out, const BigWord* a, const MontModulus& mod, BigWord* t);

// out = t R^-1 mod m for t < m R held in 2n words; t is destroyed.
void MontReduce(BigWord* out, BigWord* t, const MontModulus& mod);

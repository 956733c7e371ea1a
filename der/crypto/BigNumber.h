// Multi-precision unsigned integers for RSA and the elliptic curves.
//
// A number is a plain array of 64-bit words, least significant word first,
// always passed together with its word count; the caller owns the array.
// Numbers loaded from L bytes get (L + 8) / 8 words, one spare word when L is
// a multiple of 8, so that curve arithmetic has room for a carry.
//
// The arithmetic works in stack work areas sized for operands of up to
// BIG_MAX_WORDS words and products of up to BIG_MAX_PRODUCT_WORDS words (RSA
// moduli up to 4,096 bits).  Longer operands still give correct results,
// through wiped heap work areas.  Every work area is wiped before a function
// returns, because the numbers are often private keys.
//
// Unless a function says otherwise, outputs may be the same arrays as inputs.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t BigWord;
typedef BigWord* BigNumber;

constexpr size_t BIG_MAX_WORDS = 65;
constexpr size_t BIG_MAX_PRODUCT_WORDS = 2 * BIG_MAX_WORDS;

// ---- Allocation and conversion -------------------------------------------

// New zeroed number of (length + 8) / 8 words, loaded from the big-endian
// bytes when they are given; null when memory is short.  Freed with free(),
// or with BigFree, which wipes it first.
BigNumber BigAlloc(const uint8_t* bytes, size_t length);

// Wipes a number of the given word count and frees it (null is ignored).
void BigFree(BigNumber number, size_t words);

// Loads big-endian bytes: the last byte is the least significant; bytes that
// do not fit into the words are dropped at the front; words above the last
// byte are zeroed.
void BigFromBytes(BigWord* number, size_t words, const uint8_t* bytes, size_t length);

// Writes the number big-endian and right-aligned; leading bytes beyond the
// number are zero; a number longer than the bytes gives its low-order bytes.
void BigToBytes(uint8_t* bytes, size_t length, const BigWord* number, size_t words);

// Loads hexadecimal text (even length, at most 2 x byteSize digits) into
// (byteSize + 8) / 8 words.  False for an odd or too long text, a decoding
// failure, short memory or a null number.
bool BigFromHex(BigWord* number, const char* hex, size_t byteSize);

// Fixed-length big-endian output of exactly length bytes.  A word count of 0
// means (length + 8) / 8.  False, and nothing written, when length exceeds
// words x 8.
bool EccNumberToBytes(const BigWord* number, size_t words, uint8_t* bytes, size_t length);

// Sets the number to 2^bit; all words are zeroed first and nothing is set when
// the bit lies beyond the words.
void BigAssign2Exp(BigWord* number, size_t bit, size_t words);

// Count of words up to and including the top non-zero one (0 for zero).
size_t BigSignificantWords(const BigWord* number, size_t words);

// ---- Arithmetic (n = word count) -------------------------------------------

// 1 when a > b, 0 when equal, -1 when a < b.
int BigCompare(const BigWord* a, const BigWord* b, size_t n);

// sum = a + b; returns the carry out (0 or 1).
BigWord BigAdd(BigWord* sum, const BigWord* a, const BigWord* b, size_t n);

// difference = a - b; returns the borrow out (0 or 1).
BigWord BigSub(BigWord* difference, const BigWord* a, const BigWord* b, size_t n);

// out = in << bits over n words; returns the bits shifted out of the top word
// (in general the word that would follow the top word).  0 bits copies.
BigWord BigShiftLeft(BigWord* out, const BigWord* in, size_t bits, size_t n);

// out = in >> bits over n words; returns the bits shifted out of the bottom
// word, left-aligned (the word that would precede the bottom word).
BigWord BigShiftRight(BigWord* out, const BigWord* in, size_t bits, size_t n);

// Full 128-bit product of two words, low word first.
void BigDigitMul(BigWord out[2], BigWord a, BigWord b);

// out = in + digit x b over n words; returns the carry word.  A digit of 0
// returns 0 with out equal to in.
BigWord BigAddDigitMul(BigWord* out, const BigWord* in, BigWord digit, const BigWord* b, size_t n);

// product (2n words) = a x b.
void BigMul(BigWord* product, const BigWord* a, const BigWord* b, size_t n);

// quotient (dividend words) and remainder (divisor words) of the division;
// either output may be null.  Both outputs are cleared before being filled;
// a divisor of zero leaves both cleared.
void BigDivide(BigWord* quotient, BigWord* remainder, const BigWord* dividend, size_t dividendWords,
               const BigWord* divisor, size_t divisorWords);

// remainder (modulus words) = value mod modulus; zero for a zero modulus.
void BigMod(BigWord* remainder, const BigWord* value, size_t valueWords, const BigWord* modulus,
            size_t modulusWords);

// out = (a x b) mod modulus, all of n words; zero for a zero modulus.
void BigModMul(BigWord* out, const BigWord* a, const BigWord* b, const BigWord* modulus, size_t n);

// out = base^exponent mod modulus (base, modulus and out of n words).  A base
// not below the modulus is reduced first; a zero modulus gives zero.  Odd
// moduli use Montgomery arithmetic; exponents of more than 64 bits run in
// fixed windows with constant-time table access.  The modulus is taken as
// public (its Montgomery setup uses a division); secret moduli and
// exponents go through BigModExpSecret.
void BigModExp(BigWord* out, const BigWord* base, const BigWord* exponent, size_t exponentWords,
               const BigWord* modulus, size_t n);

// BigModExp for a secret exponent of exponentWords words and a secret
// modulus (private RSA exponents and primes): every bit of those words is
// worked through in fixed windows, leading zeros included, and the
// Montgomery setup avoids divisions, so that neither the values nor the
// exponent's length change the time.
void BigModExpSecret(BigWord* out, const BigWord* base, const BigWord* exponent, size_t exponentWords,
                     const BigWord* modulus, size_t n);

// One exponentiation of BigModExpSecretPair: out = base^exponent mod modulus.
struct BigModExpTask
{
    BigWord* out; // n words, like base and modulus
    const BigWord* base;
    const BigWord* exponent;
    size_t exponentWords;
    const BigWord* modulus;
};

// Two BigModExpSecret of the same word count n at once (the CRT halves of an
// RSA private operation): side by side where the processor's kernel gains
// by it, else one after the other.  Outputs may be any of the inputs.
void BigModExpSecretPair(const BigModExpTask* tasks, size_t n);

// out = value^-1 mod modulus; zero when there is no inverse (value and
// modulus not coprime, or a modulus of zero or one).  Odd moduli take the
// fast path of BigModInverseOdd.
void BigModInverse(BigWord* out, const BigWord* value, const BigWord* modulus, size_t n);

// out = value^-1 mod modulus for an odd modulus above one of at most
// BIG_MAX_WORDS significant words (value of any size); true when the inverse
// exists, else false with out zeroed.
bool BigModInverseOdd(BigWord* out, const BigWord* value, const BigWord* modulus, size_t n);

// out = greatest common divisor of a and b (gcd(0, 0) = 0).
void BigGcd(BigWord* out, const BigWord* a, const BigWord* b, size_t n);

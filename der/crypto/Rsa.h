// Software RSA: the raw public and private operations that the PKCS#11
// engines wrap in their paddings, key-pair generation with the module's own
// code or with OpenSSL's libcrypto, and the conversion between an RsaKey and
// the attribute set of a key object.
//
// Numbers are big-endian byte strings inside the key and BigNumber words in
// the arithmetic; moduli up to 4,096 bits.  Results are CK_RV numbers:
// 0 success, CKR_HOST_MEMORY (2) out of memory, CKR_ATTRIBUTE_VALUE_INVALID
// (0x13) for unusable key parameters, RSA_FAILED (0x30) for bad data or a
// failed generation.  Private values and every intermediate are wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der/crypto/BigNumber.h"
#include "pkcs11/types/Pkcs11.h"

// Bad data, a key that cannot be used, or a failed generation.
constexpr CK_RV RSA_FAILED = 0x30;
// Largest modulus handled, in bits.
constexpr uint64_t RSA_MAX_MODULUS_BITS = 4096;

// Positions of the values in RsaKey::value, in the order of the attribute
// types CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
// CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT.
enum RsaPart
{
    RSA_N = 0,
    RSA_E = 1,
    RSA_D = 2,
    RSA_P = 3,
    RSA_Q = 4,
    RSA_DP = 5,
    RSA_DQ = 6,
    RSA_QINV = 7,
    RSA_PARTS = 8
};

// One value of a key: an owned big-endian byte string (malloc'd, wiped
// before free) and its length.
struct RsaValue
{
    uint8_t* data;
    uint64_t length;
};

// An RSA key as the caller owns it, usually on the stack: RsaKeyInit before
// use, RsaKeyFree after.  No virtual operations.
struct RsaKey
{
    CK_ATTRIBUTE_TYPE type[RSA_PARTS]; // the attribute type of each value
    bool privateKey;                   // the six private values are present
    uint64_t modulusBits;              // modulus length in bytes x 8
    RsaValue value[RSA_PARTS];
    char* generator;           // who produced the key (malloc'd); null: this module
    uint64_t generatorVersion; // version belonging to the generator text
};

// Stores the eight attribute types and clears everything else.
void RsaKeyInit(RsaKey& key);
// Wipes and frees the eight values and the generator text; the key is then
// as after RsaKeyInit.
void RsaKeyFree(RsaKey& key);

// Initialises a caller's key and frees it on every way out of a scope.
class RsaKeyHold
{
public:
    explicit RsaKeyHold(RsaKey& key) : m_key(key) { RsaKeyInit(m_key); }
    ~RsaKeyHold() { RsaKeyFree(m_key); }
    RsaKeyHold(const RsaKeyHold&) = delete;
    RsaKeyHold& operator=(const RsaKeyHold&) = delete;

private:
    RsaKey& m_key;
};
// Replaces one value with a copy of the bytes (length 0 clears it); false
// when memory is short.
bool RsaKeySetValue(RsaKey& key, RsaPart part, const uint8_t* bytes, size_t length);
// Replaces the generator text with a copy (null clears it); false when
// memory is short.
bool RsaKeySetGenerator(RsaKey& key, const char* text, uint64_t version);

// data = data^e mod n in place.  length must equal the modulus length and the
// value must be below the modulus, else "Rsa - Illegal length of data" and
// RSA_FAILED with the data unchanged.
CK_RV RsaPublic(const RsaKey& key, uint8_t* data, size_t length);

// data = data^d mod n in place, through the Chinese remainder theorem when
// the key has usable CRT values and its public exponent (the result is then
// checked with e before it is released), else with the full exponent
// ("Rsa - Slow operation").  The input is blinded with a fresh random factor,
// used once, whenever e is known (the factors of a thread are made a few at a
// time for the key in use and kept wiped until used).  length must equal the modulus length; a value not
// below the modulus gives "Rsa - Illegal data".  RSA_FAILED leaves the data
// unchanged.
CK_RV RsaPrivate(const RsaKey& key, uint8_t* data, size_t length);

// data = data^d mod n in place with the full private exponent (blinded when
// e is known); the same checks as RsaPrivate.
CK_RV RsaPrivateNoCrt(const RsaKey& key, uint8_t* data, size_t length);

// A new key pair of modulusBits bits (a multiple of 16, 512 to 4096) with
// the given public exponent (odd, at least 3), made by the module's own
// prime search.  The key must be fresh (RsaKeyInit); on failure nothing is
// stored.  CKR_ATTRIBUTE_VALUE_INVALID for sizes or exponents that cannot
// give a key, RSA_FAILED when the prime search fails.
CK_RV RsaGenerateKey(uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength, RsaKey& key);

// Builds the complete private key from e (exponentLength bytes, held in
// (exponentLength + 8) / 8 words) and the primes p and q (primeWords words
// each): n = p q, d = e^-1 mod (p - 1)(q - 1), dP, dQ, qInv = q^-1 mod p;
// the primes are swapped first when p < q.  n and d are stored with
// modulusBits / 8 bytes, p, q, dP, dQ, qInv with modulusBits / 16 bytes, e
// with exponentLength bytes.  RSA_FAILED for numbers that give no key (e not
// invertible, p = q, values too long for the sizes), CKR_HOST_MEMORY when a
// value cannot be allocated; the key is left untouched on failure.
CK_RV RsaComputeKey(uint64_t modulusBits, size_t exponentLength, const BigWord* e, const BigWord* p,
                    const BigWord* q, size_t primeWords, RsaKey& key);
// The same from big-endian bytes; p and q have modulusBits / 16 bytes each.
CK_RV RsaComputeKeyFromBytes(uint64_t modulusBits, size_t exponentLength, const uint8_t* e, const uint8_t* p,
                             const uint8_t* q, RsaKey& key);

// Searches the odd range low..high (words words each) from a random start
// in steps of step (even) for a probable prime: 0 with the prime in out,
// -1 when the random generator failed, -2 when no prime lies between the
// start and the end of the range.
int PrimeGenerate(BigWord* out, const BigWord* low, const BigWord* high, BigWord step, size_t words);
// Trial division by the small primes, then Miller-Rabin rounds with random
// bases, as many as the size needs for an error below 2^-100.
bool PrimeProbable(const BigWord* a, size_t words);
// The Miller-Rabin rounds for a candidate of `bits` bits.
int PrimeMillerRabinRounds(size_t bits);
// 2^a mod a == 2 (Fermat's test to base 2); kept as a quick pre-check.
bool PrimeFermatTest(const BigWord* a, size_t words);
// gcd(a, b) == 1 for numbers of `words` words.
bool RsaCoprime(const BigWord* a, size_t words, const BigWord* b);
// gcd(p - 1, e) == 1; e has `words` words like p.
bool RsaPrimeFilter(const BigWord* p, size_t words, const BigWord* e);

// A key pair from OpenSSL's libcrypto, loaded by name at run time (the
// library of [Pkcs11] OpenSSL, default "libcrypto.so.3"): true with the key
// complete (p > q) and the generator's version number and text (at most 63
// characters, buffer of 64); false when the library is absent or fails.
bool OpenSslGenerateRsaKey(uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength, RsaKey& key,
                           uint64_t* generatorVersion, char* generatorName, size_t nameSize);

// Names the library OpenSslGenerateRsaKey loads instead of the configured
// one (tests); null returns to the configuration.
void RsaSetOpenSslLibrary(const char* name);

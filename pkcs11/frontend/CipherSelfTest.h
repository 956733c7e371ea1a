// The known-answer test of the block and stream ciphers, run at library
// initialisation when [Pkcs11] VerifyAlgorithms is on: DES, RC2, RC4 and
// AES-128 each encrypt a fixed block under a fixed key, must give the
// stored value, and must decrypt it back.  Trace messages begin
// "EngineDigest - ".
#pragma once

#include <cstdint>

// The expected ciphertexts of the test's key and plaintext.
struct CipherKnownAnswers
{
    uint8_t des[8];
    uint8_t rc2[8];
    uint8_t rc4[8];
    uint8_t aes[16];
};

// The key 75 43 74 55 09 02 85 39 (for AES followed by 8 zero bytes).
extern const uint8_t kCipherSelfTestKey[8];
// The text testtest (for AES followed by 8 zero bytes).
extern const uint8_t kCipherSelfTestPlaintext[8];
// The values of the published algorithms for that key and text.
extern const CipherKnownAnswers kCipherKnownAnswers;

// True when every cipher gives its expected value and decrypts it back.
bool CipherSelfTest();
// The test against any expected values: a DES, RC2 or RC4 failure makes
// the result false and the test goes on; an AES failure ends it.
bool CipherSelfTestWith(const CipherKnownAnswers& expected);

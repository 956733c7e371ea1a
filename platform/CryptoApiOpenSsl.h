// The RSA and digest work of the CryptoAPI stand-ins, done by OpenSSL's
// libcrypto, loaded by name ("libcrypto.so.3") at the first use.  Private
// keys travel as DER RSAPrivateKey; numbers as big-endian magnitudes.  Every
// function answers false when libcrypto cannot be loaded or the work fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

bool OsslRsaGenerate(uint32_t bits, std::vector<uint8_t>& privateKey);
bool OsslRsaPublic(const std::vector<uint8_t>& privateKey, std::vector<uint8_t>& modulus,
                   std::vector<uint8_t>& exponent);
// PKCS#1 v1.5 signature of a hash value under the digest named ("MD5",
// "SHA1", "SHA256", "SHA384", "SHA512").
bool OsslRsaSignHash(const std::vector<uint8_t>& privateKey, const char* digest, const uint8_t* hash,
                     size_t hashLength, std::vector<uint8_t>& signature);
// PKCS#1 v1.5 decryption.
bool OsslRsaDecrypt(const std::vector<uint8_t>& privateKey, const uint8_t* input, size_t length,
                    std::vector<uint8_t>& plain);
bool OsslSha1(const uint8_t* data, size_t length, uint8_t digest[20]);

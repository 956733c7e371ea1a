// PBKDF2 (RFC 8018, PKCS #5 v2) with HMAC-SHA-1 as the pseudo-random
// function.
#pragma once

#include <cstddef>
#include <cstdint>

// Derives keyLength bytes into out.  An iteration count of 0 acts as 1.  Any
// salt length is accepted.  False, with nothing written, when out is null,
// keyLength is 0 or keyLength needs more than 2^32 - 1 blocks.
bool Pbkdf2Sha1(const uint8_t* phrase, size_t phraseLength, const uint8_t* salt, size_t saltLength,
                uint32_t iterations, uint8_t* out, size_t keyLength);

// Block blockIndex (counted from 1) of the derived key: U1 = HMAC(phrase,
// salt || index as 4 big-endian bytes), Uj = HMAC(phrase, Uj-1), block = U1
// XOR ... XOR Uc.
void Pbkdf2Sha1Block(const uint8_t* phrase, size_t phraseLength, const uint8_t* salt, size_t saltLength,
                     uint32_t iterations, uint8_t out[20], uint32_t blockIndex);

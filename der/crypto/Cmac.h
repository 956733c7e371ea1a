// AES-CMAC (RFC 4493, NIST SP 800-38B) with AES-128, AES-192 or AES-256
// keys.  The block, the subkeys and the MAC are 16 bytes whatever the key
// size; only the cipher's key schedule differs.
#pragma once

#include <cstddef>
#include <cstdint>

// True for the key lengths CMAC takes here: 16, 24 and 32 bytes.
bool AesCmacKeyLengthValid(size_t keyLength);

// The two subkeys: L = AES(key, 0^128); K1 = L << 1 (XOR 0x87 into the last
// byte when a bit was shifted out); K2 = K1 << 1 likewise.  False, with
// nothing written, for a key that is null or not 16, 24 or 32 bytes long.
bool AesCmacSubkeys(const uint8_t* key, size_t keyLength, uint8_t k1[16], uint8_t k2[16]);

// The 16-byte MAC of the whole message under a 16-, 24- or 32-byte key.
// False, with nothing written, for a key of another length or none.
bool AesCmac(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[16]);

// The AES-128 forms: the same with a 16-byte key.
void AesCmacSubkeys(const uint8_t key[16], uint8_t k1[16], uint8_t k2[16]);
void AesCmac(const void* data, size_t length, const uint8_t key[16], uint8_t out[16]);

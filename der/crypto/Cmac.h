// AES-128-CMAC (RFC 4493, NIST SP 800-38B).
#pragma once

#include <cstddef>
#include <cstdint>

// The two subkeys: L = AES-128(key, 0^128); K1 = L << 1 (XOR 0x87 into the
// last byte when a bit was shifted out); K2 = K1 << 1 likewise.
void AesCmacSubkeys(const uint8_t key[16], uint8_t k1[16], uint8_t k2[16]);

// The 16-byte MAC of the whole message under a 16-byte key.
void AesCmac(const void* data, size_t length, const uint8_t key[16], uint8_t out[16]);

// One-shot HMAC (RFC 2104) over each SHA variant: the MAC of the whole
// message under the key.  Keys longer than the hash block (64 bytes for
// SHA-1/224/256, 128 for SHA-384/512) are hashed first.
#pragma once

#include <cstddef>
#include <cstdint>

void HmacSha1(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[20]);
void HmacSha224(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[28]);
void HmacSha256(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[32]);
void HmacSha384(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[48]);
void HmacSha512(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[64]);

// MD5 (RFC 1321).  Kept for the formats and card profiles that still name
// it; not for new signatures.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5State
{
    uint32_t state[4]; // chaining words A, B, C, D
    uint64_t count;    // bytes hashed so far
    uint8_t buffer[64];
};

// Sets the initial words of RFC 1321 and a zero count.
void Md5Init(Md5State& context);
// Compresses blocks whole 64-byte blocks of data into the chaining words.
void Md5Transform(uint32_t state[4], const uint8_t* data, size_t blocks);
void Md5Update(Md5State& context, const void* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void Md5Final(Md5State& context, uint8_t out[16]);

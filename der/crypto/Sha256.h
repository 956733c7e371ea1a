// SHA-256 and SHA-224 (FIPS 180-4); SHA-224 is SHA-256 with its own initial
// words and the output cut to 28 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256State
{
    uint32_t state[8]; // chaining words H0..H7
    uint64_t count;    // bytes hashed so far (64 bits: no limit at 4 GiB)
    uint8_t buffer[64];
};

// The round constants of FIPS 180-4, shared with the vector code paths.
extern const uint32_t kSha256K[64];

// Set the initial words of SHA-224 or SHA-256 and a zero count.
void Sha224Init(Sha256State& context);
void Sha256Init(Sha256State& context);
// Compresses blocks whole 64-byte blocks of data into the chaining words, on
// the fastest code path of this processor.
void Sha256Transform(uint32_t state[8], const uint8_t* data, size_t blocks);
void Sha256Update(Sha256State& context, const void* data, size_t length);
// Write the 32- or 28-byte digest and wipe the context.
void Sha256Final(Sha256State& context, uint8_t out[32]);
void Sha224Final(Sha256State& context, uint8_t out[28]);

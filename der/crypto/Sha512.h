// SHA-512 and SHA-384 (FIPS 180-4); SHA-384 is SHA-512 with its own initial
// words and the output cut to 48 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha512State
{
    uint64_t state[8]; // chaining words H0..H7
    uint64_t count;    // bytes hashed so far
    uint8_t buffer[128];
};

// Set the initial words of SHA-384 or SHA-512 and a zero count.
void Sha384Init(Sha512State& context);
void Sha512Init(Sha512State& context);
// Compresses blocks whole 128-byte blocks of data into the chaining words.
void Sha512Transform(uint64_t state[8], const uint8_t* data, size_t blocks);
void Sha512Update(Sha512State& context, const void* data, size_t length);
// Write the 64- or 48-byte digest and wipe the context.
void Sha512Final(Sha512State& context, uint8_t out[64]);
void Sha384Final(Sha512State& context, uint8_t out[48]);

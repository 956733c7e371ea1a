// SHA-1 (FIPS 180-4).  Sha1Context is shared: certificate, key, random,
// configuration and card code hash with it directly.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context
{
    uint32_t state[5]; // chaining words H0..H4
    uint64_t count;    // bytes hashed so far (64 bits: no limit at 4 GiB)
    uint8_t buffer[64];
};

// The initial words of FIPS 180-4, for code that sets them itself.
inline constexpr uint32_t kSha1Initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Sets the initial words and a zero count.
void Sha1Init(Sha1Context& context);
// Compresses blocks whole 64-byte blocks of data into the chaining words, on
// the fastest code path of this processor.
void Sha1Transform(uint32_t state[5], const uint8_t* data, size_t blocks);
void Sha1Update(Sha1Context& context, const void* data, size_t length);
// Writes the 20-byte digest and wipes the context.
void Sha1Final(Sha1Context& context, uint8_t out[20]);
// hash = SHA-1(hash), `rounds` times over, for a 20-byte value (iterated
// key derivations): each round is one compression of a fixed padded block,
// the value, the end mark and the bit length 160, with no buffering.
void Sha1Iterate(uint8_t hash[20], uint64_t rounds);
// Sha1Iterate on two separate values at once (two derivations that run side
// by side).  With the SHA instructions the two chains share one loop, so
// the pair takes about the time of one; elsewhere they run one after the
// other.
void Sha1IteratePair(uint8_t first[20], uint8_t second[20], uint64_t rounds);

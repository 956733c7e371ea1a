// Compression functions of SHA-1 and SHA-256 over whole 64-byte blocks, one
// per code path; DigestCpu picks among them.  Internal to der/crypto.
#pragma once

#include <cstddef>
#include <cstdint>

void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
void Sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks);

#if defined(__x86_64__) || defined(__i386__)
#define UVN_DIGEST_X86 1
void Sha1BlocksSsse3(uint32_t state[5], const uint8_t* data, size_t blocks);
void Sha1BlocksAvx2(uint32_t state[5], const uint8_t* data, size_t blocks);
void Sha1BlocksShaNi(uint32_t state[5], const uint8_t* data, size_t blocks);
// state = the chaining words of SHA-1(state as 20 bytes), `rounds` times
// over, without leaving the registers.
void Sha1IterateShaNi(uint32_t state[5], uint64_t rounds);
// The same for two separate states at once, their rounds interleaved.
void Sha1IteratePairShaNi(uint32_t first[5], uint32_t second[5], uint64_t rounds);
void Sha256BlocksSsse3(uint32_t state[8], const uint8_t* data, size_t blocks);
void Sha256BlocksAvx2(uint32_t state[8], const uint8_t* data, size_t blocks);
void Sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks);
#endif

typedef void (*Sha1BlocksFunction)(uint32_t state[5], const uint8_t* data, size_t blocks);
typedef void (*Sha256BlocksFunction)(uint32_t state[8], const uint8_t* data, size_t blocks);

// The functions of the active path.
Sha1BlocksFunction DigestSha1Blocks();
Sha256BlocksFunction DigestSha256Blocks();

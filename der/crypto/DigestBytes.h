// Byte-order helpers of the digest code: big- and little-endian loads and
// stores of whole words, and the two buffer helpers that other code uses to
// turn block buffers into host-order words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t LoadBe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t LoadBe64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline uint32_t LoadLe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void StoreBe32(uint8_t* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void StoreBe64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void StoreLe32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

inline void StoreLe64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

inline uint32_t Rotl32(uint32_t x, unsigned n)
{
    return (x << n) | (x >> ((32 - n) & 31));
}

inline uint32_t Rotr32(uint32_t x, unsigned n)
{
    return (x >> n) | (x << ((32 - n) & 31));
}

inline uint64_t Rotr64(uint64_t x, unsigned n)
{
    return (x >> n) | (x << ((64 - n) & 63));
}

// Reverses the byte order inside each word of wordSize bytes (2, 4 or 8) of
// the first byteCount bytes of buffer; a trailing partial word is left alone.
void DigestSwapBytes(void* buffer, size_t byteCount, size_t wordSize);

// Copies the whole 32-bit words among the first byteCount bytes of in to out
// (byteCount rounded down to a multiple of 4).
void DigestCopyWords(void* out, const void* in, size_t byteCount);

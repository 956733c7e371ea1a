// Block buffering and final padding shared by MD5, SHA-1 and SHA-2: input is
// hashed in place whenever whole blocks are at hand, and only the remainder
// is copied into the context's block buffer.  Internal to der/crypto.
#pragma once

#include "der/crypto/DigestBytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Adds length bytes to a context of block size B whose byte count is count;
// blocks(pointer, n) compresses n whole blocks.
template <size_t B, typename Blocks>
inline void DigestBufferedUpdate(uint8_t* buffer, uint64_t& count, const uint8_t* data, size_t length,
                                 Blocks blocks)
{
    if (!length)
        return;
    size_t used = static_cast<size_t>(count % B);
    count += length;
    if (used)
    {
        const size_t take = length < B - used ? length : B - used;
        std::memcpy(buffer + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used < B)
            return;
        blocks(buffer, 1);
    }
    if (length >= B)
    {
        blocks(data, length / B);
        data += length / B * B;
        length %= B;
    }
    if (length)
        std::memcpy(buffer, data, length);
}

// Appends the padding of MD5, SHA-1 and SHA-256 (0x80, zero bytes, the bit
// length in 8 bytes) and compresses the last one or two blocks.
template <typename Blocks>
inline void DigestPad64(uint8_t* buffer, uint64_t count, bool bigEndian, Blocks blocks)
{
    size_t used = static_cast<size_t>(count % 64);
    buffer[used++] = 0x80;
    if (used > 56)
    {
        std::memset(buffer + used, 0, 64 - used);
        blocks(buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    if (bigEndian)
        StoreBe64(buffer + 56, count << 3);
    else
        StoreLe64(buffer + 56, count << 3);
    blocks(buffer, 1);
}

// The padding of SHA-384 and SHA-512: 0x80, zero bytes, the bit length in 16
// big-endian bytes.
template <typename Blocks> inline void DigestPad128(uint8_t* buffer, uint64_t count, Blocks blocks)
{
    size_t used = static_cast<size_t>(count % 128);
    buffer[used++] = 0x80;
    if (used > 112)
    {
        std::memset(buffer + used, 0, 128 - used);
        blocks(buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 112 - used);
    StoreBe64(buffer + 112, count >> 61);
    StoreBe64(buffer + 120, count << 3);
    blocks(buffer, 1);
}

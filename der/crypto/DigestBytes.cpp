/*
 * Reverses or copies whole words in raw buffers; a null pointer makes either call do nothing.
 */
#include "der/crypto/DigestBytes.h"

#include <algorithm>

void DigestSwapBytes(void* buffer, size_t byteCount, size_t wordSize)
{
    if (!buffer || wordSize < 2)
        return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (size_t offset = 0; offset + wordSize <= byteCount; offset += wordSize)
        std::reverse(p + offset, p + offset + wordSize);
}

void DigestCopyWords(void* out, const void* in, size_t byteCount)
{
    // memmove lets the ranges overlap; 11 bytes round down to 8.
    if (out && in)
        std::memmove(out, in, byteCount & ~size_t(3));
}

// Bounded inflation of the compressed forms cards and minidrivers keep.
#pragma once

#include <cstdint>

// Inflates a zlib (windowBits 15) or gzip (31) stream into at most capacity
// bytes, in memory; false on any inflate error or when the stream does not
// end within capacity.  *produced is the count of bytes written.
bool CardInflate(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t capacity,
                 int windowBits, uint64_t* produced);

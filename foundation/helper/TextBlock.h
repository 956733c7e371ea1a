// Heap blocks handed to callers by the text conversions.  Every new result of
// the conversion helpers is one malloc block that the caller releases with
// free(); text results always carry a terminating zero behind their length.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

// A new block of length + 1 bytes holding the data and a terminating zero, or
// null when the allocation fails.
inline char* TextBlockNew(const void* data, size_t length)
{
    char* block = static_cast<char*>(malloc(length + 1));
    if (!block)
        return nullptr;
    if (length)
        memcpy(block, data, length);
    block[length] = 0;
    return block;
}

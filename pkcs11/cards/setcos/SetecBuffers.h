// The secret-bearing blocks of the SetCOS family's drivers (and of the
// families built on it): a zeroed heap block wiped when it goes, and the
// scope that marks the commands of its life as carrying secrets.
#pragma once

#include "foundation/util/SecureWipe.h"

#include <cstdint>
#include <new>

namespace setec
{

// A zeroed block for key images and PIN-bearing contents, wiped when it
// goes; data is null when there was no memory.
struct WipedBuffer
{
    explicit WipedBuffer(uint64_t n) : size(n), data(new (std::nothrow) uint8_t[n == 0 ? 1 : n]()) {}
    ~WipedBuffer()
    {
        if (data != nullptr)
        {
            SecureWipe(data, size);
            delete[] data;
        }
    }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    uint64_t size;
    uint8_t* data;
};

// Sets sensitiveCommand for the commands of its life.
struct Hidden
{
    explicit Hidden(uint8_t* flag) : m_flag(flag) { *m_flag = 1; }
    ~Hidden() { *m_flag = 0; }
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;
    uint8_t* m_flag;
};

} // namespace setec

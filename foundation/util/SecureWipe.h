// Overwrites memory that held a secret in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstring>

inline void SecureWipe(void* data, size_t length)
{
    if (data && length)
        explicit_bzero(data, length);
}

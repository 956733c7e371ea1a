// Overwrites memory that held a secret in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

inline void SecureWipe(void* data, size_t length)
{
    if (data && length)
        explicit_bzero(data, length);
}

// The same for a text that held a secret, which is left empty.
inline void SecureWipeText(std::string& text)
{
    SecureWipe(text.data(), text.size());
    text.clear();
}

// Compares two byte strings of the same length in time that depends only on
// the length, so that a MAC, digest or PIN check tells an attacker nothing
// about where the first difference lies.
inline bool SecureEqual(const void* a, const void* b, size_t length)
{
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

// RC4 (the published ARCFOUR key schedule and generator).
#pragma once

#include <cstddef>
#include <cstdint>

struct Rc4Context
{
    uint32_t i;
    uint32_t j;
    uint8_t state[256]; // the permutation

    // The permutation is as secret as the key itself.
    ~Rc4Context();
};

// Sets up the permutation from the key repeated over 256 steps; i = j = 0.
// An empty key leaves the identity permutation.
void Rc4SetKey(Rc4Context& context, const uint8_t* key, size_t keyLength);

// XORs length bytes with the key stream, continuing the stream from the
// previous call.  out may equal in.
void Rc4Crypt(Rc4Context& context, uint8_t* out, const uint8_t* in, size_t length);

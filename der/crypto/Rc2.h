// RC2 (RFC 2268) single-block primitives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der/crypto/CipherFlags.h"

struct Rc2Context
{
    // Effective key bits T1, set by the caller before Rc2SetKey: 1 to 1,024;
    // 0 or less means the key length in bits.
    int32_t effectiveBits;
    // The 64 expanded key words K[0..63], 16-bit values each kept in 32 bits.
    uint32_t key[64];

    // The expanded key is as secret as the key itself.
    ~Rc2Context();
};

// RFC 2268 key expansion with the context's effective key bits.  Keys
// longer than 128 bytes use their first 128 bytes; effective bits above
// 1,024 count as 1,024.  An empty key clears the key words.
void Rc2SetKey(Rc2Context& context, const uint8_t* key, size_t keyLength);

// One 8-byte block: encryption, or decryption with kCipherDecrypt.  out may
// equal in.
void Rc2CryptBlock(const Rc2Context& context, unsigned flags, uint8_t out[8], const uint8_t in[8]);

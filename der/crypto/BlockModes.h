// ECB and CBC chaining over any single-block cipher call.  The block call is
// a callable (out, in) that may work in place.  Lengths must be whole
// blocks: another length returns false and writes nothing.  The chaining
// block iv holds the last cipher block on return, so a following call
// continues the chain.  out may equal in (no other overlap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/util/SecureWipe.h"

template <size_t BlockSize, typename BlockCall>
bool BlockEcbCrypt(BlockCall&& crypt, uint8_t* out, const uint8_t* in, size_t length)
{
    if (length % BlockSize != 0 || (length && (!out || !in)))
        return false;
    for (size_t offset = 0; offset < length; offset += BlockSize)
        crypt(out + offset, in + offset);
    return true;
}

template <size_t BlockSize, typename BlockCall>
bool BlockCbcEncrypt(BlockCall&& encrypt, uint8_t* iv, uint8_t* out, const uint8_t* in, size_t length)
{
    if (length % BlockSize != 0 || !iv || (length && (!out || !in)))
        return false;
    uint8_t chain[BlockSize];
    std::memcpy(chain, iv, BlockSize);
    for (size_t offset = 0; offset < length; offset += BlockSize)
    {
        for (size_t i = 0; i < BlockSize; ++i)
            chain[i] ^= in[offset + i];
        encrypt(chain, chain);
        std::memcpy(out + offset, chain, BlockSize);
    }
    std::memcpy(iv, chain, BlockSize);
    SecureWipe(chain, sizeof(chain));
    return true;
}

template <size_t BlockSize, typename BlockCall>
bool BlockCbcDecrypt(BlockCall&& decrypt, uint8_t* iv, uint8_t* out, const uint8_t* in, size_t length)
{
    if (length % BlockSize != 0 || !iv || (length && (!out || !in)))
        return false;
    uint8_t chain[BlockSize];
    uint8_t cipher[BlockSize];
    uint8_t plain[BlockSize];
    std::memcpy(chain, iv, BlockSize);
    for (size_t offset = 0; offset < length; offset += BlockSize)
    {
        // Keep the cipher block: decrypting in place overwrites it.
        std::memcpy(cipher, in + offset, BlockSize);
        decrypt(plain, cipher);
        for (size_t i = 0; i < BlockSize; ++i)
            out[offset + i] = plain[i] ^ chain[i];
        std::memcpy(chain, cipher, BlockSize);
    }
    std::memcpy(iv, chain, BlockSize);
    SecureWipe(plain, sizeof(plain));
    return true;
}

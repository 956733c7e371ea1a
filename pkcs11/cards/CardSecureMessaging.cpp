/*
 * Draws random bytes free of zeros and encodes BER lengths.
 */
#include "pkcs11/cards/CardSecureMessaging.h"

#include "der/crypto/Random.h"

bool CardRandomNonZero(uint8_t* out, size_t n)
{
    if (RandomGenerate(out, static_cast<int64_t>(n)) != CKR_OK)
        return false;
    // Redraws just the zero bytes, one at a time, and leaves the others as first drawn.
    for (size_t i = 0; i < n; ++i)
        while (out[i] == 0)
            if (RandomGenerate(out + i, 1) != CKR_OK)
                return false;
    return true;
}

// The length must fit 16 bits and out needs up to three bytes: 0x1234 gives 82 12 34.
size_t CardPutBerLength(uint8_t* out, uint64_t length)
{
    if (length < 0x80)
    {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    if (length < 0x100)
    {
        out[0] = 0x81;
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    out[0] = 0x82;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
    return 3;
}

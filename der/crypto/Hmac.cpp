/*
 * Computes one-shot MACs by building a keyed state as a temporary, running a single Compute over
 * the whole message and letting the destructor wipe the key-derived states when the statement
 * ends.
 */
#include "der/crypto/Hmac.h"

#include "der/crypto/HmacState.h"

void HmacSha1(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[20])
{
    // The array bound on out is not enforced by the language, so the caller must provide the full
    // digest length.
    HmacState<HmacHashSha1>(key, keyLength).Compute(data, length, out);
}

void HmacSha224(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[28])
{
    HmacState<HmacHashSha224>(key, keyLength).Compute(data, length, out);
}

void HmacSha256(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[32])
{
    HmacState<HmacHashSha256>(key, keyLength).Compute(data, length, out);
}

void HmacSha384(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[48])
{
    HmacState<HmacHashSha384>(key, keyLength).Compute(data, length, out);
}

void HmacSha512(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t out[64])
{
    HmacState<HmacHashSha512>(key, keyLength).Compute(data, length, out);
}

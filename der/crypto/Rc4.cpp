/*
 * Turns a key into a shuffled 256-byte permutation, then keeps shuffling it to draw the bytes
 * XORed with the data, so one function both encrypts and decrypts.
 */
#include "der/crypto/Rc4.h"

#include "foundation/util/SecureWipe.h"

Rc4Context::~Rc4Context()
{
    SecureWipe(this, sizeof(*this));
}

void Rc4SetKey(Rc4Context& context, const uint8_t* key, size_t keyLength)
{
    for (unsigned n = 0; n < 256; ++n)
        context.state[n] = static_cast<uint8_t>(n);
    context.i = 0;
    context.j = 0;
    // Leaving here keeps the loop below from reading key[0].
    if (!key || keyLength == 0)
        return;
    uint8_t j = 0;
    size_t k = 0;
    for (unsigned n = 0; n < 256; ++n)
    {
        // The cast wraps the sum modulo 256: 250 + 10 gives index 4.
        j = static_cast<uint8_t>(j + context.state[n] + key[k]);
        if (++k == keyLength)
            k = 0;
        const uint8_t swap = context.state[n];
        context.state[n] = context.state[j];
        context.state[j] = swap;
    }
    SecureWipe(&j, sizeof(j));
}

void Rc4Crypt(Rc4Context& context, uint8_t* out, const uint8_t* in, size_t length)
{
    uint8_t i = static_cast<uint8_t>(context.i);
    uint8_t j = static_cast<uint8_t>(context.j);
    uint8_t* s = context.state;
    for (size_t n = 0; n < length; ++n)
    {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = s[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        out[n] = in[n] ^ s[static_cast<uint8_t>(si + sj)];
    }
    // Stored back so that data split over several calls meets the same key stream as in one call.
    context.i = i;
    context.j = j;
}

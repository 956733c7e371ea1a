// Conversions, comparisons, additions, shifts and products of multi-precision
// numbers.

#include "der/crypto/BigNumber.h"

#include <cstdlib>
#include <cstring>

#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/BigNumberWork.h"
#include "foundation/helper/Encoding.h"
#include "foundation/util/SecureWipe.h"

// ---- Allocation and conversion -------------------------------------------

BigNumber BigAlloc(const uint8_t* bytes, size_t length)
{
    size_t words = (length + 8) / 8;
    BigNumber number = static_cast<BigNumber>(calloc(words, sizeof(BigWord)));
    if (number && bytes)
        BigFromBytes(number, words, bytes, length);
    return number;
}

void BigFree(BigNumber number, size_t words)
{
    if (!number)
        return;
    SecureWipe(number, words * sizeof(BigWord));
    free(number);
}

void BigFromBytes(BigWord* number, size_t words, const uint8_t* bytes, size_t length)
{
    if (!bytes)
        length = 0;
    for (size_t i = 0; i < words; ++i)
    {
        BigWord w = 0;
        for (size_t k = 0; k < 8; ++k)
        {
            size_t fromEnd = 8 * i + k; // byte index counted from the last byte
            if (fromEnd < length)
                w |= (BigWord)bytes[length - 1 - fromEnd] << (8 * k);
        }
        number[i] = w;
    }
}

void BigToBytes(uint8_t* bytes, size_t length, const BigWord* number, size_t words)
{
    for (size_t fromEnd = 0; fromEnd < length; ++fromEnd)
    {
        size_t word = fromEnd / 8;
        bytes[length - 1 - fromEnd] = word < words ? (uint8_t)(number[word] >> (8 * (fromEnd % 8))) : 0;
    }
}

bool BigFromHex(BigWord* number, const char* hex, size_t byteSize)
{
    if (!number || !hex)
        return false;
    size_t length = strlen(hex);
    if (length % 2 != 0 || length > 2 * byteSize)
        return false;
    uint8_t* buffer = new (std::nothrow) uint8_t[byteSize + 1];
    if (!buffer)
        return false;
    memset(buffer, 0, byteSize + 1);
    int64_t count = HexDecode(hex, length, buffer, byteSize);
    bool ok = count >= 0;
    if (ok)
    {
        // Right-align the decoded bytes in the buffer of byteSize bytes.
        size_t n = (size_t)count;
        memmove(buffer + byteSize - n, buffer, n);
        memset(buffer, 0, byteSize - n);
        BigFromBytes(number, (byteSize + 8) / 8, buffer, byteSize);
    }
    SecureWipe(buffer, byteSize + 1);
    delete[] buffer;
    return ok;
}

bool EccNumberToBytes(const BigWord* number, size_t words, uint8_t* bytes, size_t length)
{
    if (words == 0)
        words = (length + 8) / 8;
    if (length > words * 8)
        return false;
    BigToBytes(bytes, length, number, words);
    return true;
}

void BigAssign2Exp(BigWord* number, size_t bit, size_t words)
{
    KernelZero(number, words);
    if (bit / 64 < words)
        number[bit / 64] = (BigWord)1 << (bit % 64);
}

size_t BigSignificantWords(const BigWord* number, size_t words)
{
    return KernelSignificant(number, words);
}

// ---- Comparison, addition, shifts ------------------------------------------

int BigCompare(const BigWord* a, const BigWord* b, size_t n)
{
    while (n > 0)
    {
        --n;
        if (a[n] != b[n])
            return a[n] > b[n] ? 1 : -1;
    }
    return 0;
}

BigWord BigAdd(BigWord* sum, const BigWord* a, const BigWord* b, size_t n)
{
    return KernelAdd(sum, a, b, n);
}

BigWord BigSub(BigWord* difference, const BigWord* a, const BigWord* b, size_t n)
{
    return KernelSub(difference, a, b, n);
}

BigWord BigShiftLeft(BigWord* out, const BigWord* in, size_t bits, size_t n)
{
    if (bits < 64 && n > 0)
    {
        // The common case, from the top down so that out may be in.
        const unsigned b = (unsigned)bits;
        if (b == 0)
        {
            KernelCopy(out, in, n);
            return 0;
        }
        BigWord spill = in[n - 1] >> (64 - b);
        for (size_t i = n - 1; i > 0; --i)
            out[i] = (in[i] << b) | (in[i - 1] >> (64 - b));
        out[0] = in[0] << b;
        return spill;
    }
    const size_t wordShift = bits / 64;
    const unsigned bitShift = (unsigned)(bits % 64);
    // Word i of the result joins in[i - wordShift] with the high bits of the
    // word below it; words outside the number count as 0, and i = n is what
    // is shifted out of the top.
    auto at = [&](size_t i, size_t below) -> BigWord
    { return (i >= wordShift + below && i - wordShift - below < n) ? in[i - wordShift - below] : 0; };
    auto word = [&](size_t i) -> BigWord
    { return bitShift == 0 ? at(i, 0) : (at(i, 0) << bitShift) | (at(i, 1) >> (64 - bitShift)); };
    BigWord spill = word(n);
    // From the top down, so that out may be in.
    for (size_t i = n; i-- > 0;)
        out[i] = word(i);
    return spill;
}

BigWord BigShiftRight(BigWord* out, const BigWord* in, size_t bits, size_t n)
{
    if (bits < 64 && n > 0)
    {
        // The common case, from the bottom up so that out may be in.
        const unsigned b = (unsigned)bits;
        if (b == 0)
        {
            KernelCopy(out, in, n);
            return 0;
        }
        BigWord spill = in[0] << (64 - b);
        for (size_t i = 0; i + 1 < n; ++i)
            out[i] = (in[i] >> b) | (in[i + 1] << (64 - b));
        out[n - 1] = in[n - 1] >> b;
        return spill;
    }
    const size_t wordShift = bits / 64;
    const unsigned bitShift = (unsigned)(bits % 64);
    // Word j of the result is in[j + wordShift] >> bitShift joined with the low
    // bits of the word above; j = -1 is what falls off the bottom.
    auto at = [&](size_t k) -> BigWord { return k < n ? in[k] : 0; };
    BigWord spill;
    if (bitShift == 0)
        spill = wordShift >= 1 ? at(wordShift - 1) : 0;
    else
        spill = wordShift >= 1 ? (at(wordShift - 1) >> bitShift) | (at(wordShift) << (64 - bitShift))
                               : at(0) << (64 - bitShift);
    // From the bottom up, so that out may be in.
    for (size_t j = 0; j < n; ++j)
    {
        BigWord lo = at(j + wordShift);
        out[j] = bitShift == 0 ? lo : (lo >> bitShift) | (at(j + wordShift + 1) << (64 - bitShift));
    }
    return spill;
}

// ---- Products ------------------------------------------------------------------

void BigDigitMul(BigWord out[2], BigWord a, BigWord b)
{
    BigDouble p = (BigDouble)a * b;
    out[0] = (BigWord)p;
    out[1] = (BigWord)(p >> 64);
}

BigWord BigAddDigitMul(BigWord* out, const BigWord* in, BigWord digit, const BigWord* b, size_t n)
{
    if (digit == 0)
    {
        if (out != in)
            KernelCopy(out, in, n);
        return 0;
    }
    BigWord c = 0;
    for (size_t i = 0; i < n; ++i)
    {
        BigDouble p = (BigDouble)digit * b[i] + in[i] + c;
        out[i] = (BigWord)p;
        c = (BigWord)(p >> 64);
    }
    return c;
}

void BigMul(BigWord* product, const BigWord* a, const BigWord* b, size_t n)
{
    if (n == 0)
        return;
    const size_t na = KernelSignificant(a, n);
    const size_t nb = KernelSignificant(b, n);
    CBigNumberWork<BIG_MAX_PRODUCT_WORDS> t(2 * n);
    if (!t.Ok())
    {
        memset(product, 0, 2 * n * sizeof(BigWord));
        return;
    }
    // Built in the work area, so that product may be a or b.
    if (na && nb)
    {
        if (a == b)
            KernelSqr(t.Data(), a, na);
        else
            KernelMul(t.Data(), a, na, b, nb);
    }
    memcpy(product, t.Data(), 2 * n * sizeof(BigWord));
}

// Reading a scalar for the curve products, shared by the generic core
// (EccEngine.h) and the dedicated paths (EccJacobian.h): a run of its bits,
// and its width-5 NAF for the products of public scalars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

// The bit reads are forced inline except in the instrumented builds (see
// EccEngine.h).
#ifdef UVN_ECC_LEAN
#define ECC_SCALAR_INLINE inline
#else
#define ECC_SCALAR_INLINE inline __attribute__((always_inline))
#endif

// Bits [position, position + count) of a scalar of `words` words (count
// below 64; bits beyond the words and below bit 0 read as zero).  The words
// read depend on the position only.
ECC_SCALAR_INLINE uint64_t EccBits(const uint64_t* k, size_t words, int64_t position, unsigned count)
{
    uint64_t value;
    if (position < 0)
        value = words ? k[0] << -position : 0;
    else
    {
        const size_t word = (size_t)position / 64, shift = (size_t)position % 64;
        value = word < words ? k[word] >> shift : 0;
        if (shift && word + 1 < words)
            value |= k[word + 1] << (64 - shift);
    }
    return value & (((uint64_t)1 << count) - 1);
}

// The number of digits the width-5 NAF of a W-word scalar may have.
template <size_t W> constexpr size_t kEccNafDigits = 64 * W + 1;

// Width-5 NAF of a public scalar of W words: digits odd in [-15, 15] or 0,
// least significant first; returns their count (at most kEccNafDigits<W>).
template <size_t W> size_t EccNaf5(int8_t* digits, const uint64_t* k)
{
    uint64_t t[W + 1] = {};
    memcpy(t, k, W * sizeof(uint64_t));
    size_t count = 0;
    auto nonzero = [&t]
    {
        uint64_t any = 0;
        for (uint64_t word : t)
            any |= word;
        return any != 0;
    };
    while (nonzero())
    {
        int d = 0;
        if (t[0] & 1)
        {
            d = (int)(t[0] & 31);
            if (d >= 16)
                d -= 32;
            // t -= d, which clears the low five bits.
            unsigned long long v;
            unsigned char c;
            if (d > 0)
            {
                c = _subborrow_u64(0, t[0], (uint64_t)d, &v);
                t[0] = v;
                for (size_t i = 1; i <= W; ++i)
                {
                    c = _subborrow_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
            else
            {
                c = _addcarry_u64(0, t[0], (uint64_t)-d, &v);
                t[0] = v;
                for (size_t i = 1; i <= W; ++i)
                {
                    c = _addcarry_u64(c, t[i], 0, &v);
                    t[i] = v;
                }
            }
        }
        digits[count++] = (int8_t)d;
        for (size_t i = 0; i < W; ++i)
            t[i] = (t[i] >> 1) | (t[i + 1] << 63);
        t[W] >>= 1;
    }
    return count;
}

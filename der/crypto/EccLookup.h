// The constant-time table read of the dedicated curve paths
// (EccJacobian.h): the entry of a given number from a row of Count entries,
// reading every entry and masking each by a comparison of its number with
// the one wanted, so that neither a branch nor an address depends on it.
// SSE2 (part of every x86-64) moves 16 bytes at a time; AVX2, chosen at run
// time when the processor has it, 32.
#pragma once

#include <cpuid.h>

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

inline bool EccDetectAvx2()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    // OSXSAVE and AVX, the operating system keeping the upper halves (XCR0
    // bits 1 and 2), then AVX2.
    if (!(ecx & (1u << 27)) || !(ecx & (1u << 28)))
        return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6)
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 5));
}

// Detected once; tests may switch it off to run the SSE2 form.
inline bool& EccLookupAvx2Enabled()
{
    static bool enabled = EccDetectAvx2();
    return enabled;
}

// r = entry number `index` (1..Count; 0 gives zeros) of row, 16 bytes at a
// time.  T is a whole number of 16-byte vectors.
template <size_t Count, class T> inline void EccLookupSse2(T& r, const T* row, uint64_t index)
{
    constexpr size_t vectors = sizeof(T) / sizeof(__m128i);
    static_assert(sizeof(T) % sizeof(__m128i) == 0, "entries are whole vectors");
    __m128i acc[vectors];
    for (size_t v = 0; v < vectors; ++v)
        acc[v] = _mm_setzero_si128();
    const __m128i wanted = _mm_set1_epi32((int)index);
    __m128i number = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    const __m128i* entry = reinterpret_cast<const __m128i*>(row);
    for (size_t j = 0; j < Count; ++j)
    {
        number = _mm_add_epi32(number, one);
        const __m128i hit = _mm_cmpeq_epi32(number, wanted);
#pragma GCC unroll 16
        for (size_t v = 0; v < vectors; ++v)
            acc[v] = _mm_or_si128(acc[v], _mm_and_si128(hit, _mm_loadu_si128(entry + v)));
        entry += vectors;
    }
    __m128i* out = reinterpret_cast<__m128i*>(&r);
    for (size_t v = 0; v < vectors; ++v)
        _mm_storeu_si128(out + v, acc[v]);
}

// The same 32 bytes at a time, an odd 16 bytes at the end of an entry
// taken by the lower half of a vector.
template <size_t Count, class T>
__attribute__((target("avx2"), noinline)) void EccLookupAvx2(T& r, const T* row, uint64_t index)
{
    constexpr size_t wide = sizeof(T) / sizeof(__m256i);
    constexpr bool half = sizeof(T) % sizeof(__m256i) != 0;
    static_assert(sizeof(T) % sizeof(__m128i) == 0, "entries are whole vectors");
    __m256i acc[wide];
    for (size_t v = 0; v < wide; ++v)
        acc[v] = _mm256_setzero_si256();
    __m128i tail = _mm_setzero_si128();
    const __m256i wanted = _mm256_set1_epi32((int)index);
    __m256i number = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(row);
    for (size_t j = 0; j < Count; ++j)
    {
        number = _mm256_add_epi32(number, one);
        const __m256i hit = _mm256_cmpeq_epi32(number, wanted);
#pragma GCC unroll 16
        for (size_t v = 0; v < wide; ++v)
            acc[v] = _mm256_or_si256(
                acc[v],
                _mm256_and_si256(hit, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry) + v)));
        if constexpr (half)
            tail = _mm_or_si128(tail, _mm_and_si128(_mm256_castsi256_si128(hit),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                        entry + wide * sizeof(__m256i)))));
        entry += sizeof(T);
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(&r);
    for (size_t v = 0; v < wide; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + v, acc[v]);
    if constexpr (half)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + wide * sizeof(__m256i)), tail);
}

// r = entry number `index` of row on the widest form this processor runs.
template <size_t Count, class T> inline void EccLookup(T& r, const T* row, uint64_t index)
{
    if (EccLookupAvx2Enabled())
        EccLookupAvx2<Count, T>(r, row, index);
    else
        EccLookupSse2<Count, T>(r, row, index);
}

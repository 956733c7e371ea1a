// The x86-64 row loops on BMI2 (mulx) and ADX (adcx, adox), chosen at run
// time when the processor has them: two independent carry chains per row.
#pragma once

#include <cpuid.h>

#include <cstddef>

#include "der/crypto/BigNumber.h"

inline bool KernelDetectAdx()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & (1u << 8)) && (ebx & (1u << 19));
}

// Whether the BMI2/ADX loops are used: detected once; tests may switch it off
// to run the portable loops on the same processor.
inline bool& KernelAdxEnabled()
{
    static bool enabled = KernelDetectAdx();
    return enabled;
}

inline bool KernelHasAdx()
{
    return KernelAdxEnabled();
}

// r[0..n) += a[0..n) x d for n >= 1; returns the carry word.  The carry of
// each low half into the next word runs on CF (adcx), the addition of r on OF
// (adox), so the two chains do not wait for each other.  Single words first,
// then blocks of four.
inline __attribute__((always_inline)) BigWord KernelMulAddRowAdx(BigWord* r, const BigWord* a, size_t n,
                                                                 BigWord d)
{
    BigWord carry, lo, hi, zero;
    // rcx counts up from minus the word count to 0, indexing from the ends
    // of the arrays (lea and jrcxz leave CF and OF alone).
    size_t single = n % 4;
    const BigWord* aSingleEnd = a + single;
    BigWord* rSingleEnd = r + single;
    const BigWord* aEnd = a + n;
    BigWord* rEnd = r + n;
    size_t index = 0 - single;
    __asm__ volatile("xor %k[c], %k[c]\n\t" // carry word 0, CF and OF cleared
                     "jrcxz 3f\n\t"
                     "4:\n\t"
                     "mulx (%[as],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox (%[rs],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], (%[rs],%%rcx,8)\n\t"
                     "mov %[hi], %[c]\n\t"
                     "lea 1(%%rcx), %%rcx\n\t"
                     "jrcxz 3f\n\t"
                     "jmp 4b\n\t"
                     "3:\n\t"
                     "mov %[blocks], %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "1:\n\t"
                     "mulx (%[ae],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox (%[re],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], (%[re],%%rcx,8)\n\t"
                     "mulx 8(%[ae],%%rcx,8), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox 8(%[re],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 8(%[re],%%rcx,8)\n\t"
                     "mulx 16(%[ae],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox 16(%[re],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 16(%[re],%%rcx,8)\n\t"
                     "mulx 24(%[ae],%%rcx,8), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox 24(%[re],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 24(%[re],%%rcx,8)\n\t"
                     "lea 4(%%rcx), %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "mov $0, %k[z]\n\t"
                     "adcx %[z], %[c]\n\t"
                     "adox %[z], %[c]\n\t"
                     : [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(zero), "+c"(index)
                     : [as] "r"(aSingleEnd), [rs] "r"(rSingleEnd), [ae] "r"(aEnd), [re] "r"(rEnd),
                       [blocks] "r"(0 - (n - single)), "d"(d)
                     : "cc", "memory");
    return carry;
}

// Doubles t[0..2n) and adds the squares a[i]^2 at word 2i, n >= 1: the
// doubling runs on OF (adox x, x is 2x plus the bit shifted out below), the
// squares on CF.
inline __attribute__((always_inline)) void KernelDoubleAddSquaresAdx(BigWord* t, const BigWord* a, size_t n)
{
    BigWord lo, hi, x0, x1, word;
    __asm__ volatile("xor %k[lo], %k[lo]\n\t" // CF and OF cleared
                     "1:\n\t"
                     "mov (%[a]), %%rdx\n\t"
                     "mulx %%rdx, %[lo], %[hi]\n\t"
                     "mov (%[t]), %[x0]\n\t"
                     "mov 8(%[t]), %[x1]\n\t"
                     "adox %[x0], %[x0]\n\t"
                     "adox %[x1], %[x1]\n\t"
                     "adcx %[lo], %[x0]\n\t"
                     "adcx %[hi], %[x1]\n\t"
                     "mov %[x0], (%[t])\n\t"
                     "mov %[x1], 8(%[t])\n\t"
                     "lea 8(%[a]), %[a]\n\t"
                     "lea 16(%[t]), %[t]\n\t"
                     "lea -1(%%rcx), %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     : [lo] "=&r"(lo), [hi] "=&r"(hi), [x0] "=&r"(x0), [x1] "=&r"(x1),
                       "=&d"(word), [a] "+r"(a), [t] "+r"(t), "+c"(n)
                     :
                     : "cc", "memory");
}

// Montgomery reduction rows, n >= 1: for each i < n, u = t[i] n0 and
// t[i..i+n) += u m, with the row's carry word and the running top bit added
// into t[i+n].  Returns the top bit above t[2n).  Flags are free between rows,
// since each row starts by clearing CF and OF.
inline __attribute__((always_inline)) BigWord KernelReduceRowsAdx(BigWord* t, const BigWord* m, size_t n,
                                                                  BigWord n0)
{
    size_t single = n % 4;
    const BigWord* mS = m + single; // singles: index -single .. 0 from here
    const BigWord* mE = m + n;      // blocks: index -(n - single) .. 0 from here
    BigWord* tp = t;
    BigWord* tS = t + single;
    BigWord* tE = t + n;
    size_t negSingle = 0 - single;
    size_t negBlocks = 0 - (n - single);
    size_t rows = n;
    BigWord top = 0, carry, lo, hi, index, u;
    __asm__ volatile("5:\n\t"
                     "mov (%[tp]), %%rdx\n\t"
                     "imul %[n0], %%rdx\n\t" // u makes word i zero
                     "xor %k[c], %k[c]\n\t"  // CF and OF cleared
                     "mov %[negS], %%rcx\n\t"
                     "jrcxz 3f\n\t"
                     "4:\n\t"
                     "mulx (%[mS],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox (%[tS],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], (%[tS],%%rcx,8)\n\t"
                     "mov %[hi], %[c]\n\t"
                     "lea 1(%%rcx), %%rcx\n\t"
                     "jrcxz 3f\n\t"
                     "jmp 4b\n\t"
                     "3:\n\t"
                     "mov %[negB], %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "1:\n\t"
                     "mulx (%[mE],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox (%[tE],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], (%[tE],%%rcx,8)\n\t"
                     "mulx 8(%[mE],%%rcx,8), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox 8(%[tE],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 8(%[tE],%%rcx,8)\n\t"
                     "mulx 16(%[mE],%%rcx,8), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox 16(%[tE],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 16(%[tE],%%rcx,8)\n\t"
                     "mulx 24(%[mE],%%rcx,8), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox 24(%[tE],%%rcx,8), %[lo]\n\t"
                     "mov %[lo], 24(%[tE],%%rcx,8)\n\t"
                     "lea 4(%%rcx), %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "mov $0, %k[lo]\n\t"
                     "adcx %[lo], %[c]\n\t"
                     "adox %[lo], %[c]\n\t" // the row's carry word
                     // t[i + n] += carry + top; top = the carry out (at most one bit).
                     "mov %[top], %[hi]\n\t"
                     "xor %k[top], %k[top]\n\t"
                     "add %[c], (%[tE])\n\t"
                     "adc $0, %[top]\n\t"
                     "add %[hi], (%[tE])\n\t"
                     "adc $0, %[top]\n\t"
                     "lea 8(%[tp]), %[tp]\n\t"
                     "lea 8(%[tS]), %[tS]\n\t"
                     "lea 8(%[tE]), %[tE]\n\t"
                     "decq %[rows]\n\t"
                     "jnz 5b\n\t"
                     : [top] "+&r"(top), [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [tp] "+r"(tp),
                       [tS] "+r"(tS), [tE] "+r"(tE), [rows] "+m"(rows), "=&c"(index), "=&d"(u)
                     : [mS] "r"(mS), [mE] "r"(mE), [n0] "m"(n0), [negS] "m"(negSingle), [negB] "m"(negBlocks)
                     : "cc", "memory");
    return top;
}

// The same two loops fully unrolled for a word count N known at compile time
// (the common RSA sizes): N is even, addressing is base plus displacement, and
// there is no loop overhead inside a row.

// r[0..N) += a[0..N) x d for N >= 1; returns the carry word.
template <size_t N>
inline __attribute__((always_inline)) BigWord KernelMulAddRowAdxFixed(BigWord* r, const BigWord* a, BigWord d)
{
    static_assert(N >= 1, "at least one word");
    BigWord carry, lo, hi;
    __asm__ volatile("xor %k[c], %k[c]\n\t"
                     ".set .Lbig_off, 0\n\t"
                     ".if %c[odd]\n\t"
                     "mulx (%[a]), %[lo], %[c]\n\t"
                     "adox (%[r]), %[lo]\n\t"
                     "mov %[lo], (%[r])\n\t"
                     ".set .Lbig_off, 8\n\t"
                     ".endif\n\t"
                     ".rept %c[half]\n\t"
                     "mulx .Lbig_off(%[a]), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox .Lbig_off(%[r]), %[lo]\n\t"
                     "mov %[lo], .Lbig_off(%[r])\n\t"
                     "mulx .Lbig_off+8(%[a]), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox .Lbig_off+8(%[r]), %[lo]\n\t"
                     "mov %[lo], .Lbig_off+8(%[r])\n\t"
                     ".set .Lbig_off, .Lbig_off+16\n\t"
                     ".endr\n\t"
                     "mov $0, %k[lo]\n\t"
                     "adcx %[lo], %[c]\n\t"
                     "adox %[lo], %[c]\n\t"
                     : [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi)
                     : [a] "r"(a), [r] "r"(r), "d"(d), [half] "i"(N / 2), [odd] "i"(N % 2)
                     : "cc", "memory");
    return carry;
}

// Montgomery reduction rows for N words, as KernelReduceRowsAdx.
template <size_t N>
inline __attribute__((always_inline)) BigWord KernelReduceRowsAdxFixed(BigWord* t, const BigWord* m,
                                                                       BigWord n0)
{
    static_assert(N % 2 == 0 && N >= 2, "even word count");
    size_t rows = N;
    BigWord top = 0, carry, lo, hi, u;
    BigWord* tp = t;
    __asm__ volatile("5:\n\t"
                     "mov (%[tp]), %%rdx\n\t"
                     "imul %[n0], %%rdx\n\t"
                     "xor %k[c], %k[c]\n\t"
                     ".set .Lbig_off, 0\n\t"
                     ".rept %c[half]\n\t"
                     "mulx .Lbig_off(%[m]), %[lo], %[hi]\n\t"
                     "adcx %[c], %[lo]\n\t"
                     "adox .Lbig_off(%[tp]), %[lo]\n\t"
                     "mov %[lo], .Lbig_off(%[tp])\n\t"
                     "mulx .Lbig_off+8(%[m]), %[lo], %[c]\n\t"
                     "adcx %[hi], %[lo]\n\t"
                     "adox .Lbig_off+8(%[tp]), %[lo]\n\t"
                     "mov %[lo], .Lbig_off+8(%[tp])\n\t"
                     ".set .Lbig_off, .Lbig_off+16\n\t"
                     ".endr\n\t"
                     "mov $0, %k[lo]\n\t"
                     "adcx %[lo], %[c]\n\t"
                     "adox %[lo], %[c]\n\t"
                     "mov %[top], %[hi]\n\t"
                     "xor %k[top], %k[top]\n\t"
                     "add %[c], %c[bytes](%[tp])\n\t"
                     "adc $0, %[top]\n\t"
                     "add %[hi], %c[bytes](%[tp])\n\t"
                     "adc $0, %[top]\n\t"
                     "lea 8(%[tp]), %[tp]\n\t"
                     "decq %[rows]\n\t"
                     "jnz 5b\n\t"
                     : [top] "+&r"(top), [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [tp] "+r"(tp),
                       [rows] "+m"(rows), "=&d"(u)
                     : [m] "r"(m), [n0] "m"(n0), [half] "i"(N / 2), [bytes] "i"(N * 8)
                     : "cc", "memory");
    return top;
}

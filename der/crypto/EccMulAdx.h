// Montgomery multiplication modulo a 4-word modulus (the 256-bit curves) in
// x86-64 assembly on BMI2 (mulx) and ADX (adcx, adox), chosen at run time
// when the processor has them.  Each row adds a x b[i] and one reduction
// step with two independent carry chains; the six accumulator registers
// rotate from row to row, so the running value never leaves the registers.
#pragma once

#include <cpuid.h>

#include <cstdint>

inline bool EccDetectAdx()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & (1u << 8)) && (ebx & (1u << 19));
}

// Detected once; tests may switch it off to run the portable code.
inline bool& EccAdxEnabled()
{
    static bool enabled = EccDetectAdx();
    return enabled;
}

// One row: T0..T5 += a x b[i], then += q m with q = T0 n0, which clears T0.
// rax is zero throughout; r8 and r9 take the halves of each product.
#define ECC_ADX_ROW(BI, T0, T1, T2, T3, T4, T5)                                                              \
    "movq " BI "(%[b]), %%rdx\n\t"                                                                           \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%[a]), %%r8, %%r9\n\t"                                                                          \
    "adoxq %%r8, " T0 "\n\t"                                                                                 \
    "adcxq %%r9, " T1 "\n\t"                                                                                 \
    "mulxq 8(%[a]), %%r8, %%r9\n\t"                                                                          \
    "adoxq %%r8, " T1 "\n\t"                                                                                 \
    "adcxq %%r9, " T2 "\n\t"                                                                                 \
    "mulxq 16(%[a]), %%r8, %%r9\n\t"                                                                         \
    "adoxq %%r8, " T2 "\n\t"                                                                                 \
    "adcxq %%r9, " T3 "\n\t"                                                                                 \
    "mulxq 24(%[a]), %%r8, %%r9\n\t"                                                                         \
    "adoxq %%r8, " T3 "\n\t"                                                                                 \
    "adcxq %%r9, " T4 "\n\t"                                                                                 \
    "adoxq %%rax, " T4 "\n\t"                                                                                \
    "adcxq %%rax, " T5 "\n\t"                                                                                \
    "adoxq %%rax, " T5 "\n\t"                                                                                \
    "movq " T0 ", %%rdx\n\t"                                                                                 \
    "imulq 32(%[m]), %%rdx\n\t"                                                                              \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%[m]), %%r8, %%r9\n\t"                                                                          \
    "adoxq %%r8, " T0 "\n\t"                                                                                 \
    "adcxq %%r9, " T1 "\n\t"                                                                                 \
    "mulxq 8(%[m]), %%r8, %%r9\n\t"                                                                          \
    "adoxq %%r8, " T1 "\n\t"                                                                                 \
    "adcxq %%r9, " T2 "\n\t"                                                                                 \
    "mulxq 16(%[m]), %%r8, %%r9\n\t"                                                                         \
    "adoxq %%r8, " T2 "\n\t"                                                                                 \
    "adcxq %%r9, " T3 "\n\t"                                                                                 \
    "mulxq 24(%[m]), %%r8, %%r9\n\t"                                                                         \
    "adoxq %%r8, " T3 "\n\t"                                                                                 \
    "adcxq %%r9, " T4 "\n\t"                                                                                 \
    "adoxq %%rax, " T4 "\n\t"                                                                                \
    "adcxq %%rax, " T5 "\n\t"                                                                                \
    "adoxq %%rax, " T5 "\n\t"

// r = a b R^-1 mod m for a b < m R; m points to the four modulus words,
// followed directly by n0 = -m^-1 mod 2^64.  r may be a or b.
__attribute__((target("bmi2,adx"))) inline void EccMul4Adx(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                           const uint64_t* m)
{
    __asm__ volatile("xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "xorl %%r14d, %%r14d\n\t"
                     "xorl %%r15d, %%r15d\n\t"
                     // clang-format off
        ECC_ADX_ROW("0", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")
        ECC_ADX_ROW("8", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%r10")
        ECC_ADX_ROW("16", "%%r12", "%%r13", "%%r14", "%%r15", "%%r10", "%%r11")
        ECC_ADX_ROW("24", "%%r13", "%%r14", "%%r15", "%%r10", "%%r11", "%%r12")
                     // clang-format on
                     // The value is r14 r15 r10 r11 with r12 above it (0 or 1), below 2m:
                     // subtract m once unless that borrows.
                     "movq %%r14, %%r8\n\t"
                     "movq %%r15, %%r9\n\t"
                     "movq %%r10, %%rax\n\t"
                     "movq %%r11, %%rdx\n\t"
                     "subq 0(%[m]), %%r8\n\t"
                     "sbbq 8(%[m]), %%r9\n\t"
                     "sbbq 16(%[m]), %%rax\n\t"
                     "sbbq 24(%[m]), %%rdx\n\t"
                     "sbbq $0, %%r12\n\t"
                     "cmovcq %%r14, %%r8\n\t"
                     "cmovcq %%r15, %%r9\n\t"
                     "cmovcq %%r10, %%rax\n\t"
                     "cmovcq %%r11, %%rdx\n\t"
                     "movq %%r8, 0(%[r])\n\t"
                     "movq %%r9, 8(%[r])\n\t"
                     "movq %%rax, 16(%[r])\n\t"
                     "movq %%rdx, 24(%[r])\n\t"
                     :
                     : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m] "r"(m)
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

#undef ECC_ADX_ROW

// Montgomery multiplication modulo a 4-word modulus (the 256-bit curves) and
// a 6-word one (the 384-bit curves) in x86-64 assembly on BMI2 (mulx) and
// ADX (adcx, adox), chosen at run time when the processor has them.  Each
// row adds a x b[i] and one reduction step with two independent carry
// chains; the N + 2 accumulator registers rotate from row to row, so the
// running value never leaves the registers.
#pragma once

#include <cpuid.h>

#include <cstddef>
#include <cstdint>

// Multiplies field elements in Montgomery form with two-carry assembly and decides whether the
// processor can run it. The detector's answer seeds the shared flag behind EccAdxEnabled, and
// EccGenericKernelName reads that flag to report the kernel for a word count. The two products
// test nothing themselves: a caller has to check the processor first, keep the product a b below m
// R and lay out n0 right after the modulus words. Their results are below m, so they can go
// straight back in as operands. AdxPath in EccP256.cpp keeps its own detector result, so clearing
// the flag leaves it unchanged.
inline bool EccDetectAdx()
{
    // The query below writes all four registers, so all four need a place, though only ebx is read
    // afterwards. They start without a value and get one only when the query succeeds, so no bit
    // may be tested before its return value has been checked.
    unsigned eax, ebx, ecx, edx;
    // Leaf 7, subleaf 0 holds the extended feature bits. The helper compares the leaf with the
    // highest one the processor reports and returns 0 if it is not there. That check matters: a
    // raw cpuid with a leaf beyond the maximum can answer with the data of another leaf, whose
    // bits 8 and 19 would mean something else. An old processor therefore ends here with false,
    // which leads to the portable code.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    // Bit 8 of ebx is BMI2, which brings mulx, and bit 19 is ADX, which brings adcx and adox. Both
    // are required because every row mixes the three instructions, and a missing one would raise
    // an illegal instruction fault. For example, ebx = 0x80100 has both bits and gives true, while
    // 0x100 is BMI2 alone and gives false. No test of operating system support is needed as it is
    // for AVX, since these instructions use only the general registers and the flags.
    return (ebx & (1u << 8)) && (ebx & (1u << 19));
}

// Detected once; tests may switch it off to run the portable code.
inline bool& EccAdxEnabled()
{
    // The detector runs on the first call only, and the language makes that initialisation happen
    // once even if several threads arrive together. Because the function is inline, all source
    // files that include this header share the one variable. Later writes are plain stores without
    // a lock, so switch the flag only while no other thread is reading it. Nothing compares a
    // written value with the processor: set it to true only where EccDetectAdx returns true, or
    // code that trusts the flag will reach instructions the processor lacks.
    static bool enabled = EccDetectAdx();
    // The result is a reference, so a caller can assign through it, as in EccAdxEnabled() = false,
    // and the next reader sees the new value. It stays valid for the whole run because the
    // variable is static. Detection is not repeated after a write, so code that switches the flag
    // off for a while should save the old value and put that back instead of writing true.
    return enabled;
}

// The kernel of the generic core's field products for a modulus of `words`
// words, as EccMul picks it.
inline const char* EccGenericKernelName(size_t words)
{
    // The && binds tighter than the ?:, so the word count and the flag together choose the name.
    // The count is tested first: for 9 words the flag is not even looked at and the answer is the
    // portable name, whatever the processor can do. With 4 or 6 words the answer follows the flag
    // at the moment of the call, so it can change between calls. This only reports and selects
    // nothing, so a kernel for another size needs its count added here too. Both names are string
    // literals, which the caller must not free.
    return (words == 4 || words == 6) && EccAdxEnabled() ? "BMI2/ADX Montgomery product"
                                                         : "portable Montgomery product";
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
    // Only the first row needs cleared accumulators. Each row leaves its T0 at zero, and the next
    // row takes that register as T5, its empty top word. In 4-bit digits, m = 7 gives n0 = 9,
    // since 7 x 9 = 63 = -1 mod 16; T0 = 5 then gives q = 45 mod 16 = 13, and 5 + 13 x 7 = 96 ends
    // in a zero digit. After each row the value is below a + m, so one word above the four is
    // enough. The operands are bare addresses, hence the "memory" clobber.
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

// r = a b R^-1 mod m for a 6-word modulus and a b < m R, as above: m points
// to the six modulus words, followed directly by n0.  The eight accumulators
// take all general registers but the operand pointers (pinned to r13..r15)
// and mulx's three; zero for the carries comes from r8 after the last
// product of a half-row (a move leaves the flags alone), and the result's
// address waits in xmm0.  r may be a or b.
inline void EccMul6Adx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m)
{
    // The pins are part of the assembly, not a hint. Its closing steps name r13 and r14 directly
    // as scratch, so a pointer the compiler had placed elsewhere, or m placed in one of these two,
    // would break them. The compiler honours such a pin only at the asm statement itself, so put
    // no function call between these declarations and the asm. a is last read in the sixth row;
    // r13 then receives word 4 of the trial difference, which is why pa is a read-write operand.
    register const uint64_t* pa asm("r13") = a;
    // Row i loads b[i] into rdx once, at offsets 0, 8 and so on up to 40, so b is finished with as
    // soon as the sixth row begins. Its register r14 is reused at the end for word 5 of the trial
    // difference. An operand register may not also stand in the clobber list, so the "+r"
    // constraint is what tells the compiler that r14 no longer holds the pointer afterwards.
    register const uint64_t* pb asm("r14") = b;
    // Unlike the other two pointers, m is needed to the end: each row reads n0 at offset 48 and
    // then the six modulus words, and the final subtraction reads those six words again. So r15 is
    // never reused and pm can be an input-only operand. Seven words, 56 bytes, must be readable at
    // m. If n0 did not belong to this modulus, the lowest accumulator would not come out as zero,
    // and its remainder would enter the next row as a false top word.
    register const uint64_t* pm asm("r15") = m;
    // The address of the result arrives in rdx through the "+d" constraint, but mulx takes one
    // factor from rdx implicitly, so the first instruction has to move the address out. It returns
    // through r11 only after the conditional moves have read r11, the lowest word of the value. pr
    // is a separate copy because the asm overwrites rdx; what it holds afterwards is a word of the
    // result, and nothing reads it. All stores come after the last read of a, b and m, which is
    // what lets r be a or b.
    uint64_t pr = reinterpret_cast<uintptr_t>(r);
    // The accumulators run rax, rbx, rcx, rsi, rdi, r10, r11, r12, and each row starts one
    // register further on. After six rows the value lies in r11, r12, rax, rbx, rcx, rsi, with rdi
    // (0 or 1) above. Each xorl of r8d is there to clear both carry flags; mulx overwrites r8 at
    // once. At the end m is subtracted in a copy, and a borrow out of rdi brings the old words
    // back without a branch: a value of m gives 0, while m - 1 borrows and stays. The outputs go
    // unused, so volatile keeps the block from being dropped.
    __asm__ volatile("movq %%rdx, %%xmm0\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "xorl %%ebx, %%ebx\n\t"
                     "xorl %%ecx, %%ecx\n\t"
                     "xorl %%esi, %%esi\n\t"
                     "xorl %%edi, %%edi\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "movq 0(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r8, %%r12\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "movq %%rax, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r8, %%r12\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "movq 8(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r8, %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rbx, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r8, %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq 16(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r8, %%rbx\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "movq %%rcx, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r8, %%rbx\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "movq 24(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r8, %%rcx\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "movq %%rsi, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r9, %%rdi\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r8, %%rcx\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "movq 32(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r8, %%rsi\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "movq %%rdi, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "adcxq %%r9, %%r10\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r8, %%rsi\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "movq 40(%[b]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 8(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 16(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 24(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 32(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 40(%[a]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r8, %%rdi\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "movq %%r10, %%rdx\n\t"
                     "imulq 48(%[m]), %%rdx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "mulxq 0(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r10\n\t"
                     "adcxq %%r9, %%r11\n\t"
                     "mulxq 8(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r11\n\t"
                     "adcxq %%r9, %%r12\n\t"
                     "mulxq 16(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%r12\n\t"
                     "adcxq %%r9, %%rax\n\t"
                     "mulxq 24(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "adcxq %%r9, %%rbx\n\t"
                     "mulxq 32(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rbx\n\t"
                     "adcxq %%r9, %%rcx\n\t"
                     "mulxq 40(%[m]), %%r8, %%r9\n\t"
                     "adoxq %%r8, %%rcx\n\t"
                     "adcxq %%r9, %%rsi\n\t"
                     "movl $0, %%r8d\n\t"
                     "adoxq %%r8, %%rsi\n\t"
                     "adcxq %%r8, %%rdi\n\t"
                     "adoxq %%r8, %%rdi\n\t"
                     "movq %%r11, %%r8\n\t"
                     "movq %%r12, %%r9\n\t"
                     "movq %%rax, %%rdx\n\t"
                     "movq %%rbx, %%r10\n\t"
                     "movq %%rcx, %%r13\n\t"
                     "movq %%rsi, %%r14\n\t"
                     "subq 0(%[m]), %%r8\n\t"
                     "sbbq 8(%[m]), %%r9\n\t"
                     "sbbq 16(%[m]), %%rdx\n\t"
                     "sbbq 24(%[m]), %%r10\n\t"
                     "sbbq 32(%[m]), %%r13\n\t"
                     "sbbq 40(%[m]), %%r14\n\t"
                     "sbbq $0, %%rdi\n\t"
                     "cmovcq %%r11, %%r8\n\t"
                     "cmovcq %%r12, %%r9\n\t"
                     "cmovcq %%rax, %%rdx\n\t"
                     "cmovcq %%rbx, %%r10\n\t"
                     "cmovcq %%rcx, %%r13\n\t"
                     "cmovcq %%rsi, %%r14\n\t"
                     "movq %%xmm0, %%r11\n\t"
                     "movq %%r8, 0(%%r11)\n\t"
                     "movq %%r9, 8(%%r11)\n\t"
                     "movq %%rdx, 16(%%r11)\n\t"
                     "movq %%r10, 24(%%r11)\n\t"
                     "movq %%r13, 32(%%r11)\n\t"
                     "movq %%r14, 40(%%r11)\n\t"
                     : [a] "+r"(pa), [b] "+r"(pb), "+d"(pr)
                     : [m] "r"(pm)
                     : "rax", "rbx", "rcx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "xmm0", "cc",
                       "memory");
}

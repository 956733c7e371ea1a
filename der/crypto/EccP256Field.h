// Arithmetic modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1,
// four 64-bit words, least significant first, in Montgomery form with
// R = 2^256.  The special form of p makes the reduction cheap: -p^-1 is 1
// modulo 2^64, so each reduction step takes the lowest word q as it stands
// and adds q p = q 2^96 + q (2^64 - 2^32 + 1) 2^192 - q, one product and two
// shifts in place of four products.  Two kernels compute the product: one in
// x86-64 assembly on BMI2 (mulx) and ADX (adcx, adox), and a portable one on
// 128-bit integers.  Every step runs the same instructions for every value
// (no branch and no memory address depends on an operand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

#include "der/crypto/EccInverse.h"

// Field steps are forced inline except in the instrumented builds (see
// EccEngine.h).
#ifdef UVN_ECC_LEAN
#define P256_INLINE inline
#else
#define P256_INLINE inline __attribute__((always_inline))
#endif

typedef unsigned __int128 P256Double;

// p, the group order n, R mod p (1 in Montgomery form) and R^2 mod p.
inline constexpr uint64_t kP256P[4] = {0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0x0000000000000000,
                                       0xFFFFFFFF00000001};
inline constexpr uint64_t kP256N[4] = {0xF3B9CAC2FC632551, 0xBCE6FAADA7179E84, 0xFFFFFFFFFFFFFFFF,
                                       0xFFFFFFFF00000000};
inline constexpr uint64_t kP256One[4] = {0x0000000000000001, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF,
                                         0x00000000FFFFFFFE};
inline constexpr uint64_t kP256RR[4] = {0x0000000000000003, 0xFFFFFFFBFFFFFFFF, 0xFFFFFFFFFFFFFFFE,
                                        0x00000004FFFFFFFD};
// The curve's b and base point G (plain values).
inline constexpr uint64_t kP256B[4] = {0x3BCE3C3E27D2604B, 0x651D06B0CC53B0F6, 0xB3EBBD55769886BC,
                                       0x5AC635D8AA3A93E7};
inline constexpr uint64_t kP256Gx[4] = {0xF4A13945D898C296, 0x77037D812DEB33A0, 0xF8BCE6E563A440F2,
                                        0x6B17D1F2E12C4247};
inline constexpr uint64_t kP256Gy[4] = {0xCBB6406837BF51F5, 0x2BCE33576B315ECE, 0x8EE7EB4A7C0F9E16,
                                        0x4FE342E2FE1A7F9B};

// All ones when the word is zero, else zero.
P256_INLINE uint64_t P256WordIsZero(uint64_t a)
{
    return (uint64_t)0 - (((a | (0 - a)) >> 63) ^ 1);
}

P256_INLINE uint64_t P256IsZero(const uint64_t* a)
{
    return P256WordIsZero(a[0] | a[1] | a[2] | a[3]);
}

// r = mask ? a : b (mask all ones or zero).  The empty assembly keeps the
// compiler from turning the mask back into a branch.
P256_INLINE void P256Select(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask)
{
    __asm__("" : "+r"(mask));
    for (size_t i = 0; i < 4; ++i)
    {
        // Each word passes through a general register, which keeps the
        // compiler from vectorising through memory (partial stores stall the
        // wide loads that follow).
        uint64_t v = (a[i] & mask) | (b[i] & ~mask);
        __asm__("" : "+r"(v));
        r[i] = v;
    }
}

// r = t - p when the five-word value (hi, t) is at least p, else t; for
// values below 2p.
P256_INLINE void P256Reduce(uint64_t* r, const uint64_t* t, uint64_t hi)
{
    unsigned long long d0, d1, d2, d3, top;
    unsigned char borrow = _subborrow_u64(0, t[0], kP256P[0], &d0);
    borrow = _subborrow_u64(borrow, t[1], kP256P[1], &d1);
    borrow = _subborrow_u64(borrow, t[2], kP256P[2], &d2);
    borrow = _subborrow_u64(borrow, t[3], kP256P[3], &d3);
    borrow = _subborrow_u64(borrow, hi, 0, &top);
    const uint64_t d[4] = {d0, d1, d2, d3};
    P256Select(r, t, d, (uint64_t)0 - borrow);
}

// The four words at a, as an input operand of the assembly below (which
// reads them through the pointer).
#define P256_WORDS(a) "m"(*(const uint64_t(*)[4])(a))

// r = a + b mod p for a, b < p: the sum, then p subtracted unless that
// borrows (conditional moves, no branch).
P256_INLINE void P256Add(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t t0, t1, t2, t3, u0, u1, u2, u3, c;
    __asm__("xorl %k[c], %k[c]\n\t"
            "movq 0(%[a]), %[t0]\n\t"
            "movq 8(%[a]), %[t1]\n\t"
            "movq 16(%[a]), %[t2]\n\t"
            "movq 24(%[a]), %[t3]\n\t"
            "addq 0(%[b]), %[t0]\n\t"
            "adcq 8(%[b]), %[t1]\n\t"
            "adcq 16(%[b]), %[t2]\n\t"
            "adcq 24(%[b]), %[t3]\n\t"
            "adcq $0, %[c]\n\t"
            "movq %[t0], %[u0]\n\t"
            "movq %[t1], %[u1]\n\t"
            "movq %[t2], %[u2]\n\t"
            "movq %[t3], %[u3]\n\t"
            "subq $-1, %[u0]\n\t"
            "sbbq %[p1], %[u1]\n\t"
            "sbbq $0, %[u2]\n\t"
            "sbbq %[p3], %[u3]\n\t"
            "sbbq $0, %[c]\n\t"
            "cmovcq %[t0], %[u0]\n\t"
            "cmovcq %[t1], %[u1]\n\t"
            "cmovcq %[t2], %[u2]\n\t"
            "cmovcq %[t3], %[u3]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [u0] "=&r"(u0), [u1] "=&r"(u1),
              [u2] "=&r"(u2), [u3] "=&r"(u3), [c] "=&r"(c)
            : [a] "r"(a), [b] "r"(b), P256_WORDS(a), P256_WORDS(b), [p1] "m"(kP256P[1]), [p3] "m"(kP256P[3])
            : "cc");
    r[0] = u0;
    r[1] = u1;
    r[2] = u2;
    r[3] = u3;
}

// r = a - b mod p for a, b < p: the difference, then p added masked by the
// borrow (p's words under the mask: all ones, the low half, zero and
// p[3]).
P256_INLINE void P256Sub(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t t0, t1, t2, t3, u1, u3, c;
    __asm__("movq 0(%[a]), %[t0]\n\t"
            "movq 8(%[a]), %[t1]\n\t"
            "movq 16(%[a]), %[t2]\n\t"
            "movq 24(%[a]), %[t3]\n\t"
            "subq 0(%[b]), %[t0]\n\t"
            "sbbq 8(%[b]), %[t1]\n\t"
            "sbbq 16(%[b]), %[t2]\n\t"
            "sbbq 24(%[b]), %[t3]\n\t"
            "sbbq %[c], %[c]\n\t"
            "movl %k[c], %k[u1]\n\t"
            "movq %[c], %[u3]\n\t"
            "andq %[p3], %[u3]\n\t"
            "addq %[c], %[t0]\n\t"
            "adcq %[u1], %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            "adcq %[u3], %[t3]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [u1] "=&r"(u1), [u3] "=&r"(u3),
              [c] "=&r"(c)
            : [a] "r"(a), [b] "r"(b), P256_WORDS(a), P256_WORDS(b), [p3] "m"(kP256P[3])
            : "cc");
    r[0] = t0;
    r[1] = t1;
    r[2] = t2;
    r[3] = t3;
}

// r = a / 2 mod p for a < p: (a + p) / 2 for an odd a, a / 2 for an even
// one, p added under a mask.
P256_INLINE void P256Half(uint64_t* r, const uint64_t* a)
{
    uint64_t mask = (uint64_t)0 - (a[0] & 1);
    __asm__("" : "+r"(mask));
    unsigned long long t0, t1, t2, t3;
    unsigned char carry = _addcarry_u64(0, a[0], kP256P[0] & mask, &t0);
    carry = _addcarry_u64(carry, a[1], kP256P[1] & mask, &t1);
    carry = _addcarry_u64(carry, a[2], kP256P[2] & mask, &t2);
    carry = _addcarry_u64(carry, a[3], kP256P[3] & mask, &t3);
    r[0] = (t0 >> 1) | (t1 << 63);
    r[1] = (t1 >> 1) | (t2 << 63);
    r[2] = (t2 >> 1) | (t3 << 63);
    r[3] = (t3 >> 1) | ((uint64_t)carry << 63);
}

// r = -a mod p for a < p.
P256_INLINE void P256Neg(uint64_t* r, const uint64_t* a)
{
    const uint64_t zero[4] = {};
    P256Sub(r, zero, a);
}

// t = x y + t + c, c = the high half (the sum fits 128 bits).
P256_INLINE void P256MulAdd(uint64_t& t, uint64_t x, uint64_t y, uint64_t& c)
{
    const P256Double m = (P256Double)x * y + t + c;
    t = (uint64_t)m;
    c = (uint64_t)(m >> 64);
}

// One reduction step of the special form with q = t0: t0 - q = 0,
// q 2^96 lands in t1 and t2, q p[3] in t3 and t4.  The carry out of t4
// joins the high half of the next step's product (at most 2^64 - 2^32, so
// the sum fits); `carry` brings the previous step's and takes this one's.
P256_INLINE void P256ReduceStep(uint64_t t0, uint64_t& t1, uint64_t& t2, uint64_t& t3, uint64_t& t4,
                                unsigned char& carry)
{
    const P256Double m = (P256Double)t0 * kP256P[3];
    unsigned long long v;
    unsigned char c = _addcarry_u64(0, t1, t0 << 32, &v);
    t1 = v;
    c = _addcarry_u64(c, t2, t0 >> 32, &v);
    t2 = v;
    c = _addcarry_u64(c, t3, (uint64_t)m, &v);
    t3 = v;
    c = _addcarry_u64(c, t4, (uint64_t)(m >> 64) + carry, &v);
    t4 = v;
    carry = c;
}

// r = a b R^-1 mod p for a, b < p, on 128-bit integers: the full product,
// then four reduction steps of the special form.
P256_INLINE void P256MulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4, t5, t6, t7, c;
    c = 0;
    P256MulAdd(t0, a0, b[0], c);
    P256MulAdd(t1, a1, b[0], c);
    P256MulAdd(t2, a2, b[0], c);
    P256MulAdd(t3, a3, b[0], c);
    t4 = c;
    c = 0;
    P256MulAdd(t1, a0, b[1], c);
    P256MulAdd(t2, a1, b[1], c);
    P256MulAdd(t3, a2, b[1], c);
    P256MulAdd(t4, a3, b[1], c);
    t5 = c;
    c = 0;
    P256MulAdd(t2, a0, b[2], c);
    P256MulAdd(t3, a1, b[2], c);
    P256MulAdd(t4, a2, b[2], c);
    P256MulAdd(t5, a3, b[2], c);
    t6 = c;
    c = 0;
    P256MulAdd(t3, a0, b[3], c);
    P256MulAdd(t4, a1, b[3], c);
    P256MulAdd(t5, a2, b[3], c);
    P256MulAdd(t6, a3, b[3], c);
    t7 = c;
    unsigned char carry = 0;
    P256ReduceStep(t0, t1, t2, t3, t4, carry);
    P256ReduceStep(t1, t2, t3, t4, t5, carry);
    P256ReduceStep(t2, t3, t4, t5, t6, carry);
    P256ReduceStep(t3, t4, t5, t6, t7, carry);
    const uint64_t t[4] = {t4, t5, t6, t7};
    P256Reduce(r, t, carry);
}

// Zero as a memory operand of the carry chains below.
inline constexpr uint64_t kP256Zero = 0;

// The reduction of the eight-word value in r8..r15 (least significant
// first) by four steps of the special form, q = r8, r9, r10, r11 in turn:
// q << 32 and q >> 32 go to the next two words, q p[3] to the two after;
// the carry out of the top word of a step (kept in the register C as 0 or
// -1) joins the high half of the next step's product, which leaves room
// for it.  C must be zero on entry.  The value, below 2p, is then r12..r15
// with the carry above; p is subtracted once unless that borrows, and the
// result is left in rax, rbx, rdx and C.
#define P256_REDUCE_STEP(C, T0, T1, T2, T3, T4)                                                              \
    "movq " T0 ", %%rdx\n\t"                                                                                 \
    "mulxq %[p3], %%rax, %%rbx\n\t"                                                                          \
    "subq " C ", %%rbx\n\t"                                                                                  \
    "movq %%rdx, " C "\n\t"                                                                                  \
    "shlq $32, " C "\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq " C ", " T1 "\n\t"                                                                                 \
    "adcq %%rdx, " T2 "\n\t"                                                                                 \
    "adcq %%rax, " T3 "\n\t"                                                                                 \
    "adcq %%rbx, " T4 "\n\t"                                                                                 \
    "sbbq " C ", " C "\n\t"

#define P256_REDUCE(C)                                                                                       \
    P256_REDUCE_STEP(C, "%%r8", "%%r9", "%%r10", "%%r11", "%%r12")                                           \
    P256_REDUCE_STEP(C, "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")                                          \
    P256_REDUCE_STEP(C, "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")                                         \
    P256_REDUCE_STEP(C, "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")                                         \
    "negq " C "\n\t"                                                                                         \
    "movq %%r12, %%rax\n\t"                                                                                  \
    "movq %%r13, %%rbx\n\t"                                                                                  \
    "movq %%r14, %%rdx\n\t"                                                                                  \
    "movq %%r15, %%r8\n\t"                                                                                   \
    "subq $-1, %%rax\n\t"                                                                                    \
    "sbbq %[p1], %%rbx\n\t"                                                                                  \
    "sbbq $0, %%rdx\n\t"                                                                                     \
    "sbbq %[p3], %%r8\n\t"                                                                                   \
    "sbbq $0, " C "\n\t"                                                                                     \
    "cmovcq %%r12, %%rax\n\t"                                                                                \
    "cmovcq %%r13, %%rbx\n\t"                                                                                \
    "cmovcq %%r14, %%rdx\n\t"                                                                                \
    "cmovcq %%r15, %%r8\n\t"                                                                                 \
    "movq %%r8, " C "\n\t"

// One row i > 0 of the product: r(8+i)..r(12+i) += a b[i] on two carry
// chains.
#define P256_PRODUCT_ROW(BI, T0, T1, T2, T3, T4)                                                             \
    "movq " BI "(%[b]), %%rdx\n\t"                                                                           \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%[a]), %%rax, %%rbx\n\t"                                                                        \
    "adoxq %%rax, " T0 "\n\t"                                                                                \
    "adcxq %%rbx, " T1 "\n\t"                                                                                \
    "mulxq 8(%[a]), %%rax, %%rbx\n\t"                                                                        \
    "adoxq %%rax, " T1 "\n\t"                                                                                \
    "adcxq %%rbx, " T2 "\n\t"                                                                                \
    "mulxq 16(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " T2 "\n\t"                                                                                \
    "adcxq %%rbx, " T3 "\n\t"                                                                                \
    "mulxq 24(%[a]), %%rax, " T4 "\n\t"                                                                      \
    "adoxq %%rax, " T3 "\n\t"                                                                                \
    "adcxq %[zero], " T4 "\n\t"                                                                              \
    "adoxq %[zero], " T4 "\n\t"

// r = a b R^-1 mod p, the full product first (mulx, adcx, adox), then the
// reduction; r may be a or b.  The pointer registers serve as work
// registers once the product is formed, which keeps the register count
// within what the instrumented builds leave free.
P256_INLINE void P256MulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t r0, r1, r2;
    const uint64_t* pa = a;
    uint64_t pb = reinterpret_cast<uintptr_t>(b);
    __asm__ volatile("movq 0(%[b]), %%rdx\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "mulxq 8(%[a]), %%rax, %%r10\n\t"
                     "addq %%rax, %%r9\n\t"
                     "mulxq 16(%[a]), %%rax, %%r11\n\t"
                     "adcq %%rax, %%r10\n\t"
                     "mulxq 24(%[a]), %%rax, %%r12\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "adcq $0, %%r12\n\t"
                     // clang-format off
        P256_PRODUCT_ROW("8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        P256_PRODUCT_ROW("16", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")
        P256_PRODUCT_ROW("24", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")
                     "xorl %k[b], %k[b]\n\t"
        P256_REDUCE("%[b]")
                     // clang-format on
                     : "=&a"(r0), "=&b"(r1), "=&d"(r2), [a] "+r"(pa), [b] "+r"(pb)
                     : [p1] "m"(kP256P[1]), [p3] "m"(kP256P[3]), [zero] "m"(kP256Zero)
                     : "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
    r[0] = r0;
    r[1] = r1;
    r[2] = r2;
    r[3] = pb;
}

// r = a^2 R^-1 mod p: the six cross products once, doubled, plus the four
// squares, then the reduction; r may be a.
P256_INLINE void P256SqrAdx(uint64_t* r, const uint64_t* a)
{
    uint64_t r0, r1, r2, c;
    __asm__ volatile("xorl %%r15d, %%r15d\n\t"
                     "movq 0(%[a]), %%rdx\n\t"
                     "mulxq 8(%[a]), %%r9, %%r10\n\t"
                     "mulxq 16(%[a]), %%rax, %%r11\n\t"
                     "addq %%rax, %%r10\n\t"
                     "mulxq 24(%[a]), %%rax, %%r12\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "movq 8(%[a]), %%rdx\n\t"
                     "mulxq 24(%[a]), %%rax, %%r13\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "movq 16(%[a]), %%rdx\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "adcq %%rax, %%r13\n\t"
                     "adcq $0, %%r14\n\t"
                     "movq 8(%[a]), %%rdx\n\t"
                     "mulxq 16(%[a]), %%rax, %%rbx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq %%rbx, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "adcq $0, %%r14\n\t"
                     "adcq $0, %%r15\n\t"
                     // twice the cross products
                     "addq %%r9, %%r9\n\t"
                     "adcq %%r10, %%r10\n\t"
                     "adcq %%r11, %%r11\n\t"
                     "adcq %%r12, %%r12\n\t"
                     "adcq %%r13, %%r13\n\t"
                     "adcq %%r14, %%r14\n\t"
                     "adcq %%r15, %%r15\n\t"
                     // plus the squares
                     "movq 0(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%r8, %%rax\n\t"
                     "movq 8(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rbx, %[c]\n\t"
                     "addq %%rax, %%r9\n\t"
                     "adcq %%rbx, %%r10\n\t"
                     "adcq %[c], %%r11\n\t"
                     "movq 16(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "adcq %%rbx, %%r13\n\t"
                     "movq 24(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcq %%rax, %%r14\n\t"
                     "adcq %%rbx, %%r15\n\t"
                     "xorl %k[c], %k[c]\n\t"
                     // clang-format off
        P256_REDUCE("%[c]")
                     // clang-format on
                     : "=&a"(r0), "=&b"(r1), "=&d"(r2), [c] "=&r"(c)
                     : [a] "r"(a), [p1] "m"(kP256P[1]), [p3] "m"(kP256P[3])
                     : "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
    r[0] = r0;
    r[1] = r1;
    r[2] = r2;
    r[3] = c;
}

#undef P256_PRODUCT_ROW
#undef P256_REDUCE
#undef P256_REDUCE_STEP

// The two kernels as types, so that the point code is built once for each
// and the choice is made once per operation.
struct P256Portable
{
    static P256_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b)
    {
        P256MulPortable(r, a, b);
    }
    static P256_INLINE void Sqr(uint64_t* r, const uint64_t* a) { P256MulPortable(r, a, a); }
};

struct P256Adx
{
    static P256_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) { P256MulAdx(r, a, b); }
    static P256_INLINE void Sqr(uint64_t* r, const uint64_t* a) { P256SqrAdx(r, a); }
};

// r = a^-1 in Montgomery form (0 for 0): the plain inverse of the stored
// value a R by the constant-time division steps, (a R)^-1, then twice times
// R^2 (each product takes one R off): a^-1 R.
template <class F> void P256Invert(uint64_t* r, const uint64_t* a)
{
    EccInverseMod<4>(r, a, kP256P, 256);
    F::Mul(r, r, kP256RR);
    F::Mul(r, r, kP256RR);
}

template <class F> P256_INLINE void P256ToMont(uint64_t* r, const uint64_t* a)
{
    F::Mul(r, a, kP256RR);
}

template <class F> P256_INLINE void P256FromMont(uint64_t* r, const uint64_t* a)
{
    static constexpr uint64_t unit[4] = {1, 0, 0, 0};
    F::Mul(r, a, unit);
}

// The field on the kernel K (P256Portable or P256Adx) as the shared point
// code takes it (EccJacobian.h): values in Montgomery form, always below p.
template <class K> struct P256Field : K
{
    static constexpr size_t kWords = 4;
    static constexpr const uint64_t* kP = kP256P;
    static constexpr const uint64_t* kN = kP256N;
    static constexpr const uint64_t* kB = kP256B;
    static constexpr const uint64_t* kGx = kP256Gx;
    static constexpr const uint64_t* kGy = kP256Gy;
    static constexpr const uint64_t* kOne = kP256One; // 1 in the field's form

    static P256_INLINE void Add(uint64_t* r, const uint64_t* a, const uint64_t* b) { P256Add(r, a, b); }
    static P256_INLINE void Sub(uint64_t* r, const uint64_t* a, const uint64_t* b) { P256Sub(r, a, b); }
    static P256_INLINE void Twice(uint64_t* r, const uint64_t* a) { P256Add(r, a, a); }
    static P256_INLINE void Neg(uint64_t* r, const uint64_t* a) { P256Neg(r, a); }
    static P256_INLINE void Select(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask)
    {
        P256Select(r, a, b, mask);
    }
    static P256_INLINE uint64_t IsZero(const uint64_t* a) { return P256IsZero(a); }
    static P256_INLINE uint64_t WordIsZero(uint64_t a) { return P256WordIsZero(a); }
    static P256_INLINE void Copy(uint64_t* r, const uint64_t* a) { memcpy(r, a, kWords * sizeof(uint64_t)); }
    static P256_INLINE void Invert(uint64_t* r, const uint64_t* a) { P256Invert<K>(r, a); }
    // A plain value below p into the field's form and back.
    static P256_INLINE void ToField(uint64_t* r, const uint64_t* a) { P256ToMont<K>(r, a); }
    static P256_INLINE void FromField(uint64_t* r, const uint64_t* a) { P256FromMont<K>(r, a); }
    // The one representation of a value (it has only one already).
    static P256_INLINE void Canonical(uint64_t* r, const uint64_t* a) { Copy(r, a); }
};

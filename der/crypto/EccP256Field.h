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

#include <x86intrin.h>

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
        r[i] = (a[i] & mask) | (b[i] & ~mask);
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

// r = a + b mod p for a, b < p.
P256_INLINE void P256Add(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    unsigned long long t0, t1, t2, t3;
    unsigned char carry = _addcarry_u64(0, a[0], b[0], &t0);
    carry = _addcarry_u64(carry, a[1], b[1], &t1);
    carry = _addcarry_u64(carry, a[2], b[2], &t2);
    carry = _addcarry_u64(carry, a[3], b[3], &t3);
    const uint64_t t[4] = {t0, t1, t2, t3};
    P256Reduce(r, t, carry);
}

// r = a - b mod p for a, b < p.
P256_INLINE void P256Sub(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    unsigned long long t0, t1, t2, t3;
    unsigned char borrow = _subborrow_u64(0, a[0], b[0], &t0);
    borrow = _subborrow_u64(borrow, a[1], b[1], &t1);
    borrow = _subborrow_u64(borrow, a[2], b[2], &t2);
    borrow = _subborrow_u64(borrow, a[3], b[3], &t3);
    uint64_t mask = (uint64_t)0 - borrow;
    __asm__("" : "+r"(mask));
    unsigned long long r0, r1, r2, r3;
    unsigned char carry = _addcarry_u64(0, t0, kP256P[0] & mask, &r0);
    carry = _addcarry_u64(carry, t1, kP256P[1] & mask, &r1);
    carry = _addcarry_u64(carry, t2, kP256P[2] & mask, &r2);
    _addcarry_u64(carry, t3, kP256P[3] & mask, &r3);
    r[0] = r0;
    r[1] = r1;
    r[2] = r2;
    r[3] = r3;
}

// r = -a mod p for a < p.
P256_INLINE void P256Neg(uint64_t* r, const uint64_t* a)
{
    const uint64_t zero[4] = {};
    P256Sub(r, zero, a);
}

// r = a b R^-1 mod p for a, b < p, on 128-bit integers: the full product,
// then four reduction steps of the special form.
P256_INLINE void P256MulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t t[9];
    for (size_t i = 0; i < 4; ++i)
    {
        uint64_t c = 0;
        for (size_t j = 0; j < 4; ++j)
        {
            const P256Double s = (P256Double)a[j] * b[i] + (i == 0 ? 0 : t[i + j]) + c;
            t[i + j] = (uint64_t)s;
            c = (uint64_t)(s >> 64);
        }
        t[i + 4] = c;
    }
    t[8] = 0;
    // Step i adds q p with q = t[i]: t[i] - q = 0, q 2^96 lands in words
    // i + 1 and i + 2, q p[3] in words i + 3 and i + 4.  The carry out of
    // word i + 4 joins the high half of the next step's product (which is at
    // most 2^64 - 2^32, so the sum fits).
    unsigned char last = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        const uint64_t q = t[i];
        const P256Double m = (P256Double)q * kP256P[3];
        unsigned long long v;
        unsigned char c = _addcarry_u64(0, t[i + 1], q << 32, &v);
        t[i + 1] = v;
        c = _addcarry_u64(c, t[i + 2], q >> 32, &v);
        t[i + 2] = v;
        c = _addcarry_u64(c, t[i + 3], (uint64_t)m, &v);
        t[i + 3] = v;
        c = _addcarry_u64(c, t[i + 4], (uint64_t)(m >> 64) + last, &v);
        t[i + 4] = v;
        last = c;
    }
    t[8] = last;
    P256Reduce(r, t + 4, t[8]);
}

// One row of the assembly product: T0..T5 += a b[i] on two carry chains
// (rax is zero), then the reduction step with q = T0: T1 += q << 32,
// T2 += q >> 32, (T4, T3) += q p[3], carries into T5; T0 is cleared for its
// next role as the top word.
#define P256_ADX_ROW(BI, T0, T1, T2, T3, T4, T5)                                                             \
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
    "mulxq %[p3], %%r8, %%r9\n\t"                                                                            \
    "movq %%rdx, %%rax\n\t"                                                                                  \
    "shlq $32, %%rax\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq %%rax, " T1 "\n\t"                                                                                 \
    "adcq %%rdx, " T2 "\n\t"                                                                                 \
    "adcq %%r8, " T3 "\n\t"                                                                                  \
    "adcq %%r9, " T4 "\n\t"                                                                                  \
    "adcq $0, " T5 "\n\t"                                                                                    \
    "xorq " T0 ", " T0 "\n\t"

// r = a b R^-1 mod p for a, b < p, on BMI2 and ADX (the caller checks the
// processor); r may be a or b.
P256_INLINE void P256MulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    __asm__ volatile("xorl %%r10d, %%r10d\n\t"
                     "xorl %%r11d, %%r11d\n\t"
                     "xorl %%r12d, %%r12d\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "xorl %%r14d, %%r14d\n\t"
                     "xorl %%r15d, %%r15d\n\t"
                     // clang-format off
        P256_ADX_ROW("0", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")
        P256_ADX_ROW("8", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%r10")
        P256_ADX_ROW("16", "%%r12", "%%r13", "%%r14", "%%r15", "%%r10", "%%r11")
        P256_ADX_ROW("24", "%%r13", "%%r14", "%%r15", "%%r10", "%%r11", "%%r12")
                     // clang-format on
                     // The value r14 r15 r10 r11 with r12 above it is below 2p:
                     // subtract p once unless that borrows.
                     "movq %%r14, %%r8\n\t"
                     "movq %%r15, %%r9\n\t"
                     "movq %%r10, %%rax\n\t"
                     "movq %%r11, %%rdx\n\t"
                     "subq $-1, %%r8\n\t"
                     "sbbq %[p1], %%r9\n\t"
                     "sbbq $0, %%rax\n\t"
                     "sbbq %[p3], %%rdx\n\t"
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
                     : [r] "r"(r), [a] "r"(a), [b] "r"(b), [p1] "m"(kP256P[1]), [p3] "m"(kP256P[3])
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

#undef P256_ADX_ROW

// The two kernels as types, so that the point code is built once for each
// and the choice is made once per operation.
struct P256Portable
{
    static P256_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) { P256MulPortable(r, a, b); }
    static P256_INLINE void Sqr(uint64_t* r, const uint64_t* a) { P256MulPortable(r, a, a); }
};

struct P256Adx
{
    static P256_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) { P256MulAdx(r, a, b); }
    static P256_INLINE void Sqr(uint64_t* r, const uint64_t* a) { P256MulAdx(r, a, a); }
};

// r = a^(p - 2) = a^-1 in Montgomery form (0 for 0), by a fixed chain of
// 255 squarings and 12 products.  p - 2 is, from the top, 32 ones, 31
// zeros, a one, 96 zeros, 94 ones, a zero and a one.
template <class F> void P256Invert(uint64_t* r, const uint64_t* a)
{
    uint64_t x2[4], x3[4], x6[4], x12[4], x15[4], x30[4], x32[4], t[4];
    auto squares = [](uint64_t* v, int count)
    {
        for (int i = 0; i < count; ++i)
            F::Sqr(v, v);
    };
    // xk = a^(2^k - 1)
    F::Sqr(x2, a);
    F::Mul(x2, x2, a);
    F::Sqr(x3, x2);
    F::Mul(x3, x3, a);
    F::Sqr(x6, x3);
    squares(x6, 2);
    F::Mul(x6, x6, x3);
    F::Sqr(x12, x6);
    squares(x12, 5);
    F::Mul(x12, x12, x6);
    F::Sqr(x15, x12);
    squares(x15, 2);
    F::Mul(x15, x15, x3);
    F::Sqr(x30, x15);
    squares(x30, 14);
    F::Mul(x30, x30, x15);
    F::Sqr(x32, x30);
    squares(x32, 1);
    F::Mul(x32, x32, x2);
    F::Sqr(t, x32);
    squares(t, 31);
    F::Mul(t, t, a);
    squares(t, 128);
    F::Mul(t, t, x32);
    squares(t, 32);
    F::Mul(t, t, x32);
    squares(t, 30);
    F::Mul(t, t, x30);
    squares(t, 2);
    F::Mul(r, t, a);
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

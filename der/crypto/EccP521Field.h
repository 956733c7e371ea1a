// Arithmetic modulo the P-521 prime p = 2^521 - 1, nine 64-bit words, least
// significant first.  Values are kept at most p (p itself standing for zero,
// which spares every step a final comparison); P521Canonical brings one below
// p where it leaves the field code.  p is a Mersenne prime, so no Montgomery
// form is needed: a product t below 2^1042 is
// t mod 2^521 + t >> 521 (mod p), one shifted addition, and p - b is b with
// its 521 bits inverted.  Two kernels compute the 1042-bit product: one in
// x86-64 assembly on BMI2 (mulx) and ADX (adcx, adox), and a portable one
// on 128-bit integers; both fold it the same way.  Every step runs the same
// instructions for every value (no branch and no memory address depends on
// an operand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

#include "der/crypto/EccInverse.h"

// Field steps are forced inline except in the instrumented builds (see
// EccEngine.h).
#ifdef UVN_ECC_LEAN
#define P521_INLINE inline
#define P521_UNROLL
#else
#define P521_INLINE inline __attribute__((always_inline))
#define P521_UNROLL _Pragma("GCC unroll 18")
#endif

constexpr size_t kP521Words = 9;
// The bits of the top word that belong to a value.
constexpr uint64_t kP521TopMask = 0x1FF;

typedef unsigned __int128 P521Double;

// p, the group order n, the curve's b and the base point G (a = p - 3).
inline constexpr uint64_t kP521P[9] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, kP521TopMask};
inline constexpr uint64_t kP521N[9] = {0xBB6FB71E91386409, 0x3BB5C9B8899C47AE, 0x7FCC0148F709A5D0,
                                       0x51868783BF2F966B, 0xFFFFFFFFFFFFFFFA, 0xFFFFFFFFFFFFFFFF,
                                       0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x00000000000001FF};
inline constexpr uint64_t kP521B[9] = {0xEF451FD46B503F00, 0x3573DF883D2C34F1, 0x1652C0BD3BB1BF07,
                                       0x56193951EC7E937B, 0xB8B489918EF109E1, 0xA2DA725B99B315F3,
                                       0x929A21A0B68540EE, 0x953EB9618E1C9A1F, 0x0000000000000051};
inline constexpr uint64_t kP521Gx[9] = {0xF97E7E31C2E5BD66, 0x3348B3C1856A429B, 0xFE1DC127A2FFA8DE,
                                        0xA14B5E77EFE75928, 0xF828AF606B4D3DBA, 0x9C648139053FB521,
                                        0x9E3ECB662395B442, 0x858E06B70404E9CD, 0x00000000000000C6};
inline constexpr uint64_t kP521Gy[9] = {0x88BE94769FD16650, 0x353C7086A272C240, 0xC550B9013FAD0761,
                                        0x97EE72995EF42640, 0x17AFBD17273E662C, 0x98F54449579B4468,
                                        0x5C8A5FB42C7D1BD9, 0x39296A789A3BC004, 0x0000000000000118};
inline constexpr uint64_t kP521One[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

// All ones when the word is zero, else zero.
P521_INLINE uint64_t P521WordIsZero(uint64_t a)
{
    return (uint64_t)0 - (((a | (0 - a)) >> 63) ^ 1);
}

P521_INLINE void P521Copy(uint64_t* r, const uint64_t* a)
{
    memcpy(r, a, kP521Words * sizeof(uint64_t));
}

// r = mask ? a : b (mask all ones or zero).  Each word passes through a
// general register (the empty assembly), which keeps the compiler from
// turning the mask into a branch.
P521_INLINE void P521Select(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask)
{
    __asm__("" : "+r"(mask));
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        uint64_t v = (a[i] & mask) | (b[i] & ~mask);
        __asm__("" : "+r"(v));
        r[i] = v;
    }
}

// A value of at most p brought below p: p is the one such value whose 521
// bits are all ones, and it becomes zero.
P521_INLINE void P521Canonical(uint64_t* r, const uint64_t* v)
{
    uint64_t all = v[8] | ~kP521TopMask;
    P521_UNROLL
    for (size_t i = 0; i < 8; ++i)
        all &= v[i];
    const uint64_t keep = ~P521WordIsZero(~all);
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
        r[i] = v[i] & keep;
}

// All ones when a value of at most p is zero modulo p (0 or p), else zero.
P521_INLINE uint64_t P521IsZero(const uint64_t* a)
{
    uint64_t any = 0, all = a[8] | ~kP521TopMask;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
        any |= a[i];
    P521_UNROLL
    for (size_t i = 0; i < 8; ++i)
        all &= a[i];
    return P521WordIsZero(any) | P521WordIsZero(~all);
}

// r = s mod p (at most p) for a nine-word s below 2^522: the bit above the
// 521 bits is added back at the bottom (2^521 = 1 mod p).  For s = h 2^521 +
// l, h = 1 leaves l at most 2^521 - 3, so the sum is at most p.
P521_INLINE void P521FoldSum(uint64_t* r, const uint64_t* s)
{
    const uint64_t top = s[8] >> 9;
    unsigned long long v;
    unsigned char carry = _addcarry_u64(0, s[0], top, &v);
    r[0] = v;
    P521_UNROLL
    for (size_t i = 1; i < 8; ++i)
    {
        carry = _addcarry_u64(carry, s[i], 0, &v);
        r[i] = v;
    }
    _addcarry_u64(carry, s[8] & kP521TopMask, 0, &v);
    r[8] = v;
}

// r = a + b mod p.
P521_INLINE void P521Add(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t s[kP521Words];
    unsigned long long v;
    unsigned char carry = 0;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        carry = _addcarry_u64(carry, a[i], b[i], &v);
        s[i] = v;
    }
    P521FoldSum(r, s);
}

// r = p - a: the 521 bits of a inverted.
P521_INLINE void P521Neg(uint64_t* r, const uint64_t* a)
{
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
        r[i] = a[i] ^ kP521P[i];
}

// r = a - b mod p = a + (p - b).
P521_INLINE void P521Sub(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    uint64_t s[kP521Words];
    unsigned long long v;
    unsigned char carry = 0;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        carry = _addcarry_u64(carry, a[i], b[i] ^ kP521P[i], &v);
        s[i] = v;
    }
    P521FoldSum(r, s);
}

// r = 2^K a mod p: the 521 bits rotated left by K (2^521 = 1 mod p), for
// K up to 9.  p stays p, and a value below p stays below p.
template <int K> P521_INLINE void P521Times(uint64_t* r, const uint64_t* a)
{
    static_assert(K > 0 && K <= 9, "the rotated bits come from the top word");
    // From the top down, so that r may be a: word i reads words i and
    // i - 1 before word i is written.
    const uint64_t wrapped = a[8] >> (9 - K);
    r[8] = ((a[8] << K) | (a[7] >> (64 - K))) & kP521TopMask;
    P521_UNROLL
    for (size_t i = 7; i > 0; --i)
        r[i] = (a[i] << K) | (a[i - 1] >> (64 - K));
    r[0] = (a[0] << K) | wrapped;
}

// r = t mod p for an 18-word t below 2^1042 (word 17 zero): the low 521
// bits plus the bits above them.
P521_INLINE void P521Fold(uint64_t* r, const uint64_t* t)
{
    uint64_t s[kP521Words];
    unsigned long long v;
    unsigned char carry = 0;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        const uint64_t high = (t[8 + i] >> 9) | (i < 8 ? t[9 + i] << 55 : 0);
        const uint64_t low = i < 8 ? t[i] : t[8] & kP521TopMask;
        carry = _addcarry_u64(carry, low, high, &v);
        s[i] = v;
    }
    P521FoldSum(r, s);
}

// The 18-word product of a and b on 128-bit integers.
P521_INLINE void P521ProductPortable(uint64_t* t, const uint64_t* a, const uint64_t* b)
{
    P521_UNROLL
    for (size_t i = 0; i < 2 * kP521Words; ++i)
        t[i] = 0;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        uint64_t c = 0;
        const uint64_t bi = b[i];
        P521_UNROLL
        for (size_t j = 0; j < kP521Words; ++j)
        {
            const P521Double s = (P521Double)a[j] * bi + t[i + j] + c;
            t[i + j] = (uint64_t)s;
            c = (uint64_t)(s >> 64);
        }
        t[i + kP521Words] = c;
    }
}

// The 18-word square of a: the 36 cross products once, doubled, plus the
// nine squares.
P521_INLINE void P521SquarePortable(uint64_t* t, const uint64_t* a)
{
    P521_UNROLL
    for (size_t i = 0; i < 2 * kP521Words; ++i)
        t[i] = 0;
    P521_UNROLL
    for (size_t i = 0; i + 1 < kP521Words; ++i)
    {
        uint64_t c = 0;
        const uint64_t ai = a[i];
        P521_UNROLL
        for (size_t j = i + 1; j < kP521Words; ++j)
        {
            const P521Double s = (P521Double)a[j] * ai + t[i + j] + c;
            t[i + j] = (uint64_t)s;
            c = (uint64_t)(s >> 64);
        }
        t[i + kP521Words] = c;
    }
    uint64_t top = 0;
    P521_UNROLL
    for (size_t i = 0; i < 2 * kP521Words; ++i)
    {
        const uint64_t next = t[i] >> 63;
        t[i] = (t[i] << 1) | top;
        top = next;
    }
    unsigned long long v;
    unsigned char carry = 0;
    P521_UNROLL
    for (size_t i = 0; i < kP521Words; ++i)
    {
        const P521Double square = (P521Double)a[i] * a[i];
        carry = _addcarry_u64(carry, t[2 * i], (uint64_t)square, &v);
        t[2 * i] = v;
        carry = _addcarry_u64(carry, t[2 * i + 1], (uint64_t)(square >> 64), &v);
        t[2 * i + 1] = v;
    }
}

// The work area of the assembly kernels, reached through one pointer (the
// kernels have no register to spare for more): the operand b, positions
// 0..8 of the product (positions 9..17 stay in registers) and the result's
// address.
struct P521Work
{
    uint64_t b[kP521Words];
    uint64_t low[kP521Words];
    uint64_t* r;
};

struct P521SquareWork
{
    uint64_t t[2 * kP521Words]; // the cross products, then positions 0..8
    uint64_t* r;
};

static_assert(offsetof(P521Work, low) == 72 && offsetof(P521Work, r) == 144 &&
                  offsetof(P521SquareWork, r) == 144,
              "the assembly reads the work areas at these offsets");

// One row i of the product: positions i..i+8 of the running sum are in
// R0..R8, b[i] goes to rdx, and a x b[i] is added on two carry chains (adox
// for the low halves, adcx for the high ones).  Position i is final after
// the first addition and is stored at once; its register then takes
// position i + 9 (the high half of the last product plus both carries), so
// that the next row runs on R1..R8, R0.  rax and rbx take the halves.
#define P521_ADX_ROW(BI, TI, R0, R1, R2, R3, R4, R5, R6, R7, R8)                                             \
    "movq " BI "(%[w]), %%rdx\n\t"                                                                           \
    "xorl %%eax, %%eax\n\t"                                                                                  \
    "mulxq 0(%[a]), %%rax, %%rbx\n\t"                                                                        \
    "adoxq %%rax, " R0 "\n\t"                                                                                \
    "adcxq %%rbx, " R1 "\n\t"                                                                                \
    "movq " R0 ", " TI "(%[w])\n\t"                                                                          \
    "mulxq 8(%[a]), %%rax, %%rbx\n\t"                                                                        \
    "adoxq %%rax, " R1 "\n\t"                                                                                \
    "adcxq %%rbx, " R2 "\n\t"                                                                                \
    "mulxq 16(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R2 "\n\t"                                                                                \
    "adcxq %%rbx, " R3 "\n\t"                                                                                \
    "mulxq 24(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R3 "\n\t"                                                                                \
    "adcxq %%rbx, " R4 "\n\t"                                                                                \
    "mulxq 32(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R4 "\n\t"                                                                                \
    "adcxq %%rbx, " R5 "\n\t"                                                                                \
    "mulxq 40(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R5 "\n\t"                                                                                \
    "adcxq %%rbx, " R6 "\n\t"                                                                                \
    "mulxq 48(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R6 "\n\t"                                                                                \
    "adcxq %%rbx, " R7 "\n\t"                                                                                \
    "mulxq 56(%[a]), %%rax, %%rbx\n\t"                                                                       \
    "adoxq %%rax, " R7 "\n\t"                                                                                \
    "adcxq %%rbx, " R8 "\n\t"                                                                                \
    "mulxq 64(%[a]), %%rax, " R0 "\n\t"                                                                      \
    "adoxq %%rax, " R8 "\n\t"                                                                                \
    "movl $0, %%eax\n\t"                                                                                     \
    "adcxq %%rax, " R0 "\n\t"                                                                                \
    "adoxq %%rax, " R0 "\n\t"

// r = a b mod p on BMI2 and ADX (only for processors that have them): the
// nine rows of the product, which leave positions 9..17 in rcx, rsi, rdi,
// r8..r13, then the fold.  r may be a or b.
P521_INLINE void P521MulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b)
{
    P521Work work;
    P521Copy(work.b, b);
    work.r = r;
    P521Work* w = &work;
    __asm__ volatile(
        "xorl %%ecx, %%ecx\n\t"
        "xorl %%esi, %%esi\n\t"
        "xorl %%edi, %%edi\n\t"
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\t"
        "xorl %%r13d, %%r13d\n\t"
        // clang-format off
        P521_ADX_ROW("0", "72", "%%rcx", "%%rsi", "%%rdi", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        P521_ADX_ROW("8", "80", "%%rsi", "%%rdi", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%rcx")
        P521_ADX_ROW("16", "88", "%%rdi", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%rcx", "%%rsi")
        P521_ADX_ROW("24", "96", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%rcx", "%%rsi", "%%rdi")
        P521_ADX_ROW("32", "104", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%rcx", "%%rsi", "%%rdi", "%%r8")
        P521_ADX_ROW("40", "112", "%%r10", "%%r11", "%%r12", "%%r13", "%%rcx", "%%rsi", "%%rdi", "%%r8", "%%r9")
        P521_ADX_ROW("48", "120", "%%r11", "%%r12", "%%r13", "%%rcx", "%%rsi", "%%rdi", "%%r8", "%%r9", "%%r10")
        P521_ADX_ROW("56", "128", "%%r12", "%%r13", "%%rcx", "%%rsi", "%%rdi", "%%r8", "%%r9", "%%r10", "%%r11")
        P521_ADX_ROW("64", "136", "%%r13", "%%rcx", "%%rsi", "%%rdi", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12")
        // clang-format on
        // The fold: H = t >> 521 into rax, rcx, rsi, rdi, r8..r12 (shrd pairs each
        // register with the next), plus the low 521 bits, then the bit above them
        // added back at the bottom.
        "movq 136(%[w]), %%rax\n\t"
        "shrdq $9, %%rcx, %%rax\n\t"
        "shrdq $9, %%rsi, %%rcx\n\t"
        "shrdq $9, %%rdi, %%rsi\n\t"
        "shrdq $9, %%r8, %%rdi\n\t"
        "shrdq $9, %%r9, %%r8\n\t"
        "shrdq $9, %%r10, %%r9\n\t"
        "shrdq $9, %%r11, %%r10\n\t"
        "shrdq $9, %%r12, %%r11\n\t"
        "shrq $9, %%r12\n\t"
        "movq 136(%[w]), %%rbx\n\t"
        "andl $0x1FF, %%ebx\n\t"
        "addq 72(%[w]), %%rax\n\t"
        "adcq 80(%[w]), %%rcx\n\t"
        "adcq 88(%[w]), %%rsi\n\t"
        "adcq 96(%[w]), %%rdi\n\t"
        "adcq 104(%[w]), %%r8\n\t"
        "adcq 112(%[w]), %%r9\n\t"
        "adcq 120(%[w]), %%r10\n\t"
        "adcq 128(%[w]), %%r11\n\t"
        "adcq %%rbx, %%r12\n\t"
        "movq %%r12, %%rbx\n\t"
        "shrq $9, %%rbx\n\t"
        "andl $0x1FF, %%r12d\n\t"
        "addq %%rbx, %%rax\n\t"
        "adcq $0, %%rcx\n\t"
        "adcq $0, %%rsi\n\t"
        "adcq $0, %%rdi\n\t"
        "adcq $0, %%r8\n\t"
        "adcq $0, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq $0, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        "movq 144(%[w]), %%rdx\n\t"
        "movq %%rax, 0(%%rdx)\n\t"
        "movq %%rcx, 8(%%rdx)\n\t"
        "movq %%rsi, 16(%%rdx)\n\t"
        "movq %%rdi, 24(%%rdx)\n\t"
        "movq %%r8, 32(%%rdx)\n\t"
        "movq %%r9, 40(%%rdx)\n\t"
        "movq %%r10, 48(%%rdx)\n\t"
        "movq %%r11, 56(%%rdx)\n\t"
        "movq %%r12, 64(%%rdx)\n\t"
        :
        : [w] "r"(w), [a] "r"(a)
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
}

#undef P521_ADX_ROW

// r = a^2 mod p on BMI2 and ADX (only for processors that have them).
// First the 36 cross products a[i] a[j], i < j, row by row on two carry
// chains; positions 2i + 1 and 2i + 2 are final after row i and go to the
// work area at once, so that nine registers hold the rest.  Then one pass
// doubles them (adcx of each word with itself) and adds the nine squares
// (adox), both chains running through all 18 positions, and the fold.
// r may be a.
P521_INLINE void P521SqrAdx(uint64_t* r, const uint64_t* a)
{
    P521SquareWork work;
    work.r = r;
    P521SquareWork* w = &work;
    __asm__ volatile(
        // the cross products
        "xorl %%ecx, %%ecx\n\t"
        "xorl %%esi, %%esi\n\t"
        "xorl %%edi, %%edi\n\t"
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 8(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rcx\n\t"
        "adcxq %%rbx, %%rsi\n\t"
        "movq %%rcx, 8(%[w])\n\t"
        "mulxq 16(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "adcxq %%rbx, %%rdi\n\t"
        "movq %%rsi, 16(%[w])\n\t"
        "mulxq 24(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rdi\n\t"
        "adcxq %%rbx, %%r8\n\t"
        "mulxq 32(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r8\n\t"
        "adcxq %%rbx, %%r9\n\t"
        "mulxq 40(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r9\n\t"
        "adcxq %%rbx, %%r10\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%rbx, %%r11\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adcxq %%rbx, %%r12\n\t"
        "mulxq 64(%[a]), %%rax, %%r13\n\t"
        "adoxq %%rax, %%r12\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %%rax, %%r13\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 16(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rdi\n\t"
        "adcxq %%rbx, %%r8\n\t"
        "movq %%rdi, 24(%[w])\n\t"
        "mulxq 24(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r8\n\t"
        "adcxq %%rbx, %%r9\n\t"
        "movq %%r8, 32(%[w])\n\t"
        "mulxq 32(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r9\n\t"
        "adcxq %%rbx, %%r10\n\t"
        "mulxq 40(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%rbx, %%r11\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adcxq %%rbx, %%r12\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%rbx, %%r13\n\t"
        "mulxq 64(%[a]), %%rax, %%rcx\n\t"
        "adoxq %%rax, %%r13\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%rcx\n\t"
        "adoxq %%rax, %%rcx\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 24(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r9\n\t"
        "adcxq %%rbx, %%r10\n\t"
        "movq %%r9, 40(%[w])\n\t"
        "mulxq 32(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%rbx, %%r11\n\t"
        "movq %%r10, 48(%[w])\n\t"
        "mulxq 40(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adcxq %%rbx, %%r12\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%rbx, %%r13\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r13\n\t"
        "adcxq %%rbx, %%rcx\n\t"
        "mulxq 64(%[a]), %%rax, %%rsi\n\t"
        "adoxq %%rax, %%rcx\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%rsi\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 32(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adcxq %%rbx, %%r12\n\t"
        "movq %%r11, 56(%[w])\n\t"
        "mulxq 40(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%rbx, %%r13\n\t"
        "movq %%r12, 64(%[w])\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r13\n\t"
        "adcxq %%rbx, %%rcx\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rcx\n\t"
        "adcxq %%rbx, %%rsi\n\t"
        "mulxq 64(%[a]), %%rax, %%rdi\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%rdi\n\t"
        "adoxq %%rax, %%rdi\n\t"
        "movq 32(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 40(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r13\n\t"
        "adcxq %%rbx, %%rcx\n\t"
        "movq %%r13, 72(%[w])\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rcx\n\t"
        "adcxq %%rbx, %%rsi\n\t"
        "movq %%rcx, 80(%[w])\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "adcxq %%rbx, %%rdi\n\t"
        "mulxq 64(%[a]), %%rax, %%r8\n\t"
        "adoxq %%rax, %%rdi\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r8\n\t"
        "adoxq %%rax, %%r8\n\t"
        "movq 40(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 48(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "adcxq %%rbx, %%rdi\n\t"
        "movq %%rsi, 88(%[w])\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%rdi\n\t"
        "adcxq %%rbx, %%r8\n\t"
        "movq %%rdi, 96(%[w])\n\t"
        "mulxq 64(%[a]), %%rax, %%r9\n\t"
        "adoxq %%rax, %%r8\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r9\n\t"
        "adoxq %%rax, %%r9\n\t"
        "movq 48(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 56(%[a]), %%rax, %%rbx\n\t"
        "adoxq %%rax, %%r8\n\t"
        "adcxq %%rbx, %%r9\n\t"
        "movq %%r8, 104(%[w])\n\t"
        "mulxq 64(%[a]), %%rax, %%r10\n\t"
        "adoxq %%rax, %%r9\n\t"
        "movq %%r9, 112(%[w])\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rax, %%r10\n\t"
        "movq 56(%[a]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 64(%[a]), %%rax, %%r11\n\t"
        "adoxq %%rax, %%r10\n\t"
        "movq %%r10, 120(%[w])\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rax, %%r11\n\t"
        "movq %%r11, 128(%[w])\n\t"
        // twice the cross products plus the squares; positions 9..17 stay in rcx, rsi, rdi, r8..r13
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq %%rax, 0(%[w])\n\t"
        "movq 8(%[w]), %%r13\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rbx, %%r13\n\t"
        "movq %%r13, 8(%[w])\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 16(%[w]), %%r12\n\t"
        "movq 24(%[w]), %%r13\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rbx, %%r13\n\t"
        "movq %%r12, 16(%[w])\n\t"
        "movq %%r13, 24(%[w])\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 32(%[w]), %%r12\n\t"
        "movq 40(%[w]), %%r13\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rbx, %%r13\n\t"
        "movq %%r12, 32(%[w])\n\t"
        "movq %%r13, 40(%[w])\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 48(%[w]), %%r12\n\t"
        "movq 56(%[w]), %%r13\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rbx, %%r13\n\t"
        "movq %%r12, 48(%[w])\n\t"
        "movq %%r13, 56(%[w])\n\t"
        "movq 32(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 64(%[w]), %%r12\n\t"
        "movq 72(%[w]), %%rcx\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%rcx, %%rcx\n\t"
        "adoxq %%rbx, %%rcx\n\t"
        "movq %%r12, 64(%[w])\n\t"
        "movq 40(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 80(%[w]), %%rsi\n\t"
        "movq 88(%[w]), %%rdi\n\t"
        "adcxq %%rsi, %%rsi\n\t"
        "adoxq %%rax, %%rsi\n\t"
        "adcxq %%rdi, %%rdi\n\t"
        "adoxq %%rbx, %%rdi\n\t"
        "movq 48(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 96(%[w]), %%r8\n\t"
        "movq 104(%[w]), %%r9\n\t"
        "adcxq %%r8, %%r8\n\t"
        "adoxq %%rax, %%r8\n\t"
        "adcxq %%r9, %%r9\n\t"
        "adoxq %%rbx, %%r9\n\t"
        "movq 56(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 112(%[w]), %%r10\n\t"
        "movq 120(%[w]), %%r11\n\t"
        "adcxq %%r10, %%r10\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%r11, %%r11\n\t"
        "adoxq %%rbx, %%r11\n\t"
        "movq 64(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rbx\n\t"
        "movq 128(%[w]), %%r12\n\t"
        "movl $0, %%r13d\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rbx, %%r13\n\t"
        // The fold: H = t >> 521 into rax, rcx, rsi, rdi, r8..r12 (shrd pairs each
        // register with the next), plus the low 521 bits, then the bit above them
        // added back at the bottom.
        "movq 64(%[w]), %%rax\n\t"
        "shrdq $9, %%rcx, %%rax\n\t"
        "shrdq $9, %%rsi, %%rcx\n\t"
        "shrdq $9, %%rdi, %%rsi\n\t"
        "shrdq $9, %%r8, %%rdi\n\t"
        "shrdq $9, %%r9, %%r8\n\t"
        "shrdq $9, %%r10, %%r9\n\t"
        "shrdq $9, %%r11, %%r10\n\t"
        "shrdq $9, %%r12, %%r11\n\t"
        "shrq $9, %%r12\n\t"
        "movq 64(%[w]), %%rbx\n\t"
        "andl $0x1FF, %%ebx\n\t"
        "addq 0(%[w]), %%rax\n\t"
        "adcq 8(%[w]), %%rcx\n\t"
        "adcq 16(%[w]), %%rsi\n\t"
        "adcq 24(%[w]), %%rdi\n\t"
        "adcq 32(%[w]), %%r8\n\t"
        "adcq 40(%[w]), %%r9\n\t"
        "adcq 48(%[w]), %%r10\n\t"
        "adcq 56(%[w]), %%r11\n\t"
        "adcq %%rbx, %%r12\n\t"
        "movq %%r12, %%rbx\n\t"
        "shrq $9, %%rbx\n\t"
        "andl $0x1FF, %%r12d\n\t"
        "addq %%rbx, %%rax\n\t"
        "adcq $0, %%rcx\n\t"
        "adcq $0, %%rsi\n\t"
        "adcq $0, %%rdi\n\t"
        "adcq $0, %%r8\n\t"
        "adcq $0, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq $0, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        "movq 144(%[w]), %%rdx\n\t"
        "movq %%rax, 0(%%rdx)\n\t"
        "movq %%rcx, 8(%%rdx)\n\t"
        "movq %%rsi, 16(%%rdx)\n\t"
        "movq %%rdi, 24(%%rdx)\n\t"
        "movq %%r8, 32(%%rdx)\n\t"
        "movq %%r9, 40(%%rdx)\n\t"
        "movq %%r10, 48(%%rdx)\n\t"
        "movq %%r11, 56(%%rdx)\n\t"
        "movq %%r12, 64(%%rdx)\n\t"
        :
        : [w] "r"(w), [a] "r"(a)
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
}

// The two kernels as types, so that the point code is built once for each
// and the choice is made once per operation.  r may be a or b.
struct P521Portable
{
    static P521_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b)
    {
        uint64_t t[2 * kP521Words];
        P521ProductPortable(t, a, b);
        P521Fold(r, t);
    }
    static P521_INLINE void Sqr(uint64_t* r, const uint64_t* a)
    {
        uint64_t t[2 * kP521Words];
        P521SquarePortable(t, a);
        P521Fold(r, t);
    }
};

struct P521Adx
{
    static P521_INLINE void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) { P521MulAdx(r, a, b); }
    static P521_INLINE void Sqr(uint64_t* r, const uint64_t* a) { P521SqrAdx(r, a); }
};

// r = a^-1 (0 for 0, and for p, its other form) by the constant-time
// division steps on the canonical value.
template <class F> void P521Invert(uint64_t* r, const uint64_t* a)
{
    uint64_t t[kP521Words];
    P521Canonical(t, a);
    EccInverseMod<kP521Words>(r, t, kP521P, 521);
    SecureWipe(t, sizeof(t));
}

// The field on the kernel K (P521Portable or P521Adx) as the shared point
// code takes it (EccJacobian.h): plain values of at most p.
template <class K> struct P521Field : K
{
    static constexpr size_t kWords = kP521Words;
    static constexpr const uint64_t* kP = kP521P;
    static constexpr const uint64_t* kN = kP521N;
    static constexpr const uint64_t* kB = kP521B;
    static constexpr const uint64_t* kGx = kP521Gx;
    static constexpr const uint64_t* kGy = kP521Gy;
    static constexpr const uint64_t* kOne = kP521One;

    static P521_INLINE void Add(uint64_t* r, const uint64_t* a, const uint64_t* b) { P521Add(r, a, b); }
    static P521_INLINE void Sub(uint64_t* r, const uint64_t* a, const uint64_t* b) { P521Sub(r, a, b); }
    static P521_INLINE void Twice(uint64_t* r, const uint64_t* a) { P521Times<1>(r, a); }
    static P521_INLINE void Neg(uint64_t* r, const uint64_t* a) { P521Neg(r, a); }
    static P521_INLINE void Select(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask)
    {
        P521Select(r, a, b, mask);
    }
    static P521_INLINE uint64_t IsZero(const uint64_t* a) { return P521IsZero(a); }
    static P521_INLINE uint64_t WordIsZero(uint64_t a) { return P521WordIsZero(a); }
    static P521_INLINE void Copy(uint64_t* r, const uint64_t* a) { P521Copy(r, a); }
    static P521_INLINE void Invert(uint64_t* r, const uint64_t* a) { P521Invert<K>(r, a); }
    // The field's form is the plain value: in, a copy; out, below p.
    static P521_INLINE void ToField(uint64_t* r, const uint64_t* a) { P521Copy(r, a); }
    static P521_INLINE void FromField(uint64_t* r, const uint64_t* a) { P521Canonical(r, a); }
    static P521_INLINE void Canonical(uint64_t* r, const uint64_t* a) { P521Canonical(r, a); }
};

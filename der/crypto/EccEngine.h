// The arithmetic core behind scalar multiplication, key generation and ECDSA:
// fixed-size Montgomery arithmetic modulo p and n for curves of N 64-bit
// words, points in homogeneous projective coordinates (X : Y : Z), x = X / Z,
// y = Y / Z, with the complete addition and doubling formulas of Renes,
// Costello and Batina for prime-order short Weierstrass curves.  The
// formulas have no special cases (equal points, opposite points and the
// point at infinity (0 : 1 : 0) all come out right), so scalar
// multiplication runs the same operations for every scalar of a given bit
// length, and table entries are read by scanning the whole table with
// masks, never by a secret index.  A point from outside is multiplied in
// fixed 4-bit windows (four doublings and one addition each); the base
// point G in signed 5-bit windows over a precomputed table of the multiples
// j 32^w G (j = 1..16), one addition per window and no doublings.
//
// ECDSA verification, which handles public values only, computes u1 G + u2 Q
// in one variable-time pass instead (EccMultiplyPublicPair).
//
// A curve of the named-curve table gets one context per process, built on
// first use, with the base-point table; other curves get a context per call
// and no such table.  P-256 and P-521 (recognised by their parameters) leave
// the point products to their dedicated paths (EccP256.h, EccP521.h) unless a
// test or benchmark selects this core; the scalar arithmetic modulo n stays
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <x86intrin.h>

#include "der/crypto/BigNumber.h"
#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/EccInverse.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP256.h"
#include "der/crypto/EccP521.h"
#include "der/crypto/EccScalar.h"
#include "der/crypto/EccTable.h"
#include "foundation/util/SecureWipe.h"

// Largest curve the core handles: 9 words (secp521r1).
constexpr size_t kEccEngineMaxLimbs = 9;

typedef unsigned __int128 EccDoubleWord;

// The field and point steps are forced inline and their loops unrolled for
// speed.  The instrumented builds (sanitizers, fuzzing) leave both to the
// compiler: the forced form costs them minutes of compile time and checks
// nothing more.
#ifdef UVN_ECC_LEAN
#define ECC_INLINE inline
#define ECC_UNROLL
#else
#define ECC_INLINE inline __attribute__((always_inline))
#define ECC_UNROLL _Pragma("GCC unroll 16")
#endif

// ---- Field arithmetic ---------------------------------------------------------------

template <size_t N> struct EccField
{
    BigWord m[N];   // odd modulus
    BigWord n0;     // -m^-1 mod 2^64; directly after m (the assembly reads it there)
    BigWord one[N]; // R mod m, R = 2^(64 N): 1 in Montgomery form
    BigWord rr[N];  // R^2 mod m: converts into Montgomery form
};

template <size_t N> ECC_INLINE void EccCopy(BigWord* r, const BigWord* a)
{
    memcpy(r, a, N * sizeof(BigWord));
}

// All ones when a == 0, else zero, without a branch.
ECC_INLINE BigWord EccMaskIsZero(BigWord a)
{
    return (BigWord)0 - (((a | (0 - a)) >> 63) ^ 1);
}

template <size_t N> ECC_INLINE BigWord EccIsZeroMask(const BigWord* a)
{
    BigWord any = 0;
    for (size_t i = 0; i < N; ++i)
        any |= a[i];
    return EccMaskIsZero(any);
}

// r = mask ? a : b.  Each word passes through a general register (the empty
// assembly statement), which keeps the compiler from turning the masks into
// a branch and from vectorising through memory, where the partial stores
// stall the wide loads that follow.
template <size_t N> ECC_INLINE void EccSelect(BigWord* r, const BigWord* a, const BigWord* b, BigWord mask)
{
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        BigWord v = (a[i] & mask) | (b[i] & ~mask);
        __asm__("" : "+r"(v));
        r[i] = v;
    }
}

// r = t - m when the (N + 1)-word value (hi, t) is at least m, else t.
template <size_t N> ECC_INLINE void EccFinalSub(BigWord* r, const BigWord* t, BigWord hi, const BigWord* m)
{
    BigWord d[N];
    unsigned char borrow = 0;
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        unsigned long long v;
        borrow = _subborrow_u64(borrow, t[i], m[i], &v);
        d[i] = v;
    }
    // (hi, t) - m is negative exactly when the borrow passes the high word.
    unsigned long long top;
    borrow = _subborrow_u64(borrow, hi, 0, &top);
    EccSelect<N>(r, t, d, (BigWord)0 - borrow);
}

// r = a b R^-1 mod m for a b < m R (in particular a < R, b < m).
template <size_t N>
inline void EccMulPortable(BigWord* r, const BigWord* a, const BigWord* b, const EccField<N>& f)
{
    BigWord t[N + 2] = {};
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        BigWord c = 0;
        const BigWord bi = b[i];
        ECC_UNROLL
        for (size_t j = 0; j < N; ++j)
        {
            const EccDoubleWord s = (EccDoubleWord)a[j] * bi + t[j] + c;
            t[j] = (BigWord)s;
            c = (BigWord)(s >> 64);
        }
        EccDoubleWord s = (EccDoubleWord)t[N] + c;
        t[N] = (BigWord)s;
        t[N + 1] = (BigWord)(s >> 64);
        const BigWord q = t[0] * f.n0;
        s = (EccDoubleWord)q * f.m[0] + t[0];
        c = (BigWord)(s >> 64);
        ECC_UNROLL
        for (size_t j = 1; j < N; ++j)
        {
            s = (EccDoubleWord)q * f.m[j] + t[j] + c;
            t[j - 1] = (BigWord)s;
            c = (BigWord)(s >> 64);
        }
        s = (EccDoubleWord)t[N] + c;
        t[N - 1] = (BigWord)s;
        t[N] = t[N + 1] + (BigWord)(s >> 64);
    }
    EccFinalSub<N>(r, t, t[N], f.m);
}

// r = a b R^-1 mod m; the 4-word and 6-word cases run in assembly where
// they can.
template <size_t N>
ECC_INLINE void EccMul(BigWord* r, const BigWord* a, const BigWord* b, const EccField<N>& f)
{
    if constexpr (N == 4)
    {
        static_assert(offsetof(EccField<4>, n0) == 4 * sizeof(BigWord), "n0 follows the modulus");
        if (EccAdxEnabled())
        {
            EccMul4Adx(r, a, b, f.m);
            return;
        }
    }
    if constexpr (N == 6)
    {
        static_assert(offsetof(EccField<6>, n0) == 6 * sizeof(BigWord), "n0 follows the modulus");
        if (EccAdxEnabled())
        {
            EccMul6Adx(r, a, b, f.m);
            return;
        }
    }
    EccMulPortable<N>(r, a, b, f);
}

// r = a + b mod m for a, b < m.
template <size_t N>
ECC_INLINE void EccAddMod(BigWord* r, const BigWord* a, const BigWord* b, const EccField<N>& f)
{
    BigWord t[N];
    unsigned char carry = 0;
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        unsigned long long v;
        carry = _addcarry_u64(carry, a[i], b[i], &v);
        t[i] = v;
    }
    EccFinalSub<N>(r, t, carry, f.m);
}

// r = a - b mod m for a, b < m.
template <size_t N>
ECC_INLINE void EccSubMod(BigWord* r, const BigWord* a, const BigWord* b, const EccField<N>& f)
{
    BigWord t[N];
    unsigned char borrow = 0;
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        unsigned long long v;
        borrow = _subborrow_u64(borrow, a[i], b[i], &v);
        t[i] = v;
    }
    const BigWord mask = (BigWord)0 - borrow;
    unsigned char carry = 0;
    ECC_UNROLL
    for (size_t i = 0; i < N; ++i)
    {
        unsigned long long v;
        carry = _addcarry_u64(carry, t[i], f.m[i] & mask, &v);
        r[i] = v;
    }
}

// Montgomery form of a plain value below R.
template <size_t N> ECC_INLINE void EccToMont(BigWord* r, const BigWord* a, const EccField<N>& f)
{
    EccMul<N>(r, a, f.rr, f);
}

// Plain value of a Montgomery form.
template <size_t N> ECC_INLINE void EccFromMont(BigWord* r, const BigWord* a, const EccField<N>& f)
{
    BigWord unit[N] = {1};
    EccMul<N>(r, a, unit, f);
}

// r = a^-1 in Montgomery form for a prime modulus (zero for a = 0): the
// plain inverse of the stored value a R by the constant-time division steps
// over the modulus's bits (public), then twice times R^2: a^-1 R.
template <size_t N> void EccInvert(BigWord* r, const BigWord* a, const EccField<N>& f)
{
    EccInverseMod<N>(r, a, f.m, KernelBitLength(f.m, N));
    EccMul<N>(r, r, f.rr, f);
    EccMul<N>(r, r, f.rr, f);
}

// Sets up the field of an odd modulus m > 2 of at most N significant words.
template <size_t N> bool EccFieldSetup(EccField<N>& f, const BigWord* m, size_t words)
{
    if (BigSignificantWords(m, words) > N || (m[0] & 1) == 0)
        return false;
    memset(&f, 0, sizeof(f));
    memcpy(f.m, m, N * sizeof(BigWord));
    if (BigSignificantWords(f.m, N) == 1 && f.m[0] < 3)
        return false;
    // Newton's iteration doubles the correct low bits of m^-1 each step.
    BigWord inverse = 1;
    for (int i = 0; i < 7; ++i)
        inverse *= 2 - f.m[0] * inverse;
    f.n0 = (BigWord)0 - inverse;
    BigWord power[2 * N + 1];
    BigAssign2Exp(power, 64 * N, N + 1);
    BigMod(f.one, power, N + 1, f.m, N);
    BigAssign2Exp(power, 128 * N, 2 * N + 1);
    BigMod(f.rr, power, 2 * N + 1, f.m, N);
    return true;
}

// ---- Points ---------------------------------------------------------------------------

// Entries per window of the base-point table: 1 G .. 16 G (signed digits).
constexpr size_t kEccBaseEntries = 16;

template <size_t N> struct EccProjective
{
    BigWord x[N], y[N], z[N];
};

template <size_t N> struct EccAffine
{
    BigWord x[N], y[N];
};

template <size_t N> struct EccGroup
{
    EccField<N> fp;       // modulo p
    EccField<N> fn;       // modulo n, when orderOk
    bool orderOk = false; // n odd, above 2 and of at most N words
    size_t orderBits = 0;
    size_t fieldBits = 0; // the curve's bit size
    bool aMinus3 = false; // a = p - 3: products by a become subtractions
    bool p256 = false;    // the curve is P-256, which has a dedicated path (EccP256.h)
    bool p521 = false;    // the curve is P-521, which has one too (EccP521.h)
    BigWord a[N];         // Montgomery forms
    BigWord b[N];
    BigWord b3[N];      // 3 b
    EccProjective<N> g; // base point, Montgomery form, z = 1
    // The parameters as given (plain), to recognise the curve again.
    BigWord plainA[N], plainB[N], plainGx[N], plainGy[N], plainN[N];
    // Multiples of G for fixed-base multiplication: entry 16 w + j - 1 is
    // j 32^w G (Montgomery, affine) for j = 1..16 and the windows of
    // scalars of up to tableBits bits; or null.
    EccAffine<N>* table = nullptr;
    size_t tableBits = 0;

    EccGroup() = default;
    ~EccGroup() { delete[] table; }
    EccGroup(const EccGroup&) = delete;
    EccGroup& operator=(const EccGroup&) = delete;
};

template <size_t N> ECC_INLINE void EccMulA(BigWord* r, const BigWord* x, const EccGroup<N>& G)
{
    if (G.aMinus3)
    {
        BigWord t[N];
        EccAddMod<N>(t, x, x, G.fp);
        EccAddMod<N>(t, t, x, G.fp);
        BigWord zero[N] = {};
        EccSubMod<N>(r, zero, t, G.fp);
    }
    else
        EccMul<N>(r, x, G.a, G.fp);
}

template <size_t N> ECC_INLINE void EccSetInfinity(EccProjective<N>& P, const EccGroup<N>& G)
{
    memset(P.x, 0, sizeof(P.x));
    EccCopy<N>(P.y, G.fp.one);
    memset(P.z, 0, sizeof(P.z));
}

// R = P + Q for any P, Q (complete addition, general a); R may be P or Q.
template <size_t N>
void EccAdd(EccProjective<N>& R, const EccProjective<N>& P, const EccProjective<N>& Q, const EccGroup<N>& G)
{
    const EccField<N>& f = G.fp;
    BigWord t0[N], t1[N], t2[N], t3[N], t4[N], t5[N], x3[N], y3[N], z3[N];
    EccMul<N>(t0, P.x, Q.x, f);
    EccMul<N>(t1, P.y, Q.y, f);
    EccMul<N>(t2, P.z, Q.z, f);
    EccAddMod<N>(t3, P.x, P.y, f);
    EccAddMod<N>(t4, Q.x, Q.y, f);
    EccMul<N>(t3, t3, t4, f);
    EccAddMod<N>(t4, t0, t1, f);
    EccSubMod<N>(t3, t3, t4, f);
    EccAddMod<N>(t4, P.x, P.z, f);
    EccAddMod<N>(t5, Q.x, Q.z, f);
    EccMul<N>(t4, t4, t5, f);
    EccAddMod<N>(t5, t0, t2, f);
    EccSubMod<N>(t4, t4, t5, f);
    EccAddMod<N>(t5, P.y, P.z, f);
    EccAddMod<N>(x3, Q.y, Q.z, f);
    EccMul<N>(t5, t5, x3, f);
    EccAddMod<N>(x3, t1, t2, f);
    EccSubMod<N>(t5, t5, x3, f);
    EccMulA<N>(z3, t4, G);
    EccMul<N>(x3, G.b3, t2, f);
    EccAddMod<N>(z3, x3, z3, f);
    EccSubMod<N>(x3, t1, z3, f);
    EccAddMod<N>(z3, t1, z3, f);
    EccMul<N>(y3, x3, z3, f);
    EccAddMod<N>(t1, t0, t0, f);
    EccAddMod<N>(t1, t1, t0, f);
    EccMulA<N>(t2, t2, G);
    EccMul<N>(t4, G.b3, t4, f);
    EccAddMod<N>(t1, t1, t2, f);
    EccSubMod<N>(t2, t0, t2, f);
    EccMulA<N>(t2, t2, G);
    EccAddMod<N>(t4, t4, t2, f);
    EccMul<N>(t0, t1, t4, f);
    EccAddMod<N>(y3, y3, t0, f);
    EccMul<N>(t0, t5, t4, f);
    EccMul<N>(x3, t3, x3, f);
    EccSubMod<N>(x3, x3, t0, f);
    EccMul<N>(t0, t3, t1, f);
    EccMul<N>(z3, t5, z3, f);
    EccAddMod<N>(z3, z3, t0, f);
    EccCopy<N>(R.x, x3);
    EccCopy<N>(R.y, y3);
    EccCopy<N>(R.z, z3);
}

// R = P + Q for any P and an affine Q other than the point at infinity
// (complete mixed addition: Z2 = 1 saves a product); R may be P.
template <size_t N>
void EccAddAffine(EccProjective<N>& R, const EccProjective<N>& P, const EccAffine<N>& Q, const EccGroup<N>& G)
{
    const EccField<N>& f = G.fp;
    BigWord t0[N], t1[N], t2[N], t3[N], t4[N], t5[N], x3[N], y3[N], z3[N];
    EccMul<N>(t0, P.x, Q.x, f);
    EccMul<N>(t1, P.y, Q.y, f);
    EccCopy<N>(t2, P.z);
    EccAddMod<N>(t3, P.x, P.y, f);
    EccAddMod<N>(t4, Q.x, Q.y, f);
    EccMul<N>(t3, t3, t4, f);
    EccAddMod<N>(t4, t0, t1, f);
    EccSubMod<N>(t3, t3, t4, f);
    EccMul<N>(t4, Q.x, P.z, f);
    EccAddMod<N>(t4, t4, P.x, f);
    EccMul<N>(t5, Q.y, P.z, f);
    EccAddMod<N>(t5, t5, P.y, f);
    EccMulA<N>(z3, t4, G);
    EccMul<N>(x3, G.b3, t2, f);
    EccAddMod<N>(z3, x3, z3, f);
    EccSubMod<N>(x3, t1, z3, f);
    EccAddMod<N>(z3, t1, z3, f);
    EccMul<N>(y3, x3, z3, f);
    EccAddMod<N>(t1, t0, t0, f);
    EccAddMod<N>(t1, t1, t0, f);
    EccMulA<N>(t2, t2, G);
    EccMul<N>(t4, G.b3, t4, f);
    EccAddMod<N>(t1, t1, t2, f);
    EccSubMod<N>(t2, t0, t2, f);
    EccMulA<N>(t2, t2, G);
    EccAddMod<N>(t4, t4, t2, f);
    EccMul<N>(t0, t1, t4, f);
    EccAddMod<N>(y3, y3, t0, f);
    EccMul<N>(t0, t5, t4, f);
    EccMul<N>(x3, t3, x3, f);
    EccSubMod<N>(x3, x3, t0, f);
    EccMul<N>(t0, t3, t1, f);
    EccMul<N>(z3, t5, z3, f);
    EccAddMod<N>(z3, z3, t0, f);
    EccCopy<N>(R.x, x3);
    EccCopy<N>(R.y, y3);
    EccCopy<N>(R.z, z3);
}

// R = 2P for any P (complete doubling, general a); R may be P.
template <size_t N> void EccDouble(EccProjective<N>& R, const EccProjective<N>& P, const EccGroup<N>& G)
{
    const EccField<N>& f = G.fp;
    BigWord t0[N], t1[N], t2[N], t3[N], x3[N], y3[N], z3[N];
    EccMul<N>(t0, P.x, P.x, f);
    EccMul<N>(t1, P.y, P.y, f);
    EccMul<N>(t2, P.z, P.z, f);
    EccMul<N>(t3, P.x, P.y, f);
    EccAddMod<N>(t3, t3, t3, f);
    EccMul<N>(z3, P.x, P.z, f);
    EccAddMod<N>(z3, z3, z3, f);
    EccMulA<N>(x3, z3, G);
    EccMul<N>(y3, G.b3, t2, f);
    EccAddMod<N>(y3, x3, y3, f);
    EccSubMod<N>(x3, t1, y3, f);
    EccAddMod<N>(y3, t1, y3, f);
    EccMul<N>(y3, x3, y3, f);
    EccMul<N>(x3, t3, x3, f);
    EccMul<N>(z3, G.b3, z3, f);
    EccMulA<N>(t2, t2, G);
    EccSubMod<N>(t3, t0, t2, f);
    EccMulA<N>(t3, t3, G);
    EccAddMod<N>(t3, t3, z3, f);
    EccAddMod<N>(z3, t0, t0, f);
    EccAddMod<N>(t0, z3, t0, f);
    EccAddMod<N>(t0, t0, t2, f);
    EccMul<N>(t0, t0, t3, f);
    EccAddMod<N>(y3, y3, t0, f);
    EccMul<N>(t2, P.y, P.z, f);
    EccAddMod<N>(t2, t2, t2, f);
    EccMul<N>(t0, t2, t3, f);
    EccSubMod<N>(x3, x3, t0, f);
    EccMul<N>(z3, t2, t1, f);
    EccAddMod<N>(z3, z3, z3, f);
    EccAddMod<N>(z3, z3, z3, f);
    EccCopy<N>(R.x, x3);
    EccCopy<N>(R.y, y3);
    EccCopy<N>(R.z, z3);
}

// Plain affine coordinates; false for the point at infinity.
template <size_t N> bool EccToAffine(BigWord* x, BigWord* y, const EccProjective<N>& P, const EccGroup<N>& G)
{
    if (EccIsZeroMask<N>(P.z))
        return false;
    BigWord zi[N], t[N];
    EccInvert<N>(zi, P.z, G.fp);
    EccMul<N>(t, P.x, zi, G.fp);
    EccFromMont<N>(x, t, G.fp);
    EccMul<N>(t, P.y, zi, G.fp);
    EccFromMont<N>(y, t, G.fp);
    return true;
}

// Montgomery form of a coordinate of `words` words (any value; values of p
// and more are reduced).
template <size_t N> void EccLoadField(BigWord* r, const BigWord* a, size_t words, const EccField<N>& f)
{
    BigWord t[N] = {};
    if (BigSignificantWords(a, words) > N)
        BigMod(t, a, words, f.m, N);
    else
        memcpy(t, a, (words < N ? words : N) * sizeof(BigWord));
    EccToMont<N>(r, t, f);
}

// The 4-bit digit w of a scalar (windows never straddle words).
ECC_INLINE unsigned EccDigit(const BigWord* k, size_t w)
{
    return (unsigned)(k[w / 16] >> (4 * (w % 16))) & 15;
}

// R = k P for a scalar of at most `bits` bits held in ceil(bits / 64) words
// of k: fixed 4-bit windows over a table of 0 P .. 15 P.
template <size_t N>
void EccMultiplyVariable(EccProjective<N>& R, const EccProjective<N>& P, const BigWord* k, size_t bits,
                         const EccGroup<N>& G)
{
    EccProjective<N> T[16];
    EccSetInfinity<N>(T[0], G);
    T[1] = P;
    for (size_t j = 2; j < 16; ++j)
    {
        if (j % 2 == 0)
            EccDouble<N>(T[j], T[j / 2], G);
        else
            EccAdd<N>(T[j], T[j - 1], P, G);
    }
    EccProjective<N> acc, pick;
    EccSetInfinity<N>(acc, G);
    const size_t windows = (bits + 3) / 4;
    for (size_t w = windows; w-- > 0;)
    {
        if (w + 1 != windows)
        {
            for (int s = 0; s < 4; ++s)
                EccDouble<N>(acc, acc, G);
        }
        const BigWord digit = EccDigit(k, w);
        memset(&pick, 0, sizeof(pick));
        for (BigWord j = 0; j < 16; ++j)
        {
            const BigWord mask = EccMaskIsZero(j ^ digit);
            for (size_t i = 0; i < N; ++i)
            {
                pick.x[i] |= T[j].x[i] & mask;
                pick.y[i] |= T[j].y[i] & mask;
                pick.z[i] |= T[j].z[i] & mask;
            }
        }
        EccAdd<N>(acc, acc, pick, G);
    }
    R = acc;
    SecureWipe(T, sizeof(T));
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&pick, sizeof(pick));
}

// R = k G through the base-point table, for a scalar of `bits` bits in
// `words` words (G.table must cover them).  Signed 5-bit digits: digit w is
// bits [5w, 5w + 5) plus bit 5w - 1, less 32 when bit 5w + 4 is set, so
// that every digit lies in [-16, 16] and only 1 G .. 16 G need a table.
template <size_t N>
void EccMultiplyBase(EccProjective<N>& R, const BigWord* k, size_t words, size_t bits, const EccGroup<N>& G)
{
    EccProjective<N> acc, sum;
    EccAffine<N> pick;
    BigWord negY[N];
    const BigWord zero[N] = {};
    EccSetInfinity<N>(acc, G);
    const size_t windows = (bits + 1 + 4) / 5;
    for (size_t w = 0; w < windows; ++w)
    {
        const BigWord v = EccBits(k, words, (int64_t)(5 * w) - 1, 6);
        const BigWord negative = v >> 5;
        // |digit| = (v >> 1) + (v & 1), negated when the top bit is set.
        const BigWord value = (v >> 1) + (v & 1);
        const BigWord mask = (BigWord)0 - negative;
        const BigWord magnitude = ((value ^ mask) + negative + (mask & 32)) & 63;
        const EccAffine<N>* row = G.table + kEccBaseEntries * w;
        memset(&pick, 0, sizeof(pick));
        for (BigWord j = 1; j <= kEccBaseEntries; ++j)
        {
            const BigWord hit = EccMaskIsZero(j ^ magnitude);
            for (size_t i = 0; i < N; ++i)
            {
                pick.x[i] |= row[j - 1].x[i] & hit;
                pick.y[i] |= row[j - 1].y[i] & hit;
            }
        }
        EccSubMod<N>(negY, zero, pick.y, G.fp);
        EccSelect<N>(pick.y, negY, pick.y, mask);
        EccAddAffine<N>(sum, acc, pick, G);
        // A zero digit keeps the sum so far.
        const BigWord none = EccMaskIsZero(magnitude);
        EccSelect<N>(acc.x, acc.x, sum.x, none);
        EccSelect<N>(acc.y, acc.y, sum.y, none);
        EccSelect<N>(acc.z, acc.z, sum.z, none);
    }
    R = acc;
    SecureWipe(&acc, sizeof(acc));
    SecureWipe(&sum, sizeof(sum));
    SecureWipe(&pick, sizeof(pick));
}

// k P, through the base-point table when P is G and the table covers the
// scalar's bits.
template <size_t N>
void EccMultiply(EccProjective<N>& R, const EccProjective<N>& P, bool isBase, const BigWord* k, size_t bits,
                 const EccGroup<N>& G)
{
    if (isBase && G.table && bits <= G.tableBits)
        EccMultiplyBase<N>(R, k, (bits + 63) / 64, bits, G);
    else
        EccMultiplyVariable<N>(R, P, k, bits, G);
}

// ---- Verification: public scalars only -------------------------------------------------

// odd[i] = (2 i + 1) P for i = 0..7.
template <size_t N>
void EccOddMultiples(EccProjective<N>* odd, const EccProjective<N>& P, const EccGroup<N>& G)
{
    EccProjective<N> twice;
    EccDouble<N>(twice, P, G);
    odd[0] = P;
    for (size_t i = 1; i < 8; ++i)
        EccAdd<N>(odd[i], odd[i - 1], twice, G);
}

// acc += d P for a NAF digit d over the odd multiples of P.
template <size_t N>
void EccAddDigit(EccProjective<N>& acc, int d, const EccProjective<N>* odd, const EccGroup<N>& G)
{
    EccProjective<N> addend = odd[(d > 0 ? d : -d) / 2];
    if (d < 0)
    {
        const BigWord zero[N] = {};
        EccSubMod<N>(addend.y, zero, addend.y, G.fp);
    }
    EccAdd<N>(acc, acc, addend, G);
}

// R = u1 G + u2 Q for public scalars of at most `bits` bits (N words each),
// as ECDSA verification needs: variable time, branches and table indices
// follow the scalars.  u2 Q by its width-5 NAF over Q, 3 Q, .., 15 Q, one
// doubling per bit; u1 G through the base-point table read by index (one
// mixed addition per non-zero signed 5-bit digit and no doublings) where
// the context has a table that covers the bits, else by its own NAF on the
// same doublings.  The complete formulas leave no case to treat apart.
template <size_t N>
void EccMultiplyPublicPair(EccProjective<N>& R, const BigWord* u1, const BigWord* u2,
                           const EccProjective<N>& Q, size_t bits, const EccGroup<N>& G)
{
    const bool useTable = G.table && bits <= G.tableBits;
    EccProjective<N> oddQ[8], oddG[8];
    EccOddMultiples<N>(oddQ, Q, G);
    if (!useTable)
        EccOddMultiples<N>(oddG, G.g, G);
    int8_t naf1[kEccNafDigits<N>], naf2[kEccNafDigits<N>];
    const size_t count2 = EccNaf5<N>(naf2, u2);
    const size_t count1 = useTable ? 0 : EccNaf5<N>(naf1, u1);
    EccProjective<N> acc;
    EccSetInfinity<N>(acc, G);
    for (size_t i = count1 > count2 ? count1 : count2; i-- > 0;)
    {
        EccDouble<N>(acc, acc, G);
        if (i < count2 && naf2[i])
            EccAddDigit<N>(acc, naf2[i], oddQ, G);
        if (i < count1 && naf1[i])
            EccAddDigit<N>(acc, naf1[i], oddG, G);
    }
    if (useTable)
    {
        const size_t words = (bits + 63) / 64;
        const size_t windows = (bits + 1 + 4) / 5;
        for (size_t w = 0; w < windows; ++w)
        {
            const BigWord v = EccBits(u1, words, (int64_t)(5 * w) - 1, 6);
            const BigWord value = (v >> 1) + (v & 1);
            const bool negative = (v >> 5) != 0;
            const BigWord magnitude = negative ? 32 - value : value;
            if (!magnitude)
                continue;
            EccAffine<N> pick = G.table[kEccBaseEntries * w + magnitude - 1];
            if (negative)
            {
                const BigWord zero[N] = {};
                EccSubMod<N>(pick.y, zero, pick.y, G.fp);
            }
            EccAddAffine<N>(acc, acc, pick, G);
        }
    }
    R = acc;
}

// y^2 = x^3 + a x + b for a point in Montgomery form with z = 1.
template <size_t N> bool EccOnCurve(const BigWord* x, const BigWord* y, const EccGroup<N>& G)
{
    const EccField<N>& f = G.fp;
    BigWord lhs[N], rhs[N], t[N];
    EccMul<N>(lhs, y, y, f);
    EccMul<N>(rhs, x, x, f);
    EccMul<N>(rhs, rhs, x, f);
    EccMulA<N>(t, x, G);
    EccAddMod<N>(rhs, rhs, t, f);
    EccAddMod<N>(rhs, rhs, G.b, f);
    return memcmp(lhs, rhs, sizeof(lhs)) == 0;
}

// ---- Contexts -------------------------------------------------------------------------

// Copies the low N words of a number of `words` words; false when a higher
// word is set.
template <size_t N> bool EccNarrow(BigWord* r, const BigWord* a, size_t words)
{
    memset(r, 0, N * sizeof(BigWord));
    for (size_t i = 0; i < words; ++i)
    {
        if (i < N)
            r[i] = a[i];
        else if (a[i])
            return false;
    }
    return true;
}

// Builds the context of a curve record (no base-point table).
template <size_t N> bool EccGroupInit(EccGroup<N>& G, const EccCurve* curve)
{
    const size_t words = curve->words;
    if (!EccFieldSetup<N>(G.fp, curve->p, words) || BigSignificantWords(curve->p, words) != N)
        return false;
    G.fieldBits = curve->bits;
    if (!EccNarrow<N>(G.plainA, curve->a, words) || !EccNarrow<N>(G.plainB, curve->b, words) ||
        !EccNarrow<N>(G.plainGx, curve->g.x, words) || !EccNarrow<N>(G.plainGy, curve->g.y, words))
        return false;
    EccLoadField<N>(G.a, G.plainA, N, G.fp);
    EccLoadField<N>(G.b, G.plainB, N, G.fp);
    EccAddMod<N>(G.b3, G.b, G.b, G.fp);
    EccAddMod<N>(G.b3, G.b3, G.b, G.fp);
    // a = p - 3?
    BigWord three[N] = {3};
    BigWord minus3[N];
    BigSub(minus3, G.fp.m, three, N);
    G.aMinus3 = memcmp(minus3, G.plainA, sizeof(minus3)) == 0;
    EccLoadField<N>(G.g.x, G.plainGx, N, G.fp);
    EccLoadField<N>(G.g.y, G.plainGy, N, G.fp);
    EccCopy<N>(G.g.z, G.fp.one);
    G.orderOk = EccNarrow<N>(G.plainN, curve->n, words) && EccFieldSetup<N>(G.fn, G.plainN, N);
    if (G.orderOk)
    {
        const size_t top = BigSignificantWords(G.plainN, N);
        G.orderBits = 64 * (top - 1) + (64 - __builtin_clzll(G.plainN[top - 1]));
    }
    if constexpr (N == 4)
        G.p256 = G.orderOk && EccP256Matches(G.fp.m, G.plainA, G.plainB, G.plainGx, G.plainGy, G.plainN);
    if constexpr (N == 9)
        G.p521 = G.orderOk && EccP521Matches(G.fp.m, G.plainA, G.plainB, G.plainGx, G.plainGy, G.plainN);
    return true;
}

// True when the record holds the parameters the context was built from.
template <size_t N> bool EccGroupMatches(const EccGroup<N>& G, const EccCurve* curve)
{
    BigWord t[N];
    const size_t words = curve->words;
    return curve->bits == G.fieldBits && EccNarrow<N>(t, curve->p, words) &&
           memcmp(t, G.fp.m, sizeof(t)) == 0 && EccNarrow<N>(t, curve->a, words) &&
           memcmp(t, G.plainA, sizeof(t)) == 0 && EccNarrow<N>(t, curve->b, words) &&
           memcmp(t, G.plainB, sizeof(t)) == 0 && EccNarrow<N>(t, curve->g.x, words) &&
           memcmp(t, G.plainGx, sizeof(t)) == 0 && EccNarrow<N>(t, curve->g.y, words) &&
           memcmp(t, G.plainGy, sizeof(t)) == 0 && EccNarrow<N>(t, curve->n, words) &&
           memcmp(t, G.plainN, sizeof(t)) == 0;
}

// Fills G.table with j 32^w G for scalars of 64 N bits and more; leaves it
// null when memory is short or a multiple is the point at infinity.  The
// points are made affine together (one inversion).
template <size_t N> void EccBuildBaseTable(EccGroup<N>& G)
{
    const size_t bits = 64 * N;
    const size_t windows = (bits + 1 + 4) / 5;
    const size_t count = kEccBaseEntries * windows;
    std::unique_ptr<EccProjective<N>[]> points(new (std::nothrow) EccProjective<N>[count]);
    std::unique_ptr<BigWord[]> prefix(new (std::nothrow) BigWord[count * N]);
    std::unique_ptr<EccAffine<N>[]> table(new (std::nothrow) EccAffine<N>[count]);
    if (!points || !prefix || !table)
        return;
    EccProjective<N> base = G.g;
    for (size_t w = 0; w < windows; ++w)
    {
        EccProjective<N>* row = &points[kEccBaseEntries * w];
        row[0] = base;
        for (size_t j = 1; j < kEccBaseEntries; ++j)
            EccAdd<N>(row[j], row[j - 1], base, G);
        EccDouble<N>(base, row[kEccBaseEntries - 1], G); // 32 x base
    }
    // Montgomery's trick: prefix products of the z, one inversion, then
    // each inverse from the running inverse and the previous prefix.
    for (size_t i = 0; i < count; ++i)
    {
        if (EccIsZeroMask<N>(points[i].z))
            return;
        if (i == 0)
            EccCopy<N>(&prefix[0], points[0].z);
        else
            EccMul<N>(&prefix[i * N], &prefix[(i - 1) * N], points[i].z, G.fp);
    }
    BigWord inverse[N], zi[N];
    EccInvert<N>(inverse, &prefix[(count - 1) * N], G.fp);
    for (size_t i = count; i-- > 0;)
    {
        if (i == 0)
            EccCopy<N>(zi, inverse);
        else
        {
            EccMul<N>(zi, inverse, &prefix[(i - 1) * N], G.fp);
            EccMul<N>(inverse, inverse, points[i].z, G.fp);
        }
        EccMul<N>(table[i].x, points[i].x, zi, G.fp);
        EccMul<N>(table[i].y, points[i].y, zi, G.fp);
    }
    G.table = table.release();
    // The recoding needs the bit below the top window's end to be zero.
    G.tableBits = 5 * windows - 1;
}

// Most rows any table may have; the contexts of the rows are kept here.
constexpr size_t kEccMaxCachedRows = 16;

// The process-wide context of table row `row` (built once, with its
// base-point table), or null when the row does not have N words.
template <size_t N> const EccGroup<N>* EccCachedGroup(size_t row)
{
    // The contexts are freed when the library is unloaded (a module that
    // applications load and unload again must not leave its tables behind).
    struct Cache
    {
        EccGroup<N>* rows[kEccMaxCachedRows] = {};
        ~Cache()
        {
            for (EccGroup<N>* group : rows)
                delete group;
        }
    };
    static std::once_flag once[kEccMaxCachedRows];
    static Cache cache;
    EccGroup<N>** groups = cache.rows;
    if (row >= kEccMaxCachedRows)
        return nullptr;
    std::call_once(once[row],
                   [row, groups]
                   {
                       EccCurve* curve = EccCurveFromName(kEccCurveRows[row].name);
                       if (!curve)
                           return;
                       EccGroup<N>* group = new (std::nothrow) EccGroup<N>;
                       if (group && EccGroupInit<N>(*group, curve))
                       {
                           EccBuildBaseTable<N>(*group);
                           groups[row] = group;
                       }
                       else
                           delete group;
                       EccCurveFree(curve);
                   });
    return groups[row];
}

template <size_t N, class F> bool EccRunWithGroup(const EccCurve* curve, F& f)
{
    const int row = EccCurveRowIndex(curve);
    if (row >= 0)
    {
        const EccGroup<N>* cached = EccCachedGroup<N>(static_cast<size_t>(row));
        if (cached && EccGroupMatches<N>(*cached, curve))
            return f(*cached);
    }
    std::unique_ptr<EccGroup<N>> group(new (std::nothrow) EccGroup<N>);
    if (!group || !EccGroupInit<N>(*group, curve))
        return false;
    return f(*group);
}

// Runs f(const EccGroup<N>&) for the word count N of the curve's prime;
// false when the curve is outside the core (p even or longer than
// kEccEngineMaxLimbs words) or when f returns false.
template <class F> bool EccWithGroup(const EccCurve* curve, F&& f)
{
    if (!curve || !curve->p || !curve->a || !curve->b || !curve->g.x || !curve->g.y || !curve->n ||
        curve->words == 0 || curve->words > kEccMaxWords || curve->g.words != curve->words)
        return false;
    switch (BigSignificantWords(curve->p, curve->words))
    {
    case 1:
        return EccRunWithGroup<1>(curve, f);
    case 2:
        return EccRunWithGroup<2>(curve, f);
    case 3:
        return EccRunWithGroup<3>(curve, f);
    case 4:
        return EccRunWithGroup<4>(curve, f);
    case 5:
        return EccRunWithGroup<5>(curve, f);
    case 6:
        return EccRunWithGroup<6>(curve, f);
    case 7:
        return EccRunWithGroup<7>(curve, f);
    case 8:
        return EccRunWithGroup<8>(curve, f);
    case 9:
        return EccRunWithGroup<9>(curve, f);
    default:
        return false;
    }
}

// ---- Shared entry points (EccMultiply.cpp) ------------------------------------------

// True when the context is P-256's and its dedicated path is selected.
template <size_t N> bool EccUseP256(const EccGroup<N>& G)
{
    return N == 4 && G.p256 && EccP256Selected() != EccP256Path::kGeneric;
}

// The same for P-521.
template <size_t N> bool EccUseP521(const EccGroup<N>& G)
{
    return N == 9 && G.p521 && EccP521Selected() != EccP521Path::kGeneric;
}

// x, y (curve->words words each) = affine k P for a scalar of `bits` bits held
// in ceil(bits / 64) words of k; false for the point at infinity, for P at
// infinity and for curves outside the core.  Uses the base-point table when
// P is the curve's G.
bool EccMultiplyPlain(BigWord* x, BigWord* y, const EccPoint* P, const BigWord* k, size_t bits,
                      const EccCurve* curve);

// Mask for the first byte of a random value of the curve's bit size.
inline uint8_t EccTopByteMask(uint64_t bits)
{
    return bits % 8 ? static_cast<uint8_t>((1u << (bits % 8)) - 1) : 0xFF;
}

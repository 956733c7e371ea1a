// Modular exponentiation.
//
// Odd moduli (RSA moduli and primes, curve primes) run in Montgomery form,
// whose products take the same time whatever the values; even moduli, which
// no key uses, fall back to products reduced by division.  Exponents of more
// than 64 bits are taken as secret (private exponents, prime candidates of key
// generation): they run in fixed windows, with one square per bit and one
// product per window whatever the bits, and the table entry of each window is
// read by scanning the whole table with masks, so that neither timing nor
// memory access follows the exponent's bits.  Shorter exponents (public ones
// such as 65537) use plain square-and-multiply.  BigModExpSecret takes the
// exponent's word count as its length, so that the number of windows does
// not show the bit length of a private exponent either; BigModExp takes its
// modulus as public and sets up the Montgomery form by a division.
//
// On processors with AVX-512 IFMA, the exponentiations at the RSA sizes (16,
// 24, 32, 48 and 64 words) run in the kernel of MontIfma.h, two at a time for
// the CRT pair.

#include <cstring>

#include "der/crypto/BigNumber.h"
#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/BigNumberWork.h"
#include "der/crypto/MontIfma.h"
#include "der/crypto/Montgomery.h"
#include "foundation/util/SecureWipe.h"

namespace
{

constexpr size_t MAX_WINDOW = 5;
constexpr size_t MAX_TABLE = (size_t)1 << MAX_WINDOW;

// Products modulo an odd modulus, on values in Montgomery form.
struct MontEngine
{
    MontModulus mod;
    BigWord* scratch; // 2n words

    void Mul(BigWord* out, const BigWord* a, const BigWord* b) { MontMul(out, a, b, mod, scratch); }
    void Sqr(BigWord* out, const BigWord* a) { MontSqr(out, a, mod, scratch); }
};

// Products modulo any modulus, on plain values.
struct PlainEngine
{
    const BigWord* m;
    size_t n;

    void Mul(BigWord* out, const BigWord* a, const BigWord* b) { BigModMul(out, a, b, m, n); }
    void Sqr(BigWord* out, const BigWord* a) { BigModMul(out, a, a, m, n); }
};

// Bits pos .. pos + width - 1 of the exponent (width <= MAX_WINDOW); the
// positions are public, so the reads do not depend on secret data.
BigWord ExponentBits(const BigWord* e, size_t ew, size_t pos, size_t width)
{
    size_t word = pos / 64;
    unsigned shift = (unsigned)(pos % 64);
    BigWord v = e[word] >> shift;
    if (shift + width > 64 && word + 1 < ew)
        v |= e[word + 1] << (64 - shift);
    return v & (((BigWord)1 << width) - 1);
}

typedef BigWord WordPair __attribute__((vector_size(16)));

// out = table[index] for a table of `entries` values of n words, reading
// every entry with a mask, so that neither the time nor the addresses read
// depend on the index.  Words are gathered two at a time in registers.
void TableSelect(BigWord* out, const BigWord* table, size_t entries, BigWord index, size_t n)
{
    BigWord masks[MAX_TABLE];
    for (size_t i = 0; i < entries; ++i)
        masks[i] = KernelEqualMask(i, index);
    size_t k = 0;
    for (; k + 4 <= n; k += 4)
    {
        WordPair acc0 = {0, 0}, acc1 = {0, 0};
        for (size_t i = 0; i < entries; ++i)
        {
            WordPair mask = {masks[i], masks[i]};
            WordPair e0, e1;
            memcpy(&e0, table + i * n + k, sizeof e0);
            memcpy(&e1, table + i * n + k + 2, sizeof e1);
            acc0 |= e0 & mask;
            acc1 |= e1 & mask;
        }
        memcpy(out + k, &acc0, sizeof acc0);
        memcpy(out + k + 2, &acc1, sizeof acc1);
    }
    for (; k < n; ++k)
    {
        BigWord acc = 0;
        for (size_t i = 0; i < entries; ++i)
            acc |= table[i * n + k] & masks[i];
        out[k] = acc;
    }
    SecureWipe(masks, sizeof masks);
}

size_t WindowWidth(size_t bits)
{
    return bits > 384 ? 5 : 4;
}

// acc = base^e with the engine's products; base and one are in the engine's
// form.  table has room for MAX_TABLE values and tmp for one.
template <class Engine>
void ExpFixedWindow(Engine& eng, BigWord* acc, const BigWord* base, const BigWord* one, const BigWord* e,
                    size_t ew, size_t bits, size_t n, BigWord* table, BigWord* tmp)
{
    const size_t width = WindowWidth(bits);
    const size_t entries = (size_t)1 << width;
    memcpy(table, one, n * sizeof(BigWord));
    memcpy(table + n, base, n * sizeof(BigWord));
    for (size_t i = 2; i < entries; ++i)
    {
        if (i % 2 == 0)
            eng.Sqr(table + i * n, table + (i / 2) * n);
        else
            eng.Mul(table + i * n, table + (i - 1) * n, base);
    }
    size_t windows = (bits + width - 1) / width;
    size_t pos = (windows - 1) * width;
    TableSelect(acc, table, entries, ExponentBits(e, ew, pos, bits - pos), n);
    while (pos > 0)
    {
        pos -= width;
        for (size_t k = 0; k < width; ++k)
            eng.Sqr(acc, acc);
        TableSelect(tmp, table, entries, ExponentBits(e, ew, pos, width), n);
        eng.Mul(acc, acc, tmp);
    }
}

// acc = base^e for a public exponent of bits >= 1 bits.
template <class Engine>
void ExpBinary(Engine& eng, BigWord* acc, const BigWord* base, const BigWord* e, size_t bits, size_t n)
{
    memcpy(acc, base, n * sizeof(BigWord));
    for (size_t i = bits - 1; i-- > 0;)
    {
        eng.Sqr(acc, acc);
        if ((e[i / 64] >> (i % 64)) & 1)
            eng.Mul(acc, acc, base);
    }
}

template <class Engine>
void ExpRun(Engine& eng, BigWord* acc, const BigWord* base, const BigWord* one, const BigWord* e, size_t ew,
            size_t bits, size_t n, BigWord* table, BigWord* tmp, bool secret)
{
    if (bits <= 64 && !secret)
        ExpBinary(eng, acc, base, e, bits, n);
    else
        ExpFixedWindow(eng, acc, base, one, e, ew, bits, n, table, tmp);
}

// Work layout: base, acc, tmp, one (n each), scratch (2n), table.
constexpr size_t WorkWords(size_t n)
{
    return (6 + MAX_TABLE) * n;
}

void ModExpOdd(BigWord* result, const BigWord* e, size_t ew, size_t bits, const BigWord* m, size_t nm,
               BigWord* work, bool secret)
{
    BigWord* base = work;
    BigWord* acc = base + nm;
    BigWord* tmp = acc + nm;
    BigWord* one = tmp + nm;
    BigWord* scratch = one + nm;
    BigWord* table = scratch + 2 * nm;

    MontEngine eng;
    MontSetup(eng.mod, m, nm);
    eng.scratch = scratch;
    // R^2 mod m: for a secret modulus (an RSA prime) by constant-time
    // doublings and squares, for a public one by a division, which costs
    // about one product instead of a dozen.
    if (secret)
    {
        MontSquareOfR(one, eng.mod, scratch);
    }
    else
    {
        BigAssign2Exp(table, 128 * nm, 2 * nm + 1);
        BigMod(one, table, 2 * nm + 1, m, nm);
        memset(table, 0, (2 * nm + 1) * sizeof(BigWord));
    }
    // one = R mod m = reduce(R^2); base = reduce(base R^2).
    eng.Mul(base, base, one);
    memset(scratch, 0, 2 * nm * sizeof(BigWord));
    memcpy(scratch, one, nm * sizeof(BigWord));
    MontReduce(one, scratch, eng.mod);

    ExpRun(eng, acc, base, one, e, ew, bits, nm, table, tmp, secret);

    memset(scratch, 0, 2 * nm * sizeof(BigWord));
    memcpy(scratch, acc, nm * sizeof(BigWord));
    MontReduce(result, scratch, eng.mod);
}

void ModExpEven(BigWord* result, const BigWord* e, size_t ew, size_t bits, const BigWord* m, size_t nm,
                BigWord* work, bool secret)
{
    BigWord* base = work;
    BigWord* acc = base + nm;
    BigWord* tmp = acc + nm;
    BigWord* one = tmp + nm;
    BigWord* table = one + 3 * nm;
    one[0] = 1; // m is even and non-zero, so m >= 2 and 1 is reduced
    PlainEngine eng{m, nm};
    ExpRun(eng, acc, base, one, e, ew, bits, nm, table, tmp, secret);
    memcpy(result, acc, nm * sizeof(BigWord));
}

} // namespace

namespace
{

// Whether an exponentiation modulo an odd number of nm words runs on the IFMA
// kernel: at its sizes, for every exponent.
bool UseIfma(size_t nm, size_t ew)
{
    return IfmaEnabled() && IfmaSizeSupported(nm) && ew >= 1 && ew <= BIG_MAX_WORDS;
}

// b = base mod m (nm words) for a base of n words.
void ReduceBase(BigWord* b, const BigWord* base, size_t n, const BigWord* m, size_t nm)
{
    if (KernelSignificant(base, n) > nm || BigCompare(base, m, nm) >= 0)
        BigMod(b, base, n, m, nm);
    else
        memcpy(b, base, nm * sizeof(BigWord));
}

// out = base^exponent mod modulus.  With secret, the exponent counts as
// exponentWords full words, leading zero bits included, and runs in fixed
// windows whatever its value, so that not even its length shows.
void ModExp(BigWord* out, const BigWord* base, const BigWord* exponent, size_t exponentWords,
            const BigWord* modulus, size_t n, bool secret)
{
    if (n == 0)
        return;
    const size_t nm = KernelSignificant(modulus, n);
    const size_t ew = secret ? exponentWords : KernelSignificant(exponent, exponentWords);
    const size_t bits = secret ? 64 * ew : KernelBitLength(exponent, ew);
    // Private copies of modulus and exponent, so that out may be any input.
    CBigNumberWork<BIG_MAX_WORDS> m(nm + 1);
    CBigNumberWork<BIG_MAX_WORDS> e(ew + 1);
    CBigNumberWork<WorkWords(BIG_MAX_WORDS)> work(WorkWords(nm + 1));
    CBigNumberWork<BIG_MAX_WORDS> result(nm + 1);
    if (!m.Ok() || !e.Ok() || !work.Ok() || !result.Ok() || nm == 0)
    {
        // No modulus: there is no result but zero.
        memset(out, 0, n * sizeof(BigWord));
        return;
    }
    memcpy(m.Data(), modulus, nm * sizeof(BigWord));
    KernelCopy(e.Data(), exponent, ew);
    // The base goes first into the work area, reduced when it is not below
    // the modulus.
    BigWord* b = work.Data();
    ReduceBase(b, base, n, m.Data(), nm);

    const bool modulusOne = nm == 1 && m.Data()[0] == 1;
    if (modulusOne)
    {
        // Everything is 0 modulo 1.
    }
    else if (bits == 0)
    {
        result.Data()[0] = 1;
    }
    else if ((m.Data()[0] & 1) && UseIfma(nm, ew))
    {
        IfmaJob job{result.Data(), b, e.Data(), ew, m.Data(), secret};
        IfmaModExp(&job, 1, nm);
    }
    else if (m.Data()[0] & 1)
    {
        ModExpOdd(result.Data(), e.Data(), ew, bits, m.Data(), nm, work.Data(), secret);
    }
    else
    {
        ModExpEven(result.Data(), e.Data(), ew, bits, m.Data(), nm, work.Data(), secret);
    }
    memset(out, 0, n * sizeof(BigWord));
    memcpy(out, result.Data(), nm * sizeof(BigWord));
}

} // namespace

void BigModExp(BigWord* out, const BigWord* base, const BigWord* exponent, size_t exponentWords,
               const BigWord* modulus, size_t n)
{
    ModExp(out, base, exponent, exponentWords, modulus, n, false);
}

void BigModExpSecret(BigWord* out, const BigWord* base, const BigWord* exponent, size_t exponentWords,
                     const BigWord* modulus, size_t n)
{
    ModExp(out, base, exponent, exponentWords, modulus, n, true);
}

void BigModExpSecretPair(const BigModExpTask* tasks, size_t n)
{
    const size_t nm = KernelSignificant(tasks[0].modulus, n);
    bool pair = nm == KernelSignificant(tasks[1].modulus, n) && nm > 0;
    for (size_t i = 0; i < 2 && pair; ++i)
        pair = (tasks[i].modulus[0] & 1) && UseIfma(nm, tasks[i].exponentWords);
    if (!pair)
    {
        for (size_t i = 0; i < 2; ++i)
            BigModExpSecret(tasks[i].out, tasks[i].base, tasks[i].exponent, tasks[i].exponentWords,
                            tasks[i].modulus, n);
        return;
    }
    // Private copies, so that the outputs may be any of the inputs.
    CBigNumberWork<BIG_MAX_WORDS> m0(nm), m1(nm), b0(nm), b1(nm), r0(nm), r1(nm);
    CBigNumberWork<BIG_MAX_WORDS> e0(tasks[0].exponentWords), e1(tasks[1].exponentWords);
    if (!m0.Ok() || !m1.Ok() || !b0.Ok() || !b1.Ok() || !r0.Ok() || !r1.Ok() || !e0.Ok() || !e1.Ok())
    {
        memset(tasks[0].out, 0, n * sizeof(BigWord));
        memset(tasks[1].out, 0, n * sizeof(BigWord));
        return;
    }
    BigWord* m[2] = {m0.Data(), m1.Data()};
    BigWord* b[2] = {b0.Data(), b1.Data()};
    BigWord* r[2] = {r0.Data(), r1.Data()};
    BigWord* e[2] = {e0.Data(), e1.Data()};
    for (size_t i = 0; i < 2; ++i)
    {
        memcpy(m[i], tasks[i].modulus, nm * sizeof(BigWord));
        memcpy(e[i], tasks[i].exponent, tasks[i].exponentWords * sizeof(BigWord));
        ReduceBase(b[i], tasks[i].base, n, m[i], nm);
    }
    IfmaJob jobs[2] = {{r[0], b[0], e[0], tasks[0].exponentWords, m[0], true},
                       {r[1], b[1], e[1], tasks[1].exponentWords, m[1], true}};
    IfmaModExp(jobs, 2, nm);
    for (size_t i = 0; i < 2; ++i)
    {
        memset(tasks[i].out, 0, n * sizeof(BigWord));
        memcpy(tasks[i].out, r[i], nm * sizeof(BigWord));
    }
}

// Division, remainders, modular products, inverses and greatest common
// divisors of multi-precision numbers.

#include <cstring>

#include "der/crypto/BigNumber.h"
#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/BigNumberWork.h"

// Long division of u (du significant words, du >= dv) by v (dv >= 2
// significant words): Knuth's algorithm D on operands normalised so that the
// divisor's top bit is set.  q receives du - dv + 1 words, r receives dv words.
static void DivideLong(BigWord* q, BigWord* r, const BigWord* u, size_t du, const BigWord* v, size_t dv,
                       BigWord* work)
{
    BigWord* U = work;          // du + 1 words: the running remainder
    BigWord* V = work + du + 1; // dv words: the normalised divisor
    const unsigned s = (unsigned)__builtin_clzll(v[dv - 1]);
    BigShiftLeft(V, v, s, dv);
    U[du] = BigShiftLeft(U, u, s, du);

    const BigWord vh = V[dv - 1];
    const BigWord vl = V[dv - 2];
    for (size_t j = du - dv + 1; j-- > 0;)
    {
        // Estimate the quotient word from the top words; it is at most 2 too
        // large after the refinement with the second divisor word.
        BigWord uh = U[j + dv];
        BigWord ul = U[j + dv - 1];
        BigWord qhat, rhat;
        bool rhatOverflow = false;
        if (uh >= vh)
        {
            qhat = ~(BigWord)0;
            rhat = ul + vh;
            rhatOverflow = rhat < ul;
        }
        else
        {
            qhat = KernelDiv(uh, ul, vh, &rhat);
        }
        while (!rhatOverflow && (BigDouble)qhat * vl > (((BigDouble)rhat << 64) | U[j + dv - 2]))
        {
            --qhat;
            rhat += vh;
            rhatOverflow = rhat < vh;
        }
        // Subtract qhat x V; when that goes below zero, add V back once.
        BigWord borrow = KernelMulSubRow(U + j, V, dv, qhat);
        BigWord top = U[j + dv];
        U[j + dv] = top - borrow;
        if (top < borrow)
        {
            --qhat;
            U[j + dv] += KernelAdd(U + j, U + j, V, dv);
        }
        if (q)
            q[j] = qhat;
    }
    if (r)
        BigShiftRight(r, U, s, dv);
}

// Division by a single word d; q receives du words, *r the remainder.
static void DivideWord(BigWord* q, BigWord* r, const BigWord* u, size_t du, BigWord d)
{
    BigWord rem = 0;
    for (size_t i = du; i-- > 0;)
    {
        BigWord qi = KernelDiv(rem, u[i], d, &rem);
        if (q)
            q[i] = qi;
    }
    *r = rem;
}

void BigDivide(BigWord* quotient, BigWord* remainder, const BigWord* dividend, size_t dividendWords,
               const BigWord* divisor, size_t divisorWords)
{
    const size_t dv = KernelSignificant(divisor, divisorWords);
    const size_t du = KernelSignificant(dividend, dividendWords);
    // Results are built in work areas and copied out at the end, so that the
    // outputs may be the inputs.
    CBigNumberWork<BIG_MAX_PRODUCT_WORDS + 1> q(du + 1);
    CBigNumberWork<BIG_MAX_WORDS> r(dv + 1);
    CBigNumberWork<BIG_MAX_PRODUCT_WORDS + BIG_MAX_WORDS + 1> work(du + dv + 1);
    bool ok = q.Ok() && r.Ok() && work.Ok();
    if (ok && dv > 0)
    {
        if (du < dv)
            KernelCopy(r.Data(), dividend, du);
        else if (dv == 1)
            DivideWord(q.Data(), r.Data(), dividend, du, divisor[0]);
        else
            DivideLong(q.Data(), r.Data(), dividend, du, divisor, dv, work.Data());
    }
    // A zero divisor (or short memory) leaves both outputs cleared.
    if (quotient)
    {
        KernelZero(quotient, dividendWords);
        if (ok && dv > 0 && du >= dv)
            memcpy(quotient, q.Data(), (du - dv + 1) * sizeof(BigWord));
    }
    if (remainder)
    {
        KernelZero(remainder, divisorWords);
        if (ok && dv > 0)
            memcpy(remainder, r.Data(), dv * sizeof(BigWord));
    }
}

void BigMod(BigWord* remainder, const BigWord* value, size_t valueWords, const BigWord* modulus,
            size_t modulusWords)
{
    BigDivide(nullptr, remainder, value, valueWords, modulus, modulusWords);
}

void BigModMul(BigWord* out, const BigWord* a, const BigWord* b, const BigWord* modulus, size_t n)
{
    if (n == 0)
        return;
    CBigNumberWork<BIG_MAX_PRODUCT_WORDS> product(2 * n);
    if (!product.Ok())
    {
        memset(out, 0, n * sizeof(BigWord));
        return;
    }
    BigMul(product.Data(), a, b, n);
    BigMod(out, product.Data(), 2 * n, modulus, n);
}

void BigModInverse(BigWord* out, const BigWord* value, const BigWord* modulus, size_t n)
{
    if (n == 0)
        return;
    {
        const size_t nm = KernelSignificant(modulus, n);
        if (nm > 0 && nm <= BIG_MAX_WORDS && (modulus[0] & 1) && (nm > 1 || modulus[0] > 1))
        {
            BigModInverseOdd(out, value, modulus, n);
            return;
        }
    }
    // Even moduli: extended Euclid with alternating sign: c0 x value = +-r0 (mod modulus)
    // throughout.  The cofactors never exceed the modulus, so n words hold
    // them and the low half of q x c1 is exact.
    CBigNumberWork<6 * BIG_MAX_WORDS + BIG_MAX_PRODUCT_WORDS> work(8 * n);
    if (!work.Ok())
    {
        memset(out, 0, n * sizeof(BigWord));
        return;
    }
    BigWord* r0 = work.Data();
    BigWord* r1 = r0 + n;
    BigWord* c0 = r1 + n;
    BigWord* c1 = c0 + n;
    BigWord* q = c1 + n;
    BigWord* r2 = q + n;
    BigWord* qc = r2 + n; // 2n words
    memcpy(r0, value, n * sizeof(BigWord));
    memcpy(r1, modulus, n * sizeof(BigWord));
    c0[0] = 1;
    bool positive = true;
    while (KernelSignificant(r1, n) != 0)
    {
        BigDivide(q, r2, r0, n, r1, n);
        BigMul(qc, q, c1, n);
        BigAdd(qc, qc, c0, n); // c2, in the low half of qc
        memcpy(c0, c1, n * sizeof(BigWord));
        memcpy(c1, qc, n * sizeof(BigWord));
        memcpy(r0, r1, n * sizeof(BigWord));
        memcpy(r1, r2, n * sizeof(BigWord));
        positive = !positive;
    }
    // r0 is now the gcd; an inverse exists only when it is one.
    bool gcdOne = KernelSignificant(r0, n) == 1 && r0[0] == 1;
    if (!gcdOne || KernelSignificant(modulus, n) == 0)
    {
        memset(out, 0, n * sizeof(BigWord));
        return;
    }
    if (positive)
        memcpy(qc, c0, n * sizeof(BigWord));
    else
        BigSub(qc, modulus, c0, n);
    // modulus - 0 (modulus one) is the only result that is not yet reduced.
    if (BigCompare(qc, modulus, n) >= 0)
        BigSub(qc, qc, modulus, n);
    memcpy(out, qc, n * sizeof(BigWord));
}

void BigGcd(BigWord* out, const BigWord* a, const BigWord* b, size_t n)
{
    if (n == 0)
        return;
    CBigNumberWork<3 * BIG_MAX_WORDS> work(3 * n);
    if (!work.Ok())
    {
        memset(out, 0, n * sizeof(BigWord));
        return;
    }
    BigWord* x = work.Data();
    BigWord* y = x + n;
    BigWord* z = y + n;
    memcpy(x, a, n * sizeof(BigWord));
    memcpy(y, b, n * sizeof(BigWord));
    while (KernelSignificant(y, n) != 0)
    {
        BigMod(z, x, n, y, n);
        BigWord* t = x;
        x = y;
        y = z;
        z = t;
    }
    memcpy(out, x, n * sizeof(BigWord));
}

// Probable primes for RSA key generation: a search from a random start over
// a range, sieved by the first 2,048 odd primes and tested with
// Miller-Rabin rounds on random bases.  (A single Fermat test to base 2, as
// a quick check, passes Carmichael numbers and base-2 pseudoprimes; it is
// kept only as PrimeFermatTest.)

#include <cstring>

#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/BigNumberWork.h"
#include "der/crypto/Montgomery.h"
#include "der/crypto/Random.h"
#include "der/crypto/Rsa.h"
#include "foundation/util/SecureWipe.h"

namespace
{

constexpr size_t W = BIG_MAX_WORDS;
typedef CBigNumberWork<W + 1> Number;

constexpr size_t SMALL_PRIMES = 2048;

struct SmallPrimeTable
{
    uint32_t prime[SMALL_PRIMES];
};

constexpr SmallPrimeTable MakeSmallPrimes()
{
    SmallPrimeTable table{};
    size_t count = 0;
    for (uint32_t candidate = 3; count < SMALL_PRIMES; candidate += 2)
    {
        bool prime = true;
        for (size_t i = 0; i < count && table.prime[i] * table.prime[i] <= candidate; ++i)
            if (candidate % table.prime[i] == 0)
            {
                prime = false;
                break;
            }
        if (prime)
            table.prime[count++] = candidate;
    }
    return table;
}

// The odd primes 3 .. 17,881.
constexpr SmallPrimeTable kSmall = MakeSmallPrimes();
constexpr uint64_t kLargestSmall = kSmall.prime[SMALL_PRIMES - 1];

uint32_t ModSmall(const BigWord* a, size_t n, uint32_t d)
{
    BigWord r = 0;
    for (size_t i = n; i-- > 0;)
        KernelDiv(r, a[i], d, &r);
    return (uint32_t)r;
}

// The Miller-Rabin rounds for an odd a > 3 of nw significant words.
bool MillerRabin(const BigWord* a, size_t nw, int rounds)
{
    Number am1(W + 1), t(W + 1), b(W + 1), y(W + 1), rr(W + 1), one(W + 1), minusOne(W + 1), range(W + 1);
    CBigNumberWork<2 * W + 2> scratch(2 * nw);
    uint8_t bytes[8 * W + 16];
    if (!scratch.Ok())
        return false;
    // a - 1 = 2^s t with t odd.
    memcpy(am1.Data(), a, nw * sizeof(BigWord));
    am1.Data()[0] -= 1; // a is odd: no borrow
    size_t s = 0;
    while (((am1.Data()[s / 64] >> (s % 64)) & 1) == 0)
        ++s;
    BigShiftRight(t.Data(), am1.Data(), s, nw);
    // Squares run in Montgomery form, compared with R and -R mod a.
    MontModulus mod;
    MontSetup(mod, a, nw);
    MontSquareOfR(rr.Data(), mod, scratch.Data());
    memset(scratch.Data(), 0, 2 * nw * sizeof(BigWord));
    memcpy(scratch.Data(), rr.Data(), nw * sizeof(BigWord));
    MontReduce(one.Data(), scratch.Data(), mod);
    BigSub(minusOne.Data(), a, one.Data(), nw);
    // Bases from [2, a - 2]: 2 + (random mod (a - 3)).
    Number small(W + 1);
    small.Data()[0] = 3;
    BigSub(range.Data(), a, small.Data(), nw);
    small.Data()[0] = 2;

    bool probable = true;
    for (int round = 0; round < rounds && probable; ++round)
    {
        if (RandomGenerate(bytes, (int64_t)(8 * nw + 8)) != CKR_OK)
        {
            probable = false;
            break;
        }
        Number wide(W + 1);
        BigFromBytes(wide.Data(), nw + 1, bytes, 8 * nw + 8);
        BigMod(b.Data(), wide.Data(), nw + 1, range.Data(), nw);
        BigAdd(b.Data(), b.Data(), small.Data(), nw);

        BigModExpSecret(y.Data(), b.Data(), t.Data(), nw, a, nw);
        MontMul(y.Data(), y.Data(), rr.Data(), mod, scratch.Data());
        if (BigCompare(y.Data(), one.Data(), nw) == 0 || BigCompare(y.Data(), minusOne.Data(), nw) == 0)
            continue;
        probable = false;
        for (size_t j = 1; j < s; ++j)
        {
            MontSqr(y.Data(), y.Data(), mod, scratch.Data());
            if (BigCompare(y.Data(), minusOne.Data(), nw) == 0)
            {
                probable = true;
                break;
            }
            if (BigCompare(y.Data(), one.Data(), nw) == 0)
                break;
        }
    }
    SecureWipe(bytes, sizeof bytes);
    return probable;
}

// Residues of a candidate modulo the small primes, moved along with it.
struct Sieve
{
    uint32_t residue[SMALL_PRIMES];
    uint32_t stepResidue[SMALL_PRIMES];

    void Start(const BigWord* a, size_t n, BigWord step)
    {
        for (size_t i = 0; i < SMALL_PRIMES; ++i)
        {
            residue[i] = ModSmall(a, n, kSmall.prime[i]);
            stepResidue[i] = (uint32_t)(step % kSmall.prime[i]);
        }
    }

    // No small prime divides the candidate.
    bool Passes() const
    {
        bool pass = true;
        for (size_t i = 0; i < SMALL_PRIMES; ++i)
            pass &= residue[i] != 0;
        return pass;
    }

    void Advance()
    {
        for (size_t i = 0; i < SMALL_PRIMES; ++i)
        {
            uint32_t r = residue[i] + stepResidue[i];
            residue[i] = r >= kSmall.prime[i] ? r - kSmall.prime[i] : r;
        }
    }
};

} // namespace

int PrimeMillerRabinRounds(size_t bits)
{
    // For the primes of 1,024-bit and larger moduli at least the rounds that
    // FIPS 186-4 (Appendix C.3) asks for with random candidates; below them
    // 50 rounds, whose error bound of 4^-50 holds for any candidate.
    if (bits >= 1536)
        return 4;
    if (bits >= 1024)
        return 5;
    if (bits >= 512)
        return 7;
    return 50;
}

bool PrimeProbable(const BigWord* a, size_t words)
{
    const size_t nw = KernelSignificant(a, words);
    if (nw == 0 || nw > W)
        return false;
    if (nw == 1 && a[0] < 4)
        return a[0] >= 2;
    if (!(a[0] & 1))
        return false;
    for (size_t i = 0; i < SMALL_PRIMES; ++i)
    {
        if (nw == 1 && a[0] == kSmall.prime[i])
            return true;
        if (ModSmall(a, nw, kSmall.prime[i]) == 0)
            return false;
    }
    if (nw == 1 && a[0] < kLargestSmall * kLargestSmall)
        return true; // trial division was complete
    return MillerRabin(a, nw, PrimeMillerRabinRounds(KernelBitLength(a, nw)));
}

bool PrimeFermatTest(const BigWord* a, size_t words)
{
    const size_t nw = KernelSignificant(a, words);
    if (nw == 0 || nw > W || (nw == 1 && a[0] < 3))
        return nw == 1 && a[0] == 2;
    Number two(W + 1), r(W + 1);
    two.Data()[0] = 2;
    BigModExpSecret(r.Data(), two.Data(), a, nw, a, nw);
    return BigSignificantWords(r.Data(), nw) == 1 && r.Data()[0] == 2;
}

bool RsaCoprime(const BigWord* a, size_t words, const BigWord* b)
{
    if (words == 0 || words > W)
        return false;
    Number g(W + 1);
    BigGcd(g.Data(), a, b, words);
    return BigSignificantWords(g.Data(), words) == 1 && g.Data()[0] == 1;
}

bool RsaPrimeFilter(const BigWord* p, size_t words, const BigWord* e)
{
    if (words == 0 || words > W || BigSignificantWords(p, words) == 0)
        return false;
    Number pm1(W + 1), one(W + 1);
    one.Data()[0] = 1;
    BigSub(pm1.Data(), p, one.Data(), words);
    return RsaCoprime(pm1.Data(), words, e);
}

int PrimeGenerate(BigWord* out, const BigWord* low, const BigWord* high, BigWord step, size_t words)
{
    if (words == 0 || words > W || step == 0 || BigCompare(low, high, words) > 0)
        return -2;
    const size_t nw = words;
    Number a(W + 1), range(W + 1), rnd(W + 1), one(W + 1), stepNumber(W + 1), limit(W + 1);
    uint8_t bytes[8 * W];
    if (RandomGenerate(bytes, (int64_t)(8 * nw)) != CKR_OK)
    {
        SecureWipe(bytes, sizeof bytes);
        return -1;
    }
    BigFromBytes(rnd.Data(), nw, bytes, 8 * nw);
    SecureWipe(bytes, sizeof bytes);
    // a = low + random mod (high - low + 1), in nw + 1 words for the carry.
    one.Data()[0] = 1;
    BigSub(range.Data(), high, low, nw);
    range.Data()[nw] = BigAdd(range.Data(), range.Data(), one.Data(), nw);
    BigMod(a.Data(), rnd.Data(), nw + 1, range.Data(), nw + 1);
    BigAdd(a.Data(), a.Data(), low, nw);
    // One more than a multiple of the step, back inside the range.
    stepNumber.Data()[0] = step;
    BigWord rest = 0;
    {
        Number r(W + 1);
        BigMod(r.Data(), a.Data(), nw, stepNumber.Data(), 1);
        rest = r.Data()[0];
    }
    stepNumber.Data()[0] = rest;
    BigSub(a.Data(), a.Data(), stepNumber.Data(), nw);
    BigAdd(a.Data(), a.Data(), one.Data(), nw);
    stepNumber.Data()[0] = step;
    if (BigCompare(a.Data(), low, nw) < 0)
        BigAdd(a.Data(), a.Data(), stepNumber.Data(), nw);
    if (BigCompare(a.Data(), high, nw) > 0)
        BigSub(a.Data(), a.Data(), stepNumber.Data(), nw);
    // The last start: high - step (a start above it has no successor).
    bool noSuccessorAtAll = BigSub(limit.Data(), high, stepNumber.Data(), nw) != 0;

    const bool small = BigSignificantWords(a.Data(), nw) <= 1 && a.Data()[0] <= kLargestSmall * kLargestSmall;
    Sieve* sieve = nullptr;
    Sieve sieveStore;
    if (!small)
    {
        sieveStore.Start(a.Data(), nw, step);
        sieve = &sieveStore;
    }
    int result = -2;
    for (;;)
    {
        const size_t aw = BigSignificantWords(a.Data(), nw);
        bool prime =
            sieve ? sieve->Passes() && (a.Data()[0] & 1) &&
                        MillerRabin(a.Data(), aw, PrimeMillerRabinRounds(KernelBitLength(a.Data(), aw)))
                  : PrimeProbable(a.Data(), nw);
        if (prime)
        {
            memcpy(out, a.Data(), nw * sizeof(BigWord));
            result = 0;
            break;
        }
        if (noSuccessorAtAll || BigCompare(a.Data(), limit.Data(), nw) > 0)
            break;
        BigAdd(a.Data(), a.Data(), stepNumber.Data(), nw);
        if (sieve)
            sieve->Advance();
    }
    SecureWipe(&sieveStore, sizeof sieveStore);
    return result;
}

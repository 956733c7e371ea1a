// RSA key generation with the module's own prime search, and the building
// of a complete private key from e, p and q.

#include <cstdlib>
#include <cstring>

#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/BigNumberWork.h"
#include "der/crypto/Rsa.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

namespace
{

constexpr size_t W = BIG_MAX_WORDS;
typedef CBigNumberWork<W + 1> Number;
typedef CBigNumberWork<2 * W + 2> Product;

// A prime search gives up after this many primes refused by the filter;
// with an odd e a prime passes with a probability of at least 1/2 (e = 3).
constexpr int MAX_FILTERED_PRIMES = 200;

size_t SignificantBytes(const uint8_t* bytes, size_t length)
{
    size_t skip = 0;
    while (skip < length && bytes[skip] == 0)
        ++skip;
    return length - skip;
}

// A new value of `length` bytes holding the number; null when memory is short.
uint8_t* ToValue(const BigWord* number, size_t words, size_t length)
{
    uint8_t* bytes = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (bytes)
        BigToBytes(bytes, length, number, words);
    return bytes;
}

// A probable prime of exactly `bits` bits with its top two bits set and
// gcd(p - 1, e) = 1.
int GeneratePrime(BigWord* prime, size_t bits, size_t words, const BigWord* e)
{
    Number low(W + 1), high(W + 1), top(W + 1);
    // low = 3 x 2^(bits - 2), high = 2^bits - 1.
    BigAssign2Exp(low.Data(), bits - 1, words);
    BigAssign2Exp(top.Data(), bits - 2, words);
    BigAdd(low.Data(), low.Data(), top.Data(), words);
    BigAssign2Exp(high.Data(), bits, words + 1);
    Number unit(W + 1);
    unit.Data()[0] = 1;
    BigSub(high.Data(), high.Data(), unit.Data(), words + 1);
    for (int attempt = 0; attempt < MAX_FILTERED_PRIMES; ++attempt)
    {
        int result = PrimeGenerate(prime, low.Data(), high.Data(), 2, words);
        if (result != 0)
            return result;
        if (RsaPrimeFilter(prime, words, e))
            return 0;
    }
    return -2;
}

} // namespace

CK_RV RsaComputeKey(uint64_t modulusBits, size_t exponentLength, const BigWord* e, const BigWord* p,
                    const BigWord* q, size_t primeWords, RsaKey& key)
{
    if (modulusBits == 0 || modulusBits % 16 != 0 || modulusBits > RSA_MAX_MODULUS_BITS || !e || !p || !q ||
        exponentLength == 0 || primeWords == 0)
        return RSA_FAILED;
    const size_t nLen = (size_t)modulusBits / 8;
    const size_t hLen = (size_t)modulusBits / 16;
    const size_t nw = (nLen + 8) / 8; // room for the products and for e
    const size_t hw = (hLen + 8) / 8;
    const size_t ew = (exponentLength + 8) / 8;
    if (KernelSignificant(p, primeWords) > hw || KernelSignificant(q, primeWords) > hw ||
        KernelSignificant(e, ew) > nw)
        return RSA_FAILED;

    Number P(W + 1), Q(W + 1), E(W + 1), n(W + 1), d(W + 1), dp(W + 1), dq(W + 1), qinv(W + 1), p1(W + 1),
        q1(W + 1), one(W + 1);
    Product t(2 * W + 2), phi(2 * W + 2);
    KernelCopy(P.Data(), p, KernelSignificant(p, primeWords));
    KernelCopy(Q.Data(), q, KernelSignificant(q, primeWords));
    KernelCopy(E.Data(), e, KernelSignificant(e, ew));
    one.Data()[0] = 1;
    // The primes must fit their length, be above one and differ.
    const int order = BigCompare(P.Data(), Q.Data(), nw);
    if (order == 0 || BigCompare(P.Data(), one.Data(), nw) <= 0 ||
        BigCompare(Q.Data(), one.Data(), nw) <= 0 || KernelBitLength(P.Data(), nw) > 8 * hLen ||
        KernelBitLength(Q.Data(), nw) > 8 * hLen)
        return RSA_FAILED;
    if (order < 0)
    {
        TraceWrite("Rsa - Switch place of prime P and Q");
        for (size_t i = 0; i < nw; ++i)
        {
            BigWord x = P.Data()[i];
            P.Data()[i] = Q.Data()[i];
            Q.Data()[i] = x;
        }
    }
    // n = p q; qInv = q^-1 mod p.
    BigMul(t.Data(), P.Data(), Q.Data(), nw);
    if (KernelBitLength(t.Data(), 2 * nw) > 8 * nLen)
        return RSA_FAILED;
    memcpy(n.Data(), t.Data(), nw * sizeof(BigWord));
    BigModInverse(qinv.Data(), Q.Data(), P.Data(), nw);
    if (BigSignificantWords(qinv.Data(), nw) == 0)
        return RSA_FAILED; // p and q share a factor
    // d = e^-1 mod (p - 1)(q - 1); dP = d mod (p - 1), dQ = d mod (q - 1).
    BigSub(p1.Data(), P.Data(), one.Data(), nw);
    BigSub(q1.Data(), Q.Data(), one.Data(), nw);
    BigMul(phi.Data(), p1.Data(), q1.Data(), nw);
    BigModInverse(d.Data(), E.Data(), phi.Data(), nw);
    if (BigSignificantWords(d.Data(), nw) == 0)
    {
        TraceWrite("Rsa - Public exponent has no inverse");
        return RSA_FAILED;
    }
    BigMod(dp.Data(), d.Data(), nw, p1.Data(), nw);
    BigMod(dq.Data(), d.Data(), nw, q1.Data(), nw);

    const struct
    {
        RsaPart part;
        const BigWord* number;
        size_t length;
    } parts[RSA_PARTS] = {{RSA_N, n.Data(), nLen},   {RSA_E, E.Data(), exponentLength},
                          {RSA_D, d.Data(), nLen},   {RSA_P, P.Data(), hLen},
                          {RSA_Q, Q.Data(), hLen},   {RSA_DP, dp.Data(), hLen},
                          {RSA_DQ, dq.Data(), hLen}, {RSA_QINV, qinv.Data(), hLen}};
    uint8_t* values[RSA_PARTS] = {};
    bool ok = true;
    for (int i = 0; i < RSA_PARTS && ok; ++i)
    {
        values[i] = ToValue(parts[i].number, nw, parts[i].length);
        ok = values[i] != nullptr;
    }
    if (!ok)
    {
        for (int i = 0; i < RSA_PARTS; ++i)
            if (values[i])
            {
                SecureWipe(values[i], parts[i].length);
                free(values[i]);
            }
        TraceWrite("Rsa - Out of memory");
        return CKR_HOST_MEMORY;
    }
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        RsaValue& value = key.value[parts[i].part];
        if (value.data)
        {
            SecureWipe(value.data, (size_t)value.length);
            free(value.data);
        }
        value.data = values[i];
        value.length = parts[i].length;
    }
    key.privateKey = true;
    key.modulusBits = (uint64_t)nLen * 8;
    return CKR_OK;
}

CK_RV RsaComputeKeyFromBytes(uint64_t modulusBits, size_t exponentLength, const uint8_t* e, const uint8_t* p,
                             const uint8_t* q, RsaKey& key)
{
    if (modulusBits == 0 || modulusBits % 16 != 0 || modulusBits > RSA_MAX_MODULUS_BITS || !e || !p || !q ||
        exponentLength == 0 || exponentLength > RSA_MAX_MODULUS_BITS / 8)
        return RSA_FAILED;
    const size_t hLen = (size_t)modulusBits / 16;
    const size_t hw = (hLen + 8) / 8;
    const size_t ew = (exponentLength + 8) / 8;
    Number P(W + 1), Q(W + 1), E(W + 1);
    BigFromBytes(P.Data(), hw, p, hLen);
    BigFromBytes(Q.Data(), hw, q, hLen);
    BigFromBytes(E.Data(), ew, e, exponentLength);
    return RsaComputeKey(modulusBits, exponentLength, E.Data(), P.Data(), Q.Data(), hw, key);
}

CK_RV RsaGenerateKey(uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength, RsaKey& key)
{
    // Sizes and exponents for which no key can come out are refused: an even
    // e shares the factor 2 with every p - 1, and e = 1 is no exponent.
    const size_t eBytes = exponent ? SignificantBytes(exponent, exponentLength) : 0;
    if (modulusBits < 512 || modulusBits > RSA_MAX_MODULUS_BITS || modulusBits % 16 != 0)
    {
        TraceWrite("Rsa - Unsupported modulus size %u", (unsigned)modulusBits);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (eBytes == 0 || eBytes > (size_t)modulusBits / 16 || !(exponent[exponentLength - 1] & 1) ||
        (eBytes == 1 && exponent[exponentLength - 1] < 3))
    {
        TraceWrite("Rsa - Unusable public exponent");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const size_t pBits = (size_t)(modulusBits + 1) / 2;
    const size_t qBits = (size_t)modulusBits - pBits;
    const size_t words = (((size_t)modulusBits + 63) / 64 + 1) / 2;
    Number e(W + 1), p(W + 1), q(W + 1);
    BigFromBytes(e.Data(), words, exponent, exponentLength);
    if (GeneratePrime(p.Data(), pBits, words, e.Data()) != 0)
    {
        TraceWrite("Rsa - Failed to generate prime (p)");
        return RSA_FAILED;
    }
    do
    {
        if (GeneratePrime(q.Data(), qBits, words, e.Data()) != 0)
        {
            TraceWrite("Rsa - Failed to generate prime (q)");
            return RSA_FAILED;
        }
    } while (BigCompare(p.Data(), q.Data(), words) == 0);
    const BigWord* first = p.Data();
    const BigWord* second = q.Data();
    if (BigCompare(first, second, words) < 0)
    {
        first = q.Data();
        second = p.Data();
    }
    return RsaComputeKey(modulusBits, exponentLength, e.Data(), first, second, words, key);
}

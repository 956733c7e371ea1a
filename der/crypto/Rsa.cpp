// RSA key records and the raw public and private operations.
//
// The private operation is protected in three ways:
// - the input is blinded with a fresh random factor r (c r^e, and the result
//   times r^-1), so that no timing of the reductions can be tied to the
//   caller's value; the factors are made in batches with one inversion;
// - the exponentiations with private exponents run in fixed windows over the
//   full length of the exponent with constant-time table reads
//   (BigModExpSecret), and the Montgomery products take the same time
//   whatever the values;
// - a result formed with the Chinese remainder theorem is raised to e and
//   compared with the input before it leaves, because one faulty half (a
//   glitch, a bit flip) would otherwise give away a prime through
//   gcd(s^e - c, n).  A result that fails the check is computed again with
//   the full exponent, and refused when that fails too.

#include "der/crypto/Rsa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include "der/crypto/BigNumberWork.h"
#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

namespace
{

constexpr size_t W = BIG_MAX_WORDS;
constexpr size_t MAX_MODULUS_BYTES = RSA_MAX_MODULUS_BITS / 8;

typedef CBigNumberWork<W> Number;
typedef CBigNumberWork<W + 1> WideNumber;
typedef CBigNumberWork<2 * W> Product;

const CK_ATTRIBUTE_TYPE kTypes[RSA_PARTS] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                             CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                             CKA_EXPONENT_2, CKA_COEFFICIENT};

size_t SignificantBytes(const uint8_t* bytes, size_t length)
{
    size_t skip = 0;
    while (skip < length && bytes[skip] == 0)
        ++skip;
    return length - skip;
}

// Loads a byte string into `words` words; false when its significant bytes
// do not fit.
bool Load(BigWord* out, size_t words, const uint8_t* bytes, size_t length)
{
    if (!bytes)
        length = 0;
    if (SignificantBytes(bytes, length) > 8 * words)
        return false;
    BigFromBytes(out, words, bytes, length);
    return true;
}

bool Load(BigWord* out, size_t words, const RsaValue& value)
{
    return Load(out, words, value.data, (size_t)value.length);
}

// Words that hold the significant bytes of a value, at least one.
size_t WordsOf(const RsaValue& value)
{
    size_t bytes = value.data ? SignificantBytes(value.data, (size_t)value.length) : 0;
    return bytes ? (bytes + 7) / 8 : 1;
}

// The public half of a key loaded for an operation: n odd, non-zero, at most
// 4,096 bits; e non-zero and not longer than n.
struct PublicNumbers
{
    size_t length = 0; // modulus length in bytes, as stored
    size_t words = 0;  // words of n and of every value mod n
    size_t eWords = 0;
    Number n{W};
    Number e{W};
    bool hasE = false;

    bool Load(const RsaKey& key)
    {
        const RsaValue& mod = key.value[RSA_N];
        if (!mod.data || mod.length == 0)
            return false;
        size_t significant = SignificantBytes(mod.data, (size_t)mod.length);
        if (significant == 0 || significant > MAX_MODULUS_BYTES)
            return false;
        length = (size_t)mod.length;
        words = (significant + 7) / 8;
        if (!::Load(n.Data(), words, mod) || !(n.Data()[0] & 1))
            return false;
        const RsaValue& pub = key.value[RSA_E];
        eWords = WordsOf(pub);
        hasE = pub.data && pub.length && eWords <= words && ::Load(e.Data(), eWords, pub) &&
               BigSignificantWords(e.Data(), eWords) > 0;
        return true;
    }
};

// Loads the caller's data: exactly the modulus length, a value below n.
// 1 fine, 0 wrong length, -1 value not below n.
int LoadData(const PublicNumbers& pub, const uint8_t* data, size_t length, BigWord* c)
{
    if (!data || length != pub.length)
        return 0;
    if (!Load(c, pub.words, data, length))
        return -1;
    return BigCompare(c, pub.n.Data(), pub.words) < 0 ? 1 : -1;
}

// Blinding pairs (a = r^e, inverse = r^-1 for a fresh random r) are made
// BLINDING_BATCH at a time with a single inversion (Montgomery's trick: the
// inverse of the product of the factors gives the inverse of each with three
// products), since an inversion costs several times a whole batch's
// products.  The stock belongs to one thread and one public key; every pair
// is used once.  It is dropped when the key changes or the process forks
// (a child must not reuse its parent's factors) and wiped when the thread
// ends.
constexpr size_t BLINDING_BATCH = 8;

struct BlindingStock
{
    pid_t pid = 0;
    size_t words = 0, eWords = 0;
    size_t left = 0;
    BigWord n[W], e[W];
    BigWord a[BLINDING_BATCH][W];
    BigWord inverse[BLINDING_BATCH][W];

    ~BlindingStock() { SecureWipe(this, sizeof *this); }

    bool For(const PublicNumbers& pub) const
    {
        return pid == getpid() && words == pub.words && eWords == pub.eWords &&
               memcmp(n, pub.n.Data(), words * sizeof(BigWord)) == 0 &&
               memcmp(e, pub.e.Data(), eWords * sizeof(BigWord)) == 0;
    }
};

thread_local BlindingStock t_blinding;

// A random r modulo n, not zero; false when the generator fails.
bool RandomFactor(const PublicNumbers& pub, BigWord* r)
{
    const size_t nw = pub.words;
    uint8_t bytes[8 * W + 8];
    bool ok = false;
    for (int attempt = 0; attempt < 8 && !ok; ++attempt)
    {
        // 64 bits more than n, so that the reduction leaves no visible bias.
        if (RandomGenerate(bytes, (int64_t)(8 * nw + 8)) != CKR_OK)
            break;
        WideNumber wide(W + 1);
        BigFromBytes(wide.Data(), nw + 1, bytes, 8 * nw + 8);
        BigMod(r, wide.Data(), nw + 1, pub.n.Data(), nw);
        ok = BigSignificantWords(r, nw) > 0;
    }
    SecureWipe(bytes, sizeof bytes);
    return ok;
}

// Fills the stock with a batch of pairs for the key.
bool RefillBlinding(BlindingStock& stock, const PublicNumbers& pub)
{
    const size_t nw = pub.words;
    stock.left = 0;
    stock.pid = getpid();
    stock.words = nw;
    stock.eWords = pub.eWords;
    memcpy(stock.n, pub.n.Data(), nw * sizeof(BigWord));
    memcpy(stock.e, pub.e.Data(), pub.eWords * sizeof(BigWord));
    // The factors go into inverse[], their running products into a[].
    bool ok = false;
    Number total(W), next(W);
    for (int attempt = 0; attempt < 8 && !ok; ++attempt)
    {
        bool drawn = true;
        for (size_t i = 0; i < BLINDING_BATCH && drawn; ++i)
        {
            drawn = RandomFactor(pub, stock.inverse[i]);
            if (!drawn)
                break;
            if (i == 0)
                memcpy(stock.a[0], stock.inverse[0], nw * sizeof(BigWord));
            else
                BigModMul(stock.a[i], stock.a[i - 1], stock.inverse[i], pub.n.Data(), nw);
        }
        if (!drawn)
            break;
        ok = BigModInverseOdd(total.Data(), stock.a[BLINDING_BATCH - 1], pub.n.Data(), nw);
    }
    if (!ok)
    {
        SecureWipe(stock.a, sizeof stock.a);
        SecureWipe(stock.inverse, sizeof stock.inverse);
        return false;
    }
    // total = (r0 ... ri)^-1 going down: ri^-1 = total (r0 ... ri-1), and
    // total ri is the inverse one step shorter.  a[i] becomes ri^e.
    for (size_t i = BLINDING_BATCH; i-- > 0;)
    {
        BigWord* r = stock.inverse[i];
        if (i > 0)
        {
            BigModMul(next.Data(), total.Data(), r, pub.n.Data(), nw);
            BigModExp(stock.a[i], r, pub.e.Data(), pub.eWords, pub.n.Data(), nw);
            BigModMul(r, total.Data(), stock.a[i - 1], pub.n.Data(), nw);
            memcpy(total.Data(), next.Data(), nw * sizeof(BigWord));
        }
        else
        {
            BigModExp(stock.a[0], r, pub.e.Data(), pub.eWords, pub.n.Data(), nw);
            memcpy(r, total.Data(), nw * sizeof(BigWord));
        }
    }
    stock.left = BLINDING_BATCH;
    return true;
}

// A blinding pair modulo n from the thread's stock: a = r^e and
// inverse = r^-1 for a fresh random r.
bool MakeBlinding(const PublicNumbers& pub, BigWord* a, BigWord* inverse)
{
    BlindingStock& stock = t_blinding;
    if ((stock.left == 0 || !stock.For(pub)) && !RefillBlinding(stock, pub))
        return false;
    const size_t slot = --stock.left;
    memcpy(a, stock.a[slot], pub.words * sizeof(BigWord));
    memcpy(inverse, stock.inverse[slot], pub.words * sizeof(BigWord));
    SecureWipe(stock.a[slot], sizeof stock.a[slot]);
    SecureWipe(stock.inverse[slot], sizeof stock.inverse[slot]);
    return true;
}

// result^e mod n == c.
bool CheckWithE(const PublicNumbers& pub, const BigWord* result, const BigWord* c)
{
    Number back(W);
    BigModExp(back.Data(), result, pub.e.Data(), pub.eWords, pub.n.Data(), pub.words);
    return BigCompare(back.Data(), c, pub.words) == 0;
}

// The CRT values of a private key, loaded when they can be used: p > q with
// the same number of significant words, both odd, and dP, dQ, qInv present
// and no longer than the primes.
struct CrtNumbers
{
    size_t words = 0;
    size_t dpWords = 0, dqWords = 0;
    Number p{W}, q{W}, dp{W}, dq{W}, qinv{W};

    bool Load(const RsaKey& key, size_t modulusWords)
    {
        for (int part : {RSA_P, RSA_Q, RSA_DP, RSA_DQ, RSA_QINV})
            if (!key.value[part].data || key.value[part].length == 0)
                return false;
        words = WordsOf(key.value[RSA_P]);
        if (words > modulusWords || WordsOf(key.value[RSA_Q]) != words)
            return false;
        dpWords = WordsOf(key.value[RSA_DP]);
        dqWords = WordsOf(key.value[RSA_DQ]);
        if (dpWords > words || dqWords > words || WordsOf(key.value[RSA_QINV]) > words)
            return false;
        if (!::Load(p.Data(), words, key.value[RSA_P]) || !::Load(q.Data(), words, key.value[RSA_Q]) ||
            !::Load(dp.Data(), dpWords, key.value[RSA_DP]) ||
            !::Load(dq.Data(), dqWords, key.value[RSA_DQ]) ||
            !::Load(qinv.Data(), words, key.value[RSA_QINV]))
            return false;
        return (p.Data()[0] & 1) && (q.Data()[0] & 1) && BigCompare(p.Data(), q.Data(), words) > 0 &&
               BigSignificantWords(q.Data(), words) == words;
    }
};

// m = c^d mod n through the two primes (Garner's form); c below n.
void PrivateCrt(const PublicNumbers& pub, const CrtNumbers& crt, const BigWord* c, BigWord* m)
{
    const size_t nw = pub.words;
    const size_t pw = crt.words;
    Number cp(W), cq(W), mp(W), mq(W), h(W), pad(W);
    Product hq(2 * W);
    BigMod(cp.Data(), c, nw, crt.p.Data(), pw);
    BigMod(cq.Data(), c, nw, crt.q.Data(), pw);
    const BigModExpTask halves[2] = {{mp.Data(), cp.Data(), crt.dp.Data(), crt.dpWords, crt.p.Data()},
                                     {mq.Data(), cq.Data(), crt.dq.Data(), crt.dqWords, crt.q.Data()}};
    BigModExpSecretPair(halves, pw);
    // h = (mP - mQ) mod p without a branch: mQ < q < p, so one addition of p
    // repairs a borrow.
    BigWord borrow = BigSub(h.Data(), mp.Data(), mq.Data(), pw);
    BigWord mask = 0 - borrow;
    for (size_t i = 0; i < pw; ++i)
        pad.Data()[i] = crt.p.Data()[i] & mask;
    BigAdd(h.Data(), h.Data(), pad.Data(), pw);
    BigModMul(h.Data(), h.Data(), crt.qinv.Data(), crt.p.Data(), pw);
    // m = mQ + h q, below n.
    memcpy(pad.Data(), crt.q.Data(), pw * sizeof(BigWord));
    BigMul(hq.Data(), h.Data(), pad.Data(), nw);
    memset(pad.Data(), 0, nw * sizeof(BigWord));
    memcpy(pad.Data(), mq.Data(), pw * sizeof(BigWord));
    BigAdd(m, hq.Data(), pad.Data(), nw);
}

// m = c^d mod n with the full exponent; false when d is missing or longer
// than n.
bool PrivatePlain(const RsaKey& key, const PublicNumbers& pub, const BigWord* c, BigWord* m)
{
    const RsaValue& d = key.value[RSA_D];
    if (!d.data || d.length == 0 || WordsOf(d) > pub.words)
        return false;
    // The stored length of d, not its significant length, sets the work, so
    // that the time does not follow the value.
    size_t dw = ((size_t)d.length + 7) / 8;
    if (dw > pub.words)
        dw = pub.words;
    Number exponent(W);
    if (!Load(exponent.Data(), dw, d))
        return false;
    BigModExpSecret(m, c, exponent.Data(), dw, pub.n.Data(), pub.words);
    return true;
}

enum class PrivateMode
{
    Crt,
    Plain
};

CK_RV PrivateOperation(const RsaKey& key, uint8_t* data, size_t length, PrivateMode mode)
{
    PublicNumbers pub;
    if (!pub.Load(key))
    {
        TraceWrite("Rsa - Invalid key");
        return RSA_FAILED;
    }
    CrtNumbers crt;
    bool useCrt = false;
    if (mode == PrivateMode::Crt)
    {
        // The CRT result can only be checked, and the input only be blinded,
        // with e.
        useCrt = pub.hasE && crt.Load(key, pub.words);
        if (!useCrt)
            TraceWrite("Rsa - Slow operation");
    }
    Number c(W), blinded(W), m(W), a(W), inverse(W);
    int loaded = LoadData(pub, data, length, c.Data());
    if (loaded == 0)
    {
        TraceWrite("Rsa - Illegal length of data");
        return RSA_FAILED;
    }
    if (loaded < 0)
    {
        TraceWrite(mode == PrivateMode::Crt ? "Rsa - Illegal data" : "Rsa - Illegal length of data");
        return RSA_FAILED;
    }
    const size_t nw = pub.words;
    bool blind = pub.hasE;
    if (blind && !MakeBlinding(pub, a.Data(), inverse.Data()))
    {
        TraceWrite("Rsa - No random blinding factor");
        return RSA_FAILED;
    }
    if (blind)
        BigModMul(blinded.Data(), c.Data(), a.Data(), pub.n.Data(), nw);
    else
        memcpy(blinded.Data(), c.Data(), nw * sizeof(BigWord));

    bool done = false;
    if (useCrt)
    {
        PrivateCrt(pub, crt, blinded.Data(), m.Data());
        BigModMul(m.Data(), m.Data(), inverse.Data(), pub.n.Data(), nw);
        done = CheckWithE(pub, m.Data(), c.Data());
        if (!done)
            TraceWrite("Rsa - CRT result failed the check with the public exponent");
    }
    if (!done)
    {
        if (!PrivatePlain(key, pub, blinded.Data(), m.Data()))
        {
            TraceWrite("Rsa - Invalid key");
            return RSA_FAILED;
        }
        if (blind)
            BigModMul(m.Data(), m.Data(), inverse.Data(), pub.n.Data(), nw);
        // With e known no result leaves unchecked.
        if (pub.hasE && !CheckWithE(pub, m.Data(), c.Data()))
        {
            TraceWrite("Rsa - Private exponent does not match the public exponent");
            return RSA_FAILED;
        }
    }
    BigToBytes(data, length, m.Data(), nw);
    return CKR_OK;
}

} // namespace

void RsaKeyInit(RsaKey& key)
{
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        key.type[i] = kTypes[i];
        key.value[i].data = nullptr;
        key.value[i].length = 0;
    }
    key.privateKey = false;
    key.modulusBits = 0;
    key.generator = nullptr;
    key.generatorVersion = 0;
}

void RsaKeyFree(RsaKey& key)
{
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        if (key.value[i].data)
        {
            SecureWipe(key.value[i].data, (size_t)key.value[i].length);
            free(key.value[i].data);
        }
    }
    if (key.generator)
        free(key.generator);
    RsaKeyInit(key);
}

bool RsaKeySetValue(RsaKey& key, RsaPart part, const uint8_t* bytes, size_t length)
{
    uint8_t* copy = nullptr;
    if (length)
    {
        copy = static_cast<uint8_t*>(malloc(length));
        if (!copy)
            return false;
        if (bytes)
            memcpy(copy, bytes, length);
        else
            memset(copy, 0, length);
    }
    RsaValue& value = key.value[part];
    if (value.data)
    {
        SecureWipe(value.data, (size_t)value.length);
        free(value.data);
    }
    value.data = copy;
    value.length = length;
    return true;
}

bool RsaKeySetGenerator(RsaKey& key, const char* text, uint64_t version)
{
    char* copy = nullptr;
    if (text)
    {
        copy = strdup(text);
        if (!copy)
            return false;
    }
    free(key.generator);
    key.generator = copy;
    key.generatorVersion = version;
    return true;
}

CK_RV RsaPublic(const RsaKey& key, uint8_t* data, size_t length)
{
    PublicNumbers pub;
    if (!pub.Load(key) || !pub.hasE)
    {
        TraceWrite("Rsa - Invalid key");
        return RSA_FAILED;
    }
    Number c(W), m(W);
    if (LoadData(pub, data, length, c.Data()) != 1)
    {
        TraceWrite("Rsa - Illegal length of data");
        return RSA_FAILED;
    }
    BigModExp(m.Data(), c.Data(), pub.e.Data(), pub.eWords, pub.n.Data(), pub.words);
    BigToBytes(data, length, m.Data(), pub.words);
    return CKR_OK;
}

CK_RV RsaPrivate(const RsaKey& key, uint8_t* data, size_t length)
{
    return PrivateOperation(key, data, length, PrivateMode::Crt);
}

CK_RV RsaPrivateNoCrt(const RsaKey& key, uint8_t* data, size_t length)
{
    return PrivateOperation(key, data, length, PrivateMode::Plain);
}

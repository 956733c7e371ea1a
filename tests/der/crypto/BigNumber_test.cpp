// Multi-precision arithmetic checked against OpenSSL's BIGNUM functions on
// random numbers of random sizes, edge shapes included (zero, one, all-ones
// words, powers of two, one-word and even moduli, operands beyond the
// fixed work areas).  libcrypto is loaded at run time, so the test needs no
// link to it.

#include "der/crypto/BigNumber.h"

#include <dlfcn.h>

#include "der/crypto/BigNumberCpu.h"
#include "der/crypto/BigNumberKernel.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "word arrays are passed to OpenSSL as little-endian bytes");

namespace
{

typedef std::vector<BigWord> Words;

// ---- OpenSSL, bound by name ------------------------------------------------

struct Ssl
{
    void* lib = nullptr;
    void* (*BN_new)();
    void (*BN_free)(void*);
    void* (*BN_lebin2bn)(const uint8_t*, int, void*);
    int (*BN_bn2lebinpad)(const void*, uint8_t*, int);
    void* (*BN_bin2bn)(const uint8_t*, int, void*);
    int (*BN_bn2binpad)(const void*, uint8_t*, int);
    void* (*BN_CTX_new)();
    void (*BN_CTX_free)(void*);
    int (*BN_add)(void*, const void*, const void*);
    int (*BN_sub)(void*, const void*, const void*);
    int (*BN_mul)(void*, const void*, const void*, void*);
    int (*BN_div)(void*, void*, const void*, const void*, void*);
    int (*BN_mod_mul)(void*, const void*, const void*, const void*, void*);
    int (*BN_mod_exp)(void*, const void*, const void*, const void*, void*);
    void* (*BN_mod_inverse)(void*, const void*, const void*, void*);
    int (*BN_gcd)(void*, const void*, const void*, void*);
    int (*BN_cmp)(const void*, const void*);
    int (*BN_lshift)(void*, const void*, int);
    int (*BN_rshift)(void*, const void*, int);
    int (*BN_mask_bits)(void*, int);
    int (*BN_mul_word)(void*, BigWord);
    void* ctx = nullptr;

    template <class F> bool Bind(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(lib, name));
        return f != nullptr;
    }

    bool Load()
    {
        lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return false;
        bool ok = Bind(BN_new, "BN_new") && Bind(BN_free, "BN_free") && Bind(BN_lebin2bn, "BN_lebin2bn") &&
                  Bind(BN_bn2lebinpad, "BN_bn2lebinpad") && Bind(BN_bin2bn, "BN_bin2bn") &&
                  Bind(BN_bn2binpad, "BN_bn2binpad") && Bind(BN_CTX_new, "BN_CTX_new") &&
                  Bind(BN_CTX_free, "BN_CTX_free") && Bind(BN_add, "BN_add") && Bind(BN_sub, "BN_sub") &&
                  Bind(BN_mul, "BN_mul") && Bind(BN_div, "BN_div") && Bind(BN_mod_mul, "BN_mod_mul") &&
                  Bind(BN_mod_exp, "BN_mod_exp") && Bind(BN_mod_inverse, "BN_mod_inverse") &&
                  Bind(BN_gcd, "BN_gcd") && Bind(BN_cmp, "BN_cmp") && Bind(BN_lshift, "BN_lshift") &&
                  Bind(BN_rshift, "BN_rshift") && Bind(BN_mask_bits, "BN_mask_bits") &&
                  Bind(BN_mul_word, "BN_mul_word");
        if (ok)
            ctx = BN_CTX_new();
        return ok && ctx;
    }
};

Ssl& Oracle()
{
    static Ssl ssl;
    static bool loaded = ssl.Load();
    if (!loaded)
        ADD_FAILURE() << "libcrypto.so.3 could not be loaded: " << dlerror();
    return ssl;
}

// An OpenSSL number that frees itself.
class Bn
{
public:
    Bn() : m_bn(Oracle().BN_new()) {}
    explicit Bn(const Words& w) : m_bn(Oracle().BN_lebin2bn(Bytes(w), (int)(w.size() * 8), nullptr)) {}
    explicit Bn(void* adopted) : m_bn(adopted) {}
    ~Bn() { Oracle().BN_free(m_bn); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    void* get() const { return m_bn; }

    // The low `words` words of the number.
    Words ToWords(size_t words) const
    {
        Bn copy;
        Oracle().BN_add(copy.get(), m_bn, Bn(Words{}).get());
        Oracle().BN_mask_bits(copy.get(), (int)(64 * words));
        Words w(words);
        if (words)
        {
            EXPECT_GE(
                Oracle().BN_bn2lebinpad(copy.get(), reinterpret_cast<uint8_t*>(w.data()), (int)(8 * words)),
                0);
        }
        return w;
    }

private:
    static const uint8_t* Bytes(const Words& w)
    {
        static const uint8_t none = 0;
        return w.empty() ? &none : reinterpret_cast<const uint8_t*>(w.data());
    }
    void* m_bn;
};

std::string Hex(const Words& w)
{
    std::string s;
    char buf[17];
    for (size_t i = w.size(); i-- > 0;)
    {
        snprintf(buf, sizeof buf, "%016llx", (unsigned long long)w[i]);
        s += buf;
    }
    return s.empty() ? "(empty)" : s;
}

// ---- Random numbers of chosen shapes -----------------------------------------

class Gen
{
public:
    explicit Gen(uint64_t seed) : m_rng(seed) {}

    uint64_t Below(uint64_t n) { return n ? m_rng() % n : 0; }
    BigWord Word() { return m_rng(); }

    // A number of n words in one of the shapes that break arithmetic code.
    Words Number(size_t n)
    {
        Words w(n);
        if (n == 0)
            return w;
        switch (Below(10))
        {
        case 0: // zero
            break;
        case 1: // one
            w[0] = 1;
            break;
        case 2: // all ones
            for (auto& x : w)
                x = ~(BigWord)0;
            break;
        case 3: // a power of two
            w[Below(n)] = (BigWord)1 << Below(64);
            break;
        case 4: // top word all ones over random words
            for (auto& x : w)
                x = Word();
            w[n - 1] = ~(BigWord)0;
            break;
        case 5: // a few bits
            for (int k = 0; k < 3; ++k)
                w[Below(n)] |= (BigWord)1 << Below(64);
            break;
        case 6: // random length
        {
            size_t bits = 1 + Below(64 * n);
            for (size_t i = 0; i < (bits + 63) / 64; ++i)
                w[i] = Word();
            if (bits % 64)
                w[(bits - 1) / 64] &= ((BigWord)1 << (bits % 64)) - 1;
            w[(bits - 1) / 64] |= (BigWord)1 << ((bits - 1) % 64);
            break;
        }
        default: // full random words
            for (auto& x : w)
                x = Word();
        }
        return w;
    }

    Words NonZero(size_t n)
    {
        Words w = Number(n);
        bool zero = true;
        for (auto x : w)
            zero = zero && x == 0;
        if (zero)
            w[Below(n)] = Word() | 1;
        return w;
    }

    // Word counts: small, curve-sized, RSA-sized, the limit and beyond it.
    size_t Size(size_t max = 70)
    {
        static const size_t sizes[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 32, 33, 48, 64, 65, 66, 70, 100, 131};
        size_t s;
        do
            s = sizes[Below(sizeof sizes / sizeof sizes[0])];
        while (s > max);
        return s;
    }

private:
    std::mt19937_64 m_rng;
};

// ---- One check per operation -----------------------------------------------

struct Operation
{
    const char* name;
    int rounds;
    std::function<void(Gen&)> check;
};

void CheckCompare(Gen& g)
{
    size_t n = g.Size();
    Words a = g.Number(n), b = g.Below(3) == 0 ? a : g.Number(n);
    if (g.Below(4) == 0)
        b[g.Below(n)] ^= (BigWord)1 << g.Below(64);
    int want = Oracle().BN_cmp(Bn(a).get(), Bn(b).get());
    want = want > 0 ? 1 : want < 0 ? -1 : 0;
    EXPECT_EQ(BigCompare(a.data(), b.data(), n), want) << Hex(a) << " <=> " << Hex(b);
}

void CheckAdd(Gen& g)
{
    size_t n = g.Size();
    Words a = g.Number(n), b = g.Number(n), sum(n + 1);
    sum[n] = BigAdd(sum.data(), a.data(), b.data(), n);
    Bn want;
    Oracle().BN_add(want.get(), Bn(a).get(), Bn(b).get());
    EXPECT_EQ(sum, want.ToWords(n + 1)) << Hex(a) << " + " << Hex(b);
}

void CheckSub(Gen& g)
{
    size_t n = g.Size();
    Words a = g.Number(n), b = g.Number(n), diff(n);
    BigWord borrow = BigSub(diff.data(), a.data(), b.data(), n);
    // a - b + borrow 2^(64 n), from a shifted up when it is below b.
    Bn aa(a), want;
    bool below = Oracle().BN_cmp(aa.get(), Bn(b).get()) < 0;
    if (below)
    {
        Words top(n + 1);
        top[n] = 1;
        Oracle().BN_add(aa.get(), aa.get(), Bn(top).get());
    }
    Oracle().BN_sub(want.get(), aa.get(), Bn(b).get());
    EXPECT_EQ(borrow, below ? 1u : 0u);
    EXPECT_EQ(diff, want.ToWords(n)) << Hex(a) << " - " << Hex(b);
}

void CheckShifts(Gen& g)
{
    size_t n = g.Size();
    size_t bits = g.Below(4) == 0 ? g.Below(64 * n + 70) : g.Below(64);
    Words in = g.Number(n), out(n + 1);
    out[n] = BigShiftLeft(out.data(), in.data(), bits, n);
    Bn want;
    Oracle().BN_lshift(want.get(), Bn(in).get(), (int)bits);
    EXPECT_EQ(out, want.ToWords(n + 1)) << Hex(in) << " << " << bits;

    // Right: out is in >> bits, the spill the bits that fell off below word 0.
    Words right(n), wide(n + 1);
    BigWord spill = BigShiftRight(right.data(), in.data(), bits, n);
    Oracle().BN_rshift(want.get(), Bn(in).get(), (int)bits);
    EXPECT_EQ(right, want.ToWords(n)) << Hex(in) << " >> " << bits;
    Oracle().BN_lshift(want.get(), Bn(in).get(), 64);
    Oracle().BN_rshift(want.get(), want.get(), (int)bits);
    EXPECT_EQ(spill, want.ToWords(1)[0]) << Hex(in) << " >> " << bits << " spill";

    // In place gives the same.
    Words inplace = in;
    BigShiftLeft(inplace.data(), inplace.data(), bits, n);
    EXPECT_EQ(inplace, Words(out.begin(), out.begin() + (long)n));
    inplace = in;
    BigShiftRight(inplace.data(), inplace.data(), bits, n);
    EXPECT_EQ(inplace, right);
}

void CheckDigitProducts(Gen& g)
{
    size_t n = g.Size();
    Words in = g.Number(n), b = g.Number(n), out(n + 1);
    BigWord digit = g.Below(4) == 0 ? g.Number(1)[0] : g.Word();
    out[n] = BigAddDigitMul(out.data(), in.data(), digit, b.data(), n);
    Bn prod(b), want;
    Oracle().BN_mul_word(prod.get(), digit);
    Oracle().BN_add(want.get(), prod.get(), Bn(in).get());
    EXPECT_EQ(out, want.ToWords(n + 1)) << Hex(in) << " + " << digit << " x " << Hex(b);

    BigWord two[2];
    BigDigitMul(two, b[0], digit);
    Bn single(Words{b[0]});
    Oracle().BN_mul_word(single.get(), digit);
    EXPECT_EQ(Words(two, two + 2), single.ToWords(2));
}

void CheckMul(Gen& g)
{
    size_t n = g.Size();
    Words a = g.Number(n), b = g.Below(4) == 0 ? a : g.Number(n);
    Bn want;
    Oracle().BN_mul(want.get(), Bn(a).get(), Bn(b).get(), Oracle().ctx);
    // Either a fresh product or one written over the first operand.
    Words product(2 * n);
    if (g.Below(2))
    {
        BigMul(product.data(), a.data(), b.data(), n);
    }
    else
    {
        bool square = a == b;
        std::copy(a.begin(), a.end(), product.begin());
        BigMul(product.data(), product.data(), square ? product.data() : b.data(), n);
    }
    EXPECT_EQ(product, want.ToWords(2 * n)) << Hex(a) << " x " << Hex(b);
}

void CheckDivide(Gen& g)
{
    size_t du = g.Size(140), dv = g.Size(80);
    if (g.Below(6) == 0)
    { // the full-size case of the work areas
        du = 2 * BIG_MAX_WORDS;
        dv = BIG_MAX_WORDS;
    }
    Words u = g.Number(du), v = g.NonZero(dv);
    Bn q, r;
    Oracle().BN_div(q.get(), r.get(), Bn(u).get(), Bn(v).get(), Oracle().ctx);
    Words quotient(du, 0xAAAAAAAAAAAAAAAAu), remainder(dv, 0x5555555555555555u);
    BigDivide(quotient.data(), remainder.data(), u.data(), du, v.data(), dv);
    EXPECT_EQ(quotient, q.ToWords(du)) << Hex(u) << " / " << Hex(v);
    EXPECT_EQ(remainder, r.ToWords(dv)) << Hex(u) << " % " << Hex(v);

    // BigMod, with the remainder written over the value when it is as long.
    Words mod(dv);
    BigMod(mod.data(), u.data(), du, v.data(), dv);
    EXPECT_EQ(mod, r.ToWords(dv));
    Words inplace = v;
    BigMod(inplace.data(), inplace.data(), dv, v.data(), dv);
    EXPECT_EQ(inplace, Words(dv)) << "v mod v";
}

void CheckModMul(Gen& g)
{
    size_t n = g.Size();
    Words a = g.Number(n), b = g.Number(n), m = g.NonZero(n), out(n);
    Bn want;
    Oracle().BN_mod_mul(want.get(), Bn(a).get(), Bn(b).get(), Bn(m).get(), Oracle().ctx);
    if (g.Below(2))
    {
        BigModMul(out.data(), a.data(), b.data(), m.data(), n);
    }
    else
    {
        out = a;
        BigModMul(out.data(), out.data(), b.data(), m.data(), n);
    }
    EXPECT_EQ(out, want.ToWords(n)) << Hex(a) << " x " << Hex(b) << " mod " << Hex(m);
}

// Exponentiations are the costly checks: mostly small sizes, and every fourth
// round an RSA size (1024 to 4096 bits, with or without the spare word).
void CheckModExp(Gen& g)
{
    static const size_t rsaSizes[] = {16, 17, 24, 32, 33, 48, 64, 65};
    size_t n = g.Below(4) == 0 ? rsaSizes[g.Below(8)] : g.Size(17);
    Words m = g.NonZero(n);
    switch (g.Below(4))
    {
    case 0:
        m[0] &= ~(BigWord)1; // even
        if (m == Words(n))
            m[0] = 2;
        break;
    case 1:
        m[0] |= 1;
        break;
    default:
        m[0] |= 1;
        m[n - 1] |= (BigWord)1 << 63; // full-length odd, as RSA moduli
    }
    size_t ew = g.Below(std::min<size_t>(n, 24) + 2); // up to 1,536-bit exponents
    Words e = g.Below(5) == 0 ? Words{65537} : g.Number(ew);
    Words base = g.Number(n);
    if (g.Below(3))
        BigMod(base.data(), base.data(), n, m.data(), n); // mostly below the modulus
    Bn want;
    Oracle().BN_mod_exp(want.get(), Bn(base).get(), Bn(e).get(), Bn(m).get(), Oracle().ctx);
    Words out(n);
    if (g.Below(2))
    {
        BigModExp(out.data(), base.data(), e.data(), e.size(), m.data(), n);
    }
    else
    {
        out = base;
        BigModExp(out.data(), out.data(), e.data(), e.size(), m.data(), n);
    }
    EXPECT_EQ(out, want.ToWords(n)) << Hex(base) << " ^ " << Hex(e) << " mod " << Hex(m);
}

void CheckModInverse(Gen& g)
{
    size_t n = g.Size();
    Words v = g.Number(n), m = g.NonZero(n);
    if (g.Below(2))
        m[0] |= 1;
    Bn want;
    bool exists = Oracle().BN_mod_inverse(want.get(), Bn(v).get(), Bn(m).get(), Oracle().ctx) != nullptr;
    Words out(n, 0x1234);
    BigModInverse(out.data(), v.data(), m.data(), n);
    EXPECT_EQ(out, exists ? want.ToWords(n) : Words(n)) << Hex(v) << " ^-1 mod " << Hex(m);
}

// The same exponentiations with the exponent taken as secret: its word count,
// leading zero words included, sets the work, and the result must not change.
void CheckModExpSecret(Gen& g)
{
    static const size_t rsaSizes[] = {8, 16, 24, 32, 48, 64};
    size_t n = g.Below(3) == 0 ? rsaSizes[g.Below(6)] : g.Size(17);
    Words m = g.NonZero(n);
    if (g.Below(4))
        m[0] |= 1;
    size_t ew = 1 + g.Below(n + 1);
    Words e = g.Number(ew);
    if (g.Below(3) == 0)
        e.resize(ew + 1 + g.Below(3)); // leading zero words
    Words base = g.Number(n), out(n);
    Bn want;
    Oracle().BN_mod_exp(want.get(), Bn(base).get(), Bn(e).get(), Bn(m).get(), Oracle().ctx);
    BigModExpSecret(out.data(), base.data(), e.data(), e.size(), m.data(), n);
    EXPECT_EQ(out, want.ToWords(n)) << Hex(base) << " ^ " << Hex(e) << " mod " << Hex(m);
}

// Inverses modulo odd numbers of every size up to the limit, with values
// above the modulus, multiples of one of its factors, zero and one.
void CheckModInverseOdd(Gen& g)
{
    size_t n = g.Size(65);
    Words m = g.NonZero(n);
    m[0] |= 1;
    Words v = g.Number(n);
    switch (g.Below(5))
    {
    case 0: // a common factor: v = m' x k with m = m' x f
    {
        BigWord f = g.Word() | 1, k = g.Word() | 1;
        Words low = g.Number(n);
        low[0] |= 1;
        if (n > 1)
            low[n - 1] = 0;
        m.assign(n, 0);
        BigAddDigitMul(m.data(), m.data(), f, low.data(), n);
        v.assign(n, 0);
        BigAddDigitMul(v.data(), v.data(), k, low.data(), n);
        break;
    }
    case 1: // above the modulus
        for (auto& x : v)
            x = ~(BigWord)0;
        break;
    default:
        break;
    }
    Bn want;
    bool exists = Oracle().BN_mod_inverse(want.get(), Bn(v).get(), Bn(m).get(), Oracle().ctx) != nullptr;
    Words out(n, 0x1234);
    bool ok = BigModInverseOdd(out.data(), v.data(), m.data(), n);
    bool mOne = m[0] == 1 && std::all_of(m.begin() + 1, m.end(), [](BigWord x) { return x == 0; });
    EXPECT_EQ(ok, exists && !mOne) << Hex(v) << " ^-1 mod " << Hex(m);
    EXPECT_EQ(out, ok ? want.ToWords(n) : Words(n)) << Hex(v) << " ^-1 mod " << Hex(m);
}

void CheckGcd(Gen& g)
{
    size_t n = g.Size(33); // OpenSSL's constant-time gcd is slow on long numbers
    Words a = g.Number(n), b = g.Number(n), out(n);
    if (g.Below(3) == 0)
    { // a common factor
        BigWord factor = g.Number(1)[0] | 1;
        a[n - 1] = b[n - 1] = 0; // room for the factor
        BigAddDigitMul(a.data(), Words(n).data(), factor, a.data(), n);
        BigAddDigitMul(b.data(), Words(n).data(), factor, b.data(), n);
    }
    Bn want;
    Oracle().BN_gcd(want.get(), Bn(a).get(), Bn(b).get(), Oracle().ctx);
    BigGcd(out.data(), a.data(), b.data(), n);
    EXPECT_EQ(out, want.ToWords(n)) << "gcd(" << Hex(a) << ", " << Hex(b) << ")";
}

void CheckBytes(Gen& g)
{
    size_t length = g.Below(80), words = g.Below(11);
    std::vector<uint8_t> bytes(length);
    for (auto& x : bytes)
        x = (uint8_t)g.Word();
    if (length && g.Below(3) == 0)
        bytes[0] = 0;

    Words number(words, 0xEEEEEEEEEEEEEEEEu);
    BigFromBytes(number.data(), words, bytes.data(), length);
    Bn loaded(Oracle().BN_bin2bn(bytes.data(), (int)length, nullptr));
    EXPECT_EQ(number, loaded.ToWords(words)) << length << " bytes into " << words << " words";

    // Back to bytes: the low `length` bytes of the number, right-aligned.
    Words value = g.Number(words);
    std::vector<uint8_t> out(length, 0xCC), want(length);
    BigToBytes(out.data(), length, value.data(), words);
    Bn low(value);
    Oracle().BN_mask_bits(low.get(), (int)(8 * length));
    Oracle().BN_bn2binpad(low.get(), want.data(), (int)length);
    EXPECT_EQ(out, want) << Hex(value) << " to " << length << " bytes";

    // Fixed length: all of the number must fit; 0 words stands for
    // (length + 8) / 8, the size numbers of that length are given.
    size_t have = words ? words : (length + 8) / 8;
    Words ecc = g.Number(have);
    std::vector<uint8_t> fixed(length, 0xCC), full(length);
    bool fits = length <= 8 * have;
    EXPECT_EQ(EccNumberToBytes(ecc.data(), words, fixed.data(), length), fits);
    if (fits)
    {
        Bn low(ecc); // a number longer than the bytes gives its low-order bytes
        Oracle().BN_mask_bits(low.get(), (int)(8 * length));
        Oracle().BN_bn2binpad(low.get(), full.data(), (int)length);
        EXPECT_EQ(fixed, full) << Hex(ecc) << " as " << length << " bytes, " << words << " words";
    }
    else
    {
        EXPECT_EQ(fixed, std::vector<uint8_t>(length, 0xCC)) << "nothing written";
    }
}

// Runs once with each kernel the processor can run (IFMA exponentiation,
// BMI2/ADX rows, the portable loops), which the automatic choice would
// otherwise never run side by side on one processor.
class BigNumberKernels : public ::testing::TestWithParam<BigKernel>
{
protected:
    void SetUp() override
    {
        if (!BigKernelForce(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << BigKernelName(GetParam()) << " kernel";
    }
    void TearDown() override { BigKernelAuto(); }
};

TEST_P(BigNumberKernels, AgreesWithOpenSsl)
{
    ASSERT_NE(Oracle().ctx, nullptr);
    const Operation operations[] = {
        {"compare", 300, CheckCompare},
        {"add", 300, CheckAdd},
        {"sub", 300, CheckSub},
        {"shift", 300, CheckShifts},
        {"digit", 300, CheckDigitProducts},
        {"mul", 300, CheckMul},
        {"divide", 300, CheckDivide},
        {"modmul", 300, CheckModMul},
        {"modexp", 120, CheckModExp},
        {"inverse", 150, CheckModInverse},
        {"modexp secret", 80, CheckModExpSecret},
        {"inverse odd", 300, CheckModInverseOdd},
        {"gcd", 150, CheckGcd},
        {"bytes", 300, CheckBytes},
    };
    for (const Operation& op : operations)
    {
        Gen g(0x5EED0000u + (uint64_t)std::hash<std::string>()(op.name) % 1000);
        for (int i = 0; i < op.rounds && !HasFailure(); ++i)
        {
            SCOPED_TRACE(std::string(op.name) + " round " + std::to_string(i));
            op.check(g);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, BigNumberKernels,
                         ::testing::Values(BigKernel::Ifma, BigKernel::Adx, BigKernel::Portable),
                         [](const ::testing::TestParamInfo<BigKernel>& info)
                         { return std::string(BigKernelName(info.param)); });

// ---- Fixed cases ---------------------------------------------------------------

TEST(BigNumberTest, ConversionSizes)
{
    std::vector<uint8_t> bytes(33);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(i + 1);
    Words five(5), four(4);
    BigFromBytes(five.data(), 5, bytes.data(), 33);
    BigFromBytes(four.data(), 4, bytes.data(), 33);
    EXPECT_EQ(five[4], 0x01u);               // all 33 bytes kept
    EXPECT_EQ(four[3], 0x0203040506070809u); // the first byte dropped
    EXPECT_EQ(four[0], five[0]);

    BigWord small[1] = {0x0102};
    uint8_t out[4];
    BigToBytes(out, 4, small, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 1, 2}));

    // 32 bytes get 5 words, 31 bytes 4: the top word is there to be used.
    BigNumber n32 = BigAlloc(bytes.data(), 32);
    BigNumber n31 = BigAlloc(nullptr, 31);
    ASSERT_TRUE(n32 && n31);
    EXPECT_EQ(n32[4], 0u);
    EXPECT_EQ(n32[0], 0x191A1B1C1D1E1F20u);
    n32[4] = 1;
    EXPECT_EQ(n31[3], 0u);
    BigFree(n32, 5);
    free(n31);

    Words w(5);
    EXPECT_FALSE(EccNumberToBytes(w.data(), 4, out, 33));
    std::vector<uint8_t> b32(32, 0xCC);
    w = {4, 3, 2, 1, 0};
    EXPECT_TRUE(EccNumberToBytes(w.data(), 4, b32.data(), 32));
    EXPECT_EQ(b32[31], 4);
    EXPECT_EQ(b32[7], 1);
    EXPECT_TRUE(EccNumberToBytes(w.data(), 0, b32.data(), 32)); // 0 words: (32 + 8) / 8
}

TEST(BigNumberTest, FromHex)
{
    struct Case
    {
        const char* text;
        size_t size;
        bool ok;
        Words want;
    };
    const Case cases[] = {
        {"0102", 4, true, {0x0102}},
        {"0x0A1B", 4, true, {0x0A1B}}, // prefix skipped
        {"0a:1B", 2, false, {}},       // odd length
        {"0a::1B", 3, true, {0x0A1B}}, // separators dropped
        {"0102030405060708", 8, true, {0x0102030405060708, 0}},
        {"010203040506070809", 8, false, {}}, // too long for 8 bytes
        {"123", 4, false, {}},                // odd length
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Words number((c.size + 8) / 8, 0x77);
        EXPECT_EQ(BigFromHex(number.data(), c.text, c.size), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(number, c.want);
        }
    }
    Words number(1);
    EXPECT_FALSE(BigFromHex(nullptr, "01", 1));
    EXPECT_FALSE(BigFromHex(number.data(), nullptr, 1));
}

TEST(BigNumberTest, AssignPowerOfTwoAndCompare)
{
    Words w(3, 0x99);
    BigAssign2Exp(w.data(), 0, 3);
    EXPECT_EQ(w, (Words{1, 0, 0}));
    BigAssign2Exp(w.data(), 127, 3);
    EXPECT_EQ(w, (Words{0, (BigWord)1 << 63, 0}));
    BigAssign2Exp(w.data(), 192, 3);
    EXPECT_EQ(w, Words(3));

    BigWord two[2] = {2, 0}, one[2] = {1, 0};
    EXPECT_EQ(BigCompare(two, one, 2), 1);
    EXPECT_EQ(BigCompare(one, two, 2), -1);
    EXPECT_EQ(BigCompare(two, two, 2), 0);
}

// Zero divisors and moduli give cleared results instead of stale or
// uninitialised words.
TEST(BigNumberTest, ZeroDivisorAndModulus)
{
    Words u = {5, 6, 7}, zero(2), q(3, 0xAA), r(2, 0xBB), out(2, 0xCC);
    BigDivide(q.data(), r.data(), u.data(), 3, zero.data(), 2);
    EXPECT_EQ(q, Words(3));
    EXPECT_EQ(r, Words(2));
    BigModMul(out.data(), u.data(), u.data(), zero.data(), 2);
    EXPECT_EQ(out, Words(2));
    out.assign(2, 0xCC);
    BigModExp(out.data(), u.data(), u.data(), 2, zero.data(), 2);
    EXPECT_EQ(out, Words(2));
    out.assign(2, 0xCC);
    BigModInverse(out.data(), u.data(), zero.data(), 2);
    EXPECT_EQ(out, Words(2));
}

TEST(BigNumberTest, SmallModularCases)
{
    struct Case
    {
        BigWord base, exponent, modulus, want;
    };
    const Case exps[] = {
        {5, 0, 7, 1},  // exponent 0
        {5, 0, 1, 0},  // everything is 0 modulo 1
        {12, 3, 7, 6}, // base above the modulus: 5^3 mod 7
        {3, 5, 8, 3},  // even modulus
        {2, 10, 1000, 24},
    };
    for (const Case& c : exps)
    {
        BigWord out = 99;
        BigModExp(&out, &c.base, &c.exponent, 1, &c.modulus, 1);
        EXPECT_EQ(out, c.want) << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
    BigWord three = 3, seven = 7, inv = 0;
    BigModInverse(&inv, &three, &seven, 1);
    EXPECT_EQ(inv, 5u);
    BigWord six = 6, nine = 9;
    BigModInverse(&inv, &six, &nine, 1);
    EXPECT_EQ(inv, 0u) << "no inverse";

    // A digit of 0 gives out = in, also when out is another array.
    Words in = {1, 2}, b = {3, 4}, out = {9, 9};
    EXPECT_EQ(BigAddDigitMul(out.data(), in.data(), 0, b.data(), 2), 0u);
    EXPECT_EQ(out, in);
    // A shift by 0 copies.
    out = {9, 9};
    EXPECT_EQ(BigShiftLeft(out.data(), in.data(), 0, 2), 0u);
    EXPECT_EQ(out, in);
}

} // namespace

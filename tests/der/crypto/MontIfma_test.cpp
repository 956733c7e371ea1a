// The exponentiation kernels at the RSA sizes, each forced in turn (IFMA,
// BMI2/ADX, portable), against OpenSSL's BN_mod_exp: the edge bases (zero,
// one, m - 1, bases not below m), exponents with long runs of zeros and of
// ones, moduli of awkward shapes, the CRT pair side by side, and RSA
// private operations on keys and known answers made by OpenSSL.

#include "der/crypto/BigNumber.h"
#include "der/crypto/BigNumberCpu.h"
#include "der/crypto/MontIfma.h"
#include "der/crypto/Rsa.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word arrays go to OpenSSL as little-endian bytes");

namespace
{

typedef std::vector<BigWord> Words;

// OpenSSL's base^e mod m as n words.
Words OpenSslModExp(const Words& base, const Words& e, const Words& m, size_t n)
{
    auto bn = [](const Words& w)
    { return BN_lebin2bn(reinterpret_cast<const uint8_t*>(w.data()), (int)(8 * w.size()), nullptr); };
    BIGNUM *b = bn(base), *x = bn(e), *mod = bn(m), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, b, x, mod, ctx);
    Words out(n);
    BN_bn2lebinpad(r, reinterpret_cast<uint8_t*>(out.data()), (int)(8 * n));
    BN_free(b);
    BN_free(x);
    BN_free(mod);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

class KernelAtRsaSizes : public ::testing::TestWithParam<BigKernel>
{
protected:
    void SetUp() override
    {
        if (!BigKernelForce(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << BigKernelName(GetParam()) << " kernel";
    }
    void TearDown() override { BigKernelAuto(); }

    Words Random(size_t n)
    {
        Words w(n);
        for (BigWord& x : w)
            x = m_rng();
        return w;
    }

    // An odd modulus of n significant words in one of several shapes.
    Words Modulus(size_t n, int shape)
    {
        Words m = Random(n);
        switch (shape)
        {
        case 0: // an RSA prime's shape: top bit set
            m[n - 1] |= (BigWord)1 << 63;
            break;
        case 1: // all ones: 2^(64 n) - 1
            for (BigWord& x : m)
                x = ~(BigWord)0;
            break;
        case 2: // top word one: the value just above 2^(64 (n - 1))
            m[n - 1] = 1;
            break;
        default: // 2^(64 n - 1) + 1, long runs of zero limbs
            m.assign(n, 0);
            m[n - 1] = (BigWord)1 << 63;
            break;
        }
        m[0] |= 1;
        return m;
    }

    std::mt19937_64 m_rng{0x1F3A};
};

// Exponent shapes over ew words.
Words Exponent(std::mt19937_64& rng, size_t ew, int shape)
{
    Words e(ew);
    switch (shape)
    {
    case 0: // random
        for (BigWord& x : e)
            x = rng();
        break;
    case 1: // all ones
        for (BigWord& x : e)
            x = ~(BigWord)0;
        break;
    case 2: // top and bottom bit with zeros between
        e[ew - 1] = (BigWord)1 << 63;
        e[0] |= 1;
        break;
    case 3: // a run of ones over a run of zeros
        for (size_t i = ew / 2; i < ew; ++i)
            e[i] = ~(BigWord)0;
        break;
    case 4: // zero: the result is one
        break;
    default: // 65537 in the lowest word, zero words above
        e[0] = 65537;
        break;
    }
    return e;
}

TEST_P(KernelAtRsaSizes, ModExpAgreesWithOpenSsl)
{
    // The kernel's sizes and two it leaves to the others.
    for (size_t n : {16, 24, 32, 48, 64, 17, 20})
    {
        for (int shape = 0; shape < 4; ++shape)
        {
            Words m = Modulus(n, shape);
            Words mMinusOne = m;
            mMinusOne[0] -= 1;
            Words allOnes(n, ~(BigWord)0); // not below m: reduced first
            Words one(n);
            one[0] = 1;
            const Words bases[] = {Words(n), one, mMinusOne, allOnes, Random(n)};
            for (int eShape = 0; eShape < 6; ++eShape)
            {
                // Full-length exponents at the CRT sizes, shorter ones above,
                // so that the portable loops stay quick.
                const size_t ew = n <= 32 && eShape == 0 ? n : 1 + (size_t)(m_rng() % 6);
                const Words e = Exponent(m_rng, ew, eShape);
                const Words& base = bases[(size_t)(shape + eShape) % 5];
                SCOPED_TRACE("n " + std::to_string(n) + " modulus shape " + std::to_string(shape) +
                             " exponent shape " + std::to_string(eShape));
                const Words want = OpenSslModExp(base, e, m, n);
                Words out(n, 0x77);
                BigModExpSecret(out.data(), base.data(), e.data(), ew, m.data(), n);
                EXPECT_EQ(out, want) << "secret";
                out = base; // in place
                BigModExp(out.data(), out.data(), e.data(), ew, m.data(), n);
                EXPECT_EQ(out, want) << "public";
            }
        }
    }
}

TEST_P(KernelAtRsaSizes, CrtPairAgreesWithOpenSsl)
{
    for (size_t n : {16, 24, 32, 20})
    {
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE("n " + std::to_string(n) + " round " + std::to_string(round));
            Words m0 = Modulus(n, 0), m1 = Modulus(n, round == 2 ? 1 : 0);
            Words b0 = Random(n), b1 = round == 1 ? Words(n) : Random(n);
            // Exponents of different lengths, padded inside the pair.
            Words e0 = Exponent(m_rng, n, round == 1 ? 3 : 0), e1 = Exponent(m_rng, n - 1, round);
            const Words want0 = OpenSslModExp(b0, e0, m0, n), want1 = OpenSslModExp(b1, e1, m1, n);
            Words out1(n);
            // The first result overwrites its own base.
            const BigModExpTask tasks[2] = {{b0.data(), b0.data(), e0.data(), e0.size(), m0.data()},
                                            {out1.data(), b1.data(), e1.data(), e1.size(), m1.data()}};
            BigModExpSecretPair(tasks, n);
            EXPECT_EQ(b0, want0);
            EXPECT_EQ(out1, want1);
        }
    }
    // Moduli of different lengths cannot share the kernel; still right.
    Words m0 = Modulus(16, 0), m1(16);
    Words m1Short = Modulus(15, 0);
    std::copy(m1Short.begin(), m1Short.end(), m1.begin());
    Words b0 = Random(16), b1 = Random(15), e = Exponent(m_rng, 16, 0), out0(16), out1(16);
    b1.resize(16);
    const BigModExpTask tasks[2] = {{out0.data(), b0.data(), e.data(), 16, m0.data()},
                                    {out1.data(), b1.data(), e.data(), 16, m1.data()}};
    BigModExpSecretPair(tasks, 16);
    EXPECT_EQ(out0, OpenSslModExp(b0, e, m0, 16));
    EXPECT_EQ(out1, OpenSslModExp(b1, e, m1, 16));
}

// ---- RSA known answers ------------------------------------------------------

typedef std::vector<uint8_t> Bytes;

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// "name = hex" lines of a vector file.
std::map<std::string, Bytes> ReadVector(const std::string& path)
{
    std::map<std::string, Bytes> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = FromHex(line.substr(eq + 3));
    }
    return values;
}

TEST_P(KernelAtRsaSizes, RsaKnownAnswersFromOpenSsl)
{
    const char* const parts[RSA_PARTS] = {"modulus", "publicExponent", "privateExponent", "prime1",
                                          "prime2",  "exponent1",      "exponent2",       "coefficient"};
    for (unsigned bits : {2048u, 3072u, 4096u})
    {
        SCOPED_TRACE("RSA-" + std::to_string(bits));
        auto v = ReadVector(std::string(RSA_DATA_DIR) + "/raw_private_" + std::to_string(bits) + ".txt");
        ASSERT_EQ(v["output"].size(), bits / 8) << "vector file";
        RsaKey key;
        RsaKeyHold hold(key);
        for (int i = 0; i < RSA_PARTS; ++i)
            ASSERT_TRUE(RsaKeySetValue(key, (RsaPart)i, v[parts[i]].data(), v[parts[i]].size()));
        key.privateKey = true;
        key.modulusBits = bits;
        Bytes data = v["input"];
        ASSERT_EQ(RsaPrivate(key, data.data(), data.size()), CKR_OK);
        EXPECT_EQ(data, v["output"]) << "CRT";
        data = v["input"];
        ASSERT_EQ(RsaPrivateNoCrt(key, data.data(), data.size()), CKR_OK);
        EXPECT_EQ(data, v["output"]) << "full exponent";
        ASSERT_EQ(RsaPublic(key, data.data(), data.size()), CKR_OK);
        EXPECT_EQ(data, v["input"]) << "public";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelAtRsaSizes,
                         ::testing::Values(BigKernel::Ifma, BigKernel::Adx, BigKernel::Portable),
                         [](const ::testing::TestParamInfo<BigKernel>& info)
                         { return std::string(BigKernelName(info.param)); });

TEST(BigKernelChoice, IfmaIsTheKernelInUseWhereTheProcessorHasIt)
{
    BigKernelAuto();
    if (!IfmaDetect())
        GTEST_SKIP() << "this processor has no AVX-512 IFMA; the " << BigKernelName(BigKernelActive())
                     << " kernel is in use";
    EXPECT_EQ(BigKernelBest(), BigKernel::Ifma);
    EXPECT_EQ(BigKernelActive(), BigKernel::Ifma);
    EXPECT_TRUE(IfmaEnabled());
    EXPECT_STREQ(BigKernelName(BigKernelActive()), "avx512ifma");
    // Forcing another kernel switches IFMA off, the automatic choice back on.
    ASSERT_TRUE(BigKernelForce(BigKernel::Adx));
    EXPECT_FALSE(IfmaEnabled());
    BigKernelAuto();
    EXPECT_EQ(BigKernelActive(), BigKernel::Ifma);
}

} // namespace

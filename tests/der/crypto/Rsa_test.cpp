// RSA operations and key generation checked against OpenSSL's libcrypto: keys
// made by OpenSSL go through our raw operations (with faults and malformed
// input), and keys made here go through OpenSSL's key checks and raw
// signatures.

#include "der/crypto/Rsa.h"

#include "der/crypto/RsaTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace rsatest;

namespace
{

// ---- Keys made by OpenSSL through our operations -------------------------------

class RsaOpenSslKeys : public ::testing::TestWithParam<unsigned>
{
protected:
    // The parameter is the modulus size in bits. The same pointer goes to several tests and none
    // of them frees it.
    static EVP_PKEY* Pkey() { return SharedKey(GetParam()); }
};

// Both private paths and the public operation run on the same inputs and are compared byte for
// byte with OpenSSL, then the public operation has to lead back from the signature to the input.
TEST_P(RsaOpenSslKeys, OperationsAgreeWithOpenSsl)
{
    ASSERT_NE(Pkey(), nullptr);
    Key key;
    FromPkey(Pkey(), key);
    // A fatal assertion inside a helper ends only that helper, so the test has to ask for it here
    // or it would go on with a half-filled key.
    ASSERT_FALSE(HasFatalFailure());
    for (const Bytes& input : Inputs(key.key, 6))
    {
        // The operations overwrite their buffer with the result, so each one gets its own copy and
        // the input stays intact for the comparisons.
        Bytes crt = input, plain = input, pub = input;
        ASSERT_EQ(RsaPrivate(key.key, crt.data(), crt.size()), CKR_OK);
        EXPECT_EQ(crt, OpenSslPrivate(Pkey(), input));
        ASSERT_EQ(RsaPrivateNoCrt(key.key, plain.data(), plain.size()), CKR_OK);
        // This has to come before the round trip below, which turns crt back into the input.
        EXPECT_EQ(plain, crt);
        ASSERT_EQ(RsaPublic(key.key, pub.data(), pub.size()), CKR_OK);
        EXPECT_EQ(pub, OpenSslPublic(Pkey(), input));
        // The public operation undoes the private one.
        ASSERT_EQ(RsaPublic(key.key, crt.data(), crt.size()), CKR_OK);
        EXPECT_EQ(crt, input);
    }
}

// The blinding factors come from a per-thread stock made in batches: runs
// longer than a batch, keys that alternate (the stock belongs to one key)
// and threads side by side (each its own stock) must all stay right.
TEST(RsaBlinding, BatchesAlternatingKeysAndThreadsAgreeWithOpenSsl)
{
    EVP_PKEY* pkeys[2] = {SharedKey(2048), SharedKey(1024)};
    ASSERT_TRUE(pkeys[0] && pkeys[1]);
    Key keys[2];
    FromPkey(pkeys[0], keys[0]);
    FromPkey(pkeys[1], keys[1]);
    ASSERT_FALSE(HasFatalFailure());
    // The number of inputs is read back with size() wherever they are indexed, so the indices wrap
    // correctly whatever count the helper returns.
    std::vector<Bytes> inputs[2] = {Inputs(keys[0].key, 20), Inputs(keys[1].key, 20)};
    std::vector<Bytes> wants[2];
    for (int k = 0; k < 2; ++k)
        for (const Bytes& input : inputs[k])
            wants[k].push_back(OpenSslPrivate(pkeys[k], input));
    // Appends exactly one entry per operation. A refused operation leaves an empty entry, which
    // then fails the comparison with the expected result, so the lambda needs no assertion of its
    // own inside the threads.
    auto run = [&](int k, size_t from, size_t count, std::vector<Bytes>& out)
    {
        for (size_t i = 0; i < count; ++i)
        {
            Bytes data = inputs[k][(from + i) % inputs[k].size()];
            out.push_back(RsaPrivate(keys[k].key, data.data(), data.size()) == CKR_OK ? data : Bytes());
        }
    };
    // One key over three batches, then the keys in turn.
    std::vector<Bytes> got;
    run(0, 0, 24, got);
    for (size_t i = 0; i < 24; ++i)
        EXPECT_EQ(got[i], wants[0][i % wants[0].size()]) << "run " << i;
    // The key changes on each turn and the input index moves along with it: turns 0, 2 and 4 use
    // key 0 with inputs 0, 2 and 4, turns 1, 3 and 5 use key 1 with inputs 1, 3 and 5.
    for (size_t i = 0; i < 6; ++i)
    {
        std::vector<Bytes> one;
        run((int)(i % 2), i, 1, one);
        EXPECT_EQ(one[0], wants[i % 2][i % wants[i % 2].size()]) << "turn " << i;
    }
    // Each thread writes only to its own vector, while keys and inputs are shared and not changed
    // by the lambda, so no lock is needed here.
    std::vector<Bytes> perThread[4];
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. Threads 0
    // and 2 share the first key, 1 and 3 the second, each starting at a different input.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { run(t % 2, (size_t)t, 12, perThread[t]); });
    // The results may be read only after all threads have ended.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(perThread[t][i], wants[t % 2][(t + i) % wants[t % 2].size()])
                << "thread " << t << " op " << i;
}

// Each key here still has d, so the result must equal OpenSSL's although the CRT values are
// incomplete or in the wrong order.
TEST_P(RsaOpenSslKeys, KeysWithoutUsableCrtValuesTakeThePlainPath)
{
    ASSERT_NE(Pkey(), nullptr);
    Key original;
    FromPkey(Pkey(), original);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes input = Inputs(original.key, 1).back();
    const Bytes expected = OpenSslPrivate(Pkey(), input);

    // p < q: the primes and their exponents swapped (qInv then no longer fits).
    Key swapped;
    swapped.CopyFrom(original.key);
    swapped.Set(RSA_P, original.Get(RSA_Q));
    swapped.Set(RSA_Q, original.Get(RSA_P));
    swapped.Set(RSA_DP, original.Get(RSA_DQ));
    swapped.Set(RSA_DQ, original.Get(RSA_DP));
    // Which prime is larger depends on the key, so the comparison decides: if the original has p >
    // q, the swapped copy is the one with p < q, otherwise the original already is.
    const bool opensslPFirst =
        BN_cmp(ToBn(original.key.value[RSA_P]).get(), ToBn(original.key.value[RSA_Q]).get()) > 0;
    Key& lowFirst = opensslPFirst ? swapped : original;

    Key noCoefficient, noE;
    noCoefficient.CopyFrom(original.key);
    noCoefficient.Set(RSA_QINV, Bytes());
    // Without e a CRT result could not be checked against the input. A missing e still lets the
    // private operation succeed, unlike the wrong e in RsaFaults, which makes it fail.
    noE.CopyFrom(original.key);
    noE.Set(RSA_E, Bytes());

    for (Key* key : {&lowFirst, &noCoefficient, &noE})
    {
        TraceCapture trace;
        Bytes data = input;
        ASSERT_EQ(RsaPrivate(key->key, data.data(), data.size()), CKR_OK);
        EXPECT_EQ(data, expected);
        // Only the trace tells which path ran, since both paths give the same bytes.
        EXPECT_TRUE(Traced("Rsa - Slow operation"));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaOpenSslKeys, ::testing::Values(1024u, 2048u, 3072u));

// ---- Faults and malformed input ------------------------------------------------

class RsaFaults : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the key
    // without checking it again.
    void SetUp() override
    {
        s_pkey = SharedKey(1024);
        ASSERT_NE(s_pkey, nullptr);
        FromPkey(s_pkey, m_key);
    }
    // Returns a copy with one bit changed, so the value always differs from the original. The
    // index wraps for short values: position 5 in a three-byte exponent is byte 2. The lowest bit
    // of a byte is untouched, so an odd number stays odd. The value must not be empty, as its size
    // is the divisor.
    static Bytes Flip(Bytes bytes, size_t at)
    {
        bytes[at % bytes.size()] ^= 0x10;
        return bytes;
    }
    static EVP_PKEY* s_pkey;
    Key m_key;
};
EVP_PKEY* RsaFaults::s_pkey = nullptr;

TEST_F(RsaFaults, FaultyCrtHalfIsCaughtAndRecomputed)
{
    // A wrong dP would give a result that is right modulo q only; its
    // release would reveal q as gcd(s^e - c, n).
    const Bytes input = Inputs(m_key.key, 1).back();
    const Bytes expected = OpenSslPrivate(s_pkey, input);
    // A wrong dP or dQ spoils the half modulo p or q, a wrong qInv leaves both halves right and
    // spoils their recombination. d stays intact in all three cases, which is what makes the
    // recomputation succeed.
    for (RsaPart part : {RSA_DP, RSA_DQ, RSA_QINV})
    {
        SCOPED_TRACE(part);
        Key faulty;
        faulty.CopyFrom(m_key.key);
        faulty.Set(part, Flip(m_key.Get(part), 3));
        TraceCapture trace;
        Bytes data = input;
        ASSERT_EQ(RsaPrivate(faulty.key, data.data(), data.size()), CKR_OK);
        EXPECT_EQ(data, expected);
        EXPECT_TRUE(Traced("Rsa - CRT result failed the check with the public exponent"));
    }
}

// Each case closes both ways to a result. With d and dP broken, the CRT result and its
// recomputation are both wrong; with e broken, even right results fail the check; with d broken
// and qInv missing, the plain path is the only one and gives a wrong result. RsaPrivateNoCrt fails
// in each case too, because d or e is broken in all of them.
TEST_F(RsaFaults, ResultThatFailsEveryCheckIsRefused)
{
    const Bytes input = Inputs(m_key.key, 1).back();
    struct
    {
        const char* name;
        std::vector<RsaPart> broken;
    } cases[] = {{"d and dP", {RSA_D, RSA_DP}}, {"e", {RSA_E}}, {"d without CRT values", {RSA_D, RSA_QINV}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Key faulty;
        faulty.CopyFrom(m_key.key);
        // qInv is emptied, not altered, so that the CRT path is not usable at all.
        for (RsaPart part : c.broken)
            faulty.Set(part, part == RSA_QINV ? Bytes() : Flip(m_key.Get(part), 5));
        Bytes data = input;
        EXPECT_EQ(RsaPrivate(faulty.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, input) << "data unchanged";
        data = input;
        EXPECT_EQ(RsaPrivateNoCrt(faulty.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, input);
    }
}

TEST_F(RsaFaults, IllegalDataIsRefusedUnchanged)
{
    const Bytes n = m_key.Get(RSA_N);
    Bn nPlusOne = ToBn(n.data(), n.size());
    BN_add_word(nPlusOne.get(), 1);
    const Bytes above = FromBn(nPlusOne.get(), n.size());
    Bytes shortData(n.begin() + 1, n.end());
    Bytes longData(n.size() + 1, 0);
    std::copy(n.begin(), n.end(), longData.begin() + 1);
    // n is odd, so its last byte is at least 1 and the subtraction needs no borrow.
    longData.back() -= 1; // n - 1 with a leading zero: a valid value, but not the modulus length
    struct
    {
        const char* name;
        Bytes data;
        // Only the private operation has a message of its own for a value that is too large; the
        // public one reports the length message in both situations.
        const char* privateTrace;
    } cases[] = {{"equal to n", n, "Rsa - Illegal data"},
                 {"above n", above, "Rsa - Illegal data"},
                 {"one byte short", shortData, "Rsa - Illegal length of data"},
                 {"one byte long", longData, "Rsa - Illegal length of data"},
                 {"all ones", Bytes(n.size(), 0xFF), "Rsa - Illegal data"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        Bytes data = c.data;
        EXPECT_EQ(RsaPublic(m_key.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, c.data);
        EXPECT_TRUE(Traced("Rsa - Illegal length of data"));
        // Without this, the length message left by the public operation would satisfy the check of
        // the private one in the two length cases.
        g_trace.clear();
        EXPECT_EQ(RsaPrivate(m_key.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, c.data);
        EXPECT_TRUE(Traced(c.privateTrace));
        EXPECT_EQ(RsaPrivateNoCrt(m_key.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, c.data);
    }
    // The length is the right one, so the null pointer alone has to cause the refusal.
    EXPECT_EQ(RsaPublic(m_key.key, nullptr, n.size()), RSA_FAILED);
    EXPECT_EQ(RsaPrivate(m_key.key, nullptr, n.size()), RSA_FAILED);
}

TEST_F(RsaFaults, MalformedKeysAreRefused)
{
    const Bytes n = m_key.Get(RSA_N);
    Bytes even = n;
    even.back() &= 0xFE;
    Bytes huge(513, 0x5A); // 4,104 bits
    // Odd, so that the size is the only thing wrong with this modulus.
    huge.back() |= 1;
    struct
    {
        const char* name;
        RsaPart part;
        Bytes value;
    } cases[] = {{"no modulus", RSA_N, Bytes()},         {"zero modulus", RSA_N, Bytes(n.size(), 0)},
                 {"even modulus", RSA_N, even},          {"modulus above 4096 bits", RSA_N, huge},
                 {"no public exponent", RSA_E, Bytes()}, {"zero public exponent", RSA_E, Bytes(3, 0)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Key bad;
        bad.CopyFrom(m_key.key);
        bad.Set(c.part, c.value);
        // The data has the length of the modulus under test and the small value 2, so length is
        // not what gets it refused. With no modulus the data is empty and has no last byte to set.
        Bytes data(c.part == RSA_N ? c.value.size() : n.size(), 0);
        if (!data.empty())
            data.back() = 2;
        const Bytes before = data;
        EXPECT_EQ(RsaPublic(bad.key, data.data(), data.size()), RSA_FAILED);
        EXPECT_EQ(data, before);
        // The exponent cases are left out here because the private operation accepts a key without
        // e.
        if (c.part == RSA_N)
        {
            EXPECT_EQ(RsaPrivate(bad.key, data.data(), data.size()), RSA_FAILED);
            EXPECT_EQ(data, before);
        }
    }
    // A private key with neither d nor usable CRT values.
    Key none;
    // Without p the CRT path is closed, and without d the plain path is too.
    none.CopyFrom(m_key.key);
    none.Set(RSA_D, Bytes());
    none.Set(RSA_P, Bytes());
    Bytes data(n.size(), 0);
    data.back() = 2;
    EXPECT_EQ(RsaPrivate(none.key, data.data(), data.size()), RSA_FAILED);
}

TEST_F(RsaFaults, CrtNeedsNoPrivateExponent)
{
    Key crtOnly;
    crtOnly.CopyFrom(m_key.key);
    crtOnly.Set(RSA_D, Bytes());
    const Bytes input = Inputs(m_key.key, 1).back();
    Bytes data = input;
    ASSERT_EQ(RsaPrivate(crtOnly.key, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(data, OpenSslPrivate(s_pkey, input));
    // data now holds the result from above, which has the right length and is below n, so the
    // refusal comes from the missing d.
    EXPECT_EQ(RsaPrivateNoCrt(crtOnly.key, data.data(), data.size()), RSA_FAILED);
}

// ---- Keys generated here checked by OpenSSL ------------------------------------

struct Generated
{
    unsigned bits;
    // Big-endian, and the length counts: a leading zero byte is part of the test case.
    Bytes exponent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Generated.
void PrintTo(const Generated& g, std::ostream* os)
{
    *os << g.bits << " bits, e of " << g.exponent.size() << " bytes";
}

class RsaGeneratedKeys : public ::testing::TestWithParam<Generated>
{
};

TEST_P(RsaGeneratedKeys, OpenSslAcceptsAndUsesThem)
{
    const Generated& g = GetParam();
    Key key;
    ASSERT_EQ(RsaGenerateKey(g.bits, g.exponent.data(), g.exponent.size(), key.key), CKR_OK);
    ASSERT_TRUE(key.key.privateKey);
    EXPECT_EQ(key.key.modulusBits, g.bits);
    EXPECT_EQ(key.key.generator, nullptr);
    // Bytes in half the modulus: 2048 / 16 = 128. The list below follows the order of RsaPart, so
    // a 2048-bit key with a three-byte e has lengths 256, 3, 256 and five times 128. Values are
    // expected at full length, even if they begin with zero bytes.
    const size_t half = g.bits / 16;
    const size_t lengths[RSA_PARTS] = {g.bits / 8, g.exponent.size(), g.bits / 8, half, half, half, half,
                                       half};
    for (int i = 0; i < RSA_PARTS; ++i)
        EXPECT_EQ(key.key.value[i].length, lengths[i]) << "value " << i;
    // e is kept as it was passed in, including the leading zero byte of the 1040-bit case.
    EXPECT_EQ(key.Get(RSA_E), g.exponent);

    // The primes: exactly half the bits each with the top two bits set, p > q,
    // gcd(p - 1, e) = gcd(q - 1, e) = 1, e d = 1 mod (p - 1)(q - 1).
    Bn p = ToBn(key.key.value[RSA_P]), q = ToBn(key.key.value[RSA_Q]), e = ToBn(key.key.value[RSA_E]),
       d = ToBn(key.key.value[RSA_D]);
    // The checks up to BN_CTX_free are EXPECT, not ASSERT, so a failure does not skip the release.
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_num_bits(p.get()), (int)g.bits / 2);
    EXPECT_EQ(BN_num_bits(q.get()), (int)g.bits / 2);
    // The second highest bit. With the top two bits set, each 512-bit prime is at least 3 * 2^510,
    // so the product is at least 9 * 2^1020, which is above 2^1023: the modulus has its full 1024
    // bits.
    EXPECT_TRUE(BN_is_bit_set(p.get(), (int)g.bits / 2 - 2));
    EXPECT_TRUE(BN_is_bit_set(q.get(), (int)g.bits / 2 - 2));
    EXPECT_GT(BN_cmp(p.get(), q.get()), 0);
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), gcd(BN_new()), phi(BN_new()), ed(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_gcd(gcd.get(), p1.get(), e.get(), ctx);
    EXPECT_TRUE(BN_is_one(gcd.get()));
    BN_gcd(gcd.get(), q1.get(), e.get(), ctx);
    EXPECT_TRUE(BN_is_one(gcd.get()));
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
    // This asks for d modulo the full product (p - 1)(q - 1). A d reduced modulo lcm(p - 1, q - 1)
    // is also a working exponent but would in general fail here.
    BN_mod_mul(ed.get(), e.get(), d.get(), phi.get(), ctx);
    EXPECT_TRUE(BN_is_one(ed.get()));
    BN_CTX_free(ctx);

    // OpenSSL's full key check, then raw signatures both ways.
    Pkey pkey = ToPkey(key.key);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check), 1);
    EVP_PKEY_CTX_free(check);
    for (const Bytes& input : Inputs(key.key, 2))
    {
        Bytes ours = input;
        ASSERT_EQ(RsaPrivate(key.key, ours.data(), ours.size()), CKR_OK);
        EXPECT_EQ(ours, OpenSslPrivate(pkey.get(), input));
        EXPECT_EQ(OpenSslPublic(pkey.get(), ours), input);
    }
}

// Exponent 3 rules out primes with p = 1 mod 3. With 1040 bits each prime has 65 bytes, a length
// that is no multiple of 4 or 8.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaGeneratedKeys,
                         ::testing::Values(Generated{1024, {0x01, 0x00, 0x01}},
                                           Generated{2048, {0x01, 0x00, 0x01}},
                                           Generated{3072, {0x01, 0x00, 0x01}}, Generated{1024, {0x03}},
                                           Generated{1040, {0x00, 0x01, 0x00, 0x01}}),
                         [](const ::testing::TestParamInfo<Generated>& info)
                         {
                             // Gives names such as 1024_e3bytes_1 and 1024_e1bytes_3. The exponent
                             // is needed because names must be unique and 1024 bits occurs twice.
                             return std::to_string(info.param.bits) + "_e" +
                                    std::to_string(info.param.exponent.size()) + "bytes_" +
                                    std::to_string(info.param.exponent.back());
                         });

// 2047 is no whole number of bytes, and 2040 gives primes of 127.5 bytes. 496 and 4112 are
// multiples of 16 and fail for their size alone. The exponents are even, one, zero and empty.
TEST(RsaGenerate, UnusableSizesAndExponentsAreRefused)
{
    struct
    {
        uint64_t bits;
        Bytes exponent;
    } cases[] = {{2047, {0x01, 0x00, 0x01}}, {2040, {0x01, 0x00, 0x01}},
                 {496, {0x01, 0x00, 0x01}},  {4112, {0x01, 0x00, 0x01}},
                 {1024, {0x01, 0x00, 0x00}}, {1024, {0x01}},
                 {1024, {0x00, 0x00}},       {1024, {}}};
    for (const auto& c : cases)
    {
        Key key;
        EXPECT_EQ(RsaGenerateKey(c.bits, c.exponent.data(), c.exponent.size(), key.key),
                  CKR_ATTRIBUTE_VALUE_INVALID)
            << c.bits << " bits, " << c.exponent.size() << " exponent bytes";
        EXPECT_EQ(key.key.value[RSA_N].data, nullptr) << "nothing stored";
    }
}

TEST(RsaGenerate, OpenSslGeneratorGivesCompleteKeys)
{
    Key key;
    uint64_t version = 0;
    char name[64] = "";
    const uint8_t e[] = {0x01, 0x00, 0x01};
    ASSERT_TRUE(OpenSslGenerateRsaKey(2048, e, sizeof e, key.key, &version, name, sizeof name));
    // Holds only if the generator uses the same libcrypto that this test is linked with.
    EXPECT_EQ(version, (uint64_t)OpenSSL_version_num());
    EXPECT_STREQ(name, OpenSSL_version(OPENSSL_VERSION));
    EXPECT_EQ(key.key.modulusBits, 2048u);
    EXPECT_GT(BN_cmp(ToBn(key.key.value[RSA_P]).get(), ToBn(key.key.value[RSA_Q]).get()), 0);
    Pkey pkey = ToPkey(key.key);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EVP_PKEY_CTX_free(check);
    // input is initialised after data and copies it before the private operation overwrites data.
    Bytes data = Inputs(key.key, 1).back(), input = data;
    ASSERT_EQ(RsaPrivate(key.key, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(OpenSslPublic(pkey.get(), data), input);

    // Without the library the generator gives nothing and leaves the key alone.
    Key none;
    // The library name stays set after the call, so it is put back before anything else runs. The
    // check in between is EXPECT so that a failure cannot skip that.
    RsaSetOpenSslLibrary("libcrypto-missing.so.0");
    EXPECT_FALSE(OpenSslGenerateRsaKey(2048, e, sizeof e, none.key, &version, name, sizeof name));
    RsaSetOpenSslLibrary(nullptr);
    EXPECT_EQ(none.key.value[RSA_N].data, nullptr);
}

TEST(RsaGenerate, ComputedKeyMatchesOpenSsl)
{
    // e, p, q of an OpenSSL key give back its n, dP, dQ, qInv (d may differ:
    // OpenSSL takes it modulo lcm(p - 1, q - 1)), given in either order.
    EVP_PKEY* pkey = SharedKey(2048);
    ASSERT_NE(pkey, nullptr);
    Key reference;
    FromPkey(pkey, reference);
    // The primes are passed without a length, so they need the exact half size, 2048 / 16 = 128
    // bytes, padded with zeros in front if shorter.
    const Bytes p = FromBn(ToBn(reference.key.value[RSA_P]).get(), 128);
    const Bytes q = FromBn(ToBn(reference.key.value[RSA_Q]).get(), 128);
    const Bytes e = reference.Get(RSA_E);
    for (bool swap : {false, true})
    {
        Key key;
        ASSERT_EQ(RsaComputeKeyFromBytes(2048, e.size(), e.data(), swap ? q.data() : p.data(),
                                         swap ? p.data() : q.data(), key.key),
                  CKR_OK);
        // The larger prime has to end up as p whichever order it was passed in.
        Bn big = ToBn(key.key.value[RSA_P]), small = ToBn(key.key.value[RSA_Q]);
        EXPECT_GT(BN_cmp(big.get(), small.get()), 0);
        EXPECT_EQ(BN_cmp(ToBn(key.key.value[RSA_N]).get(), ToBn(reference.key.value[RSA_N]).get()), 0);
        Pkey ours = ToPkey(key.key);
        ASSERT_NE(ours, nullptr);
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(ours.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_check(check), 1);
        EVP_PKEY_CTX_free(check);
    }
    // Numbers that give no key.
    const Bytes zero(128, 0), one = []
    {
        Bytes b(128, 0);
        b.back() = 1;
        return b;
    }();
    const Bytes evenE = {0x01, 0x00, 0x00};
    Key key;
    // In turn: equal primes, a prime of one (which makes q - 1 zero), a prime of zero, an even e,
    // which has no inverse modulo the even (p - 1)(q - 1), and a size that does not split into two
    // halves of whole bytes. The error is RSA_FAILED, where RsaGenerateKey answers
    // CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(RsaComputeKeyFromBytes(2048, e.size(), e.data(), p.data(), p.data(), key.key), RSA_FAILED);
    EXPECT_EQ(RsaComputeKeyFromBytes(2048, e.size(), e.data(), p.data(), one.data(), key.key), RSA_FAILED);
    EXPECT_EQ(RsaComputeKeyFromBytes(2048, e.size(), e.data(), zero.data(), q.data(), key.key), RSA_FAILED);
    EXPECT_EQ(RsaComputeKeyFromBytes(2048, evenE.size(), evenE.data(), p.data(), q.data(), key.key),
              RSA_FAILED);
    EXPECT_EQ(RsaComputeKeyFromBytes(2040, e.size(), e.data(), p.data(), q.data(), key.key), RSA_FAILED);
    // The same key object went through all the refused calls, so this shows that none of them
    // stored a modulus.
    EXPECT_EQ(key.key.value[RSA_N].data, nullptr);
}

} // namespace

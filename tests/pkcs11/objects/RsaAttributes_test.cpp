// Conversion between RSA keys and attribute sets: completion of imported
// private keys, loading of key objects and the values written with a key,
// checked with OpenSSL's keys and key checks.

#include "der/crypto/Rsa.h"

#include "pkcs11/objects/KeyAttributes.h"

#include "der/crypto/RsaTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rsatest;

namespace
{

// An absent attribute and one without bytes both come back as an empty vector, so a non-empty
// result proves content and not just an entry.
Bytes Value(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    const uint8_t* v = static_cast<const uint8_t*>(set.GetValue(type));
    return v ? Bytes(v, v + set.GetLength(type)) : Bytes();
}

class RsaAttributes : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests use s_pkey and m_key
    // without checking them. The set gets room for 16 attributes, enough for the ten a private key
    // is written with.
    void SetUp() override
    {
        s_pkey = SharedKey(2048);
        ASSERT_NE(s_pkey, nullptr);
        FromPkey(s_pkey, m_key);
        ASSERT_EQ(m_set.Reset(16), CKR_OK);
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the attribute.
    void Put(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        ASSERT_EQ(m_set.SetValue(type, value.data(), (CK_ULONG)value.size()), CKR_OK);
    }
    // Goes through a BIGNUM to get the number at a fixed length: the primes of a 2048-bit key take
    // 128 bytes each.
    Bytes Prime(RsaPart part, size_t length) { return FromBn(ToBn(m_key.key.value[part]).get(), length); }

    static EVP_PKEY* s_pkey;
    Key m_key;
    CAttributes m_set;
};
EVP_PKEY* RsaAttributes::s_pkey = nullptr;

TEST_F(RsaAttributes, CompleteFromExponentAndPrimes)
{
    Put(CKA_PUBLIC_EXPONENT, m_key.Get(RSA_E));
    // The smaller prime first: the completed key has p > q.
    const bool pFirst = BN_cmp(ToBn(m_key.key.value[RSA_P]).get(), ToBn(m_key.key.value[RSA_Q]).get()) > 0;
    // Both choices hang on the same flag, so big and small are different primes whichever order
    // the key came in.
    const Bytes big = Prime(pFirst ? RSA_P : RSA_Q, 128), small = Prime(pFirst ? RSA_Q : RSA_P, 128);
    Put(CKA_PRIME_1, small);
    Put(CKA_PRIME_2, big);
    ASSERT_EQ(m_set.CompleteRsaKey(), CKR_OK);
    EXPECT_EQ(Value(m_set, CKA_MODULUS), FromBn(ToBn(m_key.key.value[RSA_N]).get(), 256));
    // The primes have changed places: CKA_PRIME_1 was given the smaller one and now holds the
    // larger. The exponents and the coefficient depend on which prime is p, so they have to follow
    // this order.
    EXPECT_EQ(Value(m_set, CKA_PRIME_1), big);
    EXPECT_EQ(Value(m_set, CKA_PRIME_2), small);
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        EXPECT_FALSE(Value(m_set, type).empty()) << std::hex << type;
    EXPECT_TRUE(m_set.Has(CKA_VENDOR_GENERATOR));
    EXPECT_EQ(m_set.GetLength(CKA_VENDOR_GENERATOR_VERSION), 8u);

    // What the set now holds is a key OpenSSL accepts and our operation uses.
    Key loaded;
    ASSERT_EQ(m_set.GetRsaKey(loaded.key), CKR_OK);
    EXPECT_EQ(loaded.key.modulusBits, 2048u);
    Pkey pkey = ToPkey(loaded.key);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    // The loop above saw only that the derived values are not empty; this check tests how they fit
    // together. Failure can be zero or negative, hence the comparison with 1.
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EVP_PKEY_CTX_free(check);
    Bytes data = Inputs(loaded.key, 1).back(), input = data;
    // RsaPrivate overwrites its input, so a copy is kept for OpenSSL. The expected result comes
    // from the original key, and the two agree only if the completed key is equivalent to it.
    ASSERT_EQ(RsaPrivate(loaded.key, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(data, OpenSslPrivate(s_pkey, input));
}

TEST_F(RsaAttributes, CompleteRefusesInconsistentValues)
{
    const Bytes e = m_key.Get(RSA_E), p = Prime(RSA_P, 128), q = Prime(RSA_Q, 128);
    Bytes wrongModulus = FromBn(ToBn(m_key.key.value[RSA_N]).get(), 256);
    // One flipped bit keeps the length at 256 bytes, so only a comparison with the product of the
    // primes can reveal it.
    wrongModulus[100] ^= 1;
    struct
    {
        const char* name;
        Bytes q;
        Bytes modulus; // empty: none
        const char* trace;
    } cases[] = {{"primes of 128 and 127 bytes",
                  Bytes(q.begin() + 1, q.end()),
                  {},
                  "Rsa - Not equal size of prime numbers"},
                 {"wrong modulus", q, wrongModulus, "Rsa - Bad modulus value"},
                 {"equal primes", p, {}, "Rsa - Unable to complete extern private key"}};
    // In the last case the coefficient does not exist, because a number has no inverse modulo
    // itself.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAttributes set;
        ASSERT_EQ(set.Reset(8), CKR_OK);
        set.SetValue(CKA_PUBLIC_EXPONENT, e.data(), e.size());
        set.SetValue(CKA_PRIME_1, p.data(), p.size());
        set.SetValue(CKA_PRIME_2, c.q.data(), c.q.size());
        if (!c.modulus.empty())
            set.SetValue(CKA_MODULUS, c.modulus.data(), c.modulus.size());
        const CK_ULONG count = set.Count();
        TraceCapture trace;
        EXPECT_EQ(set.CompleteRsaKey(), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE(Traced(c.trace));
        EXPECT_EQ(set.Count(), count) << "nothing added";
    }
    // The right modulus (given without its leading zeros) is accepted.
    CAttributes set;
    ASSERT_EQ(set.Reset(8), CKR_OK);
    set.SetValue(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    set.SetValue(CKA_PRIME_1, p.data(), p.size());
    set.SetValue(CKA_PRIME_2, q.data(), q.size());
    set.SetValue(CKA_MODULUS, m_key.key.value[RSA_N].data, m_key.key.value[RSA_N].length);
    EXPECT_EQ(set.CompleteRsaKey(), CKR_OK);
    // Nothing to complete without both primes.
    CAttributes partial;
    ASSERT_EQ(partial.Reset(8), CKR_OK);
    partial.SetValue(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    partial.SetValue(CKA_PRIME_1, p.data(), p.size());
    // CKR_OK does not mean that the set holds a full key: with one prime the call succeeds and
    // leaves the two attributes alone.
    EXPECT_EQ(partial.CompleteRsaKey(), CKR_OK);
    EXPECT_EQ(partial.Count(), 2u);
}

TEST_F(RsaAttributes, GetRsaKeyNamesEveryMissingValue)
{
    // One index serves both lists, so these types must stand in the order of RsaPart.
    const CK_ATTRIBUTE_TYPE types[RSA_PARTS] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (int i = 0; i < RSA_PARTS; ++i)
        if (i != RSA_P && i != RSA_DQ)
            Put(types[i], m_key.Get((RsaPart)i));
    Put(CKA_PRIME_1, Bytes()); // present but empty
    Key key;
    TraceCapture trace;
    // Loading does not stop at the first gap: one call traces both, and a value of zero length
    // counts as missing.
    EXPECT_EQ(m_set.GetRsaKey(key.key), RSA_FAILED);
    EXPECT_TRUE(Traced("RSA - Parameter CKA_PRIME_1 missing"));
    EXPECT_TRUE(Traced("RSA - Parameter CKA_EXPONENT_2 missing"));
    for (int i = 0; i < RSA_PARTS; ++i)
        EXPECT_EQ(key.key.value[i].data, nullptr) << "copies freed, value " << i;

    Put(CKA_PRIME_1, m_key.Get(RSA_P));
    Put(CKA_EXPONENT_2, m_key.Get(RSA_DQ));
    ASSERT_EQ(m_set.GetRsaKey(key.key), CKR_OK);
    EXPECT_TRUE(key.key.privateKey);
    EXPECT_EQ(key.key.modulusBits, 2048u);
    for (int i = 0; i < RSA_PARTS; ++i)
        EXPECT_EQ(key.Get((RsaPart)i), m_key.Get((RsaPart)i));
}

TEST_F(RsaAttributes, KeyToAttributesWritesGeneratorAndOrder)
{
    // A public key from an outside generator: e, n and the generator's own text.
    Key pub;
    pub.Set(RSA_N, m_key.Get(RSA_N));
    pub.Set(RSA_E, m_key.Get(RSA_E));
    ASSERT_TRUE(RsaKeySetGenerator(pub.key, "OpenSSL 3.0.0", 0x30000000));
    ASSERT_EQ(RsaKeyToAttributes(pub.key, m_set), CKR_OK);
    std::vector<CK_ATTRIBUTE_TYPE> order;
    // The all-ones position makes Next start at the first attribute; the calls move it on until a
    // result other than CKR_OK ends the loop.
    CK_ULONG position = ~CK_ULONG{0};
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags, length;
    const void* value;
    while (m_set.Next(&type, &flags, &value, &length, &position) == CKR_OK)
        order.push_back(type);
    // The modulus was set first in pub, yet the exponent leads here: RsaKeyToAttributes fixes the
    // order.
    EXPECT_EQ(order, (std::vector<CK_ATTRIBUTE_TYPE>{CKA_PUBLIC_EXPONENT, CKA_MODULUS, CKA_VENDOR_GENERATOR,
                                                     CKA_VENDOR_GENERATOR_VERSION}));
    EXPECT_EQ(Value(m_set, CKA_VENDOR_GENERATOR),
              Bytes({'O', 'p', 'e', 'n', 'S', 'S', 'L', ' ', '3', '.', '0', '.', '0'}));
    uint64_t version = 0;
    memcpy(&version, m_set.GetValue(CKA_VENDOR_GENERATOR_VERSION), 8);
    EXPECT_EQ(version, 0x30000000u);

    // A key of this module: the library description without trailing
    // blanks and the library version 6.9.
    CAttributes own;
    ASSERT_EQ(own.Reset(16), CKR_OK);
    ASSERT_EQ(RsaKeyToAttributes(m_key.key, own), CKR_OK);
    // Eight RSA values plus the generator's text and version.
    EXPECT_EQ(own.Count(), 10u);
    const Bytes text = Value(own, CKA_VENDOR_GENERATOR);
    EXPECT_FALSE(text.empty());
    EXPECT_LE(text.size(), 32u);
    EXPECT_NE(text.back(), ' ');
    memcpy(&version, own.GetValue(CKA_VENDOR_GENERATOR_VERSION), 8);
    // The major version sits above the low 16 bits and the minor version in them: 6 * 65536 + 9 =
    // 393225.
    EXPECT_EQ(version, 6u * 65536 + 9);
    EXPECT_EQ(Value(own, CKA_PRIVATE_EXPONENT), m_key.Get(RSA_D));
}

} // namespace

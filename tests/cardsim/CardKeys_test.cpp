// Private key operations of the generic card (MSE SET, PSO COMPUTE DIGITAL
// SIGNATURE, PSO DECIPHER, INTERNAL AUTHENTICATE), each result checked by
// OpenSSL with the public key alone.
#include "cardsim/support/CardScript.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cardsim::test
{
namespace
{

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

PkeyPtr PublicKey(const Key& key)
{
    const Bytes der = key.PublicDer();
    const unsigned char* p = der.data();
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Bytes Sha256(const Bytes& data)
{
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The DER DigestInfo prefix of SHA-256 (RFC 8017, 9.2 note 1).
const Bytes kSha256Info = FromHex("3031300d060960864801650304020105000420");

// An RSA key pair of 2048 bits, kept in the test binary folder for the next
// test process: every test runs in a process of its own, and making the key
// takes longer than the tests that use it.  A file that cannot be read is
// replaced (written aside and renamed, so parallel tests never read half).
EVP_PKEY* CachedRsaPair()
{
    const char* folder = std::getenv("UVN_TEST_BIN_DIR");
    const std::string path = std::string(folder ? folder : "/tmp") + "/cardsim-rsa2048.pem";
    if (FILE* in = std::fopen(path.c_str(), "r"))
    {
        EVP_PKEY* pair = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        if (pair && EVP_PKEY_get_bits(pair) == 2048)
            return pair;
        EVP_PKEY_free(pair);
    }
    EVP_PKEY* pair = EVP_RSA_gen(2048);
    const std::string aside = path + "." + std::to_string(getpid());
    if (FILE* out = pair ? std::fopen(aside.c_str(), "w") : nullptr)
    {
        const bool written = PEM_write_PrivateKey(out, pair, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (std::fclose(out) == 0 && written)
            std::rename(aside.c_str(), path.c_str());
        else
            std::remove(aside.c_str());
    }
    return pair;
}

// The card's keys are made once per process.
class CardSimKeys : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (EVP_PKEY* pair = CachedRsaPair())
            s_rsa = new Key(0x01, pair, kUsageSign | kUsageDecipher | kUsageAuthenticate, 0x81);
        s_ec = Key::GenerateEc(0x03, "prime256v1", kUsageSign | kUsageAgree | kUsageAuthenticate, 0x81)
                   .release();
    }
    static void TearDownTestSuite()
    {
        delete s_rsa;
        delete s_ec;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_rsa && s_ec);
        m_card = SampleCard();
        // The card owns its keys: it gets copies of the pairs.
        m_card->AddKey(Copy(*s_rsa));
        m_card->AddKey(Copy(*s_ec));
        ASSERT_EQ(StatusOf(Send(*m_card, "002000810431323334")), 0x9000);
    }

    static std::unique_ptr<Key> Copy(const Key& key)
    {
        return std::make_unique<Key>(key.reference, key.DupPair(), key.usage, key.pin);
    }

    // Sends data of any size, chained in parts of 200 bytes, with Le 00, and
    // fetches what GET RESPONSE holds; the data and the final status word.
    Bytes Exchange(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t& sw)
    {
        size_t at = 0;
        while (data.size() - at > 200)
        {
            const Bytes part(data.begin() + static_cast<long>(at),
                             data.begin() + static_cast<long>(at) + 200);
            const Bytes answer = m_card->Transmit(BuildCommand(0x10, ins, p1, p2, part));
            EXPECT_EQ(StatusOf(answer), 0x9000);
            at += 200;
        }
        Bytes answer = m_card->Transmit(
            BuildCommand(0x00, ins, p1, p2, Bytes(data.begin() + static_cast<long>(at), data.end()), 256));
        Bytes out;
        for (;;)
        {
            sw = StatusOf(answer);
            out.insert(out.end(), answer.begin(), answer.end() - 2);
            if ((sw & 0xFF00) != 0x6100)
                return out;
            answer = m_card->Transmit(BuildCommand(0x00, 0xC0, 0, 0, {}, sw & 0xFF ? sw & 0xFF : 256));
        }
    }

    uint16_t Mse(const std::string& hex) { return StatusOf(Send(*m_card, hex)); }

    static Key* s_rsa;
    static Key* s_ec;
    std::unique_ptr<Card> m_card;
};
Key* CardSimKeys::s_rsa = nullptr;
Key* CardSimKeys::s_ec = nullptr;

TEST_F(CardSimKeys, RsaSignatures)
{
    PkeyPtr pub = PublicKey(*s_rsa);
    const Bytes message{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    const Bytes hash = Sha256(message);
    uint16_t sw = 0;

    // PKCS#1 v1.5 over a DigestInfo: OpenSSL verifies the message.
    ASSERT_EQ(Mse("002241B606800102840101"), 0x9000);
    Bytes signature = Exchange(0x2A, 0x9E, 0x9A, Concat(kSha256Info, hash), sw);
    ASSERT_EQ(sw, 0x9000);
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()),
                  1);
        EVP_MD_CTX_free(md);
    }

    // Raw: a block of the modulus size (sent in a chain), recovered as it was.
    Bytes block(256, 0x5A);
    block[0] = 0x00;
    ASSERT_EQ(Mse("002241B606800101840101"), 0x9000);
    signature = Exchange(0x2A, 0x9E, 0x9A, block, sw);
    ASSERT_EQ(sw, 0x9000);
    {
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        Bytes recovered(256);
        size_t n = recovered.size();
        ASSERT_EQ(
            EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature.data(), signature.size()), 1);
        recovered.resize(n);
        EXPECT_EQ(ToHex(recovered), ToHex(block));
    }
    // A raw block shorter than the modulus is refused.
    Exchange(0x2A, 0x9E, 0x9A, Bytes(100, 1), sw);
    EXPECT_EQ(sw, 0x6A80);

    // PSS with SHA-256 over the hash.
    ASSERT_EQ(Mse("002241B606800142840101"), 0x9000);
    signature = Exchange(0x2A, 0x9E, 0x9A, hash, sw);
    ASSERT_EQ(sw, 0x9000);
    {
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()),
                  1);
    }

    // INTERNAL AUTHENTICATE with the key named in P2: PKCS#1 v1.5 of the data.
    const Bytes challenge = FromHex("0102030405060708");
    signature = Exchange(0x88, 0x00, 0x01, challenge, sw);
    ASSERT_EQ(sw, 0x9000);
    {
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        Bytes recovered(256);
        size_t n = recovered.size();
        ASSERT_EQ(
            EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature.data(), signature.size()), 1);
        recovered.resize(n);
        EXPECT_EQ(ToHex(recovered), ToHex(challenge));
    }
}

TEST_F(CardSimKeys, RsaDecipher)
{
    PkeyPtr pub = PublicKey(*s_rsa);
    const Bytes secret = FromHex("000102030405060708090A0B0C0D0E0F");
    struct Case
    {
        const char* mse;
        int padding;
        const EVP_MD* md;
    };
    const Case cases[] = {
        {"002241B806800102840101", RSA_PKCS1_PADDING, nullptr},
        {"002241B806800152840101", RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
        {"002241B806800151840101", RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mse);
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding), 1);
        if (c.md)
        {
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), c.md), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), c.md), 1);
        }
        Bytes cryptogram(256);
        size_t n = cryptogram.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cryptogram.data(), &n, secret.data(), secret.size()), 1);
        ASSERT_EQ(Mse(c.mse), 0x9000);
        uint16_t sw = 0;
        // The padding indicator 00 and the cryptogram: 257 bytes, a chain.
        const Bytes plain = Exchange(0x2A, 0x80, 0x86, Concat(Bytes{0x00}, cryptogram), sw);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(ToHex(plain), ToHex(secret));
        // Damaged cryptograms and another padding indicator are refused.
        cryptogram[10] ^= 1;
        Exchange(0x2A, 0x80, 0x86, Concat(Bytes{0x00}, cryptogram), sw);
        EXPECT_EQ(sw, 0x6A80);
        Exchange(0x2A, 0x80, 0x86, Concat(Bytes{0x81}, cryptogram), sw);
        EXPECT_EQ(sw, 0x6A80);
    }
}

TEST_F(CardSimKeys, EcdsaAndEcdh)
{
    PkeyPtr pub = PublicKey(*s_ec);
    const Bytes hash = Sha256(Bytes{'e', 'c'});
    uint16_t sw = 0;
    ASSERT_EQ(Mse("002241B603840103"), 0x9000); // no algorithm: ECDSA
    const Bytes plain = Exchange(0x2A, 0x9E, 0x9A, hash, sw);
    ASSERT_EQ(sw, 0x9000);
    ASSERT_EQ(plain.size(), 64u);
    {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(plain.data(), 32, nullptr), BN_bin2bn(plain.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(n), hash.data(), hash.size()), 1);
        OPENSSL_free(der);
    }

    // ECDH: an OpenSSL key on the same curve; both sides derive the same x.
    PkeyPtr other(EVP_EC_gen("prime256v1"));
    ASSERT_TRUE(other);
    Bytes point(65);
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(other.get(), "encoded-pub-key", point.data(), point.size(),
                                              &pointLength),
              1);
    point.resize(pointLength);
    CtxPtr derive(EVP_PKEY_CTX_new(other.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(derive.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(derive.get(), pub.get()), 1);
    Bytes expected(32);
    size_t n = expected.size();
    ASSERT_EQ(EVP_PKEY_derive(derive.get(), expected.data(), &n), 1);

    ASSERT_EQ(Mse("002241A603840103"), 0x9000);
    EXPECT_EQ(ToHex(Exchange(0x2A, 0x80, 0x86, Concat(Bytes{0x00}, point), sw)), ToHex(expected));
    EXPECT_EQ(sw, 0x9000);
    // A point off the curve is refused.
    point[40] ^= 1;
    Exchange(0x2A, 0x80, 0x86, Concat(Bytes{0x00}, point), sw);
    EXPECT_EQ(sw, 0x6A80);
}

TEST_F(CardSimKeys, EnvironmentAndAccessConditions)
{
    RunScript(*m_card, {
                           {"002A9E9A0401020304", "6985"},     // no DST set
                           {"002241B603840109", "6A88"},       // no key 09
                           {"002241B606800199840101", "6A80"}, // no algorithm 99
                           {"002241B606800152840101", "9000"}, // OAEP set for signing ...
                           {"002A9E9A0401020304", "6985"},     // ... does not fit
                           {"002241B603840101", "9000"},
                           {"0020FF81", "9000"},
                           {"002A9E9A0401020304", "6982"}, // the key needs PIN 81
                           {"002241B803840103", "9000"},   // an EC key in the CT: ECDH
                           {"0022F301", "9000"},           // RESTORE clears the environment
                           {"002A80860400010203", "6985"},
                           {"00221111", "6A86"},
                           {"002241B503840101", "6A86"}, // no such template
                           {"002A9E9B00", "6A86"},
                       });
}

TEST_F(CardSimKeys, GetChallenge)
{
    const Bytes first = Send(*m_card, "0084000008");
    const Bytes second = Send(*m_card, "0084000008");
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(StatusOf(first), 0x9000);
    EXPECT_NE(ToHex(first), ToHex(second));
    EXPECT_EQ(StatusOf(Send(*m_card, "00840000")), 0x6700);
    EXPECT_EQ(StatusOf(Send(*m_card, "0084010008")), 0x6A86);
}

} // namespace
} // namespace cardsim::test

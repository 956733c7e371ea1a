// The cipher known-answer test: its stored values are those libcrypto gives
// for the same key and text, the test passes with the module's ciphers, and
// a wrong stored value is reported (DES, RC2, RC4 going on to the next
// cipher, AES ending the test).
#include "pkcs11/frontend/CipherSelfTest.h"

#include "pkcs11/frontend/OpenSslProviders.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// DES, RC2 and RC4 live in libcrypto's legacy provider.
const auto* const kProviders = ::testing::AddGlobalTestEnvironment(new OpenSslProviders);

// One ECB block (or the RC4 stream) of libcrypto.
Bytes OsslEncrypt(const char* name, const Bytes& key, const Bytes& plain)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (!cipher)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size()), 1);
    // RC2 with as many effective bits as the key has.
    if (std::strcmp(name, "RC2-ECB") == 0)
    {
        EXPECT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 8 * (int)key.size(), nullptr), 0);
    }
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(plain.size() + 32);
    int length = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), (int)plain.size()), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + length, &tail), 1);
    out.resize(length + tail);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes Padded(const uint8_t* bytes, size_t length, size_t total)
{
    Bytes out(bytes, bytes + length);
    out.resize(total, 0);
    return out;
}

TEST(CipherSelfTest, StoredValuesAreThoseOfLibcrypto)
{
    const Bytes key = Padded(kCipherSelfTestKey, 8, 8), plain = Padded(kCipherSelfTestPlaintext, 8, 8);
    const CipherKnownAnswers& k = kCipherKnownAnswers;
    EXPECT_EQ(OsslEncrypt("DES-ECB", key, plain), Bytes(k.des, k.des + 8));
    EXPECT_EQ(OsslEncrypt("RC2-ECB", key, plain), Bytes(k.rc2, k.rc2 + 8));
    EXPECT_EQ(OsslEncrypt("RC4", key, plain), Bytes(k.rc4, k.rc4 + 8));
    EXPECT_EQ(OsslEncrypt("AES-128-ECB", Padded(kCipherSelfTestKey, 8, 16),
                          Padded(kCipherSelfTestPlaintext, 8, 16)),
              Bytes(k.aes, k.aes + 16));
}

TEST(CipherSelfTest, PassesWithTheModuleCiphers)
{
    TraceCapture trace;
    EXPECT_TRUE(CipherSelfTest());
    EXPECT_FALSE(trace.Contains("implementation failed")) << trace.All();
}

TEST(CipherSelfTest, WrongValuesAreReported)
{
    struct Case
    {
        const char* name;
        uint8_t* (*byte)(CipherKnownAnswers&);
        std::vector<const char*> traced;
        std::vector<const char*> notTraced;
    };
    const std::vector<Case> cases = {
        // A wrong value fails both directions of its cipher, and the later
        // ciphers are still tested.
        {"DES",
         [](CipherKnownAnswers& k) { return &k.des[0]; },
         {"Test of DES encrypt implementation failed", "Test of DES decrypt implementation failed"},
         {"RC2", "RC4", "AES"}},
        {"RC2",
         [](CipherKnownAnswers& k) { return &k.rc2[7]; },
         {"Test of RC2 encrypt implementation failed", "Test of RC2 decrypt implementation failed"},
         {"DES", "RC4", "AES"}},
        {"RC4",
         [](CipherKnownAnswers& k) { return &k.rc4[3]; },
         {"Test of RC4 encrypt implementation failed", "Test of RC4 decrypt implementation failed"},
         {"DES", "RC2", "AES"}},
        // An AES failure ends the test at once.
        {"AES",
         [](CipherKnownAnswers& k) { return &k.aes[15]; },
         {"Test of AES encrypt implementation failed"},
         {"AES decrypt", "DES", "RC2", "RC4"}},
    };
    for (const Case& c : cases)
    {
        CipherKnownAnswers altered = kCipherKnownAnswers;
        *c.byte(altered) ^= 0x01;
        TraceCapture trace;
        EXPECT_FALSE(CipherSelfTestWith(altered)) << c.name;
        for (const char* text : c.traced)
            EXPECT_TRUE(trace.Contains(std::string("EngineDigest - ") + text)) << c.name << trace.All();
        for (const char* text : c.notTraced)
            EXPECT_FALSE(trace.Contains(std::string("Test of ") + text)) << c.name << trace.All();
    }

    // Two broken ciphers: both reported, so the first did not end the test.
    CipherKnownAnswers two = kCipherKnownAnswers;
    two.des[2] ^= 0x80;
    two.rc4[0] ^= 0x80;
    TraceCapture trace;
    EXPECT_FALSE(CipherSelfTestWith(two));
    EXPECT_TRUE(trace.Contains("Test of DES encrypt implementation failed"));
    EXPECT_TRUE(trace.Contains("Test of RC4 encrypt implementation failed"));
    EXPECT_FALSE(trace.Contains("RC2"));
}

} // namespace

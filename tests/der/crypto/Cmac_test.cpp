// AES-CMAC with AES-128, AES-192 and AES-256 keys: the subkeys and the
// examples of RFC 4493 and SP 800-38B (each also checked against OpenSSL),
// OpenSSL's CMAC as the oracle for every message length up to five blocks
// on both AES code paths, and the key lengths that are refused.
#include "der/crypto/Aes.h"
#include "der/crypto/Cmac.h"
#include "der/crypto/OpenSslCmac.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
const Bytes kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kMessage = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

TEST(AesCmac, Rfc4493Subkeys)
{
    uint8_t k1[16], k2[16];
    AesCmacSubkeys(kKey.data(), k1, k2);
    EXPECT_EQ(ToHex(k1, 16), "fbeed618357133667c85e08f7236a8de");
    EXPECT_EQ(ToHex(k2, 16), "f7ddac306ae266ccf90bc11ee46d513b");
}

TEST(AesCmac, Rfc4493Examples)
{
    const struct
    {
        size_t length;
        const char* mac;
    } examples[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto& e : examples)
    {
        uint8_t mac[16];
        AesCmac(kMessage.data(), e.length, kKey.data(), mac);
        EXPECT_EQ(ToHex(mac, 16), e.mac) << e.length << " bytes";
    }
}

// The published examples for the three key sizes (the same message as
// above), through the interface that takes the key length.  Each published
// value is first checked against OpenSSL, so a mistyped vector shows.
TEST(AesCmac, PublishedExamplesForEveryKeySize)
{
    const struct
    {
        const char* key;
        const char* k1;
        const char* k2;
        const char* macs[4]; // of 0, 16, 40 and 64 bytes of the message
    } examples[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "fbeed618357133667c85e08f7236a8de",
         "f7ddac306ae266ccf90bc11ee46d513b",
         {"bb1d6929e95937287fa37d129b756746", "070a16b46b4d4144f79bdd9dd04a287c",
          "dfa66747de9ae63030ca32611497c827", "51f0bebf7e3b9d92fc49741779363cfe"}},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "448a5b1c93514b273ee6439dd4daa296",
         "8914b63926a2964e7dcc873ba9b5452c",
         {"d17ddf46adaacde531cac483de7a9367", "9e99a7bf31e710900662f65e617c5184",
          "8a1de5be2eb31aad089a82e6ee908b0e", "a1d5df0eed790f794d77589659f39a11"}},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "cad1ed03299eedac2e9a99808621502f",
         "95a3da06533ddb585d3533010c42a0d9",
         {"028962f61b7bf89efc6b551f4667d983", "28a7023f452e8f82bd4bf28d8c37c35c",
          "aaf3d8f1de5640c232f5b169b9c911e6", "e1992190549f6ed5696a2c056c315410"}},
    };
    const size_t lengths[4] = {0, 16, 40, 64};
    for (const auto& e : examples)
    {
        const Bytes key = FromHex(e.key);
        SCOPED_TRACE(std::to_string(key.size() * 8) + "-bit key");

        Bytes sslK1, sslK2;
        OpenSslAesCmacSubkeys(key, sslK1, sslK2);
        ASSERT_EQ(ToHex(sslK1), e.k1);
        ASSERT_EQ(ToHex(sslK2), e.k2);
        uint8_t k1[16], k2[16];
        ASSERT_TRUE(AesCmacSubkeys(key.data(), key.size(), k1, k2));
        EXPECT_EQ(ToHex(k1, 16), e.k1);
        EXPECT_EQ(ToHex(k2, 16), e.k2);

        for (size_t i = 0; i < 4; ++i)
        {
            ASSERT_EQ(ToHex(OpenSslAesCmac(key, kMessage.data(), lengths[i])), e.macs[i]) << lengths[i];
            uint8_t mac[16];
            ASSERT_TRUE(AesCmac(kMessage.data(), lengths[i], key.data(), key.size(), mac));
            EXPECT_EQ(ToHex(mac, 16), e.macs[i]) << lengths[i] << " bytes";
        }
    }
}

// Empty, partial, whole and several blocks, under random keys of each size,
// on the portable code and (where the processor has it) on AES-NI; the
// AES-128 form gives the same as the form that takes the length.
TEST(AesCmac, MatchesOpenSslForEveryLength)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    for (bool portable : {true, false})
    {
        AesForcePortable(portable);
        std::mt19937 random(4493);
        for (size_t keyLength : {16u, 24u, 32u})
        {
            Bytes key(keyLength), data(80);
            for (size_t length = 0; length <= data.size(); ++length)
            {
                SCOPED_TRACE(std::to_string(keyLength) + "-byte key, " + std::to_string(length) + " bytes" +
                             (portable ? ", portable" : ", automatic"));
                for (auto& b : key)
                    b = static_cast<uint8_t>(random());
                for (auto& b : data)
                    b = static_cast<uint8_t>(random());
                uint8_t mac[16];
                ASSERT_TRUE(AesCmac(data.data(), length, key.data(), key.size(), mac));
                EXPECT_EQ(ToHex(mac, 16), ToHex(OpenSslAesCmac(key, data.data(), length)));
                if (keyLength == 16)
                {
                    EXPECT_EQ(ToHex(mac, 16), ToHex(oracle.AesCmac(key, data.data(), length)));
                    uint8_t mac128[16];
                    AesCmac(data.data(), length, key.data(), mac128);
                    EXPECT_EQ(ToHex(mac128, 16), ToHex(mac, 16));
                }
            }
        }
    }
    AesForcePortable(false);
}

// Another key length, or no key, computes nothing and writes nothing.
TEST(AesCmac, RefusesOtherKeyLengths)
{
    const uint8_t key[64] = {1, 2, 3};
    for (size_t keyLength : {0u, 1u, 8u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 48u, 64u})
    {
        EXPECT_FALSE(AesCmacKeyLengthValid(keyLength)) << keyLength;
        uint8_t mac[16], k1[16], k2[16];
        std::fill(std::begin(mac), std::end(mac), 0xee);
        std::fill(std::begin(k1), std::end(k1), 0xee);
        std::fill(std::begin(k2), std::end(k2), 0xee);
        EXPECT_FALSE(AesCmac("abc", 3, key, keyLength, mac)) << keyLength;
        EXPECT_FALSE(AesCmacSubkeys(key, keyLength, k1, k2)) << keyLength;
        EXPECT_EQ(ToHex(mac, 16), std::string(32, 'e')) << keyLength;
        EXPECT_EQ(ToHex(k1, 16) + ToHex(k2, 16), std::string(64, 'e')) << keyLength;
    }
    for (size_t keyLength : {16u, 24u, 32u})
    {
        EXPECT_TRUE(AesCmacKeyLengthValid(keyLength));
        uint8_t mac[16];
        std::fill(std::begin(mac), std::end(mac), 0xee);
        EXPECT_FALSE(AesCmac("abc", 3, nullptr, keyLength, mac)) << keyLength;
        EXPECT_EQ(ToHex(mac, 16), std::string(32, 'e')) << keyLength;
    }
}
} // namespace

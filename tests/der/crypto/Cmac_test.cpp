// AES-128-CMAC: the subkeys and the four examples of RFC 4493, and OpenSSL's
// CMAC as the oracle for every message length up to five blocks.
#include "der/crypto/Cmac.h"
#include "tests/der/crypto/OpenSslOracle.h"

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

TEST(AesCmac, MatchesOpenSslForEveryLength)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    std::mt19937 random(4493);
    Bytes key(16), data(80);
    for (size_t length = 0; length <= data.size(); ++length)
    {
        for (auto& b : key)
            b = static_cast<uint8_t>(random());
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        uint8_t mac[16];
        AesCmac(data.data(), length, key.data(), mac);
        EXPECT_EQ(ToHex(mac, 16), ToHex(oracle.AesCmac(key, data.data(), length))) << length << " bytes";
    }
}
} // namespace

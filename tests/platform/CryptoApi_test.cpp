#include "platform/CryptoApi.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CryptoApi, VerifyContextsOfTheBuiltInProvidersGiveRandomBytes)
{
    for (const char* name : {MS_ENHANCED_PROV_A, MS_DEF_PROV_A, static_cast<const char*>(nullptr)})
    {
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        ASSERT_NE(provider, 0u);
        uint8_t a[32] = {}, b[32] = {};
        ASSERT_TRUE(CryptGenRandom(provider, sizeof(a), a));
        ASSERT_TRUE(CryptGenRandom(provider, sizeof(b), b));
        EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
}

TEST(CryptoApi, RefusedRequestsSetTheLastError)
{
    struct Case
    {
        const char* container;
        const char* provider;
        uint32_t type;
        uint32_t flags;
        uint32_t error;
    } cases[] = {
        {nullptr, "Some Other Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {nullptr, MS_ENHANCED_PROV_A, 24, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
        {nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0, NTE_BAD_FLAGS},
        {"container", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_UID},
    };
    for (const Case& c : cases)
    {
        HCRYPTPROV provider = 123;
        SetLastError(0);
        EXPECT_FALSE(CryptAcquireContextA(&provider, c.container, c.provider, c.type, c.flags));
        EXPECT_EQ(provider, 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
    uint8_t byte = 0;
    EXPECT_FALSE(CryptGenRandom(0, 1, &byte));
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

/*
 * Exercises provider handles through their whole life: acquire, query or draw random bytes,
 * release. The first two tests use requests without a stored container or expect a refusal; the
 * fixture tests point UVN_REGISTRY at a temporary folder, so containers made by one test are not
 * seen by another. A failing call returns false and leaves its reason in the last error, so the
 * code is read before another call can replace it.
 */
#include "platform/CryptoApi.h"
#include "platform/LastError.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <cstring>

TEST(CryptoApi, VerifyContextsOfTheBuiltInProvidersGiveRandomBytes)
{
    // The cast is needed: a plain nullptr has its own type, and the braced list must deduce one
    // common element type.
    for (const char* name : {MS_ENHANCED_PROV_A, MS_DEF_PROV_A, static_cast<const char*>(nullptr)})
    {
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        ASSERT_NE(provider, 0u);
        uint8_t a[32] = {}, b[32] = {};
        ASSERT_TRUE(CryptGenRandom(provider, sizeof(a), a));
        ASSERT_TRUE(CryptGenRandom(provider, sizeof(b), b));
        // Both buffers start as zeros, so a generator that reports success without writing would
        // fail here too.
        EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
}

TEST(CryptoApi, RefusedRequestsSetTheLastError)
{
    // Each row departs from an accepted request in just one field: provider name, type, flags,
    // then container. The expected code can therefore have only one cause.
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
        // A nonzero start value proves that a refused request clears the handle rather than
        // leaving it untouched.
        HCRYPTPROV provider = 123;
        // Drops the code of the previous row, so a call that sets none cannot pass by accident.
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

namespace
{
// Containers live beside the user's registry hive, here a fresh folder.
class CryptoApiContainers : public ::testing::Test
{
protected:
    void SetUp() override { m_environment.Set("UVN_REGISTRY", m_folder.Path()); }
    // Declared first, so it exists before the variable is set and is destroyed after
    // m_environment.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

// Asks for the size with a null buffer, then fetches the value. The size counts the terminator, so
// the result ends in '\0' and callers append one to the text they compare with; "<error>" has none
// and cannot match by mistake.
std::string Parameter(HCRYPTPROV provider, uint32_t parameter)
{
    uint32_t size = 0;
    if (!CryptGetProvParam(provider, parameter, nullptr, &size, 0))
        return "<error>";
    std::string value(size, '\0');
    if (!CryptGetProvParam(provider, parameter, reinterpret_cast<uint8_t*>(value.data()), &size, 0))
        return "<error>";
    return value;
}
} // namespace

TEST_F(CryptoApiContainers, CreateOpenAndDeleteInOrder)
{
    // The rows share one folder and depend on their order: "uvn" is missing for the first two,
    // created by the third, still there for the fourth (NTE_EXISTS), and missing again after its
    // deletion.
    const struct
    {
        uint32_t flags;
        const char* container;
        uint32_t error; // 0: succeeds
    } steps[] = {
        {0, "uvn", NTE_BAD_KEYSET},
        {CRYPT_DELETEKEYSET, "uvn", NTE_BAD_KEYSET},
        {CRYPT_NEWKEYSET, "uvn", 0},
        {CRYPT_NEWKEYSET, "uvn", NTE_EXISTS},
        {0, "uvn", 0},
        {0, "UVN", NTE_BAD_KEYSET}, // names are exact
        {CRYPT_NEWKEYSET, "../../escape/x", 0},
        {0, "../../escape/x", 0},
        {CRYPT_DELETEKEYSET, "uvn", 0},
        {0, "uvn", NTE_BAD_KEYSET},
        {CRYPT_NEWKEYSET, nullptr, NTE_BAD_FLAGS},
        {CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, "uvn", NTE_BAD_FLAGS},
    };
    for (const auto& step : steps)
    {
        HCRYPTPROV provider = 0;
        const bool ok = CryptAcquireContextA(&provider, step.container, nullptr, PROV_RSA_FULL, step.flags);
        EXPECT_EQ(ok, step.error == 0) << step.flags << " " << (step.container ? step.container : "-");
        if (!ok)
        {
            EXPECT_EQ(GetLastError(), step.error) << step.flags;
        }
        // A successful delete returns true but gives no handle, so only opening and creating are
        // expected to yield one.
        EXPECT_EQ(provider != 0, ok && step.flags != CRYPT_DELETEKEYSET);
        if (provider)
        {
            EXPECT_EQ(Parameter(provider, PP_CONTAINER), std::string(step.container) + '\0');
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        }
    }
    // Only marker files named in hexadecimal, owner-only, in the folder.
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Path()))
    {
        // The folder's lock file aside.
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.')
            continue;
        ++count;
        EXPECT_EQ(entry.path().parent_path().filename(), "CryptoAPI");
        // The container name "../../escape/x" byte by byte: '.' is 2e, '/' is 2f, 'x' is 78. With
        // no slash left, the name cannot lead out of the folder.
        EXPECT_EQ(entry.path().filename(), "2e2e2f2e2e2f6573636170652f78.key");
        struct stat info;
        ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(entry.path().parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    // "uvn" was deleted in the steps above, so one container remains.
    EXPECT_EQ(count, 1u);
}

TEST_F(CryptoApiContainers, ProviderParameters)
{
    // A null name selects MS_STRONG_PROV_A; a named provider reports its own name.
    const struct
    {
        const char* requested;
        const char* name;
    } providers[] = {{nullptr, MS_STRONG_PROV_A},
                     {MS_ENHANCED_PROV_A, MS_ENHANCED_PROV_A},
                     {MS_DEF_PROV_A, MS_DEF_PROV_A}};
    for (const auto& p : providers)
    {
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(
            CryptAcquireContextA(&provider, nullptr, p.requested, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        EXPECT_EQ(Parameter(provider, PP_NAME), std::string(p.name) + '\0');
        uint32_t version = 0, size = sizeof version;
        ASSERT_TRUE(CryptGetProvParam(provider, PP_VERSION, reinterpret_cast<uint8_t*>(&version), &size, 0));
        EXPECT_EQ(version, 0x0200u);
        EXPECT_EQ(size, 4u);
        char small[8];
        size = sizeof small;
        EXPECT_FALSE(CryptGetProvParam(provider, PP_NAME, reinterpret_cast<uint8_t*>(small), &size, 0));
        EXPECT_EQ(GetLastError(), uint32_t(ERROR_MORE_DATA));
        EXPECT_EQ(size, std::strlen(p.name) + 1);
        // The size is both input and output: the refused call replaced it with the length needed,
        // so the capacity must be set again.
        size = sizeof small;
        // A verify context has no container to name, so the request fails for that reason and not
        // for the small buffer.
        EXPECT_FALSE(CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<uint8_t*>(small), &size, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
        EXPECT_FALSE(CryptGetProvParam(provider, 99, reinterpret_cast<uint8_t*>(small), &size, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
}

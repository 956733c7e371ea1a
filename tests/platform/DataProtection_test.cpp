/*
 * Checks that data sealed under a per-user key file opens again only unaltered and with the same
 * key, and that unsuitable key files or a missing crypto library are reported as errors. Protect
 * and Unprotect wrap the calls under test, while OpenWithOpenSsl decrypts the same block
 * independently. The fixture gives each test its own key folder path, and the first Protect call
 * creates the key there. Tests that change the key file or the library name put them back before
 * expecting success again.
 */
#include "platform/DataProtection.h"

#include "platform/LastError.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The length goes in as capacity and comes back as bytes used. An empty result can only mean
// failure, because even an empty text yields a block of DATA_PROTECTION_OVERHEAD bytes.
std::vector<uint8_t> Protect(const std::string& text)
{
    std::vector<uint8_t> block(text.size() + DATA_PROTECTION_OVERHEAD);
    uint64_t length = block.size();
    if (!DataProtect(text.data(), text.size(), block.data(), &length))
        return {};
    block.resize(length);
    return block;
}

// The block's own size is enough for the output, since the text is shorter by the overhead. On
// failure the text is emptied, so no earlier value can pass for a result.
bool Unprotect(const std::vector<uint8_t>& block, std::string& text)
{
    std::vector<uint8_t> out(block.size());
    uint64_t length = out.size();
    const bool ok = DataUnprotect(block.data(), block.size(), out.data(), &length);
    text.assign(reinterpret_cast<const char*>(out.data()), ok ? length : 0);
    return ok;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens a block with OpenSSL directly, from the key file: shows that the
// block is AES-256-GCM under that key, laid out as documented.
bool OpenWithOpenSsl(const std::vector<uint8_t>& key, const std::vector<uint8_t>& block, std::string& text)
{
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW);
    if (!lib)
        return false;
    auto ctxNew = reinterpret_cast<void* (*)()>(dlsym(lib, "EVP_CIPHER_CTX_new"));
    auto ctxFree = reinterpret_cast<void (*)(void*)>(dlsym(lib, "EVP_CIPHER_CTX_free"));
    auto gcm = reinterpret_cast<const void* (*)()>(dlsym(lib, "EVP_aes_256_gcm"));
    auto init = reinterpret_cast<int (*)(void*, const void*, void*, const uint8_t*, const uint8_t*)>(
        dlsym(lib, "EVP_DecryptInit_ex"));
    auto update = reinterpret_cast<int (*)(void*, uint8_t*, int*, const uint8_t*, int)>(
        dlsym(lib, "EVP_DecryptUpdate"));
    auto final = reinterpret_cast<int (*)(void*, uint8_t*, int*)>(dlsym(lib, "EVP_DecryptFinal_ex"));
    auto ctrl = reinterpret_cast<int (*)(void*, int, int, void*)>(dlsym(lib, "EVP_CIPHER_CTX_ctrl"));
    // Layout read below: bytes 0 to 3 are a header, 4 to 15 the nonce, the ciphertext starts at 16
    // and the last 16 bytes are the tag.
    const size_t n = block.size() - DATA_PROTECTION_OVERHEAD;
    // The extra 16 bytes keep the pointer non-null for an empty text; a null output would make the
    // update call treat its input as associated data.
    std::vector<uint8_t> out(n + 16);
    std::vector<uint8_t> tag(block.end() - 16, block.end());
    void* ctx = ctxNew();
    int len = 0;
    // The order matters: key and nonce first, then the header as associated data (null output),
    // then the ciphertext. The tag must be handed over before the final call, which compares it
    // and fails on any mismatch.
    const bool ok = init(ctx, gcm(), nullptr, key.data(), block.data() + 4) == 1 &&
                    update(ctx, nullptr, &len, block.data(), 4) == 1 &&
                    update(ctx, out.data(), &len, block.data() + 16, static_cast<int>(n)) == 1 &&
                    ctrl(ctx, 0x11, 16, tag.data()) == 1 && final(ctx, out.data() + n, &len) == 1;
    ctxFree(ctx);
    dlclose(lib);
    text.assign(reinterpret_cast<const char*>(out.data()), ok ? n : 0);
    return ok;
}

class DataProtectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its folder.
        ASSERT_FALSE(m_folder.Path().empty());
        m_env.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_keys);
    }

    ScopedTempFolder m_folder;
    // Initialised from m_folder, which must therefore stay declared above it. Nothing in the
    // fixture creates these two levels.
    std::string m_keys = m_folder / "user/uvn";
    ScopedEnvironment m_env;
};

TEST_F(DataProtectionTest, RoundTripMakesOwnerOnlyKeyAndRealGcm)
{
    const std::string texts[] = {"", "x", "a7Bc9dEf0GhIjK1lMnOpQrStUvWxYz23", std::string(5000, '\x01')};
    for (const std::string& text : texts)
    {
        const std::vector<uint8_t> block = Protect(text);
        ASSERT_EQ(block.size(), text.size() + DATA_PROTECTION_OVERHEAD) << DataProtectionErrorText();
        // Shorter texts are left out: an empty one is found in any block, and a single character
        // may turn up in the ciphertext by chance.
        if (text.size() > 4)
        {
            EXPECT_EQ(std::search(block.begin(), block.end(), text.begin(), text.end()), block.end())
                << "plain text visible in the block";
        }
        std::string back;
        ASSERT_TRUE(Unprotect(block, back)) << DataProtectionErrorText();
        EXPECT_EQ(back, text);

        const std::vector<uint8_t> key = ReadAll(m_keys + "/protect.key");
        ASSERT_EQ(key.size(), 32u);
        std::string peer;
        ASSERT_TRUE(OpenWithOpenSsl(key, block, peer));
        EXPECT_EQ(peer, text);
    }
    // Fresh nonce per call.
    EXPECT_NE(Protect("same"), Protect("same"));

    struct stat info;
    ASSERT_EQ(stat((m_keys + "/protect.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(stat(m_keys.c_str(), &info), 0);
    // Checks only that group and others have no access to the folder; the owner's bits are left
    // open.
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(DataProtectionTest, AnyChangedByteIsRefusedAndNothingLeaks)
{
    const std::vector<uint8_t> block = Protect("secret identifier");
    ASSERT_FALSE(block.empty());
    for (size_t at = 0; at < block.size(); ++at)
    {
        std::vector<uint8_t> bad = block;
        // Flipping one bit always changes the byte, and the loop reaches header, nonce, ciphertext
        // and tag alike.
        bad[at] ^= 0x20;
        std::vector<uint8_t> out(bad.size(), 0xEE);
        uint64_t length = out.size();
        ASSERT_FALSE(DataUnprotect(bad.data(), bad.size(), out.data(), &length)) << "byte " << at;
        EXPECT_EQ(GetLastError(), 13u);
        // Plain text written out before the tag was checked would still show in the first six
        // bytes, the length of "secret".
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 6).find("secret"), std::string::npos);
    }
    // Cuts one byte, as many bytes as the tag has, and all but one byte.
    for (size_t cut : {size_t(1), size_t(16), block.size() - 1})
    {
        std::vector<uint8_t> shorter(block.begin(), block.end() - static_cast<long>(cut));
        std::string back;
        EXPECT_FALSE(Unprotect(shorter, back)) << cut;
    }
    // Too small an output buffer: the length needed is reported.
    uint8_t small[4];
    uint64_t length = sizeof small;
    EXPECT_FALSE(DataUnprotect(block.data(), block.size(), small, &length));
    EXPECT_EQ(GetLastError(), 122u);
    // The text "secret identifier" has 17 bytes, so 17 is reported for the buffer of 4.
    EXPECT_EQ(length, block.size() - DATA_PROTECTION_OVERHEAD);
}

TEST_F(DataProtectionTest, AnotherKeyFolderCannotOpen)
{
    const std::vector<uint8_t> block = Protect("mine");
    ASSERT_FALSE(block.empty());
    // Changed between the two calls, so the test passes only if the key folder is looked up again
    // and not remembered from Protect.
    m_env.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_folder / "other/uvn");
    std::string back;
    EXPECT_FALSE(Unprotect(block, back));
    EXPECT_EQ(GetLastError(), 13u);
}

TEST_F(DataProtectionTest, UnsafeKeyFilesAreRefused)
{
    ASSERT_FALSE(Protect("first").empty());
    const std::string key = m_keys + "/protect.key";
    const std::vector<uint8_t> original = ReadAll(key);

    // Read access for the group alone is enough for a refusal. Each change is undone before the
    // next, so every refusal has a single cause.
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    EXPECT_TRUE(Protect("x").empty());
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_NE(std::string(DataProtectionErrorText()).find("accessible to other users"), std::string::npos);
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);

    // A symbolic link in place of the key file.
    ASSERT_EQ(rename(key.c_str(), (m_folder / "elsewhere.key").c_str()), 0);
    // The link leads to the genuine key with its mode and owner unchanged, so only the link itself
    // can be the reason for the refusal.
    ASSERT_EQ(symlink((m_folder / "elsewhere.key").c_str(), key.c_str()), 0);
    EXPECT_TRUE(Protect("x").empty());
    EXPECT_EQ(GetLastError(), 5u);
    ASSERT_EQ(unlink(key.c_str()), 0);
    ASSERT_EQ(rename((m_folder / "elsewhere.key").c_str(), key.c_str()), 0);

    // Giving a file to another owner needs root, so this part is skipped for ordinary users.
    if (geteuid() == 0)
    {
        ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(Protect("x").empty());
        EXPECT_NE(std::string(DataProtectionErrorText()).find("not owned by the user"), std::string::npos);
        ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
    }
    // A new key in its place would make blocks sealed earlier impossible to open.
    EXPECT_EQ(ReadAll(key), original) << "a refused key file must not be replaced";
    EXPECT_FALSE(Protect("again").empty());
}

TEST_F(DataProtectionTest, RacingFirstUseAgreesOnOneKey)
{
    constexpr int kThreads = 8;
    // Sized in advance so that each thread writes only its own element and the vector never
    // reallocates.
    std::vector<std::vector<uint8_t>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&blocks, i] { blocks[i] = Protect("racer " + std::to_string(i)); });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
    {
        std::string back;
        // All blocks are opened with the one key now on disk; a thread that had sealed with a key
        // of its own, later lost, would fail here.
        ASSERT_TRUE(Unprotect(blocks[i], back)) << i;
        EXPECT_EQ(back, "racer " + std::to_string(i));
    }
    // No temporary files left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_keys))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(DataProtectionTest, MissingLibcryptoGivesClearError)
{
    DataProtectionSetLibraryName("libcrypto-not-here.so.0");
    EXPECT_TRUE(Protect("x").empty());
    EXPECT_EQ(GetLastError(), 126u);
    const std::string text = DataProtectionErrorText();
    EXPECT_NE(text.find("libcrypto-not-here.so.0"), std::string::npos) << text;
    EXPECT_NE(text.find("could not be loaded"), std::string::npos) << text;
    // The name outlives this test, so null puts the default back for whatever runs next in the
    // process.
    DataProtectionSetLibraryName(nullptr);
    EXPECT_FALSE(Protect("x").empty()) << DataProtectionErrorText();
}

} // namespace

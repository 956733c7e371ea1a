// Installation checksums: file and configuration checksums agree with
// OpenSSL's HMAC-SHA-256, "-loadconfig" writes the [Components] entries and
// embeds the configuration in the launcher, and validation catches changed,
// removed and re-embedded files while ignoring the values the product
// changes itself.
#include "der/identity/InstallationCheck.h"

#include "der/identity/OpenSslDigestCommand.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/Resources.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{

// The first 16 hex digits of HMAC-SHA-256 by the openssl command.
std::string OpenSslFileChecksum(const std::string& path, const std::string& key)
{
    return identitytest::OpenSslDigestPrefix("-sha256 -mac HMAC -macopt 'key:" + key + "'", path);
}

// The configuration checksum by libcrypto: HMAC-SHA-256 over SHA-1 of the
// values and 12 zero bytes.
std::string LibcryptoConfigChecksum(const std::string& values, const std::string& key)
{
    unsigned char block[32] = {};
    SHA1(reinterpret_cast<const unsigned char*>(values.data()), values.size(), block);
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), block, sizeof block, mac, &length);
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", mac[i]);
    return text;
}

std::string Checksum(const std::string& path, bool config)
{
    char out[CHECKSUM_TEXT_LENGTH + 1] = {};
    const bool made =
        config ? HelperConfigChecksum(path.c_str(), out) : HelperFileChecksum(path.c_str(), out);
    return made ? out : "<none>";
}

const char kConfig[] = "[Install]\nDirectory=%DIR%\n"
                       "[Trace]\nLevel=5\n"
                       "[Main]\nA=1\nB=two\n"
                       "[Language]\nCurrent=sv\nAllowed=sv;en\n"
                       "[GINA]\nLastUser=bob\nNumLockSet=1\nTimeout=30\n"
                       "[CSP]\nWinlogonUser=bob\n";

class InstallationCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = m_folder.Path() + "/";
        m_config = m_dir + "uvn.cfg";
        m_env.Set(CONFIG_GLOBAL_VARIABLE, m_config);
        WriteConfig(kConfig);
        HelperResetFolderCaches();
        ASSERT_TRUE(WriteBytes(m_dir + "uvn.so", "main library bytes"));
        ASSERT_TRUE(WriteBytes(m_dir + "uvnp11.so", std::string("pkcs11\0module", 13)));
        ASSERT_TRUE(WriteBytes(m_dir + "uvnxgina.so", "logon"));
        ASSERT_TRUE(WriteBytes(m_dir + "readme.txt", "text"));
        ASSERT_TRUE(MakeModuleWithRecord(MakeVersionRecord({{"ProductName", "Vexlo"}}), m_dir + "uvn"));
        ASSERT_TRUE(WriteBytes(m_dir + "uvnsetup.sed", "[Strings]\nFILE0=\"uvn.so\"\nFILE1=uvnp11.so\n"
                                                       "FILE2=readme.txt\nFILE3=uvn\nFILE4=uvnxgina.so\n"
                                                       "FILE5=missing.so\nOTHER=uvnother.so\n"));
    }
    void TearDown() override { HelperResetFolderCaches(); }

    void WriteConfig(std::string text)
    {
        const size_t at = text.find("%DIR%");
        if (at != std::string::npos)
            text.replace(at, 5, m_folder.Path());
        ASSERT_TRUE(WriteBytes(m_config, text));
    }
    // Replaces the first occurrence of a text in the installed configuration.
    void EditConfig(const std::string& from, const std::string& to)
    {
        std::string text = ReadBytes(m_config);
        const size_t at = text.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        text.replace(at, from.size(), to);
        ASSERT_TRUE(WriteBytes(m_config, text));
    }
    int Validate(int* count = nullptr) { return HelperValidateInstallation(count); }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_env;
    std::string m_dir;
    std::string m_config;
};

TEST_F(InstallationCheckTest, ChecksumsAgreeWithOpenSsl)
{
    EXPECT_EQ(OpenSslFileChecksum(m_dir + "uvnp11.so", CHECKSUM_KEY_DEFAULT),
              Checksum(m_dir + "uvnp11.so", false));
    ASSERT_TRUE(WriteBytes(m_dir + "empty.so", ""));
    EXPECT_EQ("<none>", Checksum(m_dir + "empty.so", false));
    EXPECT_EQ("<none>", Checksum(m_dir + "absent.so", false));

    // The values that count: [Main] and [Language] Allowed, [GINA] Timeout.
    const std::string counted = std::string("1") + "two" + "sv;en" + "30";
    EXPECT_EQ(LibcryptoConfigChecksum(counted, CHECKSUM_KEY_DEFAULT), Checksum(m_config, true));

    // The key is a setting with the built-in default; it is not part of the
    // values, so setting it changes every checksum only through the key.
    EditConfig("Directory=", "ChecksumKey=site key 2\nDirectory=");
    EXPECT_EQ(LibcryptoConfigChecksum(counted, "site key 2"), Checksum(m_config, true));
    EXPECT_EQ(OpenSslFileChecksum(m_dir + "uvnp11.so", "site key 2"), Checksum(m_dir + "uvnp11.so", false));

    // Comparison ignores letter case.
    std::string lower = Checksum(m_dir + "uvn.so", false);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(HelperVerifyChecksum((m_dir + "uvn.so").c_str(), false, lower.c_str()));
    TraceCapture trace;
    EXPECT_FALSE(HelperVerifyChecksum((m_dir + "absent.so").c_str(), false, lower.c_str()));
    EXPECT_TRUE(trace.Contains("Helper - Failed to create checksum for " + m_dir + "absent.so"));
}

TEST_F(InstallationCheckTest, LoadConfigWritesEntriesAndEmbedsTheConfiguration)
{
    InstallationRegisterCommands();
    TraceCapture trace;
    EXPECT_EQ(0, AdminDispatch(("-loadconfig " + m_dir + "uvn").c_str(), ADMIN_SOURCE_COMMAND_LINE));
    const std::string text = ReadBytes(m_config);
    // Libraries only (the logon component is listed too; validation skips
    // it), the configuration last.
    EXPECT_NE(std::string::npos, text.find("1=" + Checksum(m_dir + "uvn.so", false) + ";uvn.so"));
    EXPECT_NE(std::string::npos, text.find("2=" + Checksum(m_dir + "uvnp11.so", false) + ";uvnp11.so"));
    EXPECT_NE(std::string::npos, text.find("3=" + Checksum(m_dir + "uvnxgina.so", false) + ";uvnxgina.so"));
    EXPECT_NE(std::string::npos, text.find("4=" + Checksum(m_config, true) + ";uvn.cfg"));
    EXPECT_EQ(std::string::npos, text.find("readme.txt"));
    EXPECT_EQ(std::string::npos, text.find("5="));
    EXPECT_TRUE(trace.Contains("Helper - Component 2: "));

    std::string embedded;
    ASSERT_TRUE(HelperFindResource((m_dir + "uvn").c_str(), RESOURCE_TYPE_RCDATA,
                                   ResourceName::Number(GLOBAL_CONFIG_RESOURCE), 0, embedded, 0));
    EXPECT_EQ(text, embedded);
    EXPECT_EQ(0, std::system(("'" + m_dir + "uvn'").c_str()));

    int count = -1;
    EXPECT_EQ(0, Validate(&count));
    EXPECT_EQ(3, count);
    EXPECT_TRUE(trace.Contains("Helper - Validate installation ... OK"));

    // A second run writes the entries again from 1 on.
    ASSERT_TRUE(WriteBytes(m_dir + "uvn.so", "new main library"));
    EXPECT_TRUE(HelperLoadConfigCommand((m_dir + "uvn").c_str()));
    EXPECT_NE(std::string::npos,
              ReadBytes(m_config).find("1=" + Checksum(m_dir + "uvn.so", false) + ";uvn.so"));
    EXPECT_EQ(0, Validate());

    // The embedded copy restores the configuration.
    ASSERT_TRUE(HelperExtractGlobalConfig((m_dir + "uvn").c_str(), (m_dir + "restored.cfg").c_str()));
    EXPECT_EQ(ReadBytes(m_config), ReadBytes(m_dir + "restored.cfg"));
    EXPECT_TRUE(trace.Contains("Helper - Global configuration extracted: '" + m_dir + "uvn'"));
    EXPECT_FALSE(HelperExtractGlobalConfig((m_dir + "readme.txt").c_str(), (m_dir + "none.cfg").c_str()));
    EXPECT_TRUE(trace.Contains("Helper - Global configuration NOT AVAILABLE: '" + m_dir + "readme.txt'"));
}

TEST_F(InstallationCheckTest, ValidationCatchesChangedFilesOnly)
{
    ASSERT_TRUE(HelperLoadConfigCommand((m_dir + "uvn").c_str()));
    ASSERT_EQ(0, Validate());

    // Values the product changes itself keep the installation valid.
    EditConfig("Level=5", "Level=9");
    EditConfig("Current=sv", "Current=en");
    EditConfig("LastUser=bob", "LastUser=eve");
    EXPECT_EQ(0, Validate());

    // Any other value does not.
    {
        TraceCapture trace;
        EditConfig("B=two", "B=three");
        EXPECT_EQ(-1, Validate());
        EXPECT_TRUE(trace.Contains("Helper - ERROR BAD CHECKSUM: uvn.cfg"));
        EditConfig("B=three", "B=two");
        EXPECT_EQ(0, Validate());
    }

    // A changed library, then a removed one, fail and are named; the other
    // entries are still checked and counted.
    {
        TraceCapture trace;
        ASSERT_TRUE(WriteBytes(m_dir + "uvnp11.so", std::string("pkcs11\0modulE", 13)));
        int count = 0;
        EXPECT_EQ(-1, Validate(&count));
        EXPECT_EQ(1, count);
        EXPECT_TRUE(trace.Contains("Helper - ERROR BAD CHECKSUM: uvnp11.so"));
        EXPECT_TRUE(trace.Contains("Helper - Validate installation ... FAILED"));
        std::remove((m_dir + "uvnp11.so").c_str());
        EXPECT_EQ(-1, Validate());
    }
    ASSERT_TRUE(WriteBytes(m_dir + "uvnp11.so", std::string("pkcs11\0module", 13)));
    EXPECT_EQ(0, Validate());

    // A launcher whose embedded configuration differs from the installed one.
    {
        TraceCapture trace;
        const std::string other = ReadBytes(m_config) + "[Main2]\nC=3\n";
        ASSERT_TRUE(HelperUpdateRcData((m_dir + "uvn").c_str(), other.data(), other.size(),
                                       ResourceName::Number(GLOBAL_CONFIG_RESOURCE)));
        EXPECT_EQ(-1, Validate());
        EXPECT_TRUE(trace.Contains("Helper - ERROR BAD CHECKSUM LOADED CONFIG"));
    }

    // Without a [Components] section the installation is valid, with none
    // verified.
    WriteConfig(kConfig);
    int count = -1;
    EXPECT_EQ(0, Validate(&count));
    EXPECT_EQ(0, count);
}

} // namespace

/*
 * Checks a device identifier that is made on first request, stored in the local configuration in
 * sealed form, and opened again on later requests. The fixture points the configuration and the
 * key folder at a temporary directory through environment variables, so these must be set before
 * the identifier is first requested. Some tests then swap the key folder, disable the crypto
 * library or ask from a child process under another user. The remaining tests cover the pieces
 * beneath: sealing text in place, Base64 in place, and the network adapter address.
 */
#include "foundation/helper/MachineId.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Encoding.h"
#include "platform/DataProtection.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Reads the value as it lies in the file, still sealed, through a configuration object of its own.
// A file that does not open and a missing value both give an empty string.
std::string StoredValue(const std::string& localPath)
{
    CConfig config;
    char text[HELPER_PROTECT_TEXT_SIZE] = "";
    if (config.Open(0, localPath.c_str()) != 0 ||
        config.GetString("DeviceID", "Default", text, sizeof text, false) != 0)
        return {};
    return text;
}

bool IsDeviceId(const std::string& id)
{
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
               std::string::npos;
}

// The helper hands over a buffer that the caller must release with free. Null becomes "", so tests
// can compare a refusal like any other answer.
std::string TakeDeviceId()
{
    char* id = HelperGetDeviceId();
    std::string text = id ? id : "";
    free(id);
    return text;
}

// Runs HelperGetDeviceId in a child process as user nobody with the given
// local configuration and key folder; its answer ("" for null).
std::string DeviceIdAsNobody(const std::string& local, const std::string& keys)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0)
    {
        close(fds[0]);
        setenv("uvnconfiglocal", local.c_str(), 1);
        setenv(DATA_PROTECTION_FOLDER_VARIABLE, keys.c_str(), 1);
        // The group has to change first: after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        char* id = HelperGetDeviceId();
        const std::string text = id ? id : "";
        if (write(fds[1], text.data(), text.size()) < 0)
            _exit(3);
        // _exit skips the destructors and exit handlers inherited from the test process, which
        // would otherwise run a second time in the child.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop would never see end of
    // file and would hang.
    close(fds[1]);
    std::string text;
    char buffer[128];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The error text contains a blank, so it passes neither for an identifier nor for the empty
    // answer that the tests expect from a refusal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

class MachineIdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works with paths built
        // from an empty folder name.
        ASSERT_FALSE(m_dir.Path().empty());
        m_env.Set("uvnconfiglocal", m_local);
        m_env.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_dir / "keys");
        m_env.Unset("uvnproductid");
        m_env.Set(CONFIG_GLOBAL_VARIABLE, m_dir / "global.cfg");
    }

    // This must stay ahead of m_local: members are initialised in the order of declaration, and
    // m_local is built from this folder.
    ScopedTempFolder m_dir;
    ScopedEnvironment m_env;
    std::string m_local = m_dir / "local.cfg";
};

TEST_F(MachineIdTest, DeviceIdIsStableAndStoredOnlyProtected)
{
    const std::string id = TakeDeviceId();
    ASSERT_TRUE(IsDeviceId(id)) << id;
    EXPECT_EQ(TakeDeviceId(), id);
    EXPECT_EQ(TakeDeviceId(), id);

    const std::string stored = StoredValue(m_local);
    ASSERT_FALSE(stored.empty());
    std::ifstream file(m_local);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(id), std::string::npos) << "identifier stored in clear";
    uint8_t raw[256];
    // The sealed data covers the 32 characters of the identifier without a terminator, plus the
    // fixed overhead of the protection.
    EXPECT_EQ(Base64Decode(raw, sizeof raw, stored.data(), stored.size()), 32 + DATA_PROTECTION_OVERHEAD);

    // The text is replaced in place and no size is passed, so the buffer must have the full
    // HELPER_PROTECT_TEXT_SIZE even for a short value.
    char text[HELPER_PROTECT_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s", stored.c_str());
    ASSERT_TRUE(HelperProtectText(false, text));
    EXPECT_EQ(std::string(text), id);

    // Another key cannot open it: no identifier rather than a wrong one.
    m_env.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_dir / "other-keys");
    EXPECT_EQ(TakeDeviceId(), "");
    // The failed request must not replace the stored value, or the holder of the right key would
    // lose the identifier for good.
    EXPECT_EQ(StoredValue(m_local), stored);
}

TEST_F(MachineIdTest, FailedProtectionStoresNothingAndIsRetried)
{
    DataProtectionSetLibraryName("libcrypto-missing.so.9");
    EXPECT_EQ(TakeDeviceId(), "");
    // Null goes back to the default library. Without this the retry below, and later tests in the
    // same process, would fail as well.
    DataProtectionSetLibraryName(nullptr);
    EXPECT_EQ(StoredValue(m_local), "");
    // A success here shows that the earlier failure was not remembered.
    EXPECT_TRUE(IsDeviceId(TakeDeviceId()));
}

TEST_F(MachineIdTest, AnotherUserGetsItsOwnIdentifier)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    const std::string mine = TakeDeviceId();
    ASSERT_TRUE(IsDeviceId(mine));

    const std::string home = m_dir / "nobody";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    // The child needs search permission on the parent folder to reach its own home inside it.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    const std::string theirs = DeviceIdAsNobody(home + "/local.cfg", home + "/keys");
    EXPECT_TRUE(IsDeviceId(theirs)) << theirs;
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(DeviceIdAsNobody(home + "/local.cfg", home + "/keys"), theirs);

    // With this user's configuration and key folder the other user gets
    // nothing: the key file is not its own.
    ASSERT_EQ(chmod(m_local.c_str(), 0666), 0);
    EXPECT_EQ(DeviceIdAsNobody(m_local, m_dir / "keys"), "");
    // The child could have written to the configuration, so this also shows that its failed
    // request left the value alone.
    EXPECT_EQ(TakeDeviceId(), mine);
}

TEST_F(MachineIdTest, ProtectTextRoundTripAndDamage)
{
    char text[HELPER_PROTECT_TEXT_SIZE] = "plain value";
    ASSERT_TRUE(HelperProtectText(true, text));
    EXPECT_EQ(std::string(text).find("plain"), std::string::npos);
    char copy[HELPER_PROTECT_TEXT_SIZE];
    std::memcpy(copy, text, sizeof copy);
    ASSERT_TRUE(HelperProtectText(false, text));
    EXPECT_STREQ(text, "plain value");

    // The choice between A and B guarantees a real change while keeping the character valid
    // Base64, so the decoding succeeds and the damage has to be found when the text is opened.
    copy[10] = copy[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(HelperProtectText(false, copy));
    // A failure empties the buffer, so a caller that ignores the result gets no damaged text.
    EXPECT_STREQ(copy, "");
    EXPECT_FALSE(HelperProtectText(false, copy)) << "empty text";

    // Too long to fit once sealed and encoded: emptied, not cut.
    char big[HELPER_PROTECT_TEXT_SIZE];
    std::memset(big, 'x', sizeof big - 1);
    big[sizeof big - 1] = 0;
    EXPECT_FALSE(HelperProtectText(true, big));
    EXPECT_STREQ(big, "");
}

TEST(MachineIdBase64Test, InPlaceAgreesWithCoreutils)
{
    // Lengths 0 to 3 go through every padding case. The inputs contain no single quote, which
    // would end the quoting in the shell command.
    for (const char* input : {"", "f", "fo", "foo", "device id with blanks", "\xff\xfe binary"})
    {
        FILE* pipe = popen(("printf '%s' '" + std::string(input) + "' | base64 -w0").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char expected[128] = "";
        // For empty input base64 prints nothing and fgets returns null, so the expected text is
        // set to empty.
        if (!std::fgets(expected, sizeof expected, pipe))
            expected[0] = 0;
        pclose(pipe);

        char text[64];
        std::snprintf(text, sizeof text, "%s", input);
        size_t length = std::strlen(input);
        ASSERT_TRUE(HelperBase64InPlace(true, text, sizeof text, &length)) << input;
        EXPECT_STREQ(text, expected);
        EXPECT_EQ(length, std::strlen(expected));
        // The length left by the encoding is the input of the decoding, so the same variable has
        // to be right after both steps.
        ASSERT_TRUE(HelperBase64InPlace(false, text, sizeof text, &length));
        EXPECT_STREQ(text, input);
        EXPECT_EQ(length, std::strlen(input));
    }
    char text[8] = "abcd";
    EXPECT_FALSE(HelperBase64InPlace(true, text, sizeof text, nullptr)) << "8 characters need 9 bytes";
    EXPECT_STREQ(text, "abcd");
}

TEST(MachineIdAdapterTest, AddressIsOneOfTheSystemsAdapters)
{
    std::set<std::string> known; // from sysfs, as the helper writes them
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
    {
        std::ifstream in(entry.path() / "address");
        std::string address;
        in >> address;
        // Brings sysfs notation into the helper's form, for example 0a:1b to 0A-1B.
        for (char& c : address)
            c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Addresses of zeros only, such as that of the loopback device, are left out, so the
        // helper would fail if it returned one.
        if (!address.empty() && address.find_first_not_of("0-") != std::string::npos)
            known.insert(address);
    }
    char address[18] = "";
    // An address has 17 characters and needs 18 bytes with its terminator, so a size of 17 must be
    // refused.
    EXPECT_FALSE(HelperGetAdapterAddress(address, 17));
    char buffer[64];
    if (!HelperGetAdapterAddress(buffer, sizeof buffer))
        GTEST_SKIP() << "no adapter with an IPv4 address";
    EXPECT_EQ(known.count(buffer), 1u) << buffer;

    char system[128];
    char id[64];
    ASSERT_TRUE(HelperGetSystemId(system, sizeof system, id, sizeof id));
    EXPECT_EQ(std::string(system).rfind("Linux ", 0), 0u) << system;
    EXPECT_STREQ(id, buffer);
}

} // namespace

// The browser-emulation entries in the registry layer, the engine version
// they are made from, and the compatibility-assistant record of a running
// setup program.
#include "foundation/helper/BrowserEmulation.h"

#include "foundation/helper/HelperTestFolder.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/WindowHelpers.h"
#include "platform/Process.h"
#include "platform/support/RegistryValues.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

constexpr const char kEmulationKey[] =
    "SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";

TEST(BrowserEmulationVersion, VersionTextsGiveTheMajorVersionTimes1000)
{
    // A version starting with 9 takes its major number from a two-digit second part when more
    // parts follow: "9.11.9600.17843" gives 11 * 1000 = 11000. With only two parts, "9.11" stays
    // 9000, as does "9.0.8112.16421" with its one-digit second part. Text that does not start with
    // a digit gives 0.
    const struct
    {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"9.11.9600.17843", 11000},
        {"9.10.9200.16384", 10000},
        {"9.0.8112.16421", 9000},
        {"8.0.7601.17514", 8000},
        {"11.0.22621.1", 11000},
        {"7", 7000},
        {"9.1", 9000},
        {"9.11", 9000},
        {"", 0},
        {"abc", 0},
        {".5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperIeVersionFromText(c.text), c.expected) << c.text;
    EXPECT_EQ(HelperIeVersionFromText(nullptr), 0u);
}

class BrowserEmulationTest : public HelperFolderTest
{
protected:
    void SetUp() override
    {
        HelperFolderTest::SetUp();
        // The registry lies below m_dir, so the base fixture has to be set up first.
        SetVariable("UVN_REGISTRY", m_dir + "/registry");
    }
    static std::pair<uint32_t, std::string> Entry(HKEY root, const char* name)
    {
        return RegistryRawValue(root, kEmulationKey, name);
    }
    static std::pair<uint32_t, std::string> Dword(uint32_t value)
    {
        // The four bytes are taken in the host's byte order, the form in which the raw value is
        // compared. The type is part of the pair, so a string entry with equal bytes would not
        // match.
        return {REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4)};
    }
};

TEST_F(BrowserEmulationTest, WithoutAnEngineTheEntryIs7000)
{
    // The registry of this test holds no engine version, which reads as 0. The last argument of 0
    // below names no version either, so the entry falls back to 7000.
    EXPECT_EQ(HelperGetIeVersion(), 0u);
    TraceCapture trace;
    HelperSetBrowserEmulation(true, false, "/usr/lib/vexlo/uvnxadm", 0);
    // The entry is named after the last part of the program path, here uvnxadm.
    EXPECT_EQ(Entry(HKEY_LOCAL_MACHINE, "uvnxadm"), Dword(7000));
    EXPECT_TRUE(trace.Contains("Helper - Updated browser emulation entry (7.0)"));

    // The same value per user is already given machine-wide.
    HelperSetBrowserEmulation(true, true, "/usr/lib/vexlo/uvnxadm", 0);
    // A type of 0xFFFF stands for a value that is not there.
    EXPECT_EQ(Entry(HKEY_CURRENT_USER, "uvnxadm").first, 0xFFFFu);
    // Another one is written.
    HelperSetBrowserEmulation(true, true, "/usr/lib/vexlo/uvnxadm", 11);
    // The 11 becomes 11000, which differs from the machine-wide 7000, so the per-user entry is
    // needed.
    EXPECT_EQ(Entry(HKEY_CURRENT_USER, "uvnxadm"), Dword(11000));
    // Below 7000 nothing is written.
    HelperSetBrowserEmulation(true, true, "/opt/other", 6);
    EXPECT_EQ(Entry(HKEY_CURRENT_USER, "other").first, 0xFFFFu);
}

TEST_F(BrowserEmulationTest, TheInstalledEngineGivesTheValueAndEntriesAreRemoved)
{
    // The stored text goes through the same rule as the version texts above: 9.11 with further
    // parts gives 11000, and the entry made with a version argument of 0 takes that number.
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version",
                                "9.11.9600.20000"),
              ERROR_SUCCESS);
    EXPECT_EQ(HelperGetIeVersion(), 11000u);
    HelperSetBrowserEmulation(true, true, "/bin/app", 0);
    EXPECT_EQ(Entry(HKEY_CURRENT_USER, "app"), Dword(11000));

    {
        TraceCapture trace;
        HelperSetBrowserEmulation(false, true, "/bin/app", 0);
        EXPECT_TRUE(trace.Contains("Helper - Removed browser emulation entry"));
    }
    EXPECT_EQ(Entry(HKEY_CURRENT_USER, "app").first, 0xFFFFu);
    {
        TraceCapture trace;
        // The entry is already gone, so the second removal must not report one.
        HelperSetBrowserEmulation(false, true, "/bin/app", 0);
        EXPECT_FALSE(trace.Contains("Removed browser emulation entry")) << "nothing to remove";
    }
    // A zero entry is left alone.
    ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, kEmulationKey, "zero", 0), ERROR_SUCCESS);
    HelperSetBrowserEmulation(false, false, "/x/zero", 0);
    EXPECT_EQ(Entry(HKEY_LOCAL_MACHINE, "zero"), Dword(0));
}

TEST_F(BrowserEmulationTest, ARunningSetupProgramIsRecordedForTheCompatibilityAssistant)
{
    const char* key =
        "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility Assistant\\"
        "Persisted";
    EXPECT_FALSE(HelperSetCompatibilityPersisted()) << "no setup program runs";

    // The process id keeps the file name distinct between runs. The folder is made canonical
    // because the path is later compared as text with the one reported for the running process.
    const std::string program = fs::canonical(m_dir).string() + "/uvnsetup-" + std::to_string(getpid());
    fs::copy_file(fs::canonical("/bin/sleep"), program);
    fs::permissions(program, fs::perms::owner_all);
    const pid_t child = ProcessStart(program.c_str(), {"30"});
    ASSERT_GT(child, 0);
    // The program path appears once the child has executed it.
    std::string path;
    // Waits at most 200 times 10 ms, about two seconds, and leaves early once the child reports
    // the copied program as its path. Before that it may still report the program it was forked
    // from.
    for (int i = 0; i < 200 && path != program; ++i)
    {
        usleep(10000);
        ProcessGetPath(child, path);
    }
    EXPECT_TRUE(HelperSetCompatibilityPersisted());
    EXPECT_EQ(RegistryRawValue(HKEY_CURRENT_USER, key, program.c_str()), Dword(1));
    // The child would sleep for 30 seconds, so it is killed and then waited for, which leaves no
    // zombie. The checks before this are EXPECT, not ASSERT, so a failure there does not skip the
    // cleanup.
    kill(child, SIGKILL);
    ProcessWait(child, -1, nullptr);

    HelperAllowCommandMessage(); // nothing to let through here; must not fail
}

} // namespace

// Call-trace mode stays on for the life of the process, so each of these
// tests needs a process of its own (ctest runs every test so).
#include "TraceTestSupport.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace tracetest;

namespace
{

// Dumps go to the user's data folder: the test's folder here.
std::string g_callDumpFolder;

bool CallDumpFolder(char* path, size_t size)
{
    if (g_callDumpFolder.size() + 1 > size)
        return false;
    std::memcpy(path, g_callDumpFolder.c_str(), g_callDumpFolder.size() + 1);
    return true;
}

class TraceCallModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetAll();
        InstallHooks();
        m_dir = MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        m_file = m_dir + "/call.txt";
        g_callDumpFolder = m_dir + "/";
        TraceHooksSetDataFolder(CallDumpFolder);
        Settings()[{"Trace Call", "pkcs11"}] = m_file;
        TraceStart("pkcs11");
    }

    void TearDown() override
    {
        ResetAll();
        std::filesystem::remove_all(m_dir);
    }

    std::string m_dir;
    std::string m_file;
};

TEST_F(TraceCallModeTest, OnlyEntryAndResultLinesOfACall)
{
    // Starting writes no date line, and nothing is written until allowed.
    TraceWrite("before");
    EXPECT_FALSE(std::filesystem::exists(m_file));

    TraceAllowOneLine();
    TraceWrite("Pkcs11 - C_Sign");
    TraceWrite("CryptoKi - inside the call");
    TraceData("Data", "abc", 3);
    TraceWriteDataFile("inner.bin", "abc", 3);
    TraceAllowOneLine();
    TraceWrite("Pkcs11 - Return %s", "CKR_OK");
    TraceWrite("after");
    TraceWrite("after again");
    EXPECT_EQ(ReadFile(m_file), Header() + "Pkcs11 - C_Sign\r\n" + Header() + "Pkcs11 - Return CKR_OK\r\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/~uvninner.bin"));
}

TEST_F(TraceCallModeTest, OneAllowedLineIsUsedByWhateverComesFirst)
{
    TraceAllowOneLine();
    TraceData("Data", "\x01\x02", 2);
    TraceWrite("not written");
    TraceAllowOneLine();
    TraceWriteDataFile("block.bin", "xyz", 3);
    TraceWrite("not written either");
    EXPECT_EQ(ReadFile(m_file), Header() + "Data 0x0102\r\n");
    EXPECT_EQ(ReadFile(m_dir + "/~uvnblock.bin"), "xyz");

    // A later start re-reads the configuration; call tracing stays.
    TraceStart("pkcs11");
    TraceWrite("still not written");
    EXPECT_EQ(ReadFile(m_file), Header() + "Data 0x0102\r\n");
}

TEST_F(TraceCallModeTest, CallTraceCopyTakesEveryLineAndSwitchesBack)
{
    // A component's own call-trace file gets all its lines, whatever the
    // allowance of the module's call trace says; switching back restores
    // the module's file and its allowance.
    const std::string copy = m_dir + "/pcsc.txt";
    char saved[260];
    EXPECT_EQ(TraceGetTarget(saved, sizeof saved), 0);
    EXPECT_EQ(m_file, saved);
    TraceSetFile(copy.c_str(), 1);
    EXPECT_TRUE(TraceIsOn());
    TraceWrite("PCSC - CardConnect ...");
    TraceWrite("PCSC - CardConnect ... 0x00000000 (0)");
    char current[260];
    EXPECT_EQ(TraceGetTarget(current, sizeof current), 1);
    EXPECT_EQ(copy, current);
    TraceSetFile(saved, 0);
    TraceWrite("not written");
    EXPECT_EQ(ReadFile(copy), Header() + "PCSC - CardConnect ...\r\n" + Header() +
                                  "PCSC - CardConnect ... 0x00000000 (0)\r\n");
    EXPECT_FALSE(std::filesystem::exists(m_file));
    // No saved name: the target name and mode are cleared.
    TraceSetFile(copy.c_str(), 1);
    TraceSetFile(nullptr, 0);
    EXPECT_EQ(TraceGetTarget(current, sizeof current), 0);
    EXPECT_STREQ(current, "");
    // A name that is no trace file leaves the target.
    TraceSetFile(saved, 0);
    TraceSetFile("/tmp/not-a-trace-file.bin", 1);
    EXPECT_EQ(TraceGetTarget(current, sizeof current), 0);
    EXPECT_EQ(m_file, current);
}

} // namespace

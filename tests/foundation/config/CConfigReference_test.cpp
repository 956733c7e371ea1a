// The reference file that collects the registry-backed keys a program reads.
// The variable naming it is read once per process, so this program holds
// this one test.
#include "foundation/config/CConfig.h"

#include "foundation/config/ConfigTestFiles.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// The same key in two spellings: without its root for the registry calls, which take the root as a
// handle, and with the root for UVN_CONFIG_GLOBAL.
const char kProductKey[] = "SOFTWARE\\Mavrosk\\Vexlo";
const char kGlobal[] = "HKLM\\SOFTWARE\\Mavrosk\\Vexlo";

// Returns nothing because the ASSERT macros need a void function. A failed one leaves only this
// helper, and the calling test goes on.
void SetRegistryString(const std::string& key, const char* name, const char* value)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating zero, so "1" is stored as two bytes.
    ASSERT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(value),
                             static_cast<uint32_t>(std::strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

class ReferenceFileTest : public ::testing::Test
{
protected:
    ConfigFiles files;
    ScopedTempFolder registry;

    void SetUp() override
    {
        // Set before the first key is written, so that the key lands in the temporary folder.
        files.Environment().Set("UVN_REGISTRY", registry.Path());
        files.Environment().Set("UVN_CONFIG_GLOBAL", kGlobal);
        SetRegistryString(std::string(kProductKey) + "\\Trace", "Level", "1");
    }

    std::string Read(CConfig& config, const char* section, const char* key)
    {
        char out[64] = "untouched";
        return config.GetString(section, key, out, sizeof out, false) == CKR_OK ? out : "(missing)";
    }
};

TEST_F(ReferenceFileTest, ReferenceFileCollectsRegistryKeys)
{
    const std::string reference = files / "reference.cfg";
    // Must be in place before the first view opens, since a later change would not be noticed.
    files.Environment().Set("uvnconfigref", reference);
    // The local file holds no entries, so the lookups below go on to the registry.
    files.Local("");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        Read(config, "Trace", "Level");
        Read(config, "Trace", "Absent");
        Read(config, "Trace", "Level_v61"); // variants are not recorded
        Read(config, "Trace", "Level");
    }
    const std::string recorded = ReadText(reference);
    // Names are recorded with empty values: Level appears without its "1", and Absent appears
    // although the registry does not have it.
    EXPECT_NE(recorded.find("[Trace]\r\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("Level=\r\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("Absent=\r\n"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("_v61"), std::string::npos) << recorded;
    // The first and the last match are at the same place, so the two reads of Level left one line.
    EXPECT_EQ(recorded.find("Level="), recorded.rfind("Level=")) << "recorded once: " << recorded;

    // Views of files only record nothing.
    const std::string before = ReadText(reference);
    // The global source is now a file instead of a registry path, so the read of "x" must leave
    // the reference unchanged.
    files.Environment().Set("UVN_CONFIG_GLOBAL", files.GlobalPath());
    files.Global("[G]\nx=1\n");
    CConfig plain;
    ASSERT_EQ(plain.OpenLocalGlobal(0), CKR_OK);
    Read(plain, "G", "x");
    EXPECT_EQ(ReadText(reference), before);
}

} // namespace

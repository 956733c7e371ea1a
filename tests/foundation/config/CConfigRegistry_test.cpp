// The view over registry configurations: local file over global registry
// key, the policy key over the normal key.
#include "foundation/config/CConfig.h"

#include "foundation/config/ConfigTestFiles.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// The helpers open HKEY_LOCAL_MACHINE themselves, so the two keys here leave the hive out.
const char kProductKey[] = "SOFTWARE\\Mavrosk\\Vexlo";
const char kPolicyKey[] = "SOFTWARE\\Policies\\Mavrosk\\Vexlo";
// The same key as kProductKey, but with the hive in front, which is the form the view takes as a
// path.
const char kGlobal[] = "HKLM\\SOFTWARE\\Mavrosk\\Vexlo";

// Creates the key or opens the one that exists, then stores the text. A failing ASSERT_EQ leaves
// just this helper: the test is marked as failed, but its caller runs on.
void SetRegistryString(const std::string& key, const char* name, const char* value)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    // REG_SZ sizes count the terminating zero, so "1" is stored as two bytes.
    ASSERT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(value),
                             static_cast<uint32_t>(std::strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// The string value as the registry holds it, "(missing)" when absent.
std::string RegistryString(const std::string& key, const char* name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return "(missing)";
    // The buffer is zeroed and one byte of it is held back from the query, so the text ends in a
    // zero even when the stored value has none.
    char data[256] = {};
    uint32_t size = sizeof data - 1;
    uint32_t type = 0;
    const int32_t rc =
        RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<uint8_t*>(data), &size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? std::string(data) : "(missing)";
}

class RegistryConfigTest : public ::testing::Test
{
protected:
    ConfigFiles files;
    // googletest builds a new fixture for each test, so no test sees the registry values of
    // another.
    ScopedTempFolder registry;

    void SetUp() override
    {
        // Set before the first registry call, so that the values written below land in this test's
        // own folder.
        files.Environment().Set("UVN_REGISTRY", registry.Path());
        files.Environment().Set("UVN_CONFIG_GLOBAL", kGlobal);
        // Level gets a different value under each key, so a read shows which key answered; Plain
        // exists under the normal key alone.
        SetRegistryString(std::string(kProductKey) + "\\Trace", "Level", "1");
        SetRegistryString(std::string(kPolicyKey) + "\\Trace", "Level", "2");
        SetRegistryString(std::string(kProductKey) + "\\Trace", "Plain", "normal");
        SetRegistryString(std::string(kProductKey) + "\\SmartCardReader\\PCSC", "Mode", "pcsc");
    }

    std::string Read(CConfig& config, const char* section, const char* key)
    {
        // A key found with an empty value gives "", a failed read "(missing)", so a test can tell
        // the two apart.
        char out[64] = "untouched";
        return config.GetString(section, key, out, sizeof out, false) == CKR_OK ? out : "(missing)";
    }
};

TEST_F(RegistryConfigTest, LocalOverGlobalOverPolicy)
{
    // Level is left out here, so reading it falls through to the registry, while Plain is in both
    // places.
    files.Local("[Trace]\nPlain=local\n");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    EXPECT_EQ(config.GetItem(false)->GetKind(), CONFIG_KIND_REGISTRY);
    EXPECT_EQ(Read(config, "Trace", "Level"), "2") << "the policy value wins";
    EXPECT_EQ(Read(config, "Trace", "Plain"), "local") << "the local file wins";
    // The blank in the section name stands for a key level: the value was stored under
    // SmartCardReader\PCSC.
    EXPECT_EQ(Read(config, "SmartCardReader PCSC", "Mode"), "pcsc");
    EXPECT_TRUE(config.HasSection("SmartCardReader PCSC"));

    // With Level now in all three places (0 local, 1 normal, 2 policy), the local 0 must win.
    files.Local("[Trace]\nLevel=0\n");
    CConfig again;
    ASSERT_EQ(again.OpenLocalGlobal(0), CKR_OK);
    EXPECT_EQ(Read(again, "Trace", "Level"), "0") << "local over policy";
}

TEST_F(RegistryConfigTest, WritableRegistryItemSeesNoPolicy)
{
    CConfig config;
    ASSERT_EQ(config.Open(1, kGlobal), CKR_OK);
    // The same value read 2 through the read-only view above; opened for writing, the item answers
    // from the normal key.
    EXPECT_EQ(Read(config, "Trace", "Level"), "1");
    EXPECT_EQ(config.SetString("Trace", "Level", "3", false), CKR_OK);
    EXPECT_EQ(config.SetString("New Section", "Key", "v", false), CKR_OK);
    EXPECT_EQ(RegistryString(std::string(kProductKey) + "\\Trace", "Level"), "3");
    EXPECT_EQ(RegistryString(std::string(kPolicyKey) + "\\Trace", "Level"), "2");
    // A write maps the blank to a key level just as a read does.
    EXPECT_EQ(RegistryString(std::string(kProductKey) + "\\New\\Section", "Key"), "v");
}

TEST_F(RegistryConfigTest, MissingRegistryKeyIsNoItem)
{
    // Replaces the value from SetUp with a key that no test creates.
    files.Environment().Set("UVN_CONFIG_GLOBAL", "HKLM\\SOFTWARE\\Nobody\\Nothing");
    files.Local("[S]\nK=local\n");
    CConfig config;
    EXPECT_NE(config.OpenLocalGlobal(0), CKR_OK) << "the result is that of the global open";
    EXPECT_EQ(config.GetItem(false), nullptr);
    // The failed result does not close the view: the local item was opened and still answers.
    EXPECT_EQ(Read(config, "S", "K"), "local");
}

TEST_F(RegistryConfigTest, DeletePatternInTheRegistry)
{
    SetRegistryString(std::string(kProductKey) + "\\Card1", "a", "1");
    SetRegistryString(std::string(kProductKey) + "\\Card2", "b", "2");
    CConfig config;
    ASSERT_EQ(config.Open(1, kGlobal), CKR_OK);
    // With a null key name the pattern applies to whole sections, so Card1 and Card2 go and Trace
    // stays.
    EXPECT_EQ(config.Delete("Card*", nullptr), CKR_OK);
    EXPECT_EQ(RegistryString(std::string(kProductKey) + "\\Card1", "a"), "(missing)");
    EXPECT_EQ(RegistryString(std::string(kProductKey) + "\\Card2", "b"), "(missing)");
    EXPECT_EQ(RegistryString(std::string(kProductKey) + "\\Trace", "Plain"), "normal");
}

} // namespace

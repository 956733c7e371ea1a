/*
 * Checks the registry-backed configuration item against a registry that lives in a temporary
 * folder. Each test puts values in on one side, through a writable item or straight into the
 * registry, and reads them back on the other, which pins down both the stored form and the way
 * sections map to keys. Read-only items also consult the parallel policy key, while writable ones
 * work on the normal key alone. The last test covers the helpers that find, check and delete whole
 * key paths. The environment variable set in the fixture must be there before the first registry
 * access.
 */
#include "foundation/config/CConfigReg.h"
#include "foundation/config/ConfigRegistryPath.h"
#include "foundation/helper/RegistryHelper.h"

#include "platform/support/RegistryValues.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The item is opened by a path that names its root, while the direct registry calls get the root
// as a handle and only the rest of the path. The policy key has the same tail below
// SOFTWARE\Policies.
constexpr const char* kItem = "HKLM\\SOFTWARE\\Mavrosk\\Vexlo";
constexpr const char* kKey = "SOFTWARE\\Mavrosk\\Vexlo";
constexpr const char* kPolicy = "SOFTWARE\\Policies\\Mavrosk\\Vexlo";

class ConfigRegTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
    }

    // A value straight into the registry, as an administrator puts it there.
    static void Put(const std::string& key, const char* name, uint32_t type, const std::string& data)
    {
        // The bytes are stored as given, with no terminator added, so callers control the exact
        // size.
        ASSERT_EQ(RegistryWrite(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data.data(),
                                static_cast<uint32_t>(data.size())),
                  0);
    }
    static void PutText(const std::string& key, const char* name, const std::string& text)
    {
        // The terminating zero becomes part of the data: "1" is written as two bytes.
        Put(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
    }
    // A value straight from the registry: type and bytes, or type 0xFFFF
    // when it is missing.
    static std::pair<uint32_t, std::string> Raw(const std::string& key, const char* name)
    {
        return RegistryRawValue(HKEY_LOCAL_MACHINE, key.c_str(), name);
    }

    static std::string Value(CConfigReg& item, const char* section, const char* key, CK_RV* rc = nullptr)
    {
        char out[64];
        std::memset(out, 'x', sizeof(out));
        const CK_RV result = item.GetValue(section, key, out, sizeof(out), false);
        if (rc)
            *rc = result;
        return result == 0 ? std::string(out) : (out[0] == '\0' ? "<none>" : "<not emptied>");
    }

    ScopedTempFolder m_folder;
    // Declared after m_folder and so destroyed before it: the environment object goes before the
    // folder its variable names.
    ScopedEnvironment m_environment;
};

// The entries cover each case: in both keys (Level), only in the normal one (File), only in the
// policy (Server), too long for the buffer (Long) and of a different type in each (Number).
TEST_F(ConfigRegTest, PolicyValuesWinForReadOnlyItemsOnly)
{
    PutText(std::string(kKey) + "\\Trace", "Level", "1");
    PutText(std::string(kPolicy) + "\\Trace", "Level", "2");
    PutText(std::string(kKey) + "\\Trace", "File", "normal.txt");
    PutText(std::string(kPolicy) + "\\Trace", "Server", "policy");
    PutText(std::string(kPolicy) + "\\Trace", "Long", std::string(100, 'p'));
    PutText(std::string(kKey) + "\\Trace", "Long", "short");
    // The length is given because the four bytes contain zeros, at which a plain literal would
    // end.
    Put(std::string(kPolicy) + "\\Trace", "Number", REG_DWORD, std::string("\2\0\0\0", 4));
    PutText(std::string(kKey) + "\\Trace", "Number", "7");

    CConfigReg reader;
    // The lower-case "software" shows that neither the normal key nor the policy key depends on
    // the case of the path.
    ASSERT_EQ(reader.Open(false, "HKLM\\software\\Mavrosk\\Vexlo", false), 0u);
    EXPECT_EQ(Value(reader, "Trace", "Level"), "2");
    EXPECT_EQ(Value(reader, "Trace", "File"), "normal.txt"); // not in the policy: the normal key answers
    EXPECT_EQ(Value(reader, "Trace", "Server"), "policy");
    // A policy value longer than the room is cut, and still wins.
    EXPECT_EQ(Value(reader, "Trace", "Long"), std::string(63, 'p'));
    // A policy value of another type decides as well: no entry.
    CK_RV rc = 0;
    // The normal key holds the text "7", but it is not used as a fallback. The error differs from
    // that of a missing value below.
    EXPECT_EQ(Value(reader, "Trace", "Number", &rc), "<none>");
    EXPECT_EQ(rc, CONFIG_REG_FAILED);
    EXPECT_EQ(Value(reader, "Trace", "Missing", &rc), "<none>");
    EXPECT_EQ(rc, static_cast<CK_RV>(ERROR_FILE_NOT_FOUND));

    // Enumeration lists the item's entries, then the policy's.
    std::vector<std::string> keys;
    char key[64];
    // The call moves the index on itself, so the loop has no step of its own and ends at the first
    // result other than 0.
    for (uint32_t index = 0; reader.EnumEntries("Trace", key, sizeof(key), &index) == 0;)
        keys.push_back(key);
    // Level and Long are listed twice, once for each key. Number comes once, from the normal key
    // where it is text; the policy's REG_DWORD is skipped.
    EXPECT_EQ(keys, (std::vector<std::string>{"Level", "File", "Long", "Number", "Level", "Server", "Long"}));

    CConfigReg writer;
    ASSERT_EQ(writer.Open(true, kItem, false), 0u);
    // A writable item ignores the policy, so it reads back what it wrote and not a value that
    // overrides it.
    EXPECT_EQ(Value(writer, "Trace", "Level"), "1");
    EXPECT_EQ(Value(writer, "Trace", "Server"), "<none>");
    ASSERT_EQ(writer.SetValue("Trace", "Level", "3", false), 0u);
    EXPECT_EQ(Raw(std::string(kPolicy) + "\\Trace", "Level").second, std::string("2\0", 2)); // never written
    EXPECT_EQ(Value(writer, "Trace", "Level"), "3");
    // The normal value is "3" by now, but the reader still answers with the policy's "2".
    EXPECT_EQ(Value(reader, "Trace", "Level"), "2");
}

TEST_F(ConfigRegTest, PolicyDataEntriesWinAndOnlyBinaryValuesAreData)
{
    // Every byte value, zero included, so the content survives only if its length is carried along
    // and nothing treats it as text.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    {
        CConfigReg writer;
        ASSERT_EQ(writer.Open(true, kItem, false), 0u);
        ASSERT_EQ(writer.SetData("Picture", bytes.data(), bytes.size()), 0u);
        ASSERT_EQ(writer.SetData("Logo", "LOGO", 4), 0u);
        // Puts a text value into the same key that holds the data entries; only its type tells it
        // apart.
        ASSERT_EQ(writer.SetValue("_DATA", "NotData", "text", false), 0u);
        EXPECT_EQ(Raw(std::string(kKey) + "\\_DATA", "Picture"), std::make_pair(REG_BINARY, bytes));
    }
    Put(std::string(kPolicy) + "\\_DATA", "Logo", REG_BINARY, "POLICY");

    CConfigReg reader;
    ASSERT_EQ(reader.Open(false, kItem, false), 0u);
    uint8_t* data = nullptr;
    size_t count = 0;
    // Stored as "Picture": names of data entries are found in any case.
    ASSERT_EQ(reader.GetData("picture", &data, &count), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), bytes);
    // The buffer belongs to the caller and is released with free, before the next call overwrites
    // the pointer.
    std::free(data);
    ASSERT_EQ(reader.GetData("Logo", &data, &count), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "POLICY");
    std::free(data);
    EXPECT_NE(reader.GetData("NotData", &data, &count), 0u);
    // The pointer still held the freed Logo buffer before this call, so null shows that a failure
    // resets it.
    EXPECT_EQ(data, nullptr);

    std::vector<std::string> names;
    char name[32];
    for (uint32_t index = 0; reader.EnumDataNames(name, sizeof(name), &index) == 0;)
        names.push_back(name);
    // Logo exists in both keys but is listed once, unlike the entries of EnumEntries. NotData is
    // left out because it is not binary.
    EXPECT_EQ(names, (std::vector<std::string>{"Picture", "Logo"}));
    // "_DATA" is never a section.
    char section[64];
    char key[64];
    uint32_t index = 0;
    // The first call already fails, although "_DATA" holds a text value that would count as an
    // entry in any other section.
    EXPECT_NE(reader.EnumAll(section, sizeof(section), key, sizeof(key), &index), 0u);

    CConfigReg writer;
    ASSERT_EQ(writer.Open(true, kItem, false), 0u);
    ASSERT_EQ(writer.DeleteData("Picture"), 0u);
    EXPECT_EQ(Raw(std::string(kKey) + "\\_DATA", "Picture").first, 0xFFFFu);
}

// The first blank of a section name separates a key from its subkey: "SmartCardReader PCSC"
// becomes SmartCardReader\PCSC.
TEST_F(ConfigRegTest, ASectionWithABlankIsTwoKeyLevels)
{
    const std::string longSection = "Long " + std::string(59, 's'); // 64 characters: used as it is
    {
        CConfigReg writer;
        ASSERT_EQ(writer.Open(true, kItem, false), 0u);
        ASSERT_EQ(writer.SetValue("SmartCardReader PCSC", "Driver", "pcsc lite", false), 0u);
        ASSERT_EQ(writer.SetValue("SmartCardReader", "Enable", "1", false), 0u);
        ASSERT_EQ(writer.SetValue("Trace Call First", "x", "y", false), 0u); // only the first blank
        ASSERT_EQ(writer.SetValue(longSection.c_str(), "k", "v", false), 0u);
        EXPECT_TRUE(writer.HasSection("SmartCardReader PCSC"));
        EXPECT_TRUE(writer.HasSection("smartcardreader pcsc"));
        // The first level exists, but that is not enough: the subkey must be there too.
        EXPECT_FALSE(writer.HasSection("SmartCardReader Other"));
    }
    EXPECT_EQ(Raw(std::string(kKey) + "\\SmartCardReader\\PCSC", "Driver"),
              std::make_pair(REG_SZ, std::string("pcsc lite\0", 10)));
    EXPECT_EQ(Raw(std::string(kKey) + "\\Trace\\Call First", "x").first, REG_SZ);
    EXPECT_EQ(Raw(std::string(kKey) + "\\" + longSection, "k").first, REG_SZ);

    CConfigReg reader;
    ASSERT_EQ(reader.Open(false, kItem, false), 0u);
    EXPECT_EQ(Value(reader, "SmartCardReader PCSC", "driver"), "pcsc lite");

    // Enumeration maps the levels back: a section's own values, then those
    // of its subkeys; non-string values are no entries.
    Put(std::string(kKey) + "\\SmartCardReader", "Count", REG_DWORD, std::string(4, '\0'));
    PutText(std::string(kKey) + "\\SmartCardReader\\Zeta", "z", "1");
    std::vector<std::string> entries;
    // Room for the section of 64 characters and its terminating zero.
    char section[80];
    char key[32];
    for (uint32_t index = 0; reader.EnumAll(section, sizeof(section), key, sizeof(key), &index) == 0;)
        entries.push_back(std::string(section) + "/" + key);
    // The sections come in name order, although the long one was written last. Count is missing
    // because it is a REG_DWORD.
    EXPECT_EQ(entries, (std::vector<std::string>{longSection + "/k", "SmartCardReader/Enable",
                                                 "SmartCardReader PCSC/Driver", "SmartCardReader Zeta/z",
                                                 "Trace Call First/x"}));

    // With raw names a blank is just a character of the key name.
    CConfigReg raw;
    ASSERT_EQ(raw.Open(true, kItem, false), 0u);
    raw.SetRawNames();
    ASSERT_EQ(raw.SetValue("Raw Name", "k", "v", false), 0u);
    EXPECT_EQ(Raw(std::string(kKey) + "\\Raw Name", "k").first, REG_SZ);
    // The backslash goes through as it is and reaches the key that the mapped name
    // "SmartCardReader PCSC" created.
    EXPECT_EQ(Value(raw, "SmartCardReader\\PCSC", "Driver"), "pcsc lite");
}

TEST_F(ConfigRegTest, OnlyStringValuesAreEntries)
{
    PutText(std::string(kKey) + "\\General", "Name", "x");
    Put(std::string(kKey) + "\\General", "Flags", REG_DWORD, std::string("\1\0\0\0", 4));
    // REG_EXPAND_SZ holds text as well, but it does not count as a string value here.
    Put(std::string(kKey) + "\\General", "Path", REG_EXPAND_SZ, std::string("%HOME%\0", 7));
    PutText(std::string(kKey) + "\\General", "Last", "y");
    CConfigReg reader;
    ASSERT_EQ(reader.Open(false, kItem, false), 0u);
    std::vector<std::string> keys;
    char key[32];
    for (uint32_t index = 0; reader.EnumEntries("General", key, sizeof(key), &index) == 0;)
        keys.push_back(key);
    // The two values of other types in the middle are stepped over and do not end the enumeration
    // before "Last".
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Last"}));
    CK_RV rc = 0;
    EXPECT_EQ(Value(reader, "General", "Flags", &rc), "<none>");
    EXPECT_EQ(rc, CONFIG_REG_FAILED);
}

TEST_F(ConfigRegTest, ValuesOfAnyTextRoundTrip)
{
    // Equals signs, brackets, quotes, a backslash and comment signs could upset a text format, and
    // the last two bytes are one UTF-8 character. The key name below has such characters as well.
    const std::string text = "a=b [c] <d> \"e\" \\f ; #g \xC3\xA9";
    CConfigReg writer;
    ASSERT_EQ(writer.Open(true, kItem, false), 0u);
    ASSERT_EQ(writer.SetValue("S", "k=1 [x]", text.c_str(), false), 0u);
    ASSERT_EQ(writer.AddEntry("S", "Empty", nullptr), 0u);
    EXPECT_EQ(Value(writer, "S", "k=1 [x]"), text);
    EXPECT_EQ(Value(writer, "S", "Empty"), "");
}

// Delete with a null key removes the whole section, otherwise just the one entry. "Parent Child"
// is a subkey of "Parent", so the parent can go only after the child.
TEST_F(ConfigRegTest, DeletingASectionLeavesOneWithSubkeys)
{
    CConfigReg writer;
    ASSERT_EQ(writer.Open(true, kItem, false), 0u);
    ASSERT_EQ(writer.SetValue("Parent", "a", "1", false), 0u);
    ASSERT_EQ(writer.SetValue("Parent Child", "b", "2", false), 0u);
    EXPECT_NE(writer.Delete("Parent", nullptr), 0u);
    // The refused deletion has not removed the section's own values either.
    EXPECT_EQ(Value(writer, "Parent", "a"), "1");
    ASSERT_EQ(writer.Delete("Parent Child", "b"), 0u);
    EXPECT_EQ(Value(writer, "Parent Child", "b"), "<none>");
    // Deleting its last entry left the section in place, so it takes a call of its own.
    ASSERT_EQ(writer.Delete("Parent Child", nullptr), 0u);
    EXPECT_FALSE(writer.HasSection("Parent Child"));
    ASSERT_EQ(writer.Delete("Parent", nullptr), 0u);
    EXPECT_FALSE(writer.HasSection("Parent"));
}

TEST_F(ConfigRegTest, OpeningFollowsThePathRules)
{
    CConfigReg item;
    // The path has 264 characters. It and the two paths without a key below the root are refused
    // as such, with a code other than that of a well-formed path whose key is missing.
    EXPECT_EQ(item.Open(false, ("HKLM\\SOFTWARE\\" + std::string(250, 'k')).c_str(), false),
              CONFIG_REG_FAILED);
    EXPECT_EQ(item.Open(false, "HKLM", false), CONFIG_REG_FAILED);
    EXPECT_EQ(item.Open(false, "HKLM\\", false), CONFIG_REG_FAILED);
    // Opening read-only does not create the key, whereas the writable open below succeeds on a
    // path that is not there yet.
    EXPECT_EQ(item.Open(false, kItem, false), static_cast<CK_RV>(ERROR_FILE_NOT_FOUND));

    // An unknown root name is the local machine.
    ASSERT_EQ(item.Open(true, "HKXY\\SOFTWARE\\Test", false), 0u);
    ASSERT_EQ(item.SetValue("S", "k", "v", false), 0u);
    EXPECT_EQ(Raw("SOFTWARE\\Test\\S", "k").first, REG_SZ);
    EXPECT_EQ(item.GetKind(), CONFIG_KIND_REGISTRY);
    EXPECT_STREQ(item.GetPath(), "");
    EXPECT_FALSE(item.IsForeignName());
    size_t size = 0;
    EXPECT_EQ(item.GetContent(nullptr, &size), CKR_FUNCTION_FAILED);
    EXPECT_EQ(item.SetContent("x", 1), CKR_FUNCTION_FAILED);

    // A read-only item refuses every write with the access error.
    CConfigReg reader;
    ASSERT_EQ(reader.Open(false, "HKLM\\SOFTWARE\\Test", false), 0u);
    const CK_RV denied = static_cast<CK_RV>(ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.SetValue("S", "k", "changed", false), denied);
    // The section does not exist, yet the access error is reported and not a missing key.
    EXPECT_EQ(reader.SetValue("New", "k", "changed", false), denied);
    EXPECT_EQ(reader.SetData("d", "x", 1), denied);
    EXPECT_EQ(reader.Delete("S", "k"), denied);
    EXPECT_EQ(Value(reader, "S", "k"), "v");

    // Closing with release forgets the keys.
    ASSERT_EQ(reader.Close(true), 0u);
    // A null buffer of size 0 is accepted and still gives an error, as does the read with a real
    // buffer.
    EXPECT_NE(reader.GetValue("S", "k", nullptr, 0, false), 0u);
    char out[8];
    EXPECT_NE(reader.GetValue("S", "k", out, sizeof(out), false), 0u);
}

TEST_F(ConfigRegTest, RegistryPathsOfTheConfiguration)
{
    char path[260];
    // The result tells whether the key exists; the path is filled in either way.
    EXPECT_FALSE(ConfigGetRegistryGlobalPath(path, sizeof(path)));
    EXPECT_STREQ(path, "HKLM\\SOFTWARE\\Mavrosk\\Vexlo");
    PutText(kKey, "x", "1");
    EXPECT_TRUE(ConfigGetRegistryGlobalPath(path, sizeof(path)));
    // The long root name and other letter case lead to the same key.
    EXPECT_TRUE(RegistryKeyPathExists("HKEY_LOCAL_MACHINE\\software\\MAVROSK\\vexlo"));
    // SOFTWARE is there as a parent of the key just written, but a path of a single level below
    // the root is not reported as existing.
    EXPECT_FALSE(RegistryKeyPathExists("HKLM\\SOFTWARE"));
    EXPECT_FALSE(RegistryKeyPathExists("HKCU\\SOFTWARE\\Mavrosk\\Vexlo"));

    // Deleting a key takes along the parents it leaves empty, up to the
    // first one that still holds something.
    PutText("SOFTWARE\\Keep", "k", "1");
    PutText("SOFTWARE\\A\\B\\C\\D", "k", "1");
    PutText("SOFTWARE\\A\\Other", "k", "1");
    // C goes together with its subkey D. B is then empty and goes too, while A stays because it
    // still holds Other.
    ASSERT_TRUE(RegistryDeleteKeyPath("HKLM\\SOFTWARE\\A\\B\\C"));
    EXPECT_FALSE(RegistryKeyPathExists("HKLM\\SOFTWARE\\A\\B"));
    EXPECT_TRUE(RegistryKeyPathExists("HKLM\\SOFTWARE\\A"));
    EXPECT_FALSE(RegistryDeleteKeyPath("HKLM\\SOFTWARE\\A\\B\\C"));
    // Now A is left empty and goes as well. The climb ends at SOFTWARE, which still holds Keep.
    ASSERT_TRUE(RegistryDeleteKeyPath("HKLM\\SOFTWARE\\A\\Other"));
    EXPECT_FALSE(RegistryKeyPathExists("HKLM\\SOFTWARE\\A"));
    EXPECT_TRUE(RegistryKeyPathExists("HKLM\\SOFTWARE\\Keep"));
}

} // namespace

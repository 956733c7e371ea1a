/*
 * Checks the registry helper functions: setting values from text notation, deleting, reading back
 * strings and numbers, and enumerating subkeys. The fixture points UVN_REGISTRY at a temporary
 * folder before a test touches the registry and hooks the trace output into g_lines. A test then
 * writes through the helpers and compares three things: the return code, the stored type and bytes
 * from Raw, and in some cases the trace line. Order matters within a test, since later steps build
 * on keys that earlier ones wrote or removed.
 */
#include "foundation/helper/RegistryHelper.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"

#include "platform/support/RegistryValues.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Shared by the callback and the tests at file scope, because the trace hook is a plain function
// with no object to write to. SetUp empties it for each fixture test.
std::vector<std::string> g_lines;

void RecordLine(const char* line, int32_t length)
{
    // The length given by the caller decides how much is copied, not a terminator. The line keeps
    // its newline, which is why the expected texts end in \n.
    g_lines.emplace_back(line, static_cast<size_t>(length));
}

class RegistryHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test writes or deletes
        // keys without a folder of its own.
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
        g_lines.clear();
        TraceSetCallback(RecordLine);
    }
    // gtest calls this even when SetUp failed. Without it the callback would stay installed and go
    // on filling g_lines after the fixture is gone.
    void TearDown() override { TraceSetCallback(nullptr); }

    // Type and bytes of a value, or type 0xFFFF when it is missing.
    static std::pair<uint32_t, std::string> Raw(HKEY root, const char* key, const char* name)
    {
        return RegistryRawValue(root, key, name);
    }
    static bool KeyExists(HKEY root, const char* key) { return RegistryKeyExists(root, key); }

    // Members are destroyed in reverse order, so m_environment goes before the folder that its
    // variable names. Keep this order.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

// Root names match in any letter case, short or long. HKEY_CURRENT_CONFIG, a path without a root
// name and a null path all end up at HKEY_LOCAL_MACHINE. No registry is opened, so the fixture is
// not needed.
TEST(RegistryRootFromPath, RootNamesAndEverythingElse)
{
    const struct
    {
        const char* path;
        HKEY root;
    } cases[] = {
        {"HKU\\S-1-5-18\\Software", HKEY_USERS}, {"HKEY_USERS\\.DEFAULT", HKEY_USERS},
        {"hkcu\\Software", HKEY_CURRENT_USER},   {"HKEY_CURRENT_USER\\Software", HKEY_CURRENT_USER},
        {"HKCR\\CLSID", HKEY_CLASSES_ROOT},      {"HKEY_CLASSES_ROOT\\*", HKEY_CLASSES_ROOT},
        {"HKLM\\SOFTWARE", HKEY_LOCAL_MACHINE},  {"HKEY_CURRENT_CONFIG\\Software", HKEY_LOCAL_MACHINE},
        {"SOFTWARE\\X", HKEY_LOCAL_MACHINE},     {nullptr, HKEY_LOCAL_MACHINE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegistryRootFromPath(c.path), c.root) << (c.path ? c.path : "null");
}

TEST_F(RegistryHelperTest, ValuesFromTheirTextNotation)
{
    const char* key = "Software\\Notation";
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "Number", "dword:1a"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "Bytes", "hex:01,02,ff"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "Text", "plain text"), 0);
    // A null text still creates the value: an empty string whose only byte is the terminator.
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "Empty", nullptr), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "@", "default"), 0);
    // The digits after dword: are hexadecimal, so 1a is 26, stored with the lowest byte first as
    // 1a 00 00 00. The explicit length 4 is needed because the string constructor would otherwise
    // stop at the first zero byte.
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Number"), std::make_pair(REG_DWORD, std::string("\x1a\0\0\0", 4)));
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Bytes"), std::make_pair(REG_BINARY, std::string("\x01\x02\xff")));
    // Stored texts include their terminator: ten characters and one NUL make 11 bytes.
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Text"), std::make_pair(REG_SZ, std::string("plain text\0", 11)));
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Empty"), std::make_pair(REG_SZ, std::string(1, '\0')));
    // The name "@" given to the setter addresses the default value, which is read back here under
    // the empty name.
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, ""), std::make_pair(REG_SZ, std::string("default\0", 8)));
    // The trace shows the number in decimal, although it was given as hexadecimal.
    EXPECT_NE(std::find(g_lines.begin(), g_lines.end(), "Registry - Set 'Software\\Notation\\Number' = 26\n"),
              g_lines.end());
    EXPECT_NE(std::find(g_lines.begin(), g_lines.end(),
                        "Registry - Set 'Software\\Notation\\Bytes' 3 bytes of data\n"),
              g_lines.end());

    // "@" with an empty text removes the default value.
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "@", ""), 0);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "").first, 0xFFFFu);
    // A number text too long for any DWORD sets nothing and says so.
    EXPECT_EQ(RegistrySetValue(HKEY_CURRENT_USER, key, "Long", "dword:12345678901234"),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Long").first, 0xFFFFu);
    // The plain string setter reads no notation.
    ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, key, "Literal", "dword:1"), 0);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, key, "Literal").first, REG_SZ);
}

TEST_F(RegistryHelperTest, DeletePathTakesAKeyOrAValue)
{
    // The nested keys give the later deletion of Test a subtree to remove, and Beside is the
    // neighbour that must survive it.
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Test\\Sub\\Deeper", "v", "1"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Test", "Name", "1"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Test", "Other", "1"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Beside", "v", "1"), 0);

    // Without a trailing backslash the last part names a value: key Software\Test, value Name.
    ASSERT_EQ(RegistryDeletePath("HKCU\\Software\\Test\\Name"), 0);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\Test", "Name").first, 0xFFFFu);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\Test", "Other").first, REG_SZ);
    EXPECT_EQ(g_lines.back(), "Registry - Delete value success 'Software\\Test' > 'Name'\n");

    // The trailing backslash turns the last part into a key, which goes together with its subkeys.
    // The trace still words it as a value, with the parent first.
    ASSERT_EQ(RegistryDeletePath("HKCU\\Software\\Test\\"), 0);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Test"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Beside"));
    EXPECT_EQ(g_lines.back(), "Registry - Delete value success 'Software' > 'Test'\n");

    EXPECT_EQ(RegistryDeletePath("HKCU\\Software\\Test\\"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(g_lines.back(), "Registry - Delete value failed 'Software' > 'Test' (0x00000002)\n");
    // Deleting a value of a missing key creates nothing.
    EXPECT_EQ(RegistryDeletePath("HKCU\\Software\\Missing\\Name"), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Missing"));

    // Paths without a key never reach the hive as a whole.
    for (const char* path : {"HKCU", "HKCU\\", "HKCU\\\\", "HKCU\\Software"})
        EXPECT_EQ(RegistryDeletePath(path), -1) << path;
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Beside"));
    // Registry key names are limited to 255 characters, so a name of 256 is refused with -1
    // instead of a system error code.
    EXPECT_EQ(RegistryDelete(HKEY_CURRENT_USER, std::string(256, 'k').c_str(), nullptr), -1);

    // A key directly under the root.
    ASSERT_EQ(RegistryDelete(HKEY_CURRENT_USER, "Software", nullptr), 0);
    EXPECT_EQ(g_lines.back(), "Registry - Delete key success 'Software'\n");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software"));
}

TEST_F(RegistryHelperTest, DeleteSubkeysKeepsTheKeyAndItsValues)
{
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, "Top\\A\\B", "v", "1"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, "Top\\C", "v", "1"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, "Top", "own", "1"), 0);
    // A has a child of its own, so the deletion must go deeper than one level.
    ASSERT_EQ(RegistryDeleteSubkeys(HKEY_LOCAL_MACHINE, "Top"), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Top\\A"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Top\\C"));
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, "Top", "own").first, REG_SZ);
    EXPECT_FALSE(RegistryKeyIsEmpty(HKEY_LOCAL_MACHINE, "Top"));
    // An empty path would mean everything below the root. It is refused, and Top is still there
    // afterwards.
    EXPECT_EQ(RegistryDeleteSubkeys(HKEY_LOCAL_MACHINE, ""), -1);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Top"));

    ASSERT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Top", "own"), 0);
    EXPECT_TRUE(RegistryKeyIsEmpty(HKEY_LOCAL_MACHINE, "Top"));
    // A missing key does not count as empty, so a false result does not prove that the key exists.
    EXPECT_FALSE(RegistryKeyIsEmpty(HKEY_LOCAL_MACHINE, "Nowhere"));
}

TEST_F(RegistryHelperTest, ReadingStringsAndNumbers)
{
    m_environment.Set("UVN_REG_TEST", "expanded");
    const char* key = "SOFTWARE\\Read";
    // 17 bytes: 14 for the variable with its percent signs, two for "/x" and one for the
    // terminator.
    const std::string expand("%UVN_REG_TEST%/x\0", 17);
    ASSERT_EQ(RegistryWrite(HKEY_LOCAL_MACHINE, key, "Expand", REG_EXPAND_SZ, expand.data(), 17), 0);
    ASSERT_EQ(RegistryWrite(HKEY_LOCAL_MACHINE, key, "Bare", REG_SZ, "abcd", 4), 0); // no terminator
    ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, key, "Type", 24), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, key, "Text", "7"), 0);

    char buffer[32];
    uint32_t size = sizeof(buffer);
    ASSERT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Expand", buffer, &size), 0);
    EXPECT_STREQ(buffer, "expanded/x");
    // The size is both input and output. After an expansion it still holds the capacity passed in,
    // not the length of the text, so it is set again before later calls.
    EXPECT_EQ(size, sizeof(buffer));
    size = 17; // the value fits, its expansion (11 bytes) as well
    ASSERT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Expand", buffer, &size), 0);
    EXPECT_STREQ(buffer, "expanded/x");
    // 40 letters, "/x" and the terminator need 43 bytes, more than the 32 in the buffer.
    m_environment.Set("UVN_REG_TEST", std::string(40, 'e'));
    size = sizeof(buffer); // the expansion does not fit: the value stays as stored
    ASSERT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Expand", buffer, &size), 0);
    EXPECT_STREQ(buffer, "%UVN_REG_TEST%/x");

    // A value without terminator is terminated, or refused when no room is
    // left for one.
    size = 5;
    ASSERT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Bare", buffer, &size), 0);
    EXPECT_STREQ(buffer, "abcd");
    // The size reports the four stored bytes and leaves out the terminator that the read added.
    EXPECT_EQ(size, 4u);
    // The four bytes would fit, but not the terminator. The buffer comes back as an empty string,
    // so a caller never sees a partial text.
    size = 4;
    EXPECT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Bare", buffer, &size), ERROR_MORE_DATA);
    EXPECT_STREQ(buffer, "");
    size = 3;
    EXPECT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "Bare", buffer, &size), ERROR_MORE_DATA);
    EXPECT_STREQ(buffer, "");
    size = sizeof(buffer);
    EXPECT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, key, "None", buffer, &size), ERROR_FILE_NOT_FOUND);

    // 99 is a marker: it shows that the call really wrote its result, including the zero it leaves
    // when the value is not a number.
    uint64_t number = 99;
    ASSERT_EQ(RegistryGetNumber(HKEY_LOCAL_MACHINE, key, "Type", &number), 0);
    EXPECT_EQ(number, 24u);
    number = 99;
    // Takes neither root nor value name, and finds the Type value written above under
    // HKEY_LOCAL_MACHINE.
    ASSERT_EQ(RegistryReadType(key, &number), 0);
    EXPECT_EQ(number, 24u);
    number = 99;
    EXPECT_EQ(RegistryGetNumber(HKEY_LOCAL_MACHINE, key, "Text", &number), -1);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(RegistryGetNumber(HKEY_LOCAL_MACHINE, key, "None", &number), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegistryReadType("SOFTWARE\\Nowhere", &number), ERROR_FILE_NOT_FOUND);

    // The same reads serve the file and folder helpers.
    std::string value;
    m_environment.Set("UVN_REG_TEST", "again");
    EXPECT_TRUE(HelperReadRegistryString(key, "Expand", value));
    EXPECT_EQ(value, "again/x");
    EXPECT_TRUE(HelperReadRegistryString(key, "Bare", value));
    EXPECT_EQ(value, "abcd");
    // A DWORD is not turned into text; the read reports failure.
    EXPECT_FALSE(HelperReadRegistryString(key, "Type", value));
}

TEST_F(RegistryHelperTest, EnumeratingKeysRaisesTheIndexEveryTime)
{
    for (const char* path : {"Enum\\b", "Enum\\A", "Enum\\c"})
        ASSERT_EQ(RegistrySetValue(HKEY_USERS, path, "v", "1"), 0);
    HKEY key = nullptr;
    // A failed open leaves the handle null, so there is nothing to close.
    EXPECT_FALSE(RegistryOpenKeyForEnum(HKEY_USERS, "Nowhere", &key));
    EXPECT_EQ(key, nullptr);
    ASSERT_TRUE(RegistryOpenKeyForEnum(HKEY_USERS, "Enum", &key));
    std::vector<std::string> names;
    char name[8];
    uint32_t index = 0;
    while (RegistryEnumKey(key, name, sizeof(name), &index))
        names.push_back(name);
    // The names come back sorted, not in the order b, A, c in which they were created.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    // Three successful calls and the one that ended the loop make 4: a call that returns false
    // also raises the index.
    EXPECT_EQ(index, 4u);
    index = 0;
    // One byte holds only a terminator, so even "A" does not fit. The result is false, just as at
    // the end of the list, but the index moves on.
    EXPECT_FALSE(RegistryEnumKey(key, name, 1, &index)); // no room
    EXPECT_EQ(index, 1u);
    // The caller owns the handle from RegistryOpenKeyForEnum and has to close it.
    RegCloseKey(key);
}

} // namespace

/*
 * Exercises a Windows-style registry that is kept in hive files, one for each root key, by calling
 * the Reg functions and often by looking at the files behind them. The fixture points UVN_REGISTRY
 * at a temporary folder before a test body runs, so tests share no keys. Small helpers wrap
 * creating, setting and querying, and Key closes handles when a scope ends. Some tests go beyond a
 * single process: they read a copied hive, write from several processes and threads at once, kill
 * a writer halfway or damage the file on purpose.
 */
#include "platform/Registry.h"

#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

// Every test gets registry folders of its own.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs without a folder of its
        // own.
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
    }
    // The write function is set through a free function and not held by the fixture, so it is
    // cleared here to keep one test's replacement out of the next.
    void TearDown() override { RegistrySetWriteFunction(nullptr); }

    std::string HivePath(HKEY root)
    {
        std::string path;
        // EXPECT instead of ASSERT, because ASSERT can be used only in functions that return void.
        EXPECT_TRUE(RegistryHiveFile(root, path));
        return path;
    }
    // Reads the bytes unchanged; a file that cannot be opened gives an empty string.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Declared before m_environment and so destroyed after it: the folder object outlives the
    // setting that names it.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

// Closes a key at the end of the scope.
struct Key
{
    // Filled directly by the Reg calls. Set it to nullptr after closing by hand, or the destructor
    // closes it again; for the same reason pass a Key by reference, since a copy would close the
    // same handle.
    HKEY handle = nullptr;
    ~Key()
    {
        if (handle)
            RegCloseKey(handle);
    }
};

// Also makes the missing levels of the path. Pass a fresh Key: a handle it already holds is
// overwritten, not closed.
int32_t Create(HKEY root, const char* path, Key& key, uint32_t access = KEY_ALL_ACCESS)
{
    return RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key.handle, nullptr);
}

// Stores exactly the bytes of the string, with no terminator added: "1" becomes one byte, while
// std::string("abcdef\0", 7) stores its zero as well.
int32_t Set(HKEY key, const char* name, uint32_t type, const std::string& data)
{
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()));
}

int32_t Query(HKEY key, const char* name, uint32_t& type, std::string& data)
{
    uint32_t size = 0;
    // Without a buffer the call only reports the size needed; the second call then fetches the
    // data.
    int32_t rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (rc != 0)
        return rc;
    data.assign(size, '\0');
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
    // The second call sets size to what it delivered, so the string is cut to that length.
    data.resize(size);
    return rc;
}

// Gives the bytes as stored. A key that cannot be opened and a value that cannot be read both give
// "<missing>", which then appears in the failed comparison.
std::string StringValue(HKEY root, const char* path, const char* name)
{
    Key key;
    uint32_t type = 0;
    std::string data;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key.handle) != 0 || Query(key.handle, name, type, data) != 0)
        return "<missing>";
    return data;
}

// Builds 256 + 8 + 5 + 4 = 273 bytes with every byte value, text, a run of zeros and a run of
// 0xff, so that storage relying on terminators, line ends or markers would lose some of it.
std::string AllBytes()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes + "UVNREG1\n" + std::string(5, '\0') + "\xff\xff\xff\xff";
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsThroughTheHiveFile)
{
    // The empty name is the key's default value. The last entry combines a type without a constant
    // with a name holding an equals sign, a backslash, quotes and line breaks.
    const struct
    {
        const char* name;
        uint32_t type;
        // Lengths are given so that zero bytes inside the data count. The first text takes 7 bytes
        // in UTF-8 plus its terminator, 8 in all; its literal is split because the "e" would
        // otherwise be read as part of the hex escape before it.
        std::string data;
    } values[] = {
        {"Text", REG_SZ,
         std::string("Gr\xC3\xBC\xC3\x9F"
                     "e\0",
                     8)},
        {"Expand", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9)},
        {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"Wide", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"Blob", REG_BINARY, AllBytes()},
        {"Nothing", REG_NONE, std::string()},
        {"", REG_SZ, std::string("default\0", 8)},
        {"odd=name \\ \"quoted\"\n\r\xC3\xA9", 0x12345678u, std::string("\r\n\0[x]", 6)},
    };
    {
        // The inner scope closes the key before the hive file is copied.
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Test", key), 0);
        for (const auto& v : values)
            ASSERT_EQ(Set(key.handle, v.name, v.type, v.data), 0) << v.name;
    }
    // Another registry folder holding a copy of the hive file alone must
    // read the same values: they live in the file, not in this process.
    ScopedTempFolder copy;
    std::filesystem::copy_file(HivePath(HKEY_CURRENT_USER), copy / "HKCU.hive");
    // Works only if the registry looks at the variable again on later calls instead of keeping the
    // first folder.
    m_environment.Set("UVN_REGISTRY", copy.Path());
    Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, KEY_READ, &key.handle), 0);
    for (const auto& v : values)
    {
        uint32_t type = 0;
        std::string data;
        ASSERT_EQ(Query(key.handle, v.name, type, data), 0) << v.name;
        EXPECT_EQ(type, v.type) << v.name;
        EXPECT_EQ(data, v.data) << v.name;
    }
    uint32_t count = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key.handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                               nullptr, nullptr, nullptr, nullptr),
              0);
    // All nine, the default value included; an extra entry that the loop above cannot see would
    // show here.
    EXPECT_EQ(count, std::size(values));
}

TEST_F(RegistryTest, ErrorCodesFollowWindows)
{
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", key), 0);
    ASSERT_EQ(Set(key.handle, "Name", REG_SZ, std::string("abcdef\0", 7)), 0);

    Key missing;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &missing.handle),
              ERROR_FILE_NOT_FOUND);
    // A failed open leaves the handle null, so the destructor has nothing to close.
    EXPECT_EQ(missing.handle, nullptr);
    uint32_t type = 0;
    uint8_t buffer[16] = {};
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(RegQueryValueExA(key.handle, "Other", nullptr, &type, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(key.handle, "Other"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody"), ERROR_FILE_NOT_FOUND);

    // Too small: the size needed comes back.
    size = 6;
    EXPECT_EQ(RegQueryValueExA(key.handle, "Name", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    // The stored terminator counts, so the six letters need exactly 7 bytes.
    size = 7;
    EXPECT_EQ(RegQueryValueExA(key.handle, "Name", nullptr, &type, buffer, &size), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "abcdef");

    char name[8];
    uint32_t nameSize = 4; // "Name" needs 5 with its terminator
    EXPECT_EQ(RegEnumValueA(key.handle, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    nameSize = 5;
    EXPECT_EQ(RegEnumValueA(key.handle, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 0);
    // The size goes in as room including the terminator, 5, and comes out as the length without
    // it, 4.
    EXPECT_EQ(nameSize, 4u);
    nameSize = sizeof(name);
    EXPECT_EQ(RegEnumValueA(key.handle, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    Key vendor;
    // Opened in another case and for reading only, which the refused writes below depend on.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\vendor", 0, KEY_READ, &vendor.handle), 0);
    // Seven letters need 8 with the terminator, so 7 is one too few.
    nameSize = 7; // "Product"
    EXPECT_EQ(RegEnumKeyExA(vendor.handle, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    nameSize = 8;
    EXPECT_EQ(RegEnumKeyExA(vendor.handle, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // A key opened for reading cannot be written; a key with subkeys
    // cannot be deleted on its own.
    EXPECT_EQ(Set(vendor.handle, "X", REG_SZ, "1"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(vendor.handle, "X"), ERROR_ACCESS_DENIED);
    Key child;
    EXPECT_EQ(RegCreateKeyExA(vendor.handle, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child.handle,
                              nullptr),
              ERROR_ACCESS_DENIED);
    // Vendor still holds Product.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor"), ERROR_ACCESS_DENIED);

    // Malformed paths and arguments.
    const std::string longName(256, 'k');
    for (const char* path : {"\\SOFTWARE", "SOFTWARE\\\\Vendor", longName.c_str()})
    {
        Key bad;
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, path, bad), ERROR_INVALID_PARAMETER) << path;
    }
    // A buffer without a size pointer is refused, as its room is unknown.
    EXPECT_EQ(RegQueryValueExA(key.handle, "Name", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
    // An empty subkey would mean the root itself.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_INVALID_PARAMETER);

    // A handle whose key went away, and one that was closed.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor"), 0);
    size = sizeof(buffer);
    EXPECT_EQ(RegQueryValueExA(key.handle, "Name", nullptr, &type, buffer, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(Set(key.handle, "Name", REG_SZ, "x"), ERROR_KEY_DELETED);
    // The handle outlives its key: it can still be closed, once. Only after that does the error
    // change from a deleted key to an invalid handle.
    ASSERT_EQ(RegCloseKey(key.handle), 0);
    EXPECT_EQ(RegCloseKey(key.handle), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(key.handle, "Name", REG_SZ, "x"), ERROR_INVALID_HANDLE);
    // Already closed above, so the destructor must not try again.
    key.handle = nullptr;
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\MixedCase", key), 0);
        ASSERT_EQ(Set(key.handle, "ValueName", REG_SZ, "first"), 0);
        ASSERT_EQ(Set(key.handle, "VALUENAME", REG_SZ, "second"), 0); // replaces, keeps the spelling
    }
    // Tells whether the key was created or opened; 0 is neither of the two answers.
    uint32_t disposition = 0;
    Key again;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\mixedcase", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &again.handle, &disposition),
              0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, "software\\MIXEDCASE", "valuename"), "second");

    char name[32];
    uint32_t size = sizeof(name);
    ASSERT_EQ(RegEnumValueA(again.handle, 0, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "ValueName");
    // The call before left the name's length, 9, in size. Unless it is reset to the full buffer,
    // the next call would see too little room.
    size = sizeof(name);
    // A second entry here would mean that VALUENAME had been added beside ValueName instead of
    // replacing its data.
    EXPECT_EQ(RegEnumValueA(again.handle, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    Key software;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE", 0, KEY_READ, &software.handle), 0);
    size = sizeof(name);
    ASSERT_EQ(RegEnumKeyExA(software.handle, 0, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "MixedCase");
}

TEST_F(RegistryTest, EnumerationListsSubkeysInNameOrderAndValuesInSettingOrder)
{
    Key key;
    ASSERT_EQ(Create(HKEY_USERS, "Tree", key), 0);
    // Created out of order and in mixed case, so neither creation order nor plain byte order gives
    // the expected list.
    for (const char* sub : {"beta", "Alpha", "gamma", "Delta"})
    {
        Key child;
        ASSERT_EQ(
            RegCreateKeyExA(key.handle, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child.handle, nullptr),
            0);
    }
    for (const char* value : {"z", "a", "m"})
        ASSERT_EQ(Set(key.handle, value, REG_DWORD, std::string(4, '\1')), 0);

    std::vector<std::string> keys;
    std::vector<std::string> values;
    char name[16];
    uint32_t size = sizeof(name);
    // The index grows until the first non-zero result. Each step restores size, which the call
    // replaced with the length of the name.
    for (uint32_t i = 0; RegEnumKeyExA(key.handle, i, name, &size, nullptr, nullptr, nullptr, nullptr) == 0;
         ++i, size = sizeof(name))
        keys.push_back(name);
    uint32_t type = 0;
    uint8_t data[8];
    uint32_t dataSize = sizeof(data);
    for (uint32_t i = 0; RegEnumValueA(key.handle, i, name, &size, nullptr, &type, data, &dataSize) == 0;
         ++i, size = sizeof(name), dataSize = sizeof(data))
    {
        values.push_back(name);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(dataSize, 4u);
    }
    // Case is ignored in the order; by byte values "Delta" would come before "beta".
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
    EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));

    uint32_t subKeys = 0, longestKey = 0, count = 0, longestName = 0, longestData = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key.handle, nullptr, nullptr, nullptr, &subKeys, &longestKey, nullptr, &count,
                               &longestName, &longestData, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 4u);
    // Name lengths leave out the terminator, so "Alpha" counts 5. The longest data is in bytes, 4
    // for a REG_DWORD.
    EXPECT_EQ(longestKey, 5u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(longestName, 1u);
    EXPECT_EQ(longestData, 4u);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndNothingBeside)
{
    // Creating the deepest paths also makes A and A\B, which get no value of their own at this
    // point.
    for (const char* path : {"A\\B\\C", "A\\B\\D", "A\\E", "Keep"})
    {
        Key key;
        ASSERT_EQ(Create(HKEY_CLASSES_ROOT, path, key), 0);
        // Each key stores its own path, so a survivor can be told from a mixed-up one.
        ASSERT_EQ(Set(key.handle, "v", REG_SZ, path), 0);
    }
    ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "a\\b"), 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A\\B\\C", 0, KEY_READ, &gone.handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A\\B", 0, KEY_READ, &gone.handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "A\\E", "v"), "A\\E");
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "Keep", "v"), "Keep");

    // Without a subkey the key is emptied but stays.
    Key a;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_ALL_ACCESS, &a.handle), 0);
    // Gives A a value next to its subkey E, so that both kinds of content have to go.
    ASSERT_EQ(Set(a.handle, "w", REG_SZ, "x"), 0);
    ASSERT_EQ(RegDeleteTreeA(a.handle, nullptr), 0);
    // Starts at 9 so that the zeros below must really have been written by the call.
    uint32_t subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyA(a.handle, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"), 0); // now without subkeys
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, "Keep", "v"), "Keep");
}

TEST_F(RegistryTest, ProcessesAndThreadsWritingAtOnceLoseNothing)
{
    {
        // Made and closed beforehand, since the writers only open the key and never create it.
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Shared", key), 0);
    }
    constexpr int kWriters = 4;
    constexpr int kValues = 30;
    // Reports by return value because a failed check inside a child process would not reach this
    // one: 1 for the open, 2 for a write, and 3, added below, for a missing start signal.
    auto writer = [](int id)
    {
        Key key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_SET_VALUE, &key.handle) != 0)
            return 1;
        for (int i = 0; i < kValues; ++i)
        {
            const std::string name = "w" + std::to_string(id) + "-" + std::to_string(i);
            if (Set(key.handle, name.c_str(), REG_SZ, name) != 0)
                return 2;
        }
        return 0;
    };
    SignalPipe start;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // Ids 0 to 3 run in processes and 4 to 7 in threads, so no two writers use the same value
    // name. The children are set up before the first thread starts.
    for (int id = 0; id < kWriters; ++id)
        children.push_back(
            std::make_unique<ChildProcess>([&, id] { return start.Receive() == 'g' ? writer(id) : 3; }));
    std::vector<std::thread> threads;
    for (int id = kWriters; id < 2 * kWriters; ++id)
        threads.emplace_back([&, id] { EXPECT_EQ(writer(id), 0); });
    // One byte for each child, as every Receive takes one. Holding them back until now makes them
    // write while the threads do.
    for (int id = 0; id < kWriters; ++id)
        start.Send('g');
    for (auto& child : children)
        EXPECT_EQ(child->Wait(30000), 0);
    for (auto& thread : threads)
        thread.join();

    Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_READ, &key.handle), 0);
    uint32_t values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key.handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              0);
    // 2 * 4 * 30 = 240. If two writers read the same hive and each wrote back only its own change,
    // one value would vanish and the count would fall short.
    EXPECT_EQ(values, static_cast<uint32_t>(2 * kWriters * kValues));
    for (int id = 0; id < 2 * kWriters; ++id)
        for (int i = 0; i < kValues; ++i)
        {
            const std::string name = "w" + std::to_string(id) + "-" + std::to_string(i);
            // The count alone would miss a value stored under the wrong name or with the wrong
            // data.
            EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, "Shared", name.c_str()), name);
        }
}

// Writes half of what it is given, then the process dies.
ssize_t DieHalfway(int fd, const void* data, size_t size)
{
    const ssize_t written = ::write(fd, data, size / 2);
    (void)written;
    // SIGKILL cannot be caught, so no cleanup runs and the data stays half written. The return
    // below only completes the signature.
    raise(SIGKILL);
    return -1;
}

TEST_F(RegistryTest, AWriterKilledMidWriteLeavesThePreviousHive)
{
    {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Crash", key), 0);
        ASSERT_EQ(Set(key.handle, "Old", REG_BINARY, AllBytes()), 0);
    }
    // Taken before the child starts, for the byte by byte comparison after its death.
    const std::string before = ReadFile(HivePath(HKEY_CURRENT_USER));
    ChildProcess child(
        []
        {
            // Set inside the child process, so the writes of this process stay normal.
            RegistrySetWriteFunction(DieHalfway);
            Key key;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, "Crash", 0, KEY_ALL_ACCESS, &key.handle) != 0)
                return 1;
            // The process should die in this first change. If the replaced function were not used,
            // the child would return 0 and the wait below would not give -1.
            Set(key.handle, "Old", REG_SZ, "replaced");
            Set(key.handle, "New", REG_SZ, std::string(100000, 'n'));
            return 0;
        });
    EXPECT_EQ(child.Wait(), -1); // killed by its signal
    // The previous hive is untouched to the byte, so the partial data must have gone to another
    // file.
    EXPECT_EQ(ReadFile(HivePath(HKEY_CURRENT_USER)), before);

    Key key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Crash", 0, KEY_ALL_ACCESS, &key.handle), 0);
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(Query(key.handle, "Old", type, data), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, AllBytes());
    EXPECT_EQ(Query(key.handle, "New", type, data), ERROR_FILE_NOT_FOUND);
    // The dead writer's lock went with it; its half-written file is simply
    // written over by the next change.
    ASSERT_EQ(Set(key.handle, "After", REG_SZ, "ok"), 0);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, "Crash", "After"), "ok");
    // A completed change leaves no side file behind, not even the one the dead writer had begun.
    EXPECT_FALSE(std::filesystem::exists(HivePath(HKEY_CURRENT_USER) + ".new"));
}

TEST_F(RegistryTest, ADamagedHiveIsReportedAndNeverOverwritten)
{
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", key), 0);
        ASSERT_EQ(Set(key.handle, "v", REG_SZ, "1"), 0);
    }
    const std::string path = HivePath(HKEY_LOCAL_MACHINE);
    // Both damaged forms are built from this intact copy. The first lacks the last 3 bytes; the
    // second keeps the first 8 and adds four zeros and ff ff ff 7f, which read with the lowest
    // byte first is 2147483647.
    std::string content = ReadFile(path);
    // Cut the file, then claim an impossible count: both are damage.
    for (const std::string& damaged : {content.substr(0, content.size() - 3),
                                       content.substr(0, 8) + std::string("\0\0\0\0\xff\xff\xff\x7f", 8)})
    {
        {
            // The inner scope closes the stream, so the damaged bytes are in the file before the
            // registry reads it.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << damaged;
        }
        Key key;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_READ, &key.handle), ERROR_BADDB);
        // Creating a key must fail too, instead of starting a fresh hive over the damaged one.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key.handle, nullptr),
                  ERROR_BADDB);
        EXPECT_EQ(ReadFile(path), damaged);
    }
}

TEST_F(RegistryTest, HivesLiveInTheSystemAndUserFoldersByDefault)
{
    // Adds to the fixture's settings and ends with this test body, before the fixture's own object
    // does.
    ScopedEnvironment environment;
    environment.Unset("UVN_REGISTRY");
    environment.Unset("UVN_FOLDER_APPDATA");
    // Puts the user's hive into the temporary folder, so the writes at the end do not reach the
    // real configuration. For the system hives only the path is asked and nothing is written.
    environment.Set("XDG_CONFIG_HOME", m_folder / "config");
    std::string path;
    ASSERT_TRUE(RegistryHiveFile(HKEY_LOCAL_MACHINE, path));
    EXPECT_EQ(path, "/etc/uvn/registry/HKLM.hive");
    ASSERT_TRUE(RegistryHiveFile(HKEY_CLASSES_ROOT, path));
    EXPECT_EQ(path, "/etc/uvn/registry/HKCR.hive");
    ASSERT_TRUE(RegistryHiveFile(HKEY_USERS, path));
    EXPECT_EQ(path, "/etc/uvn/registry/HKU.hive");
    ASSERT_TRUE(RegistryHiveFile(HKEY_CURRENT_USER, path));
    EXPECT_EQ(path, m_folder / "config/uvn/registry/HKCU.hive");
    // A root other than the four above has no hive file.
    EXPECT_FALSE(RegistryHiveFile(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)), path));

    // The user's hive is the user's alone.
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software", key), 0);
    ASSERT_EQ(Set(key.handle, "v", REG_SZ, "1"), 0);
    struct stat info
    {
    };
    ASSERT_EQ(stat((m_folder / "config/uvn/registry/HKCU.hive").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read and
    // write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_folder / "config/uvn/registry").c_str(), &info), 0);
    // The folder also needs the execute bit, without which its owner could not reach the files in
    // it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

} // namespace

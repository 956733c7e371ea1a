// The resource block of our module files: entries written through
// CResourceUpdate read back by type, name and language, the module's own
// content stays as it was (the program still runs), and a damaged block is
// refused rather than half read.
#include "platform/ResourceData.h"
#include "platform/ResourceUpdate.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace
{

class ResourceDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_module = m_folder / "module";
        m_original = ReadBytes("/bin/true");
        ASSERT_FALSE(m_original.empty());
        ASSERT_TRUE(WriteBytes(m_module, m_original));
        chmod(m_module.c_str(), 0755);
    }
    ScopedTempFolder m_folder;
    std::string m_module;
    std::string m_original;
};

TEST_F(ResourceDataTest, EntriesReadBackAndTheModuleStillRuns)
{
    CResourceUpdate update;
    ASSERT_TRUE(update.Begin(m_module.c_str(), false));
    const std::string binary("\x00\x01\xFFzz", 5);
    EXPECT_TRUE(update.Update(10, ResourceName::Number(123), 0, binary.data(), binary.size()));
    EXPECT_TRUE(update.Update(10, ResourceName::Text("Config.CFG"), 1024, "named", 5));
    EXPECT_TRUE(update.Update(24, ResourceName::Number(1), 1024, "<assembly/>", 11));
    ASSERT_TRUE(update.End(false));

    std::vector<ResourceEntry> entries;
    uint64_t content = 0;
    ASSERT_TRUE(ResourceDataRead(m_module.c_str(), entries, &content));
    EXPECT_EQ(m_original.size(), content);
    EXPECT_EQ(m_original, ReadBytes(m_module).substr(0, content));
    ASSERT_EQ(3u, entries.size());
    const ResourceEntry* found = ResourceDataFind(entries, 10, ResourceName::Number(123), 1024);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(binary, found->data);
    // Names compare without letter case; any language serves when the one
    // asked for and the neutral one are missing.
    found = ResourceDataFind(entries, 10, ResourceName::Text("config.cfg"), 0);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("named", found->data);
    EXPECT_EQ(nullptr, ResourceDataFind(entries, 10, ResourceName::Number(124), 0));
    EXPECT_EQ(nullptr, ResourceDataFind(entries, 24, ResourceName::Text("1"), 1024));
    struct stat info;
    ASSERT_EQ(0, stat(m_module.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_EQ(0, std::system(("'" + m_module + "'").c_str()));

    // A second update replaces one entry and removes another; the block is
    // rewritten, not appended to.
    ASSERT_TRUE(update.Begin(m_module.c_str(), false));
    update.Update(10, ResourceName::Number(123), 0, "new", 3);
    update.Update(24, ResourceName::Number(1), 1024, nullptr, 0);
    ASSERT_TRUE(update.End(false));
    ASSERT_TRUE(ResourceDataRead(m_module.c_str(), entries, &content));
    EXPECT_EQ(m_original.size(), content);
    EXPECT_EQ("new", ResourceDataFind(entries, 10, ResourceName::Number(123), 0)->data);
    const ResourceEntry* removed = ResourceDataFind(entries, 24, ResourceName::Number(1), 1024);
    ASSERT_NE(nullptr, removed);
    EXPECT_TRUE(removed->data.empty());

    // Beginning with deleteExisting, and discarding, leave nothing or nothing new.
    const std::string before = ReadBytes(m_module);
    ASSERT_TRUE(update.Begin(m_module.c_str(), true));
    EXPECT_TRUE(update.End(true));
    EXPECT_EQ(before, ReadBytes(m_module));
    ASSERT_TRUE(update.Begin(m_module.c_str(), true));
    ASSERT_TRUE(update.End(false));
    EXPECT_EQ(m_original, ReadBytes(m_module));
}

TEST_F(ResourceDataTest, DamagedBlocksAreRefused)
{
    std::vector<ResourceEntry> entries = {{10, ResourceName::Number(5), 0, "abcdef"}};
    const std::string block = ResourceDataEncode(entries);
    uint64_t start = 0;
    std::vector<ResourceEntry> read;
    ASSERT_TRUE(ResourceDataDecode(m_original + block, read, start));
    EXPECT_EQ(m_original.size(), start);
    ASSERT_EQ(1u, read.size());

    // Footer offsets (from the end): magic 8, reserved 4, count 4, size 8.
    struct Damage
    {
        const char* what;
        size_t offsetFromEnd;
        char value;
    };
    const Damage damages[] = {{"block size beyond the file", 17, 0x7F},
                              {"entry count too high", 16, 2},
                              {"data size beyond the block", 24 + 6 + 4, 0x40}};
    for (const Damage& damage : damages)
    {
        std::string file = m_original + block;
        file[file.size() - damage.offsetFromEnd] = damage.value;
        EXPECT_FALSE(ResourceDataDecode(file, read, start)) << damage.what;
        EXPECT_TRUE(read.empty());
        ASSERT_TRUE(WriteBytes(m_module, file));
        EXPECT_FALSE(ResourceDataRead(m_module.c_str(), read)) << damage.what;
        CResourceUpdate update;
        EXPECT_FALSE(update.Begin(m_module.c_str(), false)) << damage.what;
    }
    EXPECT_FALSE(ResourceDataRead((m_folder / "missing").c_str(), read));
}

} // namespace

#include "foundation/config/CConfigTree.h"

#include "foundation/config/CConfigFile.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// What a lookup should give: the value, or nullopt when the key is absent.
struct LookupCase
{
    const char* text;
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

const LookupCase kCases[] = {
    {"[A]\nk=1\n[B]\nk=2\n", "A", "k", "1"},
    {"[A]\nk=1\n[B]\nk=2\n", "b", "K", "2"},
    // Duplicates: the last section of a name, in it the last entry.
    {"[A]\nk=1\n[A]\nk=2\n", "A", "k", "2"},
    {"[A]\nk=1\nk=2\n", "A", "k", "2"},
    {"[A]\nk=1\n[A]\nj=2\n", "A", "k", std::nullopt},
    // Skipped lines: indented, ";" and "//" comments; "#" lines are entries.
    {"[A]\n  k=1\n", "A", "k", std::nullopt},
    {"[A]\n;k=1\n//k=2\n#k=3\n", "A", "k", std::nullopt},
    {"[A]\n;k=1\n//k=2\n#k=3\n", "A", "#k", "3"},
    {"[A]\n/k=4\n", "A", "/k", "4"},
    // Values: trailing blanks cut, leading ones kept, empty values found.
    {"[A]\nk=v \t \n", "A", "k", "v"},
    {"[A]\nk= v\n", "A", "k", " v"},
    {"[A]\nk=\n", "A", "k", ""},
    {"[A]\nk=a=b\n", "A", "k", "a=b"},
    // Names compare over their whole length and without regard to case.
    {"[A]\nkey=1\n", "A", "ke", std::nullopt},
    {"[A]\nk=1\n", "A", "key", std::nullopt},
    {"[Trace Call]\nFile=x\n", "trace call", "FILE", "x"},
    {"[AB]\nk=1\n", "A", "k", std::nullopt},
    {"[A] comment\nk=1\n", "A", "k", "1"},
    // A header without "]" names the section to the end of its line.
    {"[A\nk=1\n", "A", "k", "1"},
    // Entries before the first section and lines without "=" are ignored.
    {"k=0\n[A]\nj=1\n", "A", "k", std::nullopt},
    {"[A]\nplain\nk=1\n", "A", "plain", std::nullopt},
    // A data block is skipped through its first ">" and the rest of that line.
    {"[A]\n<pic = \nk=x\nQUFB\n/> k=z\nk=y\n", "A", "k", "y"},
    {"[A]\nk=y\n<pic = \nk=x\n", "A", "k", "y"},
    // Line ends CR LF, CR and LF alike.
    {"[A]\r\nk=1\r\n[B]\rk=2\r", "B", "k", "2"},
    {"", "A", "k", std::nullopt},
};

std::string Describe(const LookupCase& c)
{
    return std::string("text '") + c.text + "' [" + c.section + "] " + c.key;
}

std::optional<std::string> TreeLookup(const char* text, const char* section, const char* key)
{
    ConfigTreeNode* root = CConfigTree::Parse(text, std::strlen(text));
    EXPECT_NE(root, nullptr);
    char out[64];
    std::memset(out, 'X', sizeof out);
    const CK_RV rc = CConfigTree::Find(root, section, key, out, sizeof out);
    CConfigTree::FreeTree(root);
    if (rc != CKR_OK)
    {
        EXPECT_EQ(out[0], 0) << "output emptied on failure";
        return std::nullopt;
    }
    return std::string(out);
}

// Lookup through a read-only configuration file item, with whatever parse
// cache is installed.
std::optional<std::string> FileLookup(const std::string& path, const char* section, const char* key)
{
    CConfigFile file;
    EXPECT_EQ(file.Open(false, path.c_str(), true), CKR_OK);
    char out[64];
    const CK_RV rc = file.GetValue(section, key, out, sizeof out, false);
    file.Close(true);
    return rc == CKR_OK ? std::optional<std::string>(out) : std::nullopt;
}

class ConfigTreeTest : public ::testing::Test
{
protected:
    ScopedTempFolder m_folder;
};

TEST_F(ConfigTreeTest, LookupsFollowTheParseRules)
{
    for (const LookupCase& c : kCases)
        EXPECT_EQ(TreeLookup(c.text, c.section, c.key), c.value) << Describe(c);
}

// The tree must answer as read-only file items answer without it, through
// the configuration file's hook-up.
TEST_F(ConfigTreeTest, FileItemsAnswerAlikeWithAndWithoutTheCache)
{
    const std::string path = m_folder / "rules.cfg";
    for (const LookupCase& c : kCases)
    {
        ASSERT_EQ(HelperWriteFile(c.text, std::strlen(c.text), path.c_str()), 1);
        ConfigFileSetTreeCache(nullptr);
        const std::optional<std::string> without = FileLookup(path, c.section, c.key);
        ConfigTreeInstall();
        const std::optional<std::string> with = FileLookup(path, c.section, c.key);
        EXPECT_EQ(with, c.value) << Describe(c);
        EXPECT_EQ(without, c.value) << Describe(c);
    }
    ConfigFileSetTreeCache(nullptr);
}

TEST_F(ConfigTreeTest, ValuesAreCutToTheBuffer)
{
    const char text[] = "[A]\nk=abcdef\n";
    ConfigTreeNode* root = CConfigTree::Parse(text, sizeof text - 1);
    ASSERT_NE(root, nullptr);
    char out[4];
    EXPECT_EQ(CConfigTree::Find(root, "A", "k", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(CConfigTree::Find(root, "A", "k", nullptr, 0), CKR_OK);
    EXPECT_NE(CConfigTree::Find(nullptr, "A", "k", out, sizeof out), CKR_OK);
    EXPECT_EQ(root->kind, CONFIG_TREE_ROOT);
    EXPECT_NE(root->data, text) << "the root keeps its own copy";
    CConfigTree::FreeTree(root);
}

TEST_F(ConfigTreeTest, SameContentSharesOneTreeAndChangedContentIsRebuiltOnceFree)
{
    CConfigTree cache;
    const std::string first = "[A]\nk=1\n";
    const std::string second = "[A]\nk=2\n";
    ConfigTreeNode* a = cache.Acquire("/x.cfg", first.data(), first.size());
    ConfigTreeNode* b = cache.Acquire("/x.cfg", first.data(), first.size());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(cache.UseCount("/x.cfg"), 2u);

    // Changed while in use: not cached, the item reads line by line.
    EXPECT_EQ(cache.Acquire("/x.cfg", second.data(), second.size()), nullptr);
    cache.Release(a);
    EXPECT_EQ(cache.Acquire("/x.cfg", second.data(), second.size()), nullptr);
    cache.Release(b);
    cache.Release(b); // never below 0
    EXPECT_EQ(cache.UseCount("/x.cfg"), 0u);

    ConfigTreeNode* c = cache.Acquire("/x.cfg", second.data(), second.size());
    ASSERT_NE(c, nullptr);
    char out[8];
    EXPECT_EQ(CConfigTree::Find(c, "A", "k", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "2");
    // Same length, other bytes, counts as another content as well.
    const std::string third = "[A]\nk=3\n";
    EXPECT_EQ(cache.Acquire("/x.cfg", third.data(), third.size()), nullptr);
    cache.Release(c);
}

TEST_F(ConfigTreeTest, OnlyTheFirstThreePathsAreCached)
{
    CConfigTree cache;
    const std::string text = "[A]\nk=1\n";
    std::vector<ConfigTreeNode*> held;
    for (const char* path : {"/1.cfg", "/2.cfg", "/3.cfg"})
    {
        held.push_back(cache.Acquire(path, text.data(), text.size()));
        ASSERT_NE(held.back(), nullptr) << path;
    }
    EXPECT_EQ(cache.Acquire("/4.cfg", text.data(), text.size()), nullptr);
    for (ConfigTreeNode* node : held)
        cache.Release(node);
    // The slots stay with their paths even when nobody uses them.
    EXPECT_EQ(cache.Acquire("/4.cfg", text.data(), text.size()), nullptr);
    ConfigTreeNode* again = cache.Acquire("/2.cfg", text.data(), text.size());
    EXPECT_EQ(again, held[1]);
    cache.Release(again);

    CConfigTree other;
    const std::string longPath = "/" + std::string(CONFIG_TREE_PATH_MAX, 'p');
    EXPECT_EQ(other.Acquire(longPath.c_str(), text.data(), text.size()), nullptr);
    EXPECT_EQ(other.Acquire("", text.data(), text.size()), nullptr);
}

std::vector<std::string> g_traceLines;
void RecordTrace(const char* line, int32_t length)
{
    g_traceLines.emplace_back(line, static_cast<size_t>(length));
}

TEST_F(ConfigTreeTest, DestructionLeavesATreeInUseReadable)
{
    const std::string text = "[A]\nk=kept\n";
    ConfigTreeNode* held = nullptr;
    g_traceLines.clear();
    TraceSetCallback(RecordTrace);
    {
        CConfigTree cache;
        ConfigTreeNode* freed = cache.Acquire("/free.cfg", text.data(), text.size());
        cache.Release(freed);
        held = cache.Acquire("/held.cfg", text.data(), text.size());
        ASSERT_NE(held, nullptr);
    }
    TraceSetCallback(nullptr);
    ASSERT_EQ(g_traceLines.size(), 1u);
    EXPECT_EQ(g_traceLines[0], "Config - WARNING Tree cache in use\n");
    char out[16];
    EXPECT_EQ(CConfigTree::Find(held, "A", "k", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "kept");
    CConfigTree::FreeTree(held);
}

// Several threads acquire, read and release trees of one path while its
// content alternates: each reader sees the content it asked for, one tree
// per content is in use at a time, and the counts end at 0.
TEST_F(ConfigTreeTest, ThreadsShareTreesAndNeverReadAnotherContent)
{
    CConfigTree cache;
    const std::string texts[2] = {"[S]\nk=one\n", "[S]\nk=two\n"};
    const char* values[2] = {"one", "two"};
    std::atomic<int> wrong{0};
    std::atomic<int> hits{0};
    std::mutex rootsLock;
    std::set<const ConfigTreeNode*> rootsOfFirst;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 300; ++i)
                {
                    const int which = (t < 6) ? 0 : (i & 1);
                    ConfigTreeNode* root =
                        cache.Acquire("/shared.cfg", texts[which].data(), texts[which].size());
                    if (!root)
                        continue;
                    ++hits;
                    char out[16];
                    if (CConfigTree::Find(root, "S", "k", out, sizeof out) != CKR_OK ||
                        std::strcmp(out, values[which]) != 0)
                        ++wrong;
                    if (which == 0)
                    {
                        std::lock_guard<std::mutex> lock(rootsLock);
                        rootsOfFirst.insert(root);
                    }
                    cache.Release(root);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(cache.UseCount("/shared.cfg"), 0u);
    EXPECT_FALSE(rootsOfFirst.empty());
}

// Through the configuration file's hook-up: read-only items of one
// unchanged file share a tree; once the file changes and the items are
// released, the next open builds a new one; an item that still holds the
// old tree keeps answering from it.
TEST_F(ConfigTreeTest, ReadOnlyFileItemsShareTheProcessCache)
{
    ConfigTreeInstall();
    CConfigTree* cache = ConfigTreeGlobal();
    ASSERT_NE(cache, nullptr);
    const std::string path = m_folder / "shared.cfg";
    const std::string first = "[Trace]\nLevel=1\n";
    ASSERT_EQ(HelperWriteFile(first.data(), first.size(), path.c_str()), 1);
    {
        CConfigFile a;
        CConfigFile b;
        ASSERT_EQ(a.Open(false, path.c_str(), true), CKR_OK);
        ASSERT_EQ(b.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(cache->UseCount(path.c_str()), 2u);

        const std::string second = "[Trace]\nLevel=2\n";
        ASSERT_EQ(HelperWriteFile(second.data(), second.size(), path.c_str()), 1);
        CConfigFile c;
        ASSERT_EQ(c.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(cache->UseCount(path.c_str()), 2u) << "changed while in use: not cached";
        char out[8];
        EXPECT_EQ(a.GetValue("Trace", "Level", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "1");
        EXPECT_EQ(c.GetValue("Trace", "Level", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "2");
    }
    EXPECT_EQ(cache->UseCount(path.c_str()), 0u);
    {
        CConfigFile d;
        ASSERT_EQ(d.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(cache->UseCount(path.c_str()), 1u);
        char out[8];
        EXPECT_EQ(d.GetValue("Trace", "Level", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "2");
    }
    EXPECT_EQ(cache->UseCount(path.c_str()), 0u);

    // Readers in several threads while a writer replaces the file.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 40; ++i)
            {
                const std::string text = "[Trace]\nLevel=" + std::to_string(i % 2 + 1) + "\n";
                HelperWriteFile(text.data(), text.size(), path.c_str());
            }
            stop = true;
        });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
    {
        readers.emplace_back(
            [&]
            {
                for (int i = 0; (i < 60 || !stop) && i < 2000; ++i)
                {
                    const std::optional<std::string> value = FileLookup(path, "Trace", "Level");
                    if (value != "1" && value != "2")
                        ++wrong;
                }
            });
    }
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache->UseCount(path.c_str()), 0u);
    ConfigFileSetTreeCache(nullptr);
}

} // namespace

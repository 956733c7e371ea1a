/*
 * Checks that protected mode is reported as off and that files a sandbox wrote below a
 * "Virtualized" folder are found, merged into the real configuration and removed. The fixture
 * points the data and cache folders into a temporary folder, so that each real path has a shadow
 * path below the virtualized root. The merge tests write a real and a shadow configuration with
 * token files, set the sandbox mode, run the move and then look at the files and registrations
 * left. Folder paths are cached, so the caches are reset whenever the environment behind them
 * changes.
 */
#include "foundation/helper/ProtectedMode.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"
#include "support/GlobalSettings.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// The trace callback is a plain function, so the lines it receives are collected in a global that
// the test clears first.
std::vector<std::string> g_lines;
void CaptureLine(const char* line, int32_t length)
{
    // The text is taken by its given length; trailing line breaks are then removed so that whole
    // lines can be compared.
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    g_lines.push_back(text);
}

TEST(ProtectedModeTest, ProtectedModeIsOffOnEveryCall)
{
    g_lines.clear();
    TraceSetCallback(CaptureLine);
    EXPECT_FALSE(HelperIsProtectedMode());
    EXPECT_FALSE(HelperIsProtectedMode());
    // The callback is removed before the comparison, so nothing traced later is added to the
    // lines.
    TraceSetCallback(nullptr);
    // Two calls give three lines: the one ending in "..." appears only for the first call, the
    // result for both.
    EXPECT_EQ(g_lines,
              (std::vector<std::string>{"Helper - Protected mode ...", "Helper - Protected mode OFF (0)",
                                        "Helper - Protected mode OFF (0)"}));
}

// The sandbox mode.
GlobalSettings g_config;

// The soft-token positions a configuration file registers, as stored.
std::map<std::string, std::string> Registered(const std::string& path)
{
    // A position whose value is empty is still entered, which tells a cleared position from one
    // that is not in the file. A file that cannot be opened gives an empty map.
    std::map<std::string, std::string> positions;
    CConfig config;
    if (config.Open(0, path.c_str()) != CKR_OK)
        return positions;
    for (int position = 1; position < 10; ++position)
    {
        char value[520];
        const std::string key = std::to_string(position);
        if (config.GetString("SoftToken", key.c_str(), value, sizeof value, false) == CKR_OK)
            positions[key] = value;
    }
    return positions;
}

// [General] SandBoxMode of the global configuration; empty: not configured.
void ConfigureSandBoxMode(const std::string& mode)
{
    // Starts from an empty map, so an empty mode leaves the key out altogether instead of storing
    // an empty value.
    g_config.clear();
    if (!mode.empty())
        g_config["General/SandBoxMode"] = mode;
}

class VirtualizedFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Unset("uvnproductid");
        m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "appdata");
        m_environment.Set("UVN_FOLDER_INTERNET_CACHE", m_folder / "cache");
        // Must follow the new variables; folders cached before would still point to the old
        // places.
        HelperResetFolderCaches();
        g_config.Install();
        m_root = m_folder / "cache/Virtualized/";
        m_realConfig = m_folder / "appdata/uvn/uvn.cfg";
        // Shadow builds on m_root, so the root has to be set first.
        m_shadowConfig = Shadow(m_realConfig);
    }

    void TearDown() override
    {
        g_config.Remove();
        // The temporary folder goes away with the fixture, so no cached path may still point into
        // it.
        HelperResetFolderCaches();
    }

    // The root ends with a slash, so the leading slash of the path is dropped: "/a/b" becomes the
    // root followed by "a/b". The path must not be empty.
    std::string Shadow(const std::string& path) const { return m_root + path.substr(1); }

    static void Put(const std::string& path, const std::string& content)
    {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(WriteBytes(path, content));
    }

    // A configuration file registering the tokens.
    static void Config(const std::string& path, const std::map<std::string, std::string>& tokens)
    {
        // Each token becomes a line such as "1=kept.tkn", position first.
        std::string text = "[SoftToken]\n";
        for (const auto& [position, file] : tokens)
            text += position + "=" + file + "\n";
        Put(path, text);
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_root, m_realConfig, m_shadowConfig;
};

TEST_F(VirtualizedFilesTest, PathsMapBelowTheVirtualizedRoot)
{
    // A ".." component is refused wherever it stands, even where the path would stay below the
    // root, but "..x" is an ordinary name. All leading slashes are dropped, while double slashes
    // further inside stay.
    const struct
    {
        const char* path;
        const char* expected; // below the root; null: refused
    } cases[] = {
        {"/home/u/.config/uvn/uvn.cfg", "home/u/.config/uvn/uvn.cfg"},
        {"//var//x", "var//x"},
        {"/", ""},
        {"", ""},
        {"/home/../etc/passwd", nullptr},
        {"/home/u/..", nullptr},
        {"/home/u/..x", "home/u/..x"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[520] = "";
        size_t rootLength = 0;
        ASSERT_EQ(HelperGetVirtualizedPath(c.path, buffer, sizeof buffer, &rootLength),
                  c.expected != nullptr);
        if (!c.expected)
            continue;
        EXPECT_EQ(std::string(buffer), m_root + c.expected);
        EXPECT_EQ(rootLength, m_root.size());

        char inPlace[520];
        std::snprintf(inPlace, sizeof inPlace, "%s", c.path);
        HelperMakeVirtualizedPath("/root/", inPlace, sizeof inPlace);
        EXPECT_EQ(std::string(inPlace), std::string("/root/") + c.expected);
    }
    char small[16] = "/a/b";
    // The 13 characters of the root, the 3 of "a/b" and the terminator need 17 bytes, one more
    // than there are, so the path is left unchanged.
    HelperMakeVirtualizedPath("/a-long-root/", small, sizeof small);
    EXPECT_STREQ(small, "/a/b");
    char tiny[8];
    // The root alone is longer than 8 bytes, so the call fails.
    EXPECT_FALSE(HelperGetVirtualizedPath("/a", tiny, sizeof tiny, nullptr));
}

TEST_F(VirtualizedFilesTest, ProtectedModeFilesAreTheVirtualizedLocalConfiguration)
{
    EXPECT_FALSE(HelperHasProtectedModeFiles());
    // An empty file is enough; only its existence counts.
    Put(m_shadowConfig, "");
    EXPECT_TRUE(HelperHasProtectedModeFiles());
}

TEST_F(VirtualizedFilesTest, MergeCarriesSandboxTokenChangesOver)
{
    const std::string tokens = m_folder / "appdata/uvn/tokens/";
    Put(tokens + "removed.tkn", "removed");
    Put(tokens + "kept.tkn", "kept, old");
    Put(tokens + "same.tkn", "same");
    Config(m_realConfig, {{"1", "removed.tkn"}, {"2", "kept.tkn"}, {"3", "same.tkn"}});
    // The sandbox dropped removed.tkn, changed kept.tkn, added new.tkn below
    // the root and tried to plant a file outside it.
    Config(m_shadowConfig, {{"1", "kept.tkn"},
                            {"2", "same.tkn"},
                            {"3", Shadow(tokens + "new.tkn")},
                            {"4", m_root + "etc/../../escape.tkn"},
                            {"5", tokens + "other.tkn"}});
    Put(Shadow(tokens + "kept.tkn"), "kept, changed in the sandbox");
    Put(Shadow(tokens + "new.tkn"), "new");
    // This token is registered by its real path although its content lies in the shadow folder, so
    // the merge has to find the copy there.
    Put(Shadow(tokens + "other.tkn"), "other");
    ConfigureSandBoxMode("1");

    HelperMoveVirtualizedFiles();

    // A token registered in the real file but no longer in the sandbox's file counts as removed,
    // and its file is deleted too.
    EXPECT_FALSE(fs::exists(tokens + "removed.tkn"));
    EXPECT_EQ(ReadBytes(tokens + "kept.tkn"), "kept, changed in the sandbox");
    EXPECT_FALSE(fs::exists(Shadow(tokens + "kept.tkn"))) << "the updated copy is consumed";
    // There is no shadow copy of this token, so the real file stays as it was.
    EXPECT_EQ(ReadBytes(tokens + "same.tkn"), "same");
    EXPECT_EQ(ReadBytes(tokens + "new.tkn"), "new");
    EXPECT_EQ(ReadBytes(tokens + "other.tkn"), "other");
    EXPECT_FALSE(fs::exists(m_folder / "escape.tkn"));
    // The real configuration file holds the merged registrations, files of
    // the soft-token folder by their bare names, and the position after the
    // last one cleared.
    const std::map<std::string, std::string> merged = {
        {"1", "kept.tkn"}, {"2", "same.tkn"}, {"3", "new.tkn"}, {"5", "other.tkn"}, {"6", ""}};
    EXPECT_EQ(Registered(m_realConfig), merged);
    EXPECT_TRUE(fs::exists(m_shadowConfig)) << "mode 1 keeps the virtualized folder";
}

TEST_F(VirtualizedFilesTest, SandBoxModeSelectsMergeAndDeletion)
{
    // The mode is a set of bits: 1 merges, 2 deletes the shadow configuration, and 3 does both.
    const struct
    {
        const char* mode; // "" : not configured (all bits)
        bool merged;
        bool deleted;
    } cases[] = {
        {"0", false, false}, {"1", true, false}, {"2", false, true}, {"3", true, true}, {"", true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        ConfigureSandBoxMode(c.mode);
        // Both configurations and the shadow token are written anew in each round, because the
        // round before may have merged or deleted them.
        Config(m_realConfig, {});
        const std::string token = m_folder / "t/x.tkn";
        Config(m_shadowConfig, {{"1", token}});
        Put(Shadow(token), "x");
        HelperMoveVirtualizedFiles();
        EXPECT_EQ(Registered(m_realConfig).count("1") == 1, c.merged);
        EXPECT_EQ(fs::exists(token), c.merged);
        EXPECT_EQ(!fs::exists(m_shadowConfig), c.deleted);
        // A merged copy is consumed; the deletion takes only the
        // configuration's folder.
        EXPECT_EQ(fs::exists(Shadow(token)), !c.merged);
        // A token merged in this round would make the next one look merged as well.
        fs::remove_all(m_folder / "t");
    }
}
} // namespace

/*
 * Checks where software token files live and how the configuration remembers them. A product id,
 * from the environment or the configuration, picks the section "SoftToken" or "SoftToken <id>";
 * its keys 1 to 999 hold token positions, as bare names for files directly in the token root and
 * as full paths otherwise. Reading a position expands and completes the entry again, and a search
 * walks the positions from 1 to the first empty one. Global settings come from g_config and
 * positions from the view m_config, whose file also serves as the local configuration. The product
 * id is cached, so tests must reset that cache after changing its sources.
 */
#include "foundation/helper/SoftTokenPosition.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/HelperSeams.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{
// Keys are written "Section/Key". The fixture installs the object before each test and removes it
// afterwards.
GlobalSettings g_config;

class SoftTokenPositionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Unset("uvnproductid");
        // The configuration under test is also the local one.
        m_environment.Set("uvnconfiglocal", m_path);
        g_config.Install();
        // An id cached by an earlier test would otherwise choose the section for this one.
        HelperResetProductIdCache();
        Open("");
    }
    void TearDown() override
    {
        m_config.Close(true);
        g_config.Remove();
        HelperResetProductIdCache();
    }

    // A writable view of the configuration file holding text.
    void Open(const std::string& text)
    {
        // Closing writes pending changes, so it must come before the file is rewritten; the other
        // way round, old changes could land in the new text.
        m_config.Close(true);
        std::filesystem::create_directories(m_folder / "conf");
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(m_config.Open(1, m_path.c_str()), CKR_OK);
    }

    // The product id as the process reads it afresh.
    void ProductIdFrom(const char* variable, const char* configured)
    {
        if (variable)
            m_environment.Set("uvnproductid", variable);
        else
            m_environment.Unset("uvnproductid");
        // This drops the other global settings too, so a test that needs a file extension has to
        // set it after calling this.
        g_config.clear();
        if (configured)
            g_config["Install/ProductID"] = configured;
        HelperResetProductIdCache();
    }

    // A value as the view holds it, "<missing>" when it does not.
    std::string Value(const char* section, const char* key)
    {
        char value[260];
        return m_config.GetString(section, key, value, sizeof value, false) == CKR_OK ? value : "<missing>";
    }

    // The size told to the helper can be smaller than the real buffer, which lets tests probe
    // exact limits. The buffer starts as "stale" to prove that a failed read empties it.
    std::string Position(int position, size_t size = 260)
    {
        char buffer[260] = "stale";
        if (!HelperGetSoftTokenPosition(m_config, position, buffer, size))
        {
            EXPECT_STREQ(buffer, "");
            return "(none)";
        }
        return buffer;
    }

    std::string Extension()
    {
        // Sixteen bytes hold the longest accepted extension: 15 characters with the dot, plus the
        // terminator.
        char buffer[16] = "";
        EXPECT_TRUE(HelperGetSoftTokenExtension(buffer, sizeof buffer));
        return buffer;
    }

    ScopedEnvironment m_environment;
    // Members are built in the order of declaration, so the folder must stay above the two paths
    // made from it. The view comes last and is therefore destroyed first, while its folder still
    // exists.
    ScopedTempFolder m_folder;
    const std::string m_path = m_folder / "conf/uvn.cfg";
    const std::string m_tokens = m_folder / "conf/tokens/";
    CConfig m_config;
};

TEST_F(SoftTokenPositionTest, ProductIdFromTheEnvironmentOrTheConfiguration)
{
    // An id of 255 characters just fills a 256-byte buffer with its terminator. One more character
    // makes the environment's id unusable, and the configured one takes its place.
    const std::string longest(255, 'a');
    const std::string tooLong = longest + "a";
    const struct
    {
        const char* variable;   // null: unset
        const char* configured; // null: not configured
        const char* id;         // "": none
    } cases[] = {
        {nullptr, nullptr, ""},
        {nullptr, "Corp", "Corp"},
        {"Env.2", "Corp", "Env.2"},
        // The environment's id must be made of letters, digits and '.';
        // anything else falls back to the configuration.
        {"", "Corp", "Corp"},
        {"ab;cd", "Corp", "Corp"},
        {"a b", "Corp", "Corp"},
        {"a/b", nullptr, ""},
        {longest.c_str(), "Corp", longest.c_str()},
        {tooLong.c_str(), "Corp", "Corp"},
        // The configuration's id is taken as it is.
        {nullptr, "a;b c", "a;b c"},
        // One character counts as none.
        {"x", nullptr, ""},
        {nullptr, "x", ""},
        {"x", "Corp", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.variable ? c.variable : "(unset)") << " / "
                                        << (c.configured ? c.configured : "(unset)"));
        ProductIdFrom(c.variable, c.configured);
        char id[256] = "stale";
        // The last case shows the order of the checks: "x" is a valid environment id and so shuts
        // out "Corp", and only then counts as none for being a single character. There is no
        // second fallback.
        EXPECT_EQ(HelperGetProductId(id, sizeof id), c.id[0] != 0);
        EXPECT_STREQ(id, c.id);
        char section[300] = "";
        // A null part of size 0 means that the caller wants the section name alone.
        ASSERT_TRUE(HelperSoftTokenSection(section, sizeof section, nullptr, 0));
        EXPECT_EQ(section, c.id[0] ? "SoftToken " + std::string(c.id) : std::string("SoftToken"));
    }
}

TEST_F(SoftTokenPositionTest, TheProductIdIsReadOncePerProcess)
{
    ProductIdFrom(nullptr, "First");
    char section[64];
    ASSERT_TRUE(HelperSoftTokenSection(section, sizeof section, nullptr, 0));
    EXPECT_STREQ(section, "SoftToken First");
    // Both sources change here without a cache reset, so neither new value may show up.
    g_config["Install/ProductID"] = "Second";
    m_environment.Set("uvnproductid", "Third");
    ASSERT_TRUE(HelperSoftTokenSection(section, sizeof section, nullptr, 0));
    EXPECT_STREQ(section, "SoftToken First");

    // Having none is kept too.
    ProductIdFrom(nullptr, nullptr);
    ASSERT_TRUE(HelperSoftTokenSection(section, sizeof section, nullptr, 0));
    // No id is a cached answer as well; a lookup that tried again after finding none would return
    // "Later".
    g_config["Install/ProductID"] = "Later";
    ASSERT_TRUE(HelperSoftTokenSection(section, sizeof section, nullptr, 0));
    EXPECT_STREQ(section, "SoftToken");
}

TEST_F(SoftTokenPositionTest, SectionNameAndProductIdPart)
{
    // The part is what follows the first ';', so "ab;cd;e" gives "cd;e"; without a ';' it is the
    // whole id.
    const struct
    {
        const char* configured;
        size_t sectionSize;
        size_t partSize;
        bool ok;
        const char* section;
        const char* part;
    } cases[] = {
        {"a;b", 64, 64, true, "SoftToken a;b", "b"},
        {"ab;cd;e", 64, 64, true, "SoftToken ab;cd;e", "cd;e"},
        {"Corp", 64, 64, true, "SoftToken Corp", "Corp"},
        {nullptr, 64, 64, true, "SoftToken", ""},
        // The section buffer needs the id's length + 12.
        {"abc", 15, 64, true, "SoftToken abc", "abc"},
        {"abc", 14, 64, false, "", ""},
        {nullptr, 12, 64, true, "SoftToken", ""},
        {nullptr, 11, 64, false, "", ""},
        // The part must fit its own buffer.
        {"x;12345", 64, 6, true, "SoftToken x;12345", "12345"},
        {"x;12345", 64, 5, false, "SoftToken x;12345", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.configured ? c.configured : "(unset)") << " " << c.sectionSize
                                        << " " << c.partSize);
        ProductIdFrom(nullptr, c.configured);
        char section[64] = "stale";
        char part[64] = "stale";
        // The size rule is stricter than the text needs: "SoftToken abc" takes 14 bytes with its
        // terminator, but 3 + 12 = 15 are demanded. A section that fails leaves both buffers
        // empty, while a part that fails leaves the section filled in.
        EXPECT_EQ(HelperSoftTokenSection(section, c.sectionSize, part, c.partSize), c.ok);
        EXPECT_STREQ(section, c.section);
        EXPECT_STREQ(part, c.part);
    }
    ProductIdFrom(nullptr, "a;b");
    char part[8] = "";
    // The section can be left out as well, and its size of 0 is then no error.
    EXPECT_TRUE(HelperSoftTokenSection(nullptr, 0, part, sizeof part));
    EXPECT_STREQ(part, "b");
}

TEST_F(SoftTokenPositionTest, ExtensionGetsItsDotAndDefault)
{
    EXPECT_EQ(Extension(), ".tkn");
    const struct
    {
        const char* configured;
        const char* extension;
    } cases[] = {
        {".soft", ".soft"},
        {"soft", ".soft"},
        {"", ".tkn"},
        {"abcdefghijklmn", ".abcdefghijklmn"},
        // Longer than 15 characters with its dot: the default.
        {"abcdefghijklmno", ".tkn"},
    };
    // With 14 letters the added dot makes exactly 15 characters, which is accepted. With 15
    // letters it makes 16, and the default is used instead of a shortened extension.
    for (const auto& c : cases)
    {
        g_config["SoftToken/FileExtension"] = c.configured;
        EXPECT_EQ(Extension(), c.extension) << c.configured;
    }
    // The key of the operating-system version wins.
    g_config["SoftToken/FileExtension"] = ".soft";
    g_config["SoftToken/FileExtension_v100"] = "win10";
    EXPECT_EQ(Extension(), ".win10");
    // ".win10" needs 7 bytes with its terminator. A short caller buffer is a failure; it does not
    // bring back the default as an overlong setting does.
    char small[6];
    EXPECT_FALSE(HelperGetSoftTokenExtension(small, sizeof small));
}

TEST_F(SoftTokenPositionTest, RootBesideTheConfigurationAndForKeychains)
{
    // Nothing has made the folder yet, so the checks below see the one that asking for the root
    // creates.
    ASSERT_FALSE(std::filesystem::exists(m_tokens));
    char root[260];
    ASSERT_TRUE(HelperGetSoftTokenRoot(&m_config, ".tkn", root, sizeof root));
    EXPECT_EQ(root, m_tokens);
    // The folder is made, for the owner only.
    struct stat info = {};
    ASSERT_EQ(stat(m_tokens.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 077 covers the group and other bits, all of which must be clear.
    EXPECT_EQ(info.st_mode & 077, 0u);
    // Without a configuration: the local one (here the same file).
    ASSERT_TRUE(HelperGetSoftTokenRoot(nullptr, nullptr, root, sizeof root));
    EXPECT_EQ(root, m_tokens);

    // Key chains live beside the configuration's folder, which is not made.
    const std::string keychains = m_folder / "Library/Keychains/";
    // Letter case does not matter and more text may follow ".keychain", but the whole of it must
    // be there: ".keychai" below gets the ordinary root.
    for (const char* extension : {".keychain", ".KeyChain", ".keychain-db"})
    {
        ASSERT_TRUE(HelperGetSoftTokenRoot(&m_config, extension, root, sizeof root)) << extension;
        EXPECT_EQ(root, keychains) << extension;
    }
    EXPECT_FALSE(std::filesystem::exists(keychains));
    ASSERT_TRUE(HelperGetSoftTokenRoot(&m_config, ".keychai", root, sizeof root));
    EXPECT_EQ(root, m_tokens);

    // Too small a buffer, and a view without a file, give no root.
    EXPECT_FALSE(HelperGetSoftTokenRoot(&m_config, ".tkn", root, m_tokens.size()));
    EXPECT_STREQ(root, "");
    const char text[] = "[SoftToken]\n1=first.tkn\n";
    // A view opened from memory has no file, hence no folder for the root to stand beside.
    CConfig memory;
    ASSERT_EQ(memory.OpenMemory(text, sizeof text - 1), CKR_OK);
    EXPECT_FALSE(HelperGetSoftTokenRoot(&memory, ".tkn", root, sizeof root));
}

TEST_F(SoftTokenPositionTest, TokenPathOfAName)
{
    // Set without a dot, to show that paths use the completed extension ".soft".
    g_config["SoftToken/FileExtension"] = "soft";
    char path[260];
    ASSERT_TRUE(HelperGetSoftTokenPath("alice", path, sizeof path));
    EXPECT_EQ(path, m_tokens + "alice.soft");
    // This overload takes the root from the given view instead of the local configuration; here
    // both are the same file.
    ASSERT_TRUE(HelperGetSoftTokenPath(m_config, "bob", path, sizeof path));
    EXPECT_EQ(path, m_tokens + "bob.soft");
    // A name must not leave the root.
    for (const char* name : {"", "../x", "a/b", "a\\b"})
        EXPECT_FALSE(HelperGetSoftTokenPath(name, path, sizeof path)) << name;
    EXPECT_FALSE(HelperGetSoftTokenPath(nullptr, path, sizeof path));
    // The whole path stays below 260 characters.
    const size_t room = 259 - m_tokens.size() - 5;
    EXPECT_TRUE(HelperGetSoftTokenPath(std::string(room, 'n').c_str(), path, sizeof path));
    EXPECT_FALSE(HelperGetSoftTokenPath(std::string(room + 1, 'n').c_str(), path, sizeof path));
}

TEST_F(SoftTokenPositionTest, FilesUnderTheRootAreStoredAsBareNames)
{
    const std::string inRoot = m_tokens + "mine.tkn";
    const std::string elsewhere = m_folder / "other/theirs.tkn";
    const std::string below = m_tokens + "sub/deeper.tkn";
    // Of these four only the first is shortened. A file in a subfolder and the root itself are
    // kept as full paths, because only a plain file name directly in the root can be completed
    // again without loss.
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, inRoot.c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, elsewhere.c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 3, below.c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 4, m_tokens.c_str()), 0);
    EXPECT_EQ(Value("SoftToken", "1"), "mine.tkn");
    EXPECT_EQ(Value("SoftToken", "2"), elsewhere);
    EXPECT_EQ(Value("SoftToken", "3"), below);
    EXPECT_EQ(Value("SoftToken", "4"), m_tokens);

    // Written to the file and read back by another view, each position is
    // the path it was written with.
    ASSERT_EQ(m_config.Close(true), CKR_OK);
    ASSERT_EQ(m_config.Open(0, m_path.c_str()), CKR_OK);
    EXPECT_EQ(Position(1), inRoot);
    EXPECT_EQ(Position(2), elsewhere);
    EXPECT_EQ(Position(3), below);
    EXPECT_EQ(Position(4), m_tokens);

    // The conversions themselves.
    char text[260];
    std::strcpy(text, inRoot.c_str());
    // The path is shortened in place. Going back makes the text longer, which is why the reverse
    // call needs the buffer's size.
    HelperSoftTokenPathToEntry(&m_config, text);
    EXPECT_STREQ(text, "mine.tkn");
    ASSERT_TRUE(HelperSoftTokenEntryToPath(&m_config, text, sizeof text));
    EXPECT_EQ(text, inRoot);
    // Byte for byte: another letter case is another folder.
    std::string upper = inRoot;
    // Counted from the end, "mine.tkn" takes 8 characters, the slash 1 and "tokens" 6, so this is
    // the 't' of "tokens". The path becomes ".../Tokens/mine.tkn", which is not in the root and
    // stays whole.
    upper[upper.size() - 15] = static_cast<char>(std::toupper(upper[upper.size() - 15]));
    std::strcpy(text, upper.c_str());
    HelperSoftTokenPathToEntry(&m_config, text);
    EXPECT_EQ(text, upper);
    // A completed entry must fit.
    std::strcpy(text, "mine.tkn");
    // One byte short for the terminator: the call fails and the entry keeps its text, so the same
    // buffer can be used for the next try.
    EXPECT_FALSE(HelperSoftTokenEntryToPath(&m_config, text, inRoot.size()));
    EXPECT_STREQ(text, "mine.tkn");
    EXPECT_TRUE(HelperSoftTokenEntryToPath(&m_config, text, inRoot.size() + 1));
}

TEST_F(SoftTokenPositionTest, KeychainFilesUseTheKeychainRoot)
{
    // The file's extension decides which root it is compared with. A key chain in the token folder
    // must be stored in full: as the bare "login.keychain" it would be completed with the key
    // chain root and point to another file.
    const std::string keychain = m_folder / "Library/Keychains/login.keychain";
    const std::string tokenBeside = m_tokens + "login.keychain";
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, keychain.c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, tokenBeside.c_str()), 0);
    EXPECT_EQ(Value("SoftToken", "1"), "login.keychain");
    EXPECT_EQ(Value("SoftToken", "2"), tokenBeside);
    EXPECT_EQ(Position(1), keychain);
    EXPECT_EQ(Position(2), tokenBeside);
}

TEST_F(SoftTokenPositionTest, PositionsAreExpandedAndCompleted)
{
    m_environment.Set("UVN_H8_TOKENS", "/data/tokens");
    // Entry 2 has a variable and a backslash; the one is replaced by its value and the other read
    // as a slash. Entry 4 is absent and entry 5 is empty.
    Open("[SoftToken]\n1=first.tkn\n2=%UVN_H8_TOKENS%\\second.tkn\n3=/abs/third.tkn\n5=\n");
    EXPECT_EQ(Position(1), m_tokens + "first.tkn");
    EXPECT_EQ(Position(2), "/data/tokens/second.tkn");
    EXPECT_EQ(Position(3), "/abs/third.tkn");
    // The path has 14 characters, so 15 bytes are just enough and 14 are not.
    EXPECT_EQ(Position(3, 15), "/abs/third.tkn");
    EXPECT_EQ(Position(3, 14), "(none)");
    // 0, -1 and 1000 lie outside the range 1 to 999, 4 has no key and 5 has an empty value. All of
    // them read as no position.
    for (int missing : {0, -1, 4, 5, 1000})
        EXPECT_EQ(Position(missing), "(none)") << missing;
    // Reading never makes the root.
    EXPECT_FALSE(std::filesystem::exists(m_tokens));

    // Without a file of its own, a view cannot complete bare names.
    const char text[] = "[SoftToken]\n1=first.tkn\n3=/abs/third.tkn\n";
    CConfig memory;
    ASSERT_EQ(memory.OpenMemory(text, sizeof text - 1), CKR_OK);
    char buffer[260];
    EXPECT_FALSE(HelperGetSoftTokenPosition(memory, 1, buffer, sizeof buffer));
    // An absolute entry needs no root, so the missing file does not matter here.
    ASSERT_TRUE(HelperGetSoftTokenPosition(memory, 3, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/abs/third.tkn");
}

TEST_F(SoftTokenPositionTest, ClearedPositionEndsTheWalk)
{
    // With an id in place, the positions must go to "SoftToken P1", and the plain section must not
    // come into being.
    ProductIdFrom(nullptr, "P1");
    const std::string one = m_folder / "t/one.tkn";
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, one.c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, (m_tokens + "two.tkn").c_str()), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 3, "/t/three.tkn"), 0);
    EXPECT_EQ(Value("SoftToken P1", "2"), "two.tkn");
    EXPECT_FALSE(m_config.HasSection("SoftToken"));

    char buffer[260];
    ASSERT_TRUE(HelperFindSoftTokenPosition(m_config, "/t/three.tkn", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/t/three.tkn");

    // Clearing writes an empty value.
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, nullptr), 0);
    EXPECT_EQ(Value("SoftToken P1", "2"), "");
    EXPECT_EQ(Position(2), "(none)");
    EXPECT_EQ(Position(3), "/t/three.tkn");
    std::strcpy(buffer, "stale");
    // Position 3 still holds the path and can be read by number, but the search starts at 1 and
    // ends at the emptied 2. Clearing a position therefore hides the ones behind it from a search.
    EXPECT_FALSE(HelperFindSoftTokenPosition(m_config, "/t/three.tkn", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    // A bare name is enough, since only file names are compared.
    EXPECT_TRUE(HelperFindSoftTokenPosition(m_config, "one.tkn", buffer, sizeof buffer));

    // Positions have one to three digits.
    EXPECT_NE(HelperSetSoftTokenPosition(m_config, 0, "/t/x.tkn"), 0);
    EXPECT_NE(HelperSetSoftTokenPosition(m_config, 1000, "/t/x.tkn"), 0);
    EXPECT_EQ(Value("SoftToken P1", "0"), "<missing>");
    EXPECT_EQ(Value("SoftToken P1", "1000"), "<missing>");

    // The view writes its changes when it closes.
    ASSERT_EQ(m_config.Close(true), CKR_OK);
    CConfig reread;
    ASSERT_EQ(reread.Open(0, m_path.c_str()), CKR_OK);
    char value[64];
    ASSERT_EQ(reread.GetString("SoftToken P1", "3", value, sizeof value, false), CKR_OK);
    EXPECT_STREQ(value, "/t/three.tkn");
    // The cleared key is in the file with an empty value, not removed from it.
    ASSERT_EQ(reread.GetString("SoftToken P1", "2", value, sizeof value, false), CKR_OK);
    EXPECT_STREQ(value, "");
}

// A view reads a key of its second item when its first has none: a cleared
// position must hide the second item's value rather than uncover it.
TEST_F(SoftTokenPositionTest, ClearedPositionHidesTheSecondItem)
{
    const std::string second = m_folder / "second.cfg";
    std::ofstream(second, std::ios::binary) << "[SoftToken]\n1=/g/one.tkn\n2=/g/two.tkn\n";
    Open("[SoftToken]\n1=/l/one.tkn\n");
    // Opened without closing the first file, so this one joins the view behind it.
    ASSERT_EQ(m_config.Open(0, second.c_str()), CKR_OK);
    EXPECT_EQ(Position(1), "/l/one.tkn");
    EXPECT_EQ(Position(2), "/g/two.tkn");
    // The empty value is written to the first file, whose own key then answers before the second
    // file's.
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, nullptr), 0);
    EXPECT_EQ(Position(2), "(none)");
}

TEST_F(SoftTokenPositionTest, FindComparesFileNamesExactly)
{
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, "/t/a.tkn"), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, (m_tokens + "b.tkn").c_str()), 0);
    // Position 3 is left out on purpose, to put a gap before this one.
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 4, "/t/after-gap.tkn"), 0);
    // The given path is cut down to its file name, after a slash or a backslash, and compared in
    // full and by letter case. That is why "/elsewhere/a.tkn" finds "/t/a.tkn" while "A.tkn" and
    // "a.tk" find nothing.
    const struct
    {
        const char* path;
        const char* found; // null: not found; relative: below the root
    } cases[] = {
        {"/elsewhere/a.tkn", "/t/a.tkn"},
        {"b.tkn", "b.tkn"},
        {"C:\\Users\\u\\b.tkn", "b.tkn"},
        {"/t/A.tkn", nullptr},
        {"/t/a.tk", nullptr},
        {"/t/after-gap.tkn", nullptr}, // the walk stops at the first empty position
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[260] = "stale";
        // Whatever is found comes back as a full path, so "b.tkn" is expected with the token root
        // before it; a miss must clear the "stale" text.
        ASSERT_EQ(HelperFindSoftTokenPosition(m_config, c.path, buffer, sizeof buffer), c.found != nullptr);
        const std::string found = !c.found ? "" : c.found[0] == '/' ? c.found : m_tokens + c.found;
        EXPECT_EQ(buffer, found);
    }
}
} // namespace

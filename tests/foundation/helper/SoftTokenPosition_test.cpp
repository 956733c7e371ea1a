#include "foundation/helper/SoftTokenPosition.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/HelperSeams.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{
GlobalSettings g_config;
// [Install] ProductID of the global configuration; empty: not configured.
void ConfigureProductId(const std::string& id)
{
    g_config.clear();
    if (!id.empty())
        g_config["Install/ProductID"] = id;
}

class SoftTokenPositionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Unset("uvnproductid");
        g_config.Install();
        Open("");
    }
    void TearDown() override { g_config.Remove(); }

    // A writable view of the configuration file holding text.
    void Open(const std::string& text)
    {
        m_config.Close(true);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(m_config.Open(1, m_path.c_str()), CKR_OK);
    }

    // A value as the view holds it, "<missing>" when it does not.
    std::string Value(const char* section, const char* key)
    {
        char value[260];
        return m_config.GetString(section, key, value, sizeof value, false) == CKR_OK ? value : "<missing>";
    }

    std::string Position(int position, size_t size = 260)
    {
        char buffer[260] = "";
        return HelperGetSoftTokenPosition(m_config, position, buffer, size) ? buffer : "(none)";
    }

    ScopedEnvironment m_environment;
    ScopedTempFolder m_folder;
    const std::string m_path = m_folder / "uvn.cfg";
    const std::string m_tokens = m_folder / "tokens/";
    CConfig m_config;
};

TEST_F(SoftTokenPositionTest, SectionNameAndProductId)
{
    const struct
    {
        const char* variable;   // null: unset
        const char* configured; // "" : not configured
        size_t sectionSize;
        bool ok;
        const char* section;
        const char* productId;
    } cases[] = {
        {nullptr, "", 64, true, "SoftToken", ""},
        {nullptr, "Corp", 64, true, "SoftToken Corp", "Corp"},
        {"ab;cd;e", "Corp", 64, true, "SoftToken ab;cd;e", "cd;e"},
        {"", "Corp", 64, true, "SoftToken", ""},
        // 12 characters must remain after the name and its terminator.
        {"abc", "", 26, true, "SoftToken abc", "abc"},
        {"abc", "", 25, false, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << (c.variable ? c.variable : "-") << " " << c.configured << " " << c.sectionSize);
        ScopedEnvironment environment;
        if (c.variable)
            environment.Set("uvnproductid", c.variable);
        ConfigureProductId(c.configured);
        char section[64] = "";
        char productId[64] = "";
        ASSERT_EQ(HelperSoftTokenSection(section, c.sectionSize, productId, sizeof productId), c.ok);
        if (c.ok)
        {
            EXPECT_STREQ(section, c.section);
            EXPECT_STREQ(productId, c.productId);
        }
    }
    m_environment.Set("uvnproductid", "x;12345");
    char productId[6];
    EXPECT_TRUE(HelperSoftTokenSection(nullptr, 0, productId, sizeof productId));
    EXPECT_STREQ(productId, "12345");
    EXPECT_FALSE(HelperSoftTokenSection(nullptr, 0, productId, 5));
}

TEST_F(SoftTokenPositionTest, PositionsAreExpandedAndCompleted)
{
    m_environment.Set("UVN_H8_TOKENS", "/data/tokens");
    Open("[SoftToken]\n1=first.tkn\n2=%UVN_H8_TOKENS%\\second.tkn\n3=/abs/third.tkn\n5=\n");
    EXPECT_EQ(Position(1), m_tokens + "first.tkn");
    EXPECT_EQ(Position(2), "/data/tokens/second.tkn");
    EXPECT_EQ(Position(3), "/abs/third.tkn");
    EXPECT_EQ(Position(3, 15), "/abs/third.tkn");
    EXPECT_EQ(Position(3, 14), "(none)");
    for (int missing : {0, -1, 4, 5})
        EXPECT_EQ(Position(missing), "(none)") << missing;

    char root[260];
    ASSERT_TRUE(HelperGetSoftTokenRoot(m_config, root, sizeof root));
    EXPECT_EQ(root, m_tokens);
    // Without a local file, bare names have no folder.
    const char text[] = "[SoftToken]\n1=first.tkn\n3=/abs/third.tkn\n";
    CConfig memory;
    ASSERT_EQ(memory.OpenMemory(text, sizeof text - 1), CKR_OK);
    EXPECT_FALSE(HelperGetSoftTokenRoot(memory, root, sizeof root));
    char buffer[260];
    EXPECT_FALSE(HelperGetSoftTokenPosition(memory, 1, buffer, sizeof buffer));
    ASSERT_TRUE(HelperGetSoftTokenPosition(memory, 3, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/abs/third.tkn");
}

TEST_F(SoftTokenPositionTest, ProductSectionSetAndFind)
{
    m_environment.Set("uvnproductid", "P1");
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, "/t/a.tkn"), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, "b.tkn"), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 4, "/t/after-gap.tkn"), 0);
    EXPECT_EQ(Value("SoftToken P1", "2"), "b.tkn");
    EXPECT_FALSE(m_config.HasSection("SoftToken"));

    const struct
    {
        const char* path;
        const char* found; // null: not found
    } cases[] = {
        {"/elsewhere/a.tkn", "/t/a.tkn"}, {"b.tkn", "b.tkn"},
        {"C:\\Users\\u\\b.tkn", "b.tkn"}, {"/t/A.tkn", nullptr},
        {"/t/after-gap.tkn", nullptr}, // the scan stops at the first empty position
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[260] = "stale";
        ASSERT_EQ(HelperFindSoftTokenPosition(m_config, c.path, buffer, sizeof buffer), c.found != nullptr);
        // A bare name is found completed in the soft-token folder.
        const std::string found = !c.found ? "" : c.found[0] == '/' ? c.found : m_tokens + c.found;
        EXPECT_EQ(buffer, found);
    }
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, nullptr), 0);
    EXPECT_EQ(Value("SoftToken P1", "2"), "<missing>");
    EXPECT_EQ(Position(2), "(none)");
    // The view writes its changes to the file when it closes.
    m_config.Close(true);
    CConfig reread;
    ASSERT_EQ(reread.Open(0, m_path.c_str()), CKR_OK);
    char value[64];
    ASSERT_EQ(reread.GetString("SoftToken P1", "4", value, sizeof value, false), CKR_OK);
    EXPECT_STREQ(value, "/t/after-gap.tkn");
    EXPECT_NE(reread.GetString("SoftToken P1", "2", value, sizeof value, false), CKR_OK);
}
} // namespace

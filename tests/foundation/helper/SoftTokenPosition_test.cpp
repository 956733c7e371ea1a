#include "foundation/helper/SoftTokenPosition.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/support/FakeConfig.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
std::string g_configuredProductId; // empty: not configured
bool ReadConfig(const char* section, const char* key, std::string& value)
{
    if (g_configuredProductId.empty() || std::string(section) != "Install" || std::string(key) != "ProductID")
        return false;
    value = g_configuredProductId;
    return true;
}

class SoftTokenPositionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Unset("uvnproductid");
        g_configuredProductId.clear();
        HelperSetGlobalConfigReader(ReadConfig);
        m_state->filePath = "/home/u/.config/uvn/uvn.cfg";
    }
    void TearDown() override { HelperSetGlobalConfigReader(nullptr); }

    std::string Position(int position, size_t size = 260)
    {
        char buffer[260] = "";
        return HelperGetSoftTokenPosition(m_config, position, buffer, size) ? buffer : "(none)";
    }

    ScopedEnvironment m_environment;
    std::shared_ptr<FakeConfigState> m_state = std::make_shared<FakeConfigState>();
    FakeConfig m_config{m_state};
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
        g_configuredProductId = c.configured;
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
    m_state->sections["SoftToken"] = {
        {"1", "first.tkn"}, {"2", "%UVN_H8_TOKENS%\\second.tkn"}, {"3", "/abs/third.tkn"}, {"5", ""}};
    EXPECT_EQ(Position(1), "/home/u/.config/uvn/tokens/first.tkn");
    EXPECT_EQ(Position(2), "/data/tokens/second.tkn");
    EXPECT_EQ(Position(3), "/abs/third.tkn");
    EXPECT_EQ(Position(3, 15), "/abs/third.tkn");
    EXPECT_EQ(Position(3, 14), "(none)");
    for (int missing : {0, -1, 4, 5})
        EXPECT_EQ(Position(missing), "(none)") << missing;

    char root[260];
    ASSERT_TRUE(HelperGetSoftTokenRoot(m_config, root, sizeof root));
    EXPECT_STREQ(root, "/home/u/.config/uvn/tokens/");
    // Without a local file, bare names have no folder.
    m_state->filePath.clear();
    EXPECT_FALSE(HelperGetSoftTokenRoot(m_config, root, sizeof root));
    EXPECT_EQ(Position(1), "(none)");
    EXPECT_EQ(Position(3), "/abs/third.tkn");
}

TEST_F(SoftTokenPositionTest, ProductSectionSetAndFind)
{
    m_environment.Set("uvnproductid", "P1");
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 1, "/t/a.tkn"), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, "b.tkn"), 0);
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 4, "/t/after-gap.tkn"), 0);
    EXPECT_EQ(m_state->sections["SoftToken P1"]["2"], "b.tkn");
    EXPECT_TRUE(m_state->sections["SoftToken"].empty());

    const struct
    {
        const char* path;
        const char* found; // null: not found
    } cases[] = {
        {"/elsewhere/a.tkn", "/t/a.tkn"},
        {"b.tkn", "/home/u/.config/uvn/tokens/b.tkn"},
        {"C:\\Users\\u\\b.tkn", "/home/u/.config/uvn/tokens/b.tkn"},
        {"/t/A.tkn", nullptr},
        {"/t/after-gap.tkn", nullptr}, // the scan stops at the first empty position
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[260] = "stale";
        ASSERT_EQ(HelperFindSoftTokenPosition(m_config, c.path, buffer, sizeof buffer), c.found != nullptr);
        EXPECT_STREQ(buffer, c.found ? c.found : "");
    }
    EXPECT_EQ(HelperSetSoftTokenPosition(m_config, 2, nullptr), 0);
    EXPECT_EQ(m_state->sections["SoftToken P1"].count("2"), 0u);
    EXPECT_EQ(Position(2), "(none)");
}
} // namespace

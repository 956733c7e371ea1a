// The main library's own binding of the plug-in API, over the main library
// of this build tree (found through [Install] Directory, as the test program
// lies in another folder): the names handled before the engine, the name
// limit, the enumeration end and "Reload" giving a fresh engine.
#include "foundation/helper/Folders.h"
#include "plugin/CWrapperWeb.h"
#include "support/PlgFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class WrapperWebTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        m_settings["Install/Directory"] = UVN_BIN_DIR "/";
        HelperResetFolderCaches();
        ASSERT_EQ(m_wrapper.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
        HostTrace::Clear();
        m_wrapper.SetTraceCallback(&HostTrace::Record);
    }
    void TearDown() override
    {
        m_wrapper.SetTraceCallback(nullptr);
        m_wrapper.Finalize();
        HelperResetFolderCaches();
    }
    // How many of the engine's trace lines hold the text.
    size_t EngineLines(const std::string& text) { return HostTrace::Count(text); }

    GlobalSettings m_settings;
    CWrapperWeb m_wrapper;
};

TEST_F(WrapperWebTest, ActivationRules)
{
    EXPECT_EQ(m_wrapper.GetPendingActivation(), nullptr);
    m_wrapper.SetProperty("DirectActivation", "YES");
    EXPECT_STREQ(m_wrapper.GetPendingActivation(), "Sign");
    m_wrapper.SetProperty("DirectActivation", "no");
    EXPECT_STREQ(m_wrapper.GetPendingActivation(), "Sign") << "a false value leaves it";
    m_wrapper.SetProperty("DirectActivation", "Encrypt");
    EXPECT_STREQ(m_wrapper.GetPendingActivation(), "Encrypt");
    EXPECT_EQ(EngineLines("Plg - SetProperty 'DirectActivation'"), 0u) << HostTrace::Text();
    m_wrapper.Finalize();
    ASSERT_EQ(m_wrapper.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    m_wrapper.SetTraceCallback(&HostTrace::Record);
    EXPECT_EQ(m_wrapper.GetPendingActivation(), nullptr) << "Finalize frees it";
    m_wrapper.SetProperty("PostURL", "x");
    EXPECT_STREQ(m_wrapper.GetPendingActivation(), "Sign");
    EXPECT_EQ(EngineLines("Plg - SetProperty 'PostURL'"), 1u) << HostTrace::Text();
}

TEST_F(WrapperWebTest, NameLimitAndEnumerationEnd)
{
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    EXPECT_TRUE(m_wrapper.IsValidName(longest.c_str()));
    EXPECT_FALSE(m_wrapper.IsValidName(tooLong.c_str()));
    EXPECT_FALSE(m_wrapper.IsValidName(nullptr));
    HostTrace::Clear();
    m_wrapper.SetProperty(tooLong.c_str(), "v");
    EXPECT_EQ(m_wrapper.GetProperty(tooLong.c_str()), nullptr);
    EXPECT_EQ(m_wrapper.Invoke(tooLong.c_str()), 6);
    EXPECT_TRUE(HostTrace::All().empty()) << HostTrace::Text();
    EXPECT_NE(m_wrapper.GetProperty("Reset"), nullptr) << "a valid name reaches the engine";

    unsigned index = 998;
    EXPECT_NE(m_wrapper.EnumNext("Certificates", &index), nullptr);
    EXPECT_EQ(index, 999u);
    EXPECT_NE(m_wrapper.EnumNext("Certificates", &index), nullptr);
    EXPECT_EQ(index, 1000u);
    EXPECT_EQ(m_wrapper.EnumNext("Certificates", &index), nullptr);
    EXPECT_EQ(index, 1000u);
}

TEST_F(WrapperWebTest, ReloadGivesAFreshEngineWithoutTheOldOrigin)
{
    void* first = m_wrapper.Engine();
    ASSERT_NE(first, nullptr);
    m_wrapper.SetProperty("Server", "https://one.example");
    m_wrapper.SetProperty("DirectActivation", "Sign");
    EXPECT_EQ(m_wrapper.Invoke("reload"), 0);
    EXPECT_TRUE(m_wrapper.IsLoaded());
    EXPECT_NE(m_wrapper.Engine(), nullptr);
    EXPECT_EQ(m_wrapper.GetPendingActivation(), nullptr);
    m_wrapper.SetTraceCallback(&HostTrace::Record);
    HostTrace::Clear();
    // The new engine still takes a first origin: the old one did not carry
    // over, only the placeholder of a host without callbacks was set.
    m_wrapper.SetProperty("Server", "https://two.example");
    EXPECT_FALSE(HostTrace::Has("Server value already set")) << HostTrace::Text();
    m_wrapper.SetProperty("Server", "https://three.example");
    EXPECT_TRUE(HostTrace::Has("Server value already set (https://two.example)")) << HostTrace::Text();
}

} // namespace

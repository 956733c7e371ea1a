// The card layer's start: the settings of its table with their defaults,
// and the ATR lists of the external card libraries of [SmartCard
// Libraries], each library asked through its GetFunctions table.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/library/LibraryCard.h"

#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

using cardsim::test::TestLibrary;

// Each test writes its configuration through m_config, calls Load and then reads the card layer's
// global state, which outlives the fixture.
class CardStartTest : public ::testing::Test
{
protected:
    // Loading from null restores the defaults and empties the library list, so no test starts with
    // the settings of the one before.
    void TearDown() override { CardLoadConfiguration(nullptr); }

    // CardLoadConfiguration over the local and global files.
    void Load()
    {
        // The configuration object ends with this method, so whatever the tests read afterwards
        // has to be held by the card layer itself.
        CConfig config;
        config.OpenDefault();
        CardLoadConfiguration(&config);
    }

    PrivateConfiguration m_config;
};

TEST_F(CardStartTest, OnlyLibrariesThatPassEveryStepAreListed)
{
    const std::string good = TestLibrary("uvncardlib.so");
    const std::string noEntry = TestLibrary("uvnxnoentry.so");
    ASSERT_TRUE(std::filesystem::exists(good)) << good;
    // One entry for each outcome: a file that does not exist, a library without GetFunctions, and
    // a good one. The good one comes last yet is found at index 0, so refused entries leave no
    // gap.
    m_config.Local("[SmartCard Libraries]\nmissing=/nonexistent/card.so\nother=" + noEntry +
                   "\ncard=" + good + "\n");
    TraceCapture trace;
    Load();
    ASSERT_EQ(CardLibraryCount(), 1u);
    EXPECT_EQ(std::string(CardLibrary(0)->path), good);
    EXPECT_STREQ(CardLibrary(0)->atrList, "3B85018073E60180--;3B058073E60180;3B8C800150D1;3BDD18008131FE45;");
    // The length counts the separators but not the terminating null: 19 + 15 + 13 + 17 = 64.
    EXPECT_EQ(CardLibrary(0)->atrListLength, 64u);
    EXPECT_TRUE(trace.Contains("CardLibrary - Failed to load '/nonexistent/card.so'"));
    EXPECT_TRUE(
        trace.Contains("CardLibrary - Failed to get function entry 'GetFunctions', in '" + noEntry + "'"));

    struct Failure
    {
        const char* step;
        const char* message;
    };
    // Each message stops after the opening quote; the check below appends the path and the closing
    // quote.
    const Failure failures[] = {{"table", "CardLibrary - Failed to get function list from '"},
                                {"list", "CardLibrary - Failed to get Atr list from '"}};
    for (const Failure& failure : failures)
    {
        // Set before Load, because the library is asked for its table and list during loading. The
        // other two entries still fail as before, so a count of 0 means the good library was
        // refused too.
        m_config.Environment().Set("UVNCARDLIB_FAIL", failure.step);
        TraceCapture failed;
        Load();
        EXPECT_EQ(CardLibraryCount(), 0u) << failure.step;
        EXPECT_TRUE(failed.Contains(failure.message + good + "'")) << failure.step;
    }
    // Left set, the variable would make the five copies below fail as well.
    m_config.Environment().Unset("UVNCARDLIB_FAIL");

    // At most four are loaded.
    std::string five = "[SmartCard Libraries]\n";
    // The same path under five keys: duplicates are not merged, so only the limit brings the count
    // to 4.
    for (int i = 0; i < 5; ++i)
        five += "lib" + std::to_string(i) + "=" + good + "\n";
    m_config.Local(five);
    Load();
    EXPECT_EQ(CardLibraryCount(), 4u);
}

TEST_F(CardStartTest, SettingsTakeTheirValuesOrDefaults)
{
    // The two zeros override settings that default to true. Numbers are given in hexadecimal and
    // decimal, and "1 please" still counts as on.
    m_config.Global("[SmartCard]\nKeySizeRSA=0x08000400\nKeySizeECC=256\nCallTrace=1 please\n"
                    "SimulateUnsupported=1\nBlockRawAlgorithm=0\nUseInternalUpdate=0\n"
                    "[Trace Call]\nMiniDriver=md.txt\n");
    Load();
    // This reference is kept across the later loads, so they must update the same object in place.
    const CardSettings& card = CardGlobalSettings();
    EXPECT_EQ(card.keySizeRsa.load(), 0x08000400u);
    EXPECT_EQ(card.keySizeEcc.load(), 256u);
    EXPECT_TRUE(CardCallTraceOn());
    EXPECT_TRUE(card.simulateUnsupported.load());
    EXPECT_FALSE(card.blockRawAlgorithm.load());
    EXPECT_FALSE(card.useInternalUpdate.load());
    EXPECT_EQ(CardCallTraceFile(), "md.txt");
    // Here the leading 0 decides, despite the 1 after it.
    m_config.Global("[SmartCard]\nCallTrace=0 1\n[Trace Call]\nPkcs11=p11.txt\nMiniDriver=md.txt\n");
    Load();
    // The call trace is off: no file, whatever [Trace Call] names.
    EXPECT_FALSE(CardCallTraceOn());
    EXPECT_EQ(CardCallTraceFile(), "");

    CardLoadConfiguration(nullptr);
    EXPECT_EQ(card.keySizeRsa.load(), 0u);
    EXPECT_FALSE(CardCallTraceOn());
    EXPECT_FALSE(card.simulateUnsupported.load());
    EXPECT_TRUE(card.blockRawAlgorithm.load());
    EXPECT_TRUE(card.useInternalUpdate.load());
    EXPECT_EQ(CardCallTraceFile(), "");
    EXPECT_EQ(CardLibraryCount(), 0u);
}

} // namespace

// Settings answered by row: the configured value within the row's bounds,
// else the row's default; program lists matched against the calling
// program.
#include "foundation/config/CSettingsReader.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigTestFiles.h"
#include "foundation/helper/Pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

std::string g_program;

bool FakeProgram(char* buffer, size_t size)
{
    if (g_program.size() >= size)
        return false;
    std::strcpy(buffer, g_program.c_str());
    return true;
}

class CSettingsReaderTest : public ::testing::Test
{
protected:
    ConfigFiles files;

    void SetUp() override
    {
        g_program = "/usr/bin/firefox";
        HelperSetProgramPathFunction(FakeProgram);
        files.Global("");
    }
    void TearDown() override { HelperSetProgramPathFunction(nullptr); }
};

TEST_F(CSettingsReaderTest, NumbersAndSwitchesTakeTheirBoundsAndDefaults)
{
    constexpr SettingRow kSlots = SettingNumber("S", "Slots", 3, 0, 16);
    constexpr SettingRow kFree = SettingNumber("S", "Free", -7);
    constexpr SettingRow kOn = SettingSwitch("S", "On", true);
    struct Case
    {
        const char* text; // the local configuration
        int64_t slots;
        int64_t free;
        bool on;
    } cases[] = {
        {"", 3, -7, true},                                                  // missing: the defaults
        {"[S]\nSlots=5\nFree=0x10\nOn=0\n", 5, 16, false},                  // decimal and hex
        {"[S]\nSlots=17\nFree=-2000000000\nOn=2\n", 16, -2000000000, true}, // above the maximum
        {"[S]\nSlots=-1\nOn=abc\n", 0, -7, false}, // below the minimum; no number is 0
    };
    for (const Case& c : cases)
    {
        files.Local(c.text);
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        const CSettingsReader settings(&config);
        EXPECT_EQ(settings.Number(kSlots), c.slots) << c.text;
        EXPECT_EQ(settings.Number(kFree), c.free) << c.text;
        EXPECT_EQ(settings.Switch(kOn), c.on) << c.text;
        EXPECT_EQ(settings.Number(kOn), c.on ? 1 : 0) << c.text;
    }
    // Without a view every row answers its default.
    const CSettingsReader none(nullptr);
    EXPECT_EQ(none.Number(kSlots), 3);
    EXPECT_TRUE(none.Switch(kOn));
}

TEST_F(CSettingsReaderTest, TextsLongerThanTheirBoundGiveTheDefault)
{
    constexpr SettingRow kName = SettingText("S", "Name", "fallback", 64, 5);
    files.Local("[S]\nName=short\n");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    char out[8];
    EXPECT_TRUE(CSettingsReader(&config).Text(kName, out, sizeof out));
    EXPECT_STREQ(out, "short");
    config.Close(true);

    files.Local("[S]\nName=longer\n");
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    EXPECT_FALSE(CSettingsReader(&config).Text(kName, out, sizeof out));
    EXPECT_STREQ(out, "fallbac") << "cut to the room of the output";
    EXPECT_EQ(CSettingsReader(&config).Text(kName), "fallback");
    config.Close(true);

    // An empty configured value is taken as it is; a global value counts when
    // the local file lacks the key.
    files.Local("[S]\nName=\n");
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    EXPECT_TRUE(CSettingsReader(&config).Text(kName, out, sizeof out));
    EXPECT_STREQ(out, "");
    config.Close(true);
    files.Local("");
    files.Global("[S]\nName=glob\n");
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    EXPECT_EQ(CSettingsReader(&config).Text(kName), "glob");
}

TEST_F(CSettingsReaderTest, ProgramListsMatchTheCallingProgram)
{
    constexpr SettingRow kList = SettingPrograms("S", "List", "fire;other");
    constexpr SettingRow kSwitch = SettingProgramSwitch("S", "Switch");
    struct Case
    {
        const char* text;
        bool list;
        bool switched;
    } cases[] = {
        {"", true, false},                                   // missing: the default list; the switch off
        {"[S]\nList=\nSwitch=0\n", false, false},            // empty list, "0"
        {"[S]\nList=thunder\nSwitch=1\n", false, true},      // not listed; "1" is on for all
        {"[S]\nList=FIREFOX\nSwitch=x;firef\n", true, true}, // listed, letters folded
        {"[S]\nSwitch=other\n", true, false},
    };
    for (const Case& c : cases)
    {
        files.Local(c.text);
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        const CSettingsReader settings(&config);
        EXPECT_EQ(settings.Switch(kList), c.list) << c.text;
        EXPECT_EQ(settings.Switch(kSwitch), c.switched) << c.text;
    }
    EXPECT_TRUE(CSettingsReader(nullptr).Switch(kList));
    EXPECT_FALSE(CSettingsReader(nullptr).Switch(kSwitch));
}

} // namespace

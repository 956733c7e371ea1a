/*
 * Runs a configured external program through HelperRunUtility and checks the arguments it receives
 * and the number read from its result file. A small shell script plays the program, steered by
 * environment variables and a configuration file in a temporary folder. The other tests cover the
 * viewer list, the mover and progress state kept in the local configuration, and environment
 * variables used as lists. Several helpers remember what they read, so the tests reset that state
 * before relying on changed files or variables.
 */
#include "foundation/helper/Utility.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/EnvironmentList.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/TempState.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace
{

// Changes one value and keeps the rest of an existing file, which later tests rely on when they
// write several keys in turn. A failed ASSERT here only leaves this function, not the calling
// test.
void WriteConfig(const std::string& path, const char* section, const char* key, const char* value)
{
    CConfig config;
    ASSERT_EQ(config.Open(1, path.c_str()), 0u) << path;
    ASSERT_EQ(config.SetString(section, key, value, false), 0u);
    ASSERT_EQ(config.Close(true), 0u);
}

// A file that cannot be opened gives an empty text, which SplitZero then turns into no words.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A word counts only once its NUL is found, matching the script, which writes one after each
// argument. Empty words are kept, so an argument passed as "" would show up in the count.
std::vector<std::string> SplitZero(const std::string& text)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1)
        words.push_back(text.substr(start, at - start));
    return words;
}

class UtilityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_env.Set(CONFIG_GLOBAL_VARIABLE, m_global);
        m_env.Set("TEMP", m_dir / "tmp");
        m_env.Set("uvnconfiglocal", m_dir / "local.cfg");
        mkdir((m_dir / "tmp").c_str(), 0700);
        // Must follow the variables above, so that no folder remembered from an earlier test is
        // used in place of the new TEMP.
        HelperResetFolderCaches();
        // The utility records its arguments, NUL-separated, and answers
        // with the text of ANSWER in the result file (its last argument).
        std::ofstream script(m_script);
        // The shell's printf repeats its format for each argument. The loop without a list walks
        // the arguments and leaves the final one in "last", which is where the answer goes.
        script << "#!/bin/sh\n"
                  "printf '%s\\0' \"$@\" > \"$RECORD\"\n"
                  "for last; do :; done\n"
                  "printf '%s' \"$ANSWER\" > \"$last\"\n";
        // Closing flushes the text, and Linux refuses to run a file that is still open for
        // writing.
        script.close();
        chmod(m_script.c_str(), 0755);
        m_env.Set("RECORD", m_record);
        m_env.Set("ANSWER", "123456789 trailing");
        WriteConfig(m_global, "Utility", "Download", m_script.c_str());
    }
    void TearDown() override { HelperResetFolderCaches(); }

    // Comes first because the paths below are built from it, and members are initialised in the
    // order they are declared.
    ScopedTempFolder m_dir;
    ScopedEnvironment m_env;
    std::string m_global = m_dir / "global.cfg";
    std::string m_script = m_dir / "utility.sh";
    std::string m_record = m_dir / "record";
};

TEST_F(UtilityTest, ArgumentsReachTheProgramUnchanged)
{
    const std::string planted = m_dir / "planted";
    // Each word holds blanks, quotes or other characters that a shell would split, expand or act
    // on. Three of them would create the "planted" file if that happened.
    const std::string first[] = {
        "https://host/a b/page.html",      "say \"hi\" 'there'",      "x; touch " + planted,
        "$(touch " + planted + ")",        "`touch " + planted + "`", "* ? [a] | & > <",
        "C:\\Program Files\\file name.zip"};
    for (const std::string& word : first)
    {
        const std::string second = "/tmp/with blank/\"quoted\" $HOME;" + word;
        uint64_t number = 0;
        ASSERT_TRUE(HelperRunUtility("Download", word.c_str(), second.c_str(), &number)) << word;
        // Only the first eight characters of the answer count, so "123456789 trailing" gives
        // 12345678.
        EXPECT_EQ(number, 12345678u);
        const std::vector<std::string> args = SplitZero(ReadText(m_record));
        ASSERT_EQ(args.size(), 3u) << word;
        EXPECT_EQ(args[0], word);
        EXPECT_EQ(args[1], second);
        // The result file follows the caller's arguments and lies in TEMP; rfind from position 0
        // is a test for the beginning of the text. The file must be gone again when the call
        // returns.
        EXPECT_EQ(args[2].rfind(m_dir / "tmp/", 0), 0u) << args[2];
        struct stat info;
        EXPECT_NE(stat(args[2].c_str(), &info), 0) << "result file left behind";
    }
    struct stat info;
    EXPECT_NE(stat(planted.c_str(), &info), 0) << "an argument was run by a shell";
}

// A null argument is skipped, not passed as an empty word. One null leaves "only" and the result
// file; two leave just the result file.
TEST_F(UtilityTest, NullArgumentsAreLeftOut)
{
    uint64_t number = 0;
    m_env.Set("ANSWER", "42");
    ASSERT_TRUE(HelperRunUtility("Download", nullptr, "only", &number));
    EXPECT_EQ(number, 42u);
    std::vector<std::string> args = SplitZero(ReadText(m_record));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "only");
    ASSERT_TRUE(HelperRunUtility("Download", nullptr, nullptr, &number));
    EXPECT_EQ(SplitZero(ReadText(m_record)).size(), 1u);
}

TEST_F(UtilityTest, NoAnswerOrNoProgramIsAFailure)
{
    // Preset to 7 to show that no failure below touches the caller's number.
    uint64_t number = 7;
    m_env.Set("ANSWER", "no digits");
    EXPECT_FALSE(HelperRunUtility("Download", "a", "b", &number));
    m_env.Set("ANSWER", "");
    EXPECT_FALSE(HelperRunUtility("Download", "a", "b", &number));
    EXPECT_EQ(number, 7u);
    m_env.Set("ANSWER", "5");
    EXPECT_FALSE(HelperRunUtility("Expand", "a", "b", &number)) << "not configured";
    WriteConfig(m_global, "Utility", "Expand", (m_dir / "missing-program").c_str());
    EXPECT_FALSE(HelperRunUtility("Expand", "a", "b", &number));
    WriteConfig(m_global, "Utility", "Expand", "");
    EXPECT_FALSE(HelperRunUtility("Expand", "a", "b", &number));
    EXPECT_EQ(number, 7u);
}

TEST_F(UtilityTest, ViewerList)
{
    // Extensions are compared whole, with the dot and in the same case, so neither ".p" nor
    // ".pdf;" matches in ".pdf;.p7b". A configured list replaces the built-in one: ".txt" is
    // listed without a value but not with that list.
    struct Case
    {
        const char* configured; // null: no value
        const char* extension;
        bool listed;
    } cases[] = {
        {nullptr, ".txt", true},      {nullptr, ".cer", true},    {nullptr, ".TXT", false},
        {nullptr, ".pdf", false},     {nullptr, "txt", false},    {".pdf;.p7b", ".p7b", true},
        {".pdf;.p7b", ".txt", false}, {".pdf;.p7b", ".p", false}, {".pdf;.p7b", ".pdf;", false},
    };
    for (const Case& c : cases)
    {
        // Removes the value of the previous case, since WriteConfig would keep it.
        std::remove(m_global.c_str());
        if (c.configured)
            WriteConfig(m_global, "View", "HasViewer", c.configured);
        else
            WriteConfig(m_global, "Other", "Key", "1");
        EXPECT_EQ(HelperHasViewer(c.extension), c.listed)
            << (c.configured ? c.configured : "-") << " " << c.extension;
    }
}

TEST_F(UtilityTest, TempStateOfTheLocalConfiguration)
{
    // Drops the remembered state, so the next question is answered from the file. The same call
    // after each change below proves that the change was stored.
    HelperResetMoverState();
    EXPECT_TRUE(HelperIsMoverActive()) << "no value counts as running";
    HelperSetMoverActive(false);
    EXPECT_FALSE(HelperIsMoverActive());
    HelperResetMoverState();
    EXPECT_FALSE(HelperIsMoverActive()) << "read back from [Temp] MoverActive";
    HelperSetMoverActive(true);
    HelperResetMoverState();
    EXPECT_TRUE(HelperIsMoverActive());

    WriteConfig(m_dir / "local.cfg", "Temp", "ProgressDigits", "37");
    WriteConfig(m_dir / "local.cfg", "Temp", "ProgressText", "Copying");
    int64_t digits = 0;
    ASSERT_TRUE(HelperGetProgressDigits(&digits));
    EXPECT_EQ(digits, 37);
    // Clearing leaves the digits readable as 0 but removes the text. GetString returns 0 on
    // success, so the last two checks say that ProgressText is gone and MoverActive is still
    // there.
    ASSERT_TRUE(HelperClearProgress());
    ASSERT_TRUE(HelperGetProgressDigits(&digits));
    EXPECT_EQ(digits, 0);
    CConfig config;
    ASSERT_EQ(config.Open(0, (m_dir / "local.cfg").c_str()), 0u);
    char text[64];
    EXPECT_NE(config.GetString("Temp", "ProgressText", text, sizeof text, false), 0u);
    EXPECT_EQ(config.GetString("Temp", "MoverActive", text, sizeof text, false), 0u);
}

TEST(EnvironmentListTest, ItemsAreAddedInFrontOnce)
{
    ScopedEnvironment env;
    env.Unset("UVN_TEST_LIST");
    // The steps build on each other. An item already present keeps its place, so adding "/a" again
    // leaves "/b;/a". Whole items are compared: "/" is new although every other item contains it.
    struct Step
    {
        const char* value;
        const char* after;
    } steps[] = {
        {"/a", "/a"},    {"/b", "/b;/a"},        {"/a", "/b;/a"},
        {"/b", "/b;/a"}, {"/c d", "/c d;/b;/a"}, {"/", "/;/c d;/b;/a"},
    };
    for (const Step& s : steps)
    {
        EXPECT_TRUE(HelperAddEnvironmentListItem("UVN_TEST_LIST", s.value)) << s.value;
        EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), s.after);
    }
    EXPECT_TRUE(HelperSetEnvironment("UVN_TEST_LIST", "/only"));
    EXPECT_STREQ(std::getenv("UVN_TEST_LIST"), "/only");
    // Setting an empty text removes the variable, and a name containing "=" is refused.
    EXPECT_TRUE(HelperSetEnvironment("UVN_TEST_LIST", ""));
    EXPECT_EQ(std::getenv("UVN_TEST_LIST"), nullptr);
    EXPECT_FALSE(HelperSetEnvironment("A=B", "x"));
}

} // namespace

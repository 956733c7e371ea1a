/*
 * Checks how a configuration value made of alternatives, separated by "||" and each with an
 * optional condition after its last "|", resolves for the program that reads it. The fixture
 * replaces the program path lookup with a fake that reports g_program, so one test process can
 * pose as many programs. ReadAs stores that path, writes the local file and only then opens a new
 * CConfig on it; the tests compare the alternative it returns. Named conditions, install folder
 * expansion and tracing build on the same path, while the version parser is tested directly,
 * without the fixture.
 */
#include "foundation/config/CConfig.h"

#include "foundation/config/ConfigTestFiles.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/Pattern.h"
#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Shared with the fake below, which can take no context argument; a test sets it before the
// configuration is read.
std::string g_program;

bool FakeProgramPath(char* buffer, size_t size)
{
    // A path exactly as long as the buffer is refused too, since strcpy also writes the
    // terminating zero.
    if (g_program.size() >= size)
        return false;
    std::strcpy(buffer, g_program.c_str());
    return true;
}

// Outlives a single test, so a test that collects lines clears it first.
std::vector<std::string> g_lines;

void CollectLine(const char* line, int32_t length)
{
    // Copies by the given length and does not rely on a terminating zero.
    g_lines.emplace_back(line, static_cast<size_t>(length));
}

class ConditionsTest : public ::testing::Test
{
protected:
    ConfigFiles files;

    void SetUp() override
    {
        HelperSetProgramPathFunction(FakeProgramPath);
        files.Global("");
    }
    // Takes the fake out again, so that later tests in this program do not run under the last
    // g_program.
    void TearDown() override { HelperSetProgramPathFunction(nullptr); }

    // [S] V as the program at path reads it from the local configuration.
    std::string ReadAs(const std::string& program, const std::string& text, bool noConditions = false)
    {
        g_program = program;
        files.Local(text);
        // A new object for each read: nothing resolved for the previous program or file text
        // carries over.
        CConfig config;
        EXPECT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        if (noConditions)
            config.SetNoConditions();
        char out[256];
        EXPECT_EQ(config.GetString("S", "V", out, sizeof out, false), CKR_OK);
        return out;
    }
};

TEST_F(ConditionsTest, AlternativesFollowTheCallingProgram)
{
    // The value is the text stored after "V=". Two rows differ from their neighbours in one
    // detail: "winword,,mode:clt" yields A though "winword,mode:clt" yields B, so a condition
    // after an empty list item does not count; and "MODE:64-bit" does not hold, so mode words,
    // unlike file names, depend on letter case.
    struct Case
    {
        const char* program;
        const char* value;
        const char* expected;
    } cases[] = {
        {"/opt/office/winword", "A|winword||B|excel;calc||C", "A"},
        {"/opt/office/calc", "A|winword||B|excel;calc||C", "B"},
        {"/usr/bin/vi", "A|winword||B|excel;calc||C", "C"},
        // File name with and without extension, letter case ignored.
        {"/opt/x/WinWord.bin", "A|winword||C", "A"},
        {"/opt/x/winword.bin", "A|WINWORD.BIN||C", "A"},
        // A full path item, "\" separators accepted.
        {"/opt/office/winword", "A|\\opt\\office\\winword||C", "A"},
        {"/opt/other/winword", "A|/opt/office/winword||C", "C"},
        // One alternative without "||" is no conditional value.
        {"/opt/office/winword", "x|winword", "x|winword"},
        // No alternative applies: the stored text stays.
        {"/usr/bin/vi", "A|winword||B|excel", "A|winword||B|excel"},
        // An empty alternative ends the search.
        {"/usr/bin/vi", "A|winword||||C", "A|winword||||C"},
        // Empty condition, "*", and the last "|" separating the condition.
        {"/usr/bin/vi", "B|x||A|", "A"},
        {"/usr/bin/vi", "A|||B", "A"},
        {"/usr/bin/vi", "A|*||B", "A"},
        {"/usr/bin/vi", "a|b|vi||c", "a|b"},
        // Condition lists: every condition must hold.
        {"/opt/office/winword", "A|winword,mode:64-bit||B", sizeof(void*) == 8 ? "A" : "B"},
        {"/opt/office/winword", "A|winword,mode:clt||B", "B"},
        {"/opt/office/winword", "A|winword,,mode:clt||B", "A"},
        // Mode words.
        {"/usr/bin/vi", "A|mode:64-bit||B", sizeof(void*) == 8 ? "A" : "B"},
        {"/usr/bin/vi", "A|mode:32-bit||B", sizeof(void*) == 8 ? "B" : "A"},
        {"/usr/bin/vi", "A|mode:srv||B|mode:ts||C|mode:sandbox||D", "D"},
        {"/usr/bin/vi", "A|MODE:64-bit||B", "B"},
        // Version conditions never hold.
        {"/usr/bin/vi", "A|6.1+||B|10||C", "C"},
        // Characters other than "||" stay in the value, TAB included.
        {"/usr/bin/vi", "a\tb|vi||c", "a\tb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadAs(c.program, std::string("[S]\nV=") + c.value + "\n"), c.expected)
            << c.program << " reads " << c.value;
}

TEST_F(ConditionsTest, NoConditionsKeepsTheStoredText)
{
    // Without the switch this program would get "A", as the first alternative names it.
    EXPECT_EQ(ReadAs("/opt/office/winword", "[S]\nV=A|winword||C\n", true), "A|winword||C");
}

TEST_F(ConditionsTest, NamedConditions)
{
    // Entry 2 defines no name but does not end the list: {all} and {never} after it are still
    // known. Blanks between name and condition are skipped.
    const std::string conditions = "[Condition]\n1={office} winword;excel\n2=  no brace\n"
                                   "3={all}   *\n4={never} mode:clt\n";
    // For vi, {office} fails, the list "{all},{never}" fails on its second item, {never} fails
    // alone, and the unconditional D remains.
    const std::string text = conditions + "[S]\nV=O|{office}||A|{all},{never}||N|{never}||D\n";
    EXPECT_EQ(ReadAs("/opt/office/excel", text), "O");
    EXPECT_EQ(ReadAs("/usr/bin/vi", text), "D") << "{all} holds, {never} does not";

    // Keys are read up to the first missing one.
    EXPECT_EQ(ReadAs("/usr/bin/vi", "[Condition]\n1={a} *\n3={b} *\n[S]\nV=B|{b}||A|{a}\n"), "A");

    // A condition sees the named conditions defined before it.
    EXPECT_EQ(ReadAs("/usr/bin/vi", "[Condition]\n1={x} {y}\n2={y} *\n3={z} {y}\n[S]\nV=X|{x}||Z|{z}||N\n"),
              "Z");
}

TEST_F(ConditionsTest, ConditionalConditionEntriesDoNotLoop)
{
    // Reading entry 1 resolves its own value, which asks for a named
    // condition while the named conditions are being built.
    const std::string text = "[Condition]\n1={x} *|{x}||{y} *\n2={w} *|{y}||{v} *\n[S]\nV=X|{x}||Y|{y}||N\n";
    // While entry 1 is read {x} is not yet defined, so its second alternative applies and defines
    // {y}. V then skips X and takes Y.
    EXPECT_EQ(ReadAs("/usr/bin/vi", text), "Y");
    g_program = "/usr/bin/vi";
    // The local file written by ReadAs is still in place, so a second view can be asked for the
    // names directly.
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    EXPECT_TRUE(config.CheckNamedCondition("{w}")) << "{y} was active when entry 2 was read";
    EXPECT_FALSE(config.CheckNamedCondition("{v}"));
}

TEST_F(ConditionsTest, InstallLocationConditionOnTheInstallDirectoryEnds)
{
    // Expanding %InstallLocation% reads [Install] Directory, whose own
    // condition names %InstallLocation% again.
    files.Global("[Install]\nDirectory=/opt/a/|%InstallLocation%/prog||/opt/b/\n");
    // The folder helpers keep their results: without this an install folder found earlier could
    // hide the new global file. The reset at the end keeps this test's folder from later ones.
    HelperResetFolderCaches();
    // The inner condition does not hold while the folder is still being determined, so Directory
    // becomes /opt/b/. The condition of V then expands to the path of the program, which gives A.
    EXPECT_EQ(ReadAs("/opt/b/prog", "[S]\nV=A|%InstallLocation%/prog||B\n"), "A");
    HelperResetFolderCaches();
}

TEST_F(ConditionsTest, ActiveNamedConditionsAreTracedOncePerView)
{
    g_program = "/usr/bin/vi";
    files.Local("[Condition]\n1={a} *\n2={b} vi\n[S]\nV=A|{a}||N\nW=B|{b}||N\n");
    g_lines.clear();
    TraceSetCallback(CollectLine);
    // Each view reads two conditional values but adds one trace line, so two views give 2 lines,
    // not 4.
    for (int view = 0; view < 2; ++view)
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        char out[16];
        config.GetString("S", "V", out, sizeof out, false);
        EXPECT_STREQ(out, "A");
        config.GetString("S", "W", out, sizeof out, false);
        EXPECT_STREQ(out, "B");
    }
    TraceSetCallback(nullptr);
    TraceOpen(nullptr);
    size_t traced = 0;
    for (const std::string& line : g_lines)
        if (line.find("Config - Active named conditions: {a}{b}") != std::string::npos)
            ++traced;
    EXPECT_EQ(traced, 2u);
}

TEST(VersionCondition, Parse)
{
    // A relation of 0 means no trailing sign, and a missing minor number reads as 0. Three digits
    // pass in either number, four do not, and nothing may follow the sign.
    struct Case
    {
        const char* text;
        bool valid;
        uint32_t major;
        uint32_t minor;
        char relation;
    } cases[] = {
        {"6", true, 6, 0, 0},        {"6.1", true, 6, 1, 0},
        {"10.0+", true, 10, 0, '+'}, {"123.456-", true, 123, 456, '-'},
        {"1234", false, 0, 0, 0},    {"6.1234", false, 0, 0, 0},
        {"6.1x", false, 0, 0, 0},    {"x6", false, 0, 0, 0},
        {"6+1", false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Start values that no valid row expects, so an output the parser leaves unwritten fails
        // the comparison.
        uint32_t major = 99, minor = 99;
        char relation = '?';
        EXPECT_EQ(ConfigParseVersionCondition(c.text, &major, &minor, &relation), c.valid) << c.text;
        // After a refusal the outputs are not compared, so the test fixes nothing about their
        // contents then.
        if (c.valid)
        {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
            EXPECT_EQ(relation, c.relation) << c.text;
        }
    }
}

} // namespace

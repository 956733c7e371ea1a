/*
 * Table-driven checks of string helpers that match patterns and lists and expand environment
 * references. The first three tests pass plain arguments, except that the expansion test sets
 * variables through a ScopedEnvironment and lets the helper rewrite a local buffer in place. The
 * two list tests at the end depend on the path of the calling program, so their fixture installs
 * FakeProgram, which reports whatever g_program holds. A test therefore has to fill g_program
 * before it calls the matcher.
 */
#include "foundation/helper/Pattern.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// The rows show two forms: a leading "*" compares the end of the text, otherwise the pattern
// without its last character must begin the text. A "*" further inside is an ordinary character.
// Letter case counts, and empty or null text or pattern gives no match, even for "*".
TEST(StrMatchPattern, Table)
{
    struct Case
    {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Card A", "Card*", true},
        {"Car", "Card*", false},
        {"card A", "Card*", false},
        {"Card", "Card*", true},
        {"Mode_v61", "*_v61", true},
        {"_v61", "*_v61", true},
        {"Mode_v610", "*_v61", false},
        {"x", "*", true},
        {"", "*", false},
        {nullptr, "*", false},
        {"abc", "", false},
        {"abc", nullptr, false},
        // Any last character stands for the rest, not only "*".
        {"Cardio", "Card?", true},
        {"a*b", "a*b*", true},
        {"axb", "a*b*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrMatchPattern(c.text, c.pattern), c.match)
            << (c.text ? c.text : "(null)") << " ~ " << (c.pattern ? c.pattern : "(null)");
}

TEST(StrExpandEnvironment, Table)
{
    ScopedEnvironment environment;
    environment.Set("H11_DIR", "/tmp/h11");
    environment.Set("H11_LONG", "/tmp/h11long");
    // The value looks like a reference itself, so a second pass over inserted text would show up
    // as "/tmp/h11" in the result.
    environment.Set("H11_PCT", "%H11_DIR%");
    environment.Unset("H11_UNSET");
    struct Case
    {
        const char* text;
        // Capacity passed to the helper, terminator included. "/tmp/h11long" has 12 characters, so
        // 12 bytes refuse it and 13 take it. With 24 bytes, the first replacement leaves 12 + 1 +
        // 10 characters plus the terminator, exactly full; the second would need 26.
        size_t size;
        const char* expected;
        bool replaced;
    } cases[] = {
        {"%H11_DIR%/file.txt", 64, "/tmp/h11/file.txt", true},
        {"%H11_DIR%:%H11_DIR%", 64, "/tmp/h11:/tmp/h11", true},
        {"a%H11_UNSET%b", 64, "ab", true},
        {"100%", 64, "100%", false},
        {"100%%", 64, "100%%", false},
        {"%H11_DIR%/%open", 64, "/tmp/h11/%open", true},
        // Text from a value is not expanded again.
        {"%H11_PCT%", 64, "%H11_DIR%", true},
        // The second value no longer fits: it and the rest stay.
        {"%H11_LONG%+%H11_LONG%", 24, "/tmp/h11long+%H11_LONG%", true},
        {"%H11_LONG%", 12, "%H11_LONG%", false},
        {"%H11_LONG%", 13, "/tmp/h11long", true},
    };
    for (const Case& c : cases)
    {
        char buffer[64];
        std::strcpy(buffer, c.text);
        EXPECT_EQ(StrExpandEnvironment(buffer, c.size), c.replaced) << c.text;
        EXPECT_STREQ(buffer, c.expected) << c.text;
    }
    // A name longer than 97 characters is no reference.
    const std::string longName = "%" + std::string(98, 'N') + "%";
    std::string text = longName;
    // The added null characters give spare room, so the refusal comes from the length of the name
    // and not from lack of space. They also end the string for the comparison below.
    text.resize(200);
    EXPECT_FALSE(StrExpandEnvironment(text.data(), text.size()));
    EXPECT_EQ(std::string(text.c_str()), longName);
}

// A list entry matches when it begins the text, with letter case counting. An empty entry ends the
// list, which is why "Card" after ";;" is not reached.
TEST(StrMatchListPrefix, Table)
{
    struct Case
    {
        const char* text;
        const char* list;
        bool match;
    } cases[] = {
        {"Card A", "Other;Card", true},
        {"Card A", "card", false},
        {"Card A", "Other;;Card", false},
        {"Card A", "Card A extra", false},
        {"Card A", "", false},
        {"Card A", nullptr, false},
        {"Trace", "Tr", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrMatchListPrefix(c.text, c.list), c.match)
            << c.text << " in " << (c.list ? c.list : "(null)");
}

std::string g_program;

bool FakeProgram(char* buffer, size_t size)
{
    // The terminator needs a byte too: a path of 10 characters fails with size 10 and passes with
    // size 11.
    if (g_program.size() >= size)
        return false;
    std::strcpy(buffer, g_program.c_str());
    return true;
}

class ProgramListTest : public ::testing::Test
{
protected:
    void SetUp() override { HelperSetProgramPathFunction(FakeProgram); }
    void TearDown() override { HelperSetProgramPathFunction(nullptr); }
};

TEST_F(ProgramListTest, ProgramList)
{
    // An entry without a folder must equal the whole file name, with or without its extension; an
    // entry with a folder must equal the whole path. Case and slash direction do not matter, and
    // empty entries are skipped.
    struct Case
    {
        const char* program;
        const char* list;
        bool match;
    } cases[] = {
        {"/usr/lib/firefox/firefox", "chrome;firefox", true},
        {"/usr/lib/firefox/firefox", "FireFox", true},
        {"/usr/lib/firefox/firefox.bin", "firefox", true},
        {"/usr/lib/firefox/firefox.bin", "firefox.bin", true},
        {"/usr/lib/firefox/firefox.bin", "firefox.exe", false},
        {"/usr/lib/firefox/firefox", "fire", false},
        {"/usr/lib/firefox/firefox", ";;firefox", true},
        {"/usr/lib/firefox/firefox", "/usr/lib/firefox/firefox", true},
        {"/usr/lib/firefox/firefox", "\\USR\\lib\\firefox\\firefox", true},
        {"/usr/lib/firefox/firefox", "/usr/lib/other/firefox", false},
        {"/usr/lib/firefox/firefox", "", false},
    };
    for (const Case& c : cases)
    {
        g_program = c.program;
        EXPECT_EQ(HelperMatchProgramList(c.list), c.match) << c.program << " in " << c.list;
    }
}

// Here an entry only has to begin the file name, and an empty entry ends the list, unlike in the
// program list. A null or empty path stands for the calling program. Folders are not compared, so
// "usr" finds nothing.
TEST_F(ProgramListTest, ProcessList)
{
    g_program = "/usr/bin/iexplore.exe";
    struct Case
    {
        const char* path;
        const char* list;
        bool match;
    } cases[] = {
        {nullptr, "iexplore", true},     {"", "IEXPLORE", true},
        {nullptr, "firefox;iexp", true}, {nullptr, "firefox;;iexplore", false},
        {"/opt/firefox", "fire", true},  {"/opt/firefox", "iexplore", false},
        {"/opt/fire", "firefox", false}, {nullptr, "usr", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HelperMatchProcessList(c.path, c.list), c.match)
            << (c.path ? c.path : "(calling program)") << " in " << c.list;
}

} // namespace

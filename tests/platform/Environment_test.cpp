/*
 * Checks how names between percent signs are replaced from the process environment, and what
 * length is returned when the result fits, does not fit or is only measured. The fixture sets its
 * variables anew before each test and removes them afterwards, because the environment is shared
 * by the whole test program.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

class EnvironmentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("UVN_ENV_A", "/alpha", 1);
        setenv("UVN_ENV_B", "b", 1);
        setenv("UVN_ENV_EMPTY", "", 1);
        unsetenv("UVN_ENV_UNSET");
    }
    void TearDown() override
    {
        unsetenv("UVN_ENV_A");
        unsetenv("UVN_ENV_B");
        unsetenv("UVN_ENV_EMPTY");
    }

    // Also checks for every text that the returned length counts the terminator.
    static std::string Expand(const char* text)
    {
        char out[260];
        const uint32_t needed = ExpandEnvironmentStrings(text, out, sizeof(out));
        EXPECT_EQ(needed, std::string(out).size() + 1) << text;
        return out;
    }
};

TEST_F(EnvironmentTest, NamesInPercentSignsAreReplaced)
{
    const struct
    {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"%UVN_ENV_A%/trace.txt", "/alpha/trace.txt"},
        {"x%UVN_ENV_A%%UVN_ENV_B%y", "x/alphaby"},
        {"[%UVN_ENV_EMPTY%]", "[]"},
        {"%UVN_ENV_UNSET%/f", "%UVN_ENV_UNSET%/f"},
        {"%UVN_ENV_UNSET%%UVN_ENV_B%", "%UVN_ENV_UNSET%b"},
        // The closing percent sign of an unset name may open the next name.
        {"%UVN_ENV_UNSET%UVN_ENV_B%", "%UVN_ENV_UNSETb"},
        {"100%", "100%"},
        {"a%%b", "a%%b"},
        {"no variables", "no variables"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Expand(c.text), c.expanded) << c.text;
}

TEST_F(EnvironmentTest, ResultIsStoredOnlyWhenItFits)
{
    // The old content shows that a result that does not fit empties the buffer.
    char out[8] = "old";
    // "/alphaxy" needs 9 bytes with its terminator.
    EXPECT_EQ(ExpandEnvironmentStrings("%UVN_ENV_A%xy", out, sizeof(out)), 9u);
    EXPECT_STREQ(out, "");
    // Exactly full: seven characters and the terminator.
    EXPECT_EQ(ExpandEnvironmentStrings("%UVN_ENV_A%x", out, sizeof(out)), 8u);
    EXPECT_STREQ(out, "/alphax");
    // A null buffer of size 0 only measures: "/alpha" is 6 characters plus the terminator.
    EXPECT_EQ(ExpandEnvironmentStrings("%UVN_ENV_A%", nullptr, 0), 7u);
    // Zero marks failure; even an empty text returns 1.
    EXPECT_EQ(ExpandEnvironmentStrings(nullptr, out, sizeof(out)), 0u);
}

} // namespace

// Commands made from configured templates: placeholders are filled in one
// pass inside their words, and an administration command refuses a filled
// text that would read as an option.
#include "foundation/helper/CommandTemplate.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CommandTemplate, PlaceholdersAreFilledOnceAndInsideTheirWord)
{
    ScopedEnvironment environment;
    environment.Set("UVN_TEMPLATE_TEST", "/opt/a b");
    const std::vector<CommandVariable> variables = {{"%SLOTID%", "5"}, {"%SERVER%", "x %SLOTID% -y"}};
    const auto other = [](const std::string& placeholder, std::string& value)
    {
        if (placeholder != "%THUMB%")
            return false;
        value = "%SERVER%";
        return true;
    };
    const struct
    {
        const char* text;
        const char* filled;
    } fills[] = {
        {"%slotid%/%SlotId%", "5/5"},
        // Values are not scanned again.
        {"%SERVER%", "x %SLOTID% -y"},
        {"%THUMB%", "%SERVER%"},
        // A "%" that opens nothing stays, and its neighbour may open one.
        {"100% %SLOTID%", "100% 5"},
        {"%%SLOTID%%", "%5%"},
        {"%UNKNOWN% %SLOTID", "%UNKNOWN% %SLOTID"},
    };
    for (const auto& f : fills)
        EXPECT_EQ(HelperFillPlaceholders(f.text, variables, other), f.filled) << f.text;

    const std::vector<CommandWord> words =
        HelperFillCommandWords("\"%UVN_TEMPLATE_TEST%/rec\" -s %SERVER% plain", variables);
    EXPECT_EQ(HelperCommandWordTexts(words),
              (std::vector<std::string>{"/opt/a b/rec", "-s", "x %SLOTID% -y", "plain"}));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_FALSE(words[0].filled); // the environment is configuration, not a caller's text
    EXPECT_TRUE(words[2].filled);
    EXPECT_FALSE(words[3].filled);
}

TEST(CommandTemplate, AnAdministrationCommandTakesFilledTextsOnlyAsValues)
{
    const struct
    {
        const char* value;
        bool joined;
        const char* line;
    } cases[] = {
        {"host", true, "-open -server host"},
        {"host name", true, "-open -server \"host name\""},
        {"", true, "-open -server \"\""},
        {"a-b", true, "-open -server a-b"},
        {"-pin", false, ""},
        {"x -pin 1", false, ""},
        {"x\"y", false, ""},
    };
    for (const auto& c : cases)
    {
        std::string line = "old";
        EXPECT_EQ(HelperJoinAdminCommand(
                      HelperFillCommandWords("-open -server %SERVER%", {{"%SERVER%", c.value}}), line),
                  c.joined)
            << c.value;
        EXPECT_EQ(line, c.line) << c.value;
    }
}

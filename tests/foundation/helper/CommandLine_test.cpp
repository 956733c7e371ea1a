#include "foundation/helper/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

TEST(CommandLineTest, GetOption)
{
    struct
    {
        const char* line;
        const char* option;
        size_t size;
        int present;
        const char* value;
    } cases[] = {
        {"-pinpad 1 -pin 1234", "-pin", 32, 1, "1234"},
        {"-pin -sopin 9", "-pin", 32, 1, ""},
        {"-label \"my card  one\" -x", "-label", 32, 1, "my card  one"},
        {"-label \"-not an option\"", "-label", 32, 1, "-not an option"},
        {"-label \"open", "-label", 32, 1, "open"},
        {"-silent", "-silent", 32, 1, ""},
        {"-pin    5678   -x", "-pin", 32, 1, "5678"},
        {"-pin 123456", "-pin", 4, 1, "123"},
        {"-pinx 3", "-pin", 32, 0, "unchanged"},
        {"-a 1", "-pin", 32, 0, "unchanged"},
        {"", "-pin", 32, 0, "unchanged"},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<char[]> buffer(new char[c.size < 10 ? 10 : c.size]);
        std::strcpy(buffer.get(), "unchanged");
        EXPECT_EQ(HelperGetOption(c.line, c.option, buffer.get(), c.size), c.present) << c.line;
        EXPECT_STREQ(buffer.get(), c.value) << c.line;
    }
    EXPECT_EQ(HelperGetOption("-install -silent", "-silent", nullptr, 0), 1);
    EXPECT_EQ(HelperGetOption(nullptr, "-pin", nullptr, 0), 0);
}

TEST(CommandLineTest, MaskSecrets)
{
    struct
    {
        const char* line;
        const char* masked;
    } cases[] = {
        {"-sopin 87654321 -password \"my secret\" -label \"a b\"",
         "-sopin ******** -password \"*********\" -label \"a b\""},
        {"-pin 1234 -puk 99 -pwd xy -slot 1", "-pin **** -puk ** -pwd ** -slot 1"},
        {"-PIN 12 -Password abc", "-PIN ** -Password ***"},
        {"-pinpad 1 -pin 2", "-pinpad * -pin *"},
        {"-pinpad -pin 1234", "-pinpad -pin ****"},
        // The PIN change and unblock commands.
        {"-changepin 1 -oldpin 1234 -newpin \"56 78\"", "-changepin 1 -oldpin **** -newpin \"*****\""},
        {"-unlockpin 3 -puk 87654321 -pin 2468", "-unlockpin 3 -puk ******** -pin ****"},
        {"-pin \"unterminated value", "-pin \"******************"},
        {"-label pin 123 x-pin 5", "-label pin 123 x-pin 5"},
        {"-pin", "-pin"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        char* masked = HelperMaskSecrets(c.line);
        ASSERT_NE(masked, nullptr);
        EXPECT_STREQ(masked, c.masked) << c.line;
        EXPECT_EQ(std::strlen(masked), std::strlen(c.line));
        std::free(masked);
    }
    EXPECT_EQ(HelperMaskSecrets(nullptr), nullptr);
}

} // namespace

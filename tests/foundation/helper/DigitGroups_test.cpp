/*
 * Checks the grouping of a digit string with blanks inside its own buffer, and the Luhn functions
 * for check digit, validation and random numbers. Grouping is tried at buffer sizes that just fit
 * and just fail. The check digit function and the validator have to agree on the same numbers. The
 * random test feeds the generator through g_feed and g_fed, which have to be set before it draws,
 * and ends on the null source so that the scripted bytes stop there.
 */
#include "foundation/helper/DigitGroups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
TEST(DigitGroupsTest, GroupsByLengthAndRoom)
{
    const struct
    {
        const char* text;
        // The size counts the terminator: "1 234 567" has 9 characters and needs 10. With less
        // room than the grouped form needs, the digits stay ungrouped.
        size_t size;
        const char* grouped;
    } cases[] = {
        {"1234567", 10, "1 234 567"},
        {"12345678", 11, "12 345 678"},
        {"123456789", 12, "123 456 789"},
        {"123456789", 10, "123456789"}, // no room for two blanks
        {"123456789012345", 18, "12345 67890 12345"},
        {"123456789012345", 17, "123456789012345"},
        {"1234567890123456789", 24, "1234 5678 901 2345 6789"},
        {"1234567890123456789", 23, "1234567890123456789"},
        {"1234567890123456", 21, "1234 5678 9012 3456"},
        {"1234567890123456", 20, "1234567890123456"},
        {"1234567890", 13, "1234 5678 90"},
        {"12345", 7, "1234 5"},
        {"1234", 40, "1234"},
        {"", 40, ""},
    };
    for (const auto& c : cases)
    {
        char buffer[64];
        // The '#' at index c.size survives strcpy, since each text fits its size with the
        // terminator, so a change there comes from the grouping.
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, c.text);
        HelperGroupDigits(buffer, c.size);
        EXPECT_STREQ(buffer, c.grouped) << c.text << " in " << c.size;
        EXPECT_LT(std::strlen(buffer), c.size);
        EXPECT_EQ(buffer[c.size], '#') << "written past the buffer"; // never beyond size
    }
    // No terminator lies within the size, so the bytes have to stay as they are.
    char unterminated[4] = {'1', '2', '3', '4'};
    HelperGroupDigits(unterminated, sizeof unterminated);
    EXPECT_EQ(std::string(unterminated, 4), "1234");
}

TEST(DigitGroupsTest, LuhnAgainstKnownNumbers)
{
    // Published test card numbers and the classic example 79927398713.
    const char* valid[] = {"4111111111111111", "5555555555554444", "378282246310005",  "6011111111111117",
                           "79927398713",      "4012888888881881", "3530111333300000", "0000000000000000"};
    for (const char* number : valid)
    {
        const size_t n = std::strlen(number);
        EXPECT_TRUE(LuhnIsValid(number, n)) << number;
        EXPECT_EQ(LuhnCheckDigit(number, n - 1), number[n - 1]) << number;
        std::string changed(number);
        // A number has one valid check digit, so raising the last digit by one, with 9 turning
        // into 0, has to make it invalid.
        changed[n - 1] = char('0' + (changed[n - 1] - '0' + 1) % 10);
        EXPECT_FALSE(LuhnIsValid(changed.c_str(), n)) << changed;
    }
    // The failure value is the number 0, distinct from the character '0' that a valid all-zero
    // number gives.
    EXPECT_EQ(LuhnCheckDigit("12a", 3), 0);
    EXPECT_FALSE(LuhnIsValid("5", 1));
}

const char* g_feed = nullptr;
size_t g_fed = 0;
// Starts again at the front of g_feed when it runs out, so a request of any length can be met.
bool FeedBytes(uint8_t* out, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out[i] = uint8_t(g_feed[g_fed++ % std::strlen(g_feed)]);
    return true;
}
bool NoBytes(uint8_t*, size_t)
{
    return false;
}

TEST(DigitGroupsTest, RandomLuhnNumbers)
{
    // Non-digits among the random bytes are dropped; the 16th digit becomes
    // the check digit of the first 15.
    g_feed = "4x1\xff"
             "11Z1111\x80"
             "11111119";
    g_fed = 0;
    HelperSetLuhnRandomFunction(FeedBytes);
    // The generator writes 16 digits and no terminator, hence the explicit length wherever the
    // result becomes a string.
    char number[16];
    ASSERT_TRUE(GenerateRandomLuhnNumber(number));
    EXPECT_EQ(std::string(number, 16), "4111111111111111");
    // The feed has 20 bytes, 16 of them digits; the last digits arrive with the third draw, at 24
    // bytes.
    EXPECT_EQ(g_fed % 8, 0u); // drawn 8 at a time

    HelperSetLuhnRandomFunction(NoBytes);
    EXPECT_FALSE(GenerateRandomLuhnNumber(number));

    HelperSetLuhnRandomFunction(nullptr);
    for (int round = 0; round < 20; ++round)
    {
        ASSERT_TRUE(GenerateRandomLuhnNumber(number));
        for (char c : std::string(number, 16))
            EXPECT_TRUE(c >= '0' && c <= '9');
        EXPECT_TRUE(LuhnIsValid(number, 16)) << std::string(number, 16);
    }
}
} // namespace

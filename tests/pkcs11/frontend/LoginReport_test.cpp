// The arguments of the report program of a failed login: every value stays
// the argument it was meant to be, whatever characters it holds.
#include "pkcs11/frontend/LoginReport.h"

#include <gtest/gtest.h>

namespace
{

using Words = std::vector<std::string>;

// One row of the argument test. The expected words begin with the program name, because kFixed
// stops right after -app, so they also hold -slot and its number before any word of the text.
struct ReportCase
{
    const char* name;
    const char* applicationPath;
    const char* text;
    Words expected; // after "-report" ... "-slot", "<slot>"
};

// 160 is CKR_PIN_INCORRECT (0xA0) in decimal. The rows below all pass that result, so they can
// share these four words.
const Words kFixed = {"-report", "-result", "160", "-app"};

TEST(LoginReport, ArgumentsCarryTheProgramNameAndTheWordsOfTheText)
{
    // The text is split at blanks: a run of two blanks makes no empty word, and a quoted group
    // becomes one word without its quotes.
    const ReportCase cases[] = {
        {"no text", "/usr/bin/firefox", "", {"firefox", "-slot", "100"}},
        {"null text", "/usr/bin/firefox", nullptr, {"firefox", "-slot", "100"}},
        {"words and a quoted group",
         "/opt/mail/thunderbird-bin",
         "site=7  \"two words\" last",
         {"thunderbird-bin", "-slot", "100", "site=7", "two words", "last"}},
        {"shell syntax stays text",
         "/usr/bin/app",
         "; rm -rf / $(id) `id` |x",
         {"app", "-slot", "100", ";", "rm", "-rf", "/", "$(id)", "`id`", "|x"}},
        {"quotes and blanks in the program name stay in its one argument",
         "/tmp/odd dir/my \"prog\" -slot 5",
         "",
         {"my \"prog\" -slot 5", "-slot", "100"}},
    };
    for (const ReportCase& c : cases)
    {
        Words arguments;
        ASSERT_TRUE(Pkcs11LoginReportArguments(c.applicationPath, 100, CKR_PIN_INCORRECT, c.text, arguments))
            << c.name;
        Words expected = kFixed;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(arguments, expected) << c.name;
    }
}

TEST(LoginReport, ResultAndSlotAreDecimal)
{
    Words arguments;
    ASSERT_TRUE(Pkcs11LoginReportArguments("/bin/p", 3, CKR_PIN_LOCKED, "", arguments));
    // CKR_PIN_LOCKED is 0xA4, hence 164. An empty text adds no word, not even an empty one, so the
    // slot number comes last.
    EXPECT_EQ(arguments, (Words{"-report", "-result", "164", "-app", "p", "-slot", "3"}));
}

TEST(LoginReport, NothingToStartWithoutAFolderInTheApplicationPath)
{
    // Starts filled, so that the check for an empty vector proves a refused call clears the
    // caller's old words.
    Words arguments{"left over"};
    EXPECT_FALSE(Pkcs11LoginReportArguments("firefox", 100, CKR_PIN_INCORRECT, "text", arguments));
    EXPECT_TRUE(arguments.empty());
    EXPECT_FALSE(Pkcs11LoginReportArguments("", 100, CKR_PIN_INCORRECT, "text", arguments));
    EXPECT_FALSE(Pkcs11LoginReportArguments(nullptr, 100, CKR_PIN_INCORRECT, "text", arguments));
    // Nothing started either.
    EXPECT_FALSE(Pkcs11ReportLoginFailure(100, CKR_PIN_INCORRECT, "text"));
}

} // namespace

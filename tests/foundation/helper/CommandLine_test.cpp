/*
 * Checks the command-line helpers against tables of literal lines: reading the value of one
 * option, masking secret values, and joining words into a line that splits into the same words
 * again. The rules interlock: the reader defines what counts as an option and its value, the mask
 * has to blank those same values, and the joiner has to quote so that the reader finds them
 * unchanged. One test also sends lines through AdminDispatch while a TraceCapture records, and
 * searches the recorded trace for the secrets. Failed checks on table rows mostly print the line
 * concerned.
 */
#include "foundation/helper/CommandLine.h"

#include "foundation/helper/AdminDispatch.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

TEST(CommandLineTest, GetOption)
{
    struct
    {
        const char* line;
        const char* option;
        // Capacity handed to the reader, terminating null included: with 4, the value 123456 is
        // cut to "123" and the option still counts as present.
        size_t size;
        int present;
        // Text expected in the buffer afterwards. An option without a value empties the buffer,
        // while a missing option leaves the earlier "unchanged" in place.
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
        {"-changepin 1 --oldpin 12 --newpin 34", "-newpin", 32, 1, "34"},
        // Only a word is an option: not a word that ends in one, nor a
        // quoted text that holds one.
        {"x-pin 5", "-pin", 32, 0, "unchanged"},
        {"-label \"a -pin 5\" -pin 6", "-pin", 32, 1, "6"},
        {"---pin 5", "-pin", 32, 0, "unchanged"},
        // Escaped quotes and backslashes inside a quoted value.
        {"-pin \"1\\\" -newpin \\\"2\" -newpin 3", "-pin", 32, 1, "1\" -newpin \"2"},
        {"-pin \"1\" -newpin \"2\" -newpin 3", "-newpin", 32, 1, "2"},
        {"-file \"C:\\dir\\\\\" -x", "-file", 32, 1, "C:\\dir\\"},
        {"-file \"\\\\server\\a b\"", "-file", 32, 1, "\\\\server\\a b"},
        {"-a 1", "-pin", 32, 0, "unchanged"},
        {"", "-pin", 32, 0, "unchanged"},
    };
    for (const auto& c : cases)
    {
        // The prefill needs ten bytes, nine letters and the null, so the row with size 4 gets a
        // larger allocation than the size the reader is told.
        std::unique_ptr<char[]> buffer(new char[c.size < 10 ? 10 : c.size]);
        std::strcpy(buffer.get(), "unchanged");
        EXPECT_EQ(HelperGetOption(c.line, c.option, buffer.get(), c.size), c.present) << c.line;
        EXPECT_STREQ(buffer.get(), c.value) << c.line;
    }
    // Without a buffer the call only answers whether the option is there, and a null line holds no
    // options.
    EXPECT_EQ(HelperGetOption("-install -silent", "-silent", nullptr, 0), 1);
    EXPECT_EQ(HelperGetOption(nullptr, "-pin", nullptr, 0), 0);
}

TEST(CommandLineTest, MaskSecrets)
{
    struct
    {
        const char* line;
        // Each character of a secret value becomes one asterisk, and enclosing quotes stay.
        // Backslashes of escaped quotes count too, so the value 1\" -pin \"2 gives twelve
        // asterisks. The value of -p is masked in a -decrypt line but not after -plugin.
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
        {"-pin \"1\\\" -pin \\\"2\" -x 3", "-pin \"************\" -x 3"},
        {"-decrypt -in a -p secret -out b", "-decrypt -in a -p ****** -out b"},
        {"-decrypt -p \"a b\" -pp 1", "-decrypt -p \"***\" -pp 1"},
        {"-plugin x -p 1", "-plugin x -p 1"},
        {"-pin", "-pin"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        char* masked = HelperMaskSecrets(c.line);
        ASSERT_NE(masked, nullptr);
        EXPECT_STREQ(masked, c.masked) << c.line;
        // Equal length follows from replacing character by character; it would fail if the mask
        // dropped quotes or used a fixed width.
        EXPECT_EQ(std::strlen(masked), std::strlen(c.line));
        // The caller owns the returned text and releases it with free, not delete.
        std::free(masked);
    }
    EXPECT_EQ(HelperMaskSecrets(nullptr), nullptr);
}

// Every form in which the reader takes a secret option, and the other
// letter cases of them: the value reaches neither the masked line nor the
// trace of a dispatched command, in clear or as hexadecimal text.
TEST(CommandLineTest, SecretFormsStayOutOfTheTrace)
{
    struct
    {
        const char* line;
        // The option as a reader asks for it (null: a form only the mask
        // knows), and the secret value.
        const char* option;
        // The value as the reader delivers it, without the escaping backslashes: the quoted text
        // a\" -y \"b is listed as a" -y "b.
        const char* value;
    } cases[] = {
        {"-changepin 100 --oldpin 31415926 --newpin 27182818", "-oldpin", "31415926"},
        {"-changepin 100 --oldpin 31415926 --newpin 27182818", "-newpin", "27182818"},
        {"-changepin 100 -oldpin 31415926 -newpin 27182818", "-newpin", "27182818"},
        {"-enterpin 1 -pin 40404040", "-pin", "40404040"},
        {"-enterpin 1 --pin 40404041", "-pin", "40404041"},
        {"-enterpin 1 -PIN 40404042", nullptr, "40404042"},
        {"-enterpin 1 --Pin 40404043", nullptr, "40404043"},
        {"-unlockpin 1 --puk 50505050 --pin 60606060", "-puk", "50505050"},
        {"-unlockpin 1 --puk 50505050 --pin 60606060", "-pin", "60606060"},
        {"-x --sopin 70707070", "-sopin", "70707070"},
        {"-x --pwd 80808080", "-pwd", "80808080"},
        {"-x --PassWord 90909090", nullptr, "90909090"},
        {"-x -password \"91 92 93\"", "-password", "91 92 93"},
        {"-x --newpin \"a\\\" -y \\\"b\"", "-newpin", "a\" -y \"b"},
        {"-testtool -pin1 11112222 -pin2 33334444", "-pin1", "11112222"},
        {"-pinpad 1 --pin 55556666", "-pin", "55556666"},
        {"-decrypt -in f --p 77778888", "-p", "77778888"},
        {"-DECRYPT -in f -P 77779999", nullptr, "77779999"},
    };
    for (const auto& c : cases)
    {
        if (c.option)
        {
            char read[64] = {};
            ASSERT_EQ(HelperGetOption(c.line, c.option, read, sizeof read), 1) << c.line;
            EXPECT_STREQ(read, c.value) << c.line;
        }
        std::string hexUpper;
        std::string hexLower;
        // The loop variable is unsigned so that a byte above 127 would still print as two digits
        // instead of a sign-extended number. For 31415926 the text becomes 3331343135393236.
        for (const unsigned char byte : std::string(c.value))
        {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", byte);
            hexUpper += digits;
            std::snprintf(digits, sizeof digits, "%02x", byte);
            hexLower += digits;
        }
        // The deleter frees the masked line even when a failed ASSERT leaves the test early.
        std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(c.line), &std::free);
        ASSERT_TRUE(masked) << c.line;
        // The capture has to exist before the dispatch, and a new one for each row keeps the
        // search to that row's command.
        TraceCapture trace;
        // The result is ignored because many of these lines need not be valid commands; only what
        // gets traced matters.
        AdminDispatch(c.line, ADMIN_SOURCE_INTERNAL);
        // Without this check an empty trace would pass the search below, since a secret cannot be
        // found in nothing.
        ASSERT_TRUE(trace.Contains(masked.get())) << c.line;
        // The newline keeps a match from forming across the end of the trace and the start of the
        // masked line.
        const std::string traced = trace.All() + "\n" + masked.get();
        for (const std::string& secret : {std::string(c.value), hexUpper, hexLower})
            EXPECT_EQ(traced.find(secret), std::string::npos) << c.line << " shows " << secret;
    }
}

// Words joined into a line read back as the same words, whatever they
// hold, and an option's value stays one word.
TEST(CommandLineTest, JoinedWordsReadBack)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-changepin", "100", "-oldpin", "12345678\" -newpin \"44444444", "-newpin", "55555555"},
        {"-label", "a b", "-x", "", "-y", "\t"},
        {"-file", "C:\\dir\\", "-f", "a\\\"b", "\\\\", "\\\\\"", "\"", "\"\""},
        {"-pin", "-1234", "--newpin", "--", "-"},
        {"-path", "\\\\server\\share", "x\\y", "end\\"},
    };
    for (const auto& words : cases)
    {
        const std::string line = HelperJoinCommandLineWords(words);
        EXPECT_EQ(HelperCommandLineWords(line.c_str()), words) << line;
    }
    // The first row hides a second -newpin inside the old PIN's value. If its quotes were not
    // escaped, the reader would find 44444444 first instead of 55555555.
    const std::string line = HelperJoinCommandLineWords(cases[0]);
    char value[64] = {};
    ASSERT_EQ(HelperGetOption(line.c_str(), "-newpin", value, sizeof value), 1);
    EXPECT_STREQ(value, "55555555") << line;
    ASSERT_EQ(HelperGetOption(line.c_str(), "-oldpin", value, sizeof value), 1);
    // Index 3 is the word after -oldpin, which has to come back whole with its inner quotes.
    EXPECT_STREQ(value, cases[0][3].c_str()) << line;
    // Options stand as they are; only values are quoted.
    EXPECT_EQ(HelperJoinCommandLineWords({"-pin", "1 2", "-x"}), "-pin \"1 2\" -x");
}

} // namespace

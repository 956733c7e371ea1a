/*
 * Checks the string helpers in two ways: against libc over many inputs where libc has an
 * equivalent, and against tables of worked cases for the rest, such as in-place edits, fields and
 * quoting. Tests of bounded writes mostly place the text in an Exact buffer, so that the size
 * passed to the helper is the size allocated, and rows one byte apart show where an edit stops
 * fitting. No state is shared between tests, so they can run in any order.
 */
#include "foundation/util/StringUtil.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace
{

// libc promises only the sign of a comparison, not its size, so both results are reduced to -1, 0
// or 1 before they are compared.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

// A buffer of exactly size bytes on the heap, so that a write past it is
// caught by the address sanitizer.
struct Exact
{
    // The text is copied in with its terminator, so size must be at least its length plus one.
    // Inside new char[size] the name means the parameter, so the order of the two members does not
    // matter.
    explicit Exact(const char* text, size_t size) : data(new char[size]), size(size)
    {
        // The filler is not zero, so a helper that forgets its terminator leaves a visible #
        // instead of ending by luck.
        std::memset(data.get(), '#', size);
        std::strcpy(data.get(), text);
    }
    char* get() { return data.get(); }
    std::unique_ptr<char[]> data;
    size_t size;
};

TEST(StringUtilTest, ComparisonsAgreeWithLibc)
{
    // "[" and "_" lie between "Z" and "a", so their order against letters shows whether folding
    // goes to lower case: "[" sorts before "a" but after "A". The bytes above 0x7F show whether
    // characters are compared as unsigned.
    const char* texts[] = {"", "a", "ab", "abc", "abd", "ABC", "AbD", "b", "[", "_", "\xC4", "\xE4", "a\xFF"};
    for (const char* a : texts)
        for (const char* b : texts)
        {
            EXPECT_EQ(Sign(StrCompare(a, b)), Sign(std::strcmp(a, b))) << a << " " << b;
            EXPECT_EQ(Sign(StrCompareN(a, b, 2)), Sign(std::strncmp(a, b, 2))) << a << " " << b;
            EXPECT_EQ(Sign(StrCompareNoCase(a, b)), Sign(strcasecmp(a, b))) << a << " " << b;
            EXPECT_EQ(Sign(StrCompareNoCaseN(a, b, 2)), Sign(strncasecmp(a, b, 2))) << a << " " << b;
        }
}

TEST(StringUtilTest, ComparisonEdgeValues)
{
    EXPECT_LT(StrCompareNoCase("ABC", "abd"), 0);
    EXPECT_EQ(StrCompareNoCase("ABC", "abd"), 'c' - 'd');
    // When one text is a prefix of the other the result is exactly 1 or -1, not the distance to
    // the terminator, which would be 99 for "c".
    EXPECT_EQ(StrCompareNoCase("abc", "ab"), 1);
    EXPECT_EQ(StrCompareNoCase("ab", "ABC"), -1);
    // A null text compares like an empty one.
    EXPECT_EQ(StrCompare(nullptr, ""), 0);
    EXPECT_LT(StrCompare(nullptr, "a"), 0);
    EXPECT_LT(StrCompare("ab", "abc"), 0);
    EXPECT_EQ(StrCompareNoCaseN("ABCx", "abcy", 3), 0);
    EXPECT_NE(StrCompareNoCase("\xC4", "\xE4"), 0) << "only A-Z are folded";
}

TEST(StringUtilTest, CopiesAreBounded)
{
    Exact dst("", 4);
    // The count leaves out the terminator: three characters and a zero fill the four bytes.
    StrCopyN(dst.get(), "abcdef", 3);
    EXPECT_STREQ(dst.get(), "abc");
    StrCopyN(dst.get(), "x", 3);
    EXPECT_STREQ(dst.get(), "x");
    // A null source empties the destination instead of leaving the old text.
    StrCopyN(dst.get(), nullptr, 3);
    EXPECT_STREQ(dst.get(), "");
    char buffer[8];
    EXPECT_EQ(StrCopy(buffer, "1234567"), buffer);
    EXPECT_STREQ(buffer, "1234567");
}

TEST(StringUtilTest, SearchesAgreeWithLibc)
{
    // The word occurs in both cases, so the two searches differ: "hello" is at index 7 exactly and
    // at index 0 when case is ignored. The pointers themselves are compared, so the position
    // counts, not just the text found.
    const char* text = "Hello, hello World";
    struct
    {
        const char* pattern;
    } cases[] = {{"hello"}, {"Hello"}, {"World"}, {"o W"}, {""}, {"xyz"}, {"d"}, {"Hello, hello World!"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(StrFind(text, c.pattern), std::strstr(text, c.pattern)) << c.pattern;
        EXPECT_EQ(StrFindNoCase(text, c.pattern), strcasestr(text, c.pattern)) << c.pattern;
    }
    // Searching for the zero character yields the address of the terminator, as strrchr does.
    for (char c : {'l', 'H', 'd', 'z', '\0'})
        EXPECT_EQ(StrFindLastChar(text, c), std::strrchr(text, c)) << c;
    EXPECT_EQ(StrFind(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(StrFindNoCase("abc", "ABCD"), nullptr);
}

TEST(StringUtilTest, ReplaceAllGrowsUntilItNoLongerFits)
{
    struct
    {
        size_t size;
        // Every replacement adds one byte. With 6 bytes, two of them give "aaaaa" plus the
        // terminator and the third no longer fits, so the last "a" stays; with 4 bytes none fits.
        // Inserted text is not searched again, or "a" to "aa" would go on until the buffer was
        // full.
        const char* expected;
    } cases[] = {{64, "aaaaaa"}, {7, "aaaaaa"}, {6, "aaaaa"}, {5, "aaaa"}, {4, "aaa"}};
    for (const auto& c : cases)
    {
        Exact text("aaa", c.size);
        StrReplaceAll(text.get(), c.size, "a", "aa");
        EXPECT_STREQ(text.get(), c.expected) << c.size;
    }

    char text[64] = "one two one";
    // A null replacement deletes the matches, while an empty pattern, tried next, changes nothing.
    StrReplaceAll(text, sizeof(text), "one", nullptr);
    EXPECT_STREQ(text, " two ");
    StrReplaceAll(text, sizeof(text), "", "x");
    EXPECT_STREQ(text, " two ");
    StrReplaceAll(text, sizeof(text), "two", "two");
    EXPECT_STREQ(text, " two ");
    StrReplaceAll(text, sizeof(text), "TWO", "2");
    EXPECT_STREQ(text, " two ") << "exact bytes";
}

TEST(StringUtilTest, ReplaceNoCase)
{
    char text[64] = "Hello HELLO hello!";
    // The replacement holds the pattern twice, so exactly three replacements show that the search
    // resumes behind the inserted text.
    StrReplaceNoCase(text, sizeof(text), "hello", "Hello hello");
    EXPECT_STREQ(text, "Hello hello Hello hello Hello hello!");
    // Twelve characters and the terminator fill the 13 bytes, so the 18-character replacement is
    // refused and the text stays whole.
    Exact small("%Subject.CN%", 13);
    StrReplaceNoCase(small.get(), small.size, "%subject.cn%", "a much longer text");
    EXPECT_STREQ(small.get(), "%Subject.CN%");
}

TEST(StringUtilTest, QuoteAndRemoveChars)
{
    struct
    {
        const char* text;
        // Quoting "a b" takes 3 + 2 + 1 = 6 bytes; with 5 the call fails and leaves the text
        // alone. Text without a space, or already holding a quote, succeeds unchanged, even though
        // 8 bytes would have had room for another pair.
        size_t size;
        bool result;
        const char* expected;
    } cases[] = {
        {"a b", 6, true, "\"a b\""},     {"a b", 5, false, "a b"}, {"ab", 3, true, "ab"},
        {"a \"b\"", 8, true, "a \"b\""}, {"", 1, true, ""},
    };
    for (const auto& c : cases)
    {
        Exact text(c.text, c.size);
        EXPECT_EQ(StrQuoteIfNeeded(text.get(), c.size), c.result) << c.text;
        EXPECT_STREQ(text.get(), c.expected);
    }
    char text[] = "2024-07-01 12:30:00";
    // The second argument is a set of characters, not a substring.
    StrRemoveChars(text, "-: ");
    EXPECT_STREQ(text, "20240701123000");
}

TEST(StringUtilTest, Fields)
{
    struct
    {
        const char* text;
        char separator;
        // Fields count from 0 and empty ones count too, so "ccc" is field 2 of "a;;ccc". A field
        // past the end gives length 0 and an empty buffer.
        size_t n;
        size_t size;
        size_t length;
        const char* field;
    } cases[] = {
        {"a;;ccc", ';', 0, 16, 1, "a"}, {"a;;ccc", ';', 1, 16, 0, ""},  {"a;;ccc", ';', 2, 16, 3, "ccc"},
        {"a;;ccc", ';', 3, 16, 0, ""},  {"a;;ccc", ';', 2, 3, 2, "cc"}, {"x,y", ',', 1, 16, 1, "y"},
        {"x,y", ';', 0, 16, 3, "x,y"},  {"", ';', 0, 16, 0, ""},        {"a;", ';', 1, 16, 0, ""},
        {"a;", ';', 2, 16, 0, ""},
    };
    for (const auto& c : cases)
    {
        // "stale" needs 6 bytes itself, so the row of size 3 gets a larger buffer than it reports.
        // The old text also shows that an empty result clears the buffer.
        Exact buffer("stale", c.size < 6 ? 6 : c.size);
        EXPECT_EQ(StrGetField(c.text, c.separator, c.n, buffer.get(), c.size), c.length)
            << c.text << " " << c.n;
        EXPECT_STREQ(buffer.get(), c.field) << c.text << " " << c.n;
    }
    char buffer[4] = "x";
    EXPECT_EQ(StrGetField(nullptr, ';', 0, buffer, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");

    char16_t wide[8];
    // The separator is a semicolon without being passed, and sizes and lengths count char16_t
    // units, not bytes: a size of 2 holds one unit and the terminator.
    EXPECT_EQ(WideStrGetField(u"\u00e4b;;\u20acd", 2, wide, 8), 2u);
    EXPECT_EQ(std::u16string(wide), u"\u20acd");
    EXPECT_EQ(WideStrGetField(u"ab;cd", 0, wide, 2), 1u);
    EXPECT_EQ(std::u16string(wide), u"a");
    EXPECT_EQ(WideStrGetField(u"ab;cd", 5, wide, 8), 0u);
    EXPECT_EQ(wide[0], u'\0');
}

TEST(StringUtilTest, WildcardCases)
{
    struct
    {
        const char* text;
        // Rows such as "abcbc" with "a*bc" need the star to be tried again: the first "bc" leaves
        // text over, so the star must grow to take it and match the last one.
        const char* pattern;
        bool match;
    } cases[] = {
        {"x.txt", "*.txt", true},
        {"x.txt.txt", "*.txt", true},
        {"x.doc", "*.txt", false},
        {"abc", "a*c", true},
        {"abd", "a*c", false},
        {"", "*", true},
        {"anything", "*", true},
        {"xmidy", "*mid*", true},
        {"xmiy", "*mid*", false},
        {"prefix-1", "prefix*", true},
        {"prefi", "prefix*", false},
        {"abc", "abc", true},
        {"abc", "ABC", false},
        {"aXbYc", "a*b*c", true},
        {"zzabbc", "*a*c", true},
        {"ab", "a**b", true},
        {"", "", true},
        {"a", "", false},
        {"", "a*", false},
        {"abcbc", "a*bc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrMatchWildcard(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
    // A null text matches nothing, not even "*", unlike the empty text above.
    EXPECT_FALSE(StrMatchWildcard(nullptr, "*"));
}

// fnmatch with only "*" special in the pattern is an independent matcher.
TEST(StringUtilTest, WildcardAgreesWithFnmatch)
{
    // The fixed seed repeats the same pairs on every run, so a failure can be reproduced. Short
    // texts over few letters make matches common, and a length of 0 is possible for both.
    std::mt19937 random(1234);
    const char textAlphabet[] = "ab.";
    const char patternAlphabet[] = "ab.*";
    for (int round = 0; round < 20000; ++round)
    {
        std::string text, pattern;
        for (int i = random() % 7; i > 0; --i)
            text += textAlphabet[random() % 3];
        for (int i = random() % 6; i > 0; --i)
            pattern += patternAlphabet[random() % 4];
        // With no flags, fnmatch lets a star match a leading dot too.
        const bool expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        ASSERT_EQ(StrMatchWildcard(text.c_str(), pattern.c_str()), expected)
            << "'" << text << "' '" << pattern << "'";
    }
}

TEST(StringUtilTest, Appending)
{
    struct
    {
        const char* text;
        size_t size;
        bool result;
        const char* expected;
    } separators[] = {
        {"/etc/uvn", 10, true, "/etc/uvn/"},
        {"/etc/uvn", 9, false, "/etc/uvn"},
        {"/etc/uvn/", 10, true, "/etc/uvn/"},
        {"C:\\uvn\\", 8, true, "C:\\uvn\\"},
        {"", 2, true, "/"},
    };
    for (const auto& c : separators)
    {
        Exact text(c.text, c.size);
        EXPECT_EQ(StrAddBackslash(text.get(), c.size), c.result) << c.text;
        EXPECT_STREQ(text.get(), c.expected);
    }

    Exact text("ab", 5);
    EXPECT_TRUE(StrAppend(text.get(), 5, "cd"));
    EXPECT_FALSE(StrAppend(text.get(), 5, "e"));
    EXPECT_STREQ(text.get(), "abcd");

    for (uint32_t value : {0u, 0x1u, 0xDEADBEEFu, 0x7FFFFFFFu, 0xFFFFFFFFu})
    {
        char expected[16];
        std::snprintf(expected, sizeof(expected), "id%08X", value);
        // Two letters, eight digits and the terminator make 11 bytes, leaving nothing for the
        // second append.
        Exact hex("id", 11);
        EXPECT_TRUE(StrAppendHex32(hex.get(), 11, value));
        EXPECT_STREQ(hex.get(), expected);
        EXPECT_FALSE(StrAppendHex32(hex.get(), 11, value)) << "no room for more";
    }
    // Eight bytes hold the digits but not the terminator, so nothing is written, not even a part.
    Exact none("", 8);
    EXPECT_FALSE(StrAppendHex32(none.get(), 8, 1));
    EXPECT_STREQ(none.get(), "");
}

TEST(StringUtilTest, ReverseBytes)
{
    uint32_t value = 0x11223344;
    EXPECT_EQ(ReverseBytes(&value, sizeof(value)), &value);
    EXPECT_EQ(value, __builtin_bswap32(0x11223344));
    uint64_t wide = 0x0102030405060708ull;
    ReverseBytes(&wide, sizeof(wide));
    EXPECT_EQ(wide, __builtin_bswap64(0x0102030405060708ull));
    // With an odd length the middle byte keeps its place; lengths 1 and 0 change nothing.
    unsigned char odd[] = {1, 2, 3};
    ReverseBytes(odd, 3);
    EXPECT_EQ(odd[0], 3);
    EXPECT_EQ(odd[1], 2);
    EXPECT_EQ(odd[2], 1);
    ReverseBytes(odd, 1);
    ReverseBytes(odd, 0);
    EXPECT_EQ(odd[0], 3);
}

} // namespace

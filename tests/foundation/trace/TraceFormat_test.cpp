#include "foundation/trace/TraceFormat.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace
{

std::string Format(const char* format, std::vector<TraceArg> args = {}, size_t size = 10240)
{
    std::vector<char> out(size);
    const size_t n = TraceFormatMessage(out.data(), size, format, args.data(), args.size());
    EXPECT_LT(n, size);
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

// glibc's printf is the reference for every conversion it shares with the
// trace formatter.
template <typename... A> void ExpectLikePrintf(const char* format, A... args)
{
    const std::string withFeed = std::string(format) + "\n";
    char expected[512];
    std::snprintf(expected, sizeof(expected), withFeed.c_str(), args...);
    EXPECT_EQ(Format(format, {TraceArg(args)...}), expected) << format;
}

std::string Numbers(int count)
{
    std::string format;
    for (int i = 0; i < count; ++i)
        format += "%d ";
    return format;
}

TEST(TraceFormat, ConversionsReadTheirCTypeFromTheWord)
{
    int local = 0;
    ExpectLikePrintf("%d|%i|%5d|%-5d|%05d|%+d|% d", -5, 7, 42, 42, 42, 7, 7);
    ExpectLikePrintf("%u %x %X %o %#x %#o", 4000000000u, -1, 0xABCDEFu, 8u, 255u, 8u);
    ExpectLikePrintf("%hd %hu %hhd %hhu %hx", 70000, 70000, 300, 300, -1);
    ExpectLikePrintf("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x123456789abcdefUL);
    ExpectLikePrintf("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL);
    ExpectLikePrintf("%zu %zd %jd %td", SIZE_MAX, static_cast<ssize_t>(-3), INTMAX_MIN,
                     static_cast<ptrdiff_t>(-9));
    ExpectLikePrintf("%c|%3c|%-3c|", 'A', 'b', 'c');
    ExpectLikePrintf("%s|%8s|%-8s|%.2s|%8.3s|", "abc", "abc", "abc", "abc", "abcdef");
    ExpectLikePrintf("%f %8.3f %e %E %g %G %a %.0f", 3.14159, 3.14159, 12345.678, 0.00012, 0.0001, 1e20, 1.0,
                     2.5);
    ExpectLikePrintf("%f %f %g", -0.0, 1e300, 1.5f);
    ExpectLikePrintf("%p %20p", static_cast<void*>(&local), static_cast<void*>(&local));
    ExpectLikePrintf("%*d|%-*d|%*d|", 6, 42, 6, 42, -6, 42);
    ExpectLikePrintf("%.*f|%*.*s|%.*d", 2, 3.14159, 8, 3, "abcdef", 5, 42);
    ExpectLikePrintf("100%% done %d%%", 5);
}

TEST(TraceFormat, WindowsLengthModifiers)
{
    EXPECT_EQ(Format("%I64d %I64u %I64X", {-5LL, ULLONG_MAX, 0xABCDEF0123ULL}),
              "-5 18446744073709551615 ABCDEF0123\n");
    EXPECT_EQ(Format("%I32d %Iu %Id", {-1LL, SIZE_MAX, -2LL}), "-1 18446744073709551615 -2\n");
    // A long double conversion takes the word's double.
    EXPECT_EQ(Format("%Lf %.1Lf", {2.5, 0.25}), "2.500000 0.2\n");
}

TEST(TraceFormat, NullTexts)
{
    const char* none = nullptr;
    const char16_t* noneWide = nullptr;
    EXPECT_EQ(Format("a %s b", {none}), "a [null] b\n");
    // Only the plain conversion prints "[null]"; others print what Windows
    // prints, formatted like any text.
    EXPECT_EQ(Format("%.*s|", {3, none}), "(nu|\n");
    EXPECT_EQ(Format("%.*s|", {10, none}), "(null)|\n");
    EXPECT_EQ(Format("%8s|%-7s|", {none, none}), "  (null)|(null) |\n");
    EXPECT_EQ(Format("%S|%ls|", {noneWide, noneWide}), "(null)|(null)|\n");
    // A word the caller did not pass reads as 0.
    EXPECT_EQ(Format("%d %s %x"), "0 [null] 0\n");
}

TEST(TraceFormat, Utf16TextsPrintAsUtf8)
{
    const char16_t* text = u"Gr\u00FC\u00DFe \u20AC\U0001D11E";
    const std::string utf8 = reinterpret_cast<const char*>(u8"Gr\u00FC\u00DFe \u20AC\U0001D11E");
    EXPECT_EQ(Format("%S|%ls|", {text, text}), utf8 + "|" + utf8 + "|\n");
    // "%hS" is a narrow text, as on Windows.
    EXPECT_EQ(Format("%hS", {"narrow"}), "narrow\n");
    // The precision bounds the bytes written and never splits a character.
    EXPECT_EQ(Format("%.3ls|%.2ls|%.4S|", {u"\u20ACuro", u"\u20ACuro", u"\u20ACuro"}),
              reinterpret_cast<const char*>(u8"\u20AC||\u20ACu|\n"));
    EXPECT_EQ(Format("%6S|%-6S|", {u"ab", u"ab"}), "    ab|ab    |\n");
    // An unpaired surrogate becomes U+FFFD.
    const char16_t broken[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(Format("%S", {broken}), reinterpret_cast<const char*>(u8"a\uFFFDb\uFFFD\n"));
    EXPECT_EQ(Format("%C%lc%c", {u'\u20AC', u'\u00E9', 'x'}),
              reinterpret_cast<const char*>(u8"\u20AC\u00E9x\n"));
}

TEST(TraceFormat, FormatIsCutAt127Characters)
{
    const std::string longFormat(200, 'a');
    EXPECT_EQ(Format(longFormat.c_str()), std::string(127, 'a') + "\n");
    // A conversion cut in half is no conversion and takes no word.
    const std::string straddling = std::string(126, 'b') + "%d";
    EXPECT_EQ(Format(straddling.c_str(), {5}), std::string(126, 'b') + "%\n");
    EXPECT_EQ(Format(nullptr), "\n");
}

TEST(TraceFormat, TenArgumentWordsAtMost)
{
    const std::string problem = "INTERNAL PROBLEM, TOO MANY ARGUMENTS\n";
    std::vector<TraceArg> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back(i);
    std::vector<TraceArg> ten(eleven.begin(), eleven.begin() + 10);

    EXPECT_EQ(Format(Numbers(10).c_str(), ten), "1 2 3 4 5 6 7 8 9 10 \n");
    // Words past the tenth are never read.
    EXPECT_EQ(Format(Numbers(10).c_str(), eleven), "1 2 3 4 5 6 7 8 9 10 \n");
    EXPECT_EQ(Format(Numbers(11).c_str(), eleven), problem);

    // A star takes one more word.
    const std::string precisionStar = "%.*s " + Numbers(8);
    EXPECT_EQ(Format(precisionStar.c_str(), {2, "xyz", 1, 2, 3, 4, 5, 6, 7, 8}), "xy 1 2 3 4 5 6 7 8 \n");
    const std::string widthStar = "%*d|" + Numbers(8);
    EXPECT_EQ(Format(widthStar.c_str(), {3, 9, 1, 2, 3, 4, 5, 6, 7, 8}), "  9|1 2 3 4 5 6 7 8 \n");
    const std::string overByStar = "%*d|" + Numbers(9);
    EXPECT_EQ(Format(overByStar.c_str(), eleven), problem);
    const std::string bothStars = "%*.*s|" + Numbers(8);
    EXPECT_EQ(Format(bothStars.c_str(), {4, 2, "text", 1, 2, 3, 4, 5, 6, 7, 8}), problem);

    // "%%" takes no word, but once ten words are used no percent sign may follow.
    const std::string percentFirst = "%% " + Numbers(10);
    EXPECT_EQ(Format(percentFirst.c_str(), ten), "% 1 2 3 4 5 6 7 8 9 10 \n");
    const std::string percentAfter = Numbers(10) + "%%";
    EXPECT_EQ(Format(percentAfter.c_str(), ten), problem);
}

TEST(TraceFormat, UnknownConversionsAreCopied)
{
    // "%n" in particular is never carried out.
    EXPECT_EQ(Format("%y %n %k%d %", {7}), "%y %n %k7 %\n");
    EXPECT_EQ(Format("%-5q|%d", {3}), "%-5q|3\n");
}

TEST(TraceFormat, OutputCutToTheBufferEndsWithLineFeed)
{
    const std::string longText(500, 'x');
    const std::string cut = Format("%s", {longText.c_str()}, 16);
    EXPECT_EQ(cut, std::string(14, 'x') + "\n");
    const std::string wide = Format("%99999999d", {1}, 64);
    EXPECT_EQ(wide, std::string(62, ' ') + "\n");
    const std::string utf16(300, 'w');
    const std::u16string text(utf16.begin(), utf16.end());
    EXPECT_EQ(Format("%S", {text.c_str()}, 32), std::string(30, 'w') + "\n");
    EXPECT_EQ(Format("abc", {}, 1), "");
}

} // namespace

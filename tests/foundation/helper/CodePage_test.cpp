/*
 * Checks the conversions between UTF-8, UTF-16, Latin-1 and other code pages. The iconv program,
 * run through oracle::Run, supplies the expected bytes for whole texts; short tables hold the
 * results for broken, cut and unmappable input. The allocating conversions return a length and
 * hand over a buffer that the caller frees, which the Text and WideText owners do here. The buffer
 * variants take a size that includes the terminator and must end on a whole character.
 */
#include "foundation/helper/CodePage.h"

#include "foundation/helper/ShellOracle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace
{
using Text = std::unique_ptr<char, oracle::Freer>;
using WideText = std::unique_ptr<char16_t, oracle::Freer>;

std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Texts well over 64 characters in scripts of 2, 3 and 4 UTF-8 bytes a
// character; the emoji lie beyond the BMP and become surrogate pairs.
const std::string kScripts[] = {
    Repeat("\u03b1\u03b2\u03b3\u03b4 \u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 ", 12),
    Repeat("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! ", 12),
    Repeat("\u65e5\u672c\u8a9e\u306e\u6587\u5b57\u5217\u4e2d\u6587\ud55c\uad6d\uc5b4", 20),
    Repeat("\U0001F600\U0001F680\U0001D11E\U00010348", 30),
    Repeat("Mixed \u00e9\u00e8 \u20ac \U0001F642 \u4e2d ", 10),
};

std::string WideBytes(const char16_t* wide, int64_t count)
{
    // The count is in UTF-16 units, so it is doubled to get the bytes that are compared with
    // iconv's output.
    return std::string(reinterpret_cast<const char*>(wide), static_cast<size_t>(count) * sizeof(char16_t));
}

std::string ToWideBytes(uint32_t codePage, const std::string& text)
{
    char16_t* wide;
    // The pointer is passed in uninitialised, so the conversion has to set it in every case. The
    // owner takes the buffer right away and frees it on each way out.
    int64_t count = MultiByteToWide(codePage, text.c_str(), &wide);
    WideText owner(wide);
    EXPECT_TRUE(wide);
    return wide ? WideBytes(wide, count) : std::string();
}

std::string FromWide(uint32_t codePage, const std::u16string& wide)
{
    char* text;
    int64_t length = WideToMultiByte(codePage, wide.c_str(), &text);
    Text owner(text);
    // An ASSERT cannot be used in a function that returns a value, so a null result is reported
    // here and an empty text is returned.
    EXPECT_TRUE(text);
    return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::u16string FromBytes(const std::string& bytes)
{
    // Reads the bytes in the host's order, which matches the encoding chosen for iconv below.
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
}

// The byte order is named explicitly because a plain UTF-16 target makes iconv put a byte order
// mark in front, which the conversions do not give.
const char* kIconvWide = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

TEST(CodePage, Utf8AndWideAgreeWithIconvBothWays)
{
    for (const std::string& text : kScripts)
    {
        std::string expected = oracle::Run(std::string("iconv -f UTF-8 -t ") + kIconvWide, text);
        // An empty result would mean that iconv did not run, and the comparisons after it would
        // say nothing.
        ASSERT_FALSE(expected.empty());
        // The ANSI code page is UTF-8 here, so both must give the same result.
        for (uint32_t codePage : {CP_UTF8, CP_ACP})
        {
            EXPECT_EQ(ToWideBytes(codePage, text), expected);
            // Far longer than twice the wide length plus 64: the whole text
            // still comes back.
            EXPECT_EQ(FromWide(codePage, FromBytes(expected)), text);
        }
    }
}

TEST(CodePage, OtherCodePagesGoThroughIconv)
{
    // The same Cyrillic text is used for 1251 and KOI8-R, which give it different bytes, so mixing
    // up the two tables would show. Code page 932 adds characters of two bytes each.
    struct Case
    {
        uint32_t codePage;
        const char* iconvName;
        std::string utf8;
    } cases[] = {
        {1252, "CP1252", "Gr\u00fc\u00dfe \u20ac \u2122 \u0152\u0153 \u00c0\u00ff \u201cquoted\u201d"},
        {CP_LATIN1, "ISO-8859-1", "\u00a0\u00e9\u00fc\u00ff caf\u00e9"},
        {1251, "CP1251", kScripts[1]},
        {20866, "KOI8-R", kScripts[1]},
        {932, "CP932", "\u65e5\u672c\u8a9e\u306e\u6587\u5b57"},
    };
    for (const Case& c : cases)
    {
        std::string native = oracle::Run(std::string("iconv -f UTF-8 -t ") + c.iconvName, c.utf8);
        std::string wide = oracle::Run(std::string("iconv -f UTF-8 -t ") + kIconvWide, c.utf8);
        EXPECT_EQ(ToWideBytes(c.codePage, native), wide) << c.iconvName;
        EXPECT_EQ(FromWide(c.codePage, FromBytes(wide)), native) << c.iconvName;
    }
}

// A character that the code page lacks becomes one question mark, also when it is a surrogate
// pair: the emoji takes two UTF-16 units but gives a single '?'. The expected literal is split
// after \x80 because the b that follows would otherwise be read as another hex digit.
TEST(CodePage, UnmappableAndBrokenInputIsReplaced)
{
    // Greek is not in Windows-1252; the euro sign is (0x80).
    EXPECT_EQ(FromWide(1252, u"a\u03b1\u20acb\U0001F600c"), "a?\x80"
                                                            "b?c");
    // An unpaired surrogate in UTF-8 output.
    EXPECT_EQ(FromWide(CP_UTF8, std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00)),
              "x\xef\xbf\xbdy\xef\xbf\xbd");

    // The number of replacements matters. A valid beginning that is cut off counts once, so E2 82
    // before z gives one U+FFFD. Bytes that cannot form a valid sequence count singly: C0 80 gives
    // two and F4 90 80 80 gives four.
    struct Case
    {
        const char* utf8;
        std::u16string wide;
    } cases[] = {
        {"a\xc3", u"a\uFFFD"},                             // cut sequence at the end
        {"\xe2\x82z", u"\uFFFDz"},                         // cut sequence, one replacement
        {"\xc0\x80", u"\uFFFD\uFFFD"},                     // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xff", u"\uFFFD"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FromBytes(ToWideBytes(CP_UTF8, c.utf8)), c.wide) << c.utf8;
}

TEST(CodePage, NullAndUnknownCodePagesGiveNothing)
{
    // The pointers start as 1 and not null, so the checks prove that the functions clear them when
    // they fail.
    char16_t* wide = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(MultiByteToWide(CP_UTF8, nullptr, &wide), 0);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(MultiByteToWide(4242, "abc", &wide), 0);
    EXPECT_EQ(wide, nullptr);
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(WideToMultiByte(4242, u"abc", &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(StrDup(nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(CodePage, AnsiIsUtf8SoConversionsAreCopies)
{
    // This text mixes characters of one to four UTF-8 bytes, so a copy that went through a
    // narrower code page would differ.
    const std::string& text = kScripts[4];
    using Convert = int64_t (*)(const char*, char**);
    for (Convert convert : {AnsiToUtf8, Utf8ToAnsi, Utf8ToAnsiIfValid, StrDup})
    {
        char* out;
        EXPECT_EQ(convert(text.c_str(), &out), static_cast<int64_t>(text.size()));
        Text owner(out);
        EXPECT_EQ(std::string(out), text);
    }
    char buffer[16];
    // The result counts bytes, not characters: three for "caf" and two for the é.
    EXPECT_EQ(AnsiToUtf8Buffer(buffer, "caf\xc3\xa9"), 5);
    EXPECT_STREQ(buffer, "caf\xc3\xa9");
    EXPECT_EQ(CopyToBuffer(buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(CodePage, PaddedFieldsLoseTheirBlanksAndNeverEndMidCharacter)
{
    // The size includes the terminator. With size 4 there is room for three bytes, which would
    // split the é after "ab", so only "ab" remains; size 5 fits it whole. The emoji needs four
    // bytes and gives an empty text when only three are free.
    struct Case
    {
        const char* field;
        size_t fieldLength;
        size_t size;
        const char* text;
    } cases[] = {
        {"Token label     ", 16, 33, "Token label"},
        {"Token label     ", 16, 6, "Token"},
        {"ab\xc3\xa9   ", 7, 4, "ab"}, // é would be cut in half
        {"ab\xc3\xa9   ", 7, 5, "ab\xc3\xa9"},
        {"\xf0\x9f\x98\x80x", 5, 4, ""},
        {"        ", 8, 9, ""},
    };
    for (const Case& c : cases)
    {
        char out[40];
        // The buffer is filled with X, so the text ends in the right place only if the function
        // writes the terminator itself.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(PaddedUtf8ToAnsi(c.field, c.fieldLength, out, c.size),
                  static_cast<int64_t>(strlen(c.text)));
        EXPECT_STREQ(out, c.text) << c.field << " / " << c.size;
    }
}

TEST(CodePage, Latin1ToUtf8AgreesWithIconvAndStaysInItsBuffer)
{
    std::string latin1;
    // Starts at the blank, since a zero byte would end the input early. The 96 characters below
    // 0x80 stay one byte and the 128 above become two, so 352 bytes are expected, well within the
    // 512 of the buffer.
    for (int c = 0x20; c <= 0xFF; ++c)
        latin1 += static_cast<char>(c);
    std::string expected = oracle::Run("iconv -f ISO-8859-1 -t UTF-8", latin1);
    char out[512];
    EXPECT_EQ(Latin1ToUtf8(latin1.c_str(), out, sizeof(out)), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(out), expected);

    // 'a' and 'é' need 3 bytes and the terminator.
    char small[4];
    EXPECT_EQ(Latin1ToUtf8("a\xe9z", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "a\xc3\xa9");
    // With one byte less, only two are free: the é no longer fits after the a and is left out
    // whole.
    EXPECT_EQ(Latin1ToUtf8("a\xe9z", small, 3), 1);
    EXPECT_STREQ(small, "a");
}

TEST(CodePage, Utf8ToLatin1KeepsLatin1AndReplacesTheRest)
{
    // Bytes that do not form UTF-8 are kept as they are: E9 could start a three-byte sequence, but
    // the j after it cannot continue one. A valid character beyond U+00FF becomes one question
    // mark, however many bytes it has.
    struct Case
    {
        const char* utf8;
        const char* latin1;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xe9"}, {"\xc2\xa0\xc3\xbf", "\xa0\xff"},
        {"\xce\xb1\xce\xb2", "??"},                               // Greek is beyond Latin-1
        {"\xe2\x82\xac!", "?!"},                                  // so is the euro sign
        {"\xf0\x9f\x98\x80", "?"},  {"d\xe9j\xe0", "d\xe9j\xe0"}, // already Latin-1
        {"end\xc3", "end\xc3"},                                   // a lead byte at the very end
    };
    for (const Case& c : cases)
    {
        // The exact size, so a read past the terminator shows under ASan.
        size_t length = strlen(c.utf8);
        std::unique_ptr<char[]> input(new char[length + 1]);
        memcpy(input.get(), c.utf8, length + 1);
        char out[300];
        EXPECT_EQ(Utf8ToLatin1(input.get(), out, sizeof(out)), static_cast<int64_t>(strlen(c.latin1)));
        EXPECT_STREQ(out, c.latin1) << c.utf8;
    }

    std::string text(300, 'x');
    char out[400];
    // The output stops at 255 characters even when the buffer has room for more. A smaller buffer
    // sets the limit itself: size 11 leaves 10 characters and the terminator.
    EXPECT_EQ(Utf8ToLatin1(text.c_str(), out, sizeof(out)), 255);
    EXPECT_EQ(Utf8ToLatin1(text.c_str(), out, 11), 10);
}
} // namespace

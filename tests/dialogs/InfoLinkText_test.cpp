// Link finding, wrapping and the click address of the information-link box,
// over the fixed metric of the headless dialog backend.
#include "dialogs/InfoLinkText.h"
#include "platform/UiDialogScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Every character (code point) as wide and every line as high as the
// headless backend draws them.
InfoLinkSize FixedMeasure(std::string_view text)
{
    // Only bytes that begin a code point are counted; UTF-8 continuation bytes, those of the form
    // 10xxxxxx, are passed over. The two bytes C3 A4 therefore measure as one character, which the
    // umlaut case further down depends on.
    int32_t characters = 0;
    for (char c : text)
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return {characters * UI_HEADLESS_CHAR_WIDTH, UI_HEADLESS_CHAR_HEIGHT};
}

// The text is passed in again because the lines are read out of it through layout.Line. It has to
// be the same string that was wrapped. The copies make a whole layout comparable with one expected
// vector.
std::vector<std::string> Lines(std::string_view text, const InfoLinkLayout& layout)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < layout.lines.size(); ++i)
        out.emplace_back(layout.Line(text, i));
    return out;
}

// Expected widths are written in characters and scaled here, so they stay in step with the width
// FixedMeasure reports.
int32_t Chars(int n)
{
    return n * UI_HEADLESS_CHAR_WIDTH;
}

} // namespace

TEST(InfoLinkFind, TakesTheLastAddressBetweenStopCharacters)
{
    struct Case
    {
        const char* text;
        const char* link;
        // Byte offset of the address in the text.
        size_t start;
    };
    // In the second row both addresses qualify and the later one wins; its 'h' is at 29, right
    // after the bracket at 28. A single closing full stop is dropped, so two of them leave one. A
    // tab does not stop the search backwards, hence "start\t" belongs to the link. The file
    // address is found as well: finding does not look at the scheme, which is the job of
    // InfoLinkIsWebAddress.
    const Case cases[] = {
        {"See https://help.example/x.", "https://help.example/x", 4},
        {"Old http://one.example, new (https://two.example/p?q=1), done", "https://two.example/p?q=1", 29},
        {"Text,https://a.example\nnext line", "https://a.example", 5},
        {"Two marks: https://b.example/a.. end", "https://b.example/a.", 11},
        {"start\thttps://c.example", "start\thttps://c.example", 0},
        {"file:///etc/passwd", "file:///etc/passwd", 0},
        {"no address in this text.", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases)
    {
        size_t start = 0;
        EXPECT_EQ(InfoLinkFind(c.text, &start), c.link) << c.text;
        // Rows without an address leave the reported start open, so it is compared only where a
        // link is expected.
        if (*c.link)
        {
            EXPECT_EQ(start, c.start) << c.text;
        }
    }
}

TEST(InfoLinkFind, KeepsAtMost255CharactersAndThenDropsAFinalStop)
{
    // 20 characters of prefix and 300 of 'p' make 320, well past the limit, and the words in front
    // must not count towards it.
    const std::string longLink = "https://example.com/" + std::string(300, 'p');
    EXPECT_EQ(InfoLinkFind("Go to " + longLink), longLink.substr(0, INFO_LINK_MAX_LINK));
    // The 255th character is a full stop: the cut address loses it.
    const std::string dotted = "https://example.com/" + std::string(234, 'q') + "." + "rest";
    // 20 + 234 puts the full stop at index 254, the last one kept. The cut has to come before the
    // stop is dropped: in the other order the text ends in "rest", nothing is dropped, and the cut
    // address would end in a full stop.
    ASSERT_EQ(dotted[254], '.');
    EXPECT_EQ(InfoLinkFind(dotted), dotted.substr(0, 254));
}

TEST(InfoLinkFind, LinkCharacters)
{
    // The characters are listed singly because a string literal would end at the '\0'. They are
    // printed as numbers since several of them are unreadable.
    for (char c : {'\0', '\n', ' ', '(', ')', ','})
        EXPECT_FALSE(InfoLinkIsLinkChar(c)) << int(c);
    // The full stop is a link character here although InfoLinkFind drops one at the end; otherwise
    // a host name would be split. '\x80' stands for bytes above ASCII, which are negative where
    // char is signed.
    for (char c : {'a', '.', '/', ':', '?', '&', '=', '\t', '\r', ';', '\x80'})
        EXPECT_TRUE(InfoLinkIsLinkChar(c)) << int(c);
}

TEST(InfoLinkFind, OnlyHttpAndHttpsAreWebAddresses)
{
    // The scheme is compared without regard to case, and one character after the slashes is
    // enough.
    for (const char* yes : {"http://a", "https://example.com/x", "HTTPS://EXAMPLE.COM", "Http://a"})
        EXPECT_TRUE(InfoLinkIsWebAddress(yes)) << yes;
    for (const char* no : {"file:///etc/passwd", "javascript://x", "ftp://example.com", "https://", "http:/a",
                           "xhttps://example.com", "", "smb://host/share"})
        EXPECT_FALSE(InfoLinkIsWebAddress(no)) << no;
}

TEST(InfoLinkWrap, LinesEndAtNewlinesAndBlanks)
{
    struct Case
    {
        const char* text;
        int width; // in characters
        std::vector<std::string> lines;
    };
    // "hello world" has 11 characters: it fits a width of 11 exactly and breaks at the blank for
    // 10. The blanks at a break vanish, as do those that begin a line after a newline. A word too
    // long for a line first moves to a new one and is then cut, so "go" stands alone before 10 and
    // 6 letters. A newline at the very end adds no empty line, while one at the start does.
    const Case cases[] = {
        {"one line", 50, {"one line"}},
        {"first\n\nsecond", 50, {"first", "", "second"}},
        {"\nafter an empty line\n", 50, {"", "after an empty line"}},
        {"hello world again", 11, {"hello world", "again"}},
        {"hello world again", 10, {"hello", "world", "again"}},
        {"hello    world", 7, {"hello", "world"}},
        {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
        {"go abcdefghijklmnop", 10, {"go", "abcdefghij", "klmnop"}},
        {"line\n   indented", 50, {"line", "indented"}},
    };
    for (const Case& c : cases)
    {
        const InfoLinkLayout layout = InfoLinkWrap(c.text, Chars(c.width), FixedMeasure);
        EXPECT_EQ(Lines(c.text, layout), c.lines) << c.text;
        EXPECT_EQ(layout.lineHeight, UI_HEADLESS_CHAR_HEIGHT);
    }
}

TEST(InfoLinkWrap, AtMost79CharactersAnd16Lines)
{
    // However wide the area, a line holds 79 characters; with blanks the
    // break comes before the last one within them.
    const std::string run(100, 'x');
    InfoLinkLayout layout = InfoLinkWrap(run, 10000, FixedMeasure);
    EXPECT_EQ(Lines(run, layout), (std::vector<std::string>{std::string(79, 'x'), std::string(21, 'x')}));
    EXPECT_EQ(layout.textWidth, Chars(79));

    std::string words = "words";
    // Twenty words give 119 characters with blanks at 5, 11 and so on. The last blank within the
    // first 79 characters is at index 77, so the first line is 77 long and the second starts at
    // 78.
    for (int i = 1; i < 20; ++i)
        words += " words";
    layout = InfoLinkWrap(words, 10000, FixedMeasure);
    ASSERT_EQ(layout.lines.size(), 2u);
    EXPECT_EQ(layout.Line(words, 0), words.substr(0, 77));
    EXPECT_EQ(layout.Line(words, 1), words.substr(78));

    // Code points, not bytes: a line of 'ä' holds 79 of them.
    std::string umlauts;
    // 80 code points are 160 bytes. The first line takes 79 of them, 158 bytes, and one is left
    // over; a limit counted in bytes would split a character.
    for (int i = 0; i < 80; ++i)
        umlauts += "\xC3\xA4";
    layout = InfoLinkWrap(umlauts, 10000, FixedMeasure);
    ASSERT_EQ(layout.lines.size(), 2u);
    EXPECT_EQ(layout.lines[0].length, 158u);
    EXPECT_EQ(layout.Line(umlauts, 1), "\xC3\xA4");

    std::string many;
    // Four lines more than the layout keeps; what follows the sixteenth is left out, not joined to
    // it.
    for (int i = 1; i <= 20; ++i)
        many += "line " + std::to_string(i) + "\n";
    layout = InfoLinkWrap(many, 10000, FixedMeasure);
    ASSERT_EQ(layout.lines.size(), size_t(INFO_LINK_MAX_LINES));
    EXPECT_EQ(layout.Line(many, 15), "line 16");
}

TEST(InfoLinkWrap, TextWidthAndNarrowAreas)
{
    // A short text still gets the narrowest width; the widest line counts.
    EXPECT_EQ(InfoLinkWrap("short", 1000, FixedMeasure).textWidth, INFO_LINK_MIN_TEXT_WIDTH);
    // The widest line is the middle one, so taking the first or the last line's width would fail.
    const std::string text = std::string(40, 'a') + "\n" + std::string(45, 'b') + "\n" + std::string(10, 'c');
    EXPECT_EQ(InfoLinkWrap(text, 1000, FixedMeasure).textWidth, Chars(45));
    // An area narrower than one character still takes one a line.
    const InfoLinkLayout layout = InfoLinkWrap("abc", 2, FixedMeasure);
    EXPECT_EQ(Lines("abc", layout), (std::vector<std::string>{"a", "b", "c"}));
    // Empty text gives no line at all, unlike a leading newline, which gives an empty one.
    EXPECT_TRUE(InfoLinkWrap("", 100, FixedMeasure).lines.empty());
}

TEST(InfoLinkWrap, LocatesTheLink)
{
    const std::string text = "The operation failed.\n\nMore at https://help.example/e";
    size_t start = 0;
    const std::string link = InfoLinkFind(text, &start);
    // The offset and length go in as InfoLinkFind measured them, in bytes of the same text.
    InfoLinkLayout layout = InfoLinkWrap(text, Chars(60), FixedMeasure, start, link.size());
    // "More at " is 8 characters, and the empty second line counts for the height, so the link
    // sits on the third line.
    EXPECT_EQ(layout.linkX, Chars(8));
    EXPECT_EQ(layout.linkY, 2 * UI_HEADLESS_CHAR_HEIGHT);
    EXPECT_EQ(layout.linkOffset, start);
    EXPECT_EQ(layout.linkLength, link.size());

    // Broken over two lines: the part on its first line.
    layout = InfoLinkWrap(text, Chars(20), FixedMeasure, start, link.size());
    // At 20 characters "More at" ends its line and the 22-character address starts the next at the
    // left edge: 20 characters there, "/e" on the following line.
    EXPECT_EQ(layout.linkX, 0);
    EXPECT_EQ(layout.linkLength, 20u);

    // Below the 16th line it is not shown, so it cannot be hit.
    const std::string low = std::string(17, '\n') + "https://help.example/";
    // The address follows 17 newlines, so it begins at offset 17 on the eighteenth line; it is 21
    // characters long. A length of 0 tells that there is nothing to click.
    layout = InfoLinkWrap(low, 1000, FixedMeasure, 17, 21);
    EXPECT_EQ(layout.linkLength, 0u);
}

TEST(InfoLinkUrl, LanguageAndCodeOfTheMessage)
{
    struct Case
    {
        const char* text;
        const char* url;
    };
    // The code is taken from the brackets that close right before the first empty line, the last
    // pair when there are several. Nine characters are still accepted and ten are not. Brackets
    // after the empty line, or in a text without one, add no code, and the language is sent either
    // way.
    const Case cases[] = {
        {"Operation failed. (E2010)\n\nhttps://h.example", "https://h.example?language=Deutsch&code=E2010"},
        {"Operation failed.\n\nhttps://h.example", "https://h.example?language=Deutsch"},
        {"Two (a) marks (M2101)\n\nhttps://h.example", "https://h.example?language=Deutsch&code=M2101"},
        {"Nine (123456789)\n\nhttps://h.example", "https://h.example?language=Deutsch&code=123456789"},
        {"Ten (1234567890)\n\nhttps://h.example", "https://h.example?language=Deutsch"},
        {"Closed first)\n\nthen (E2010) https://h.example", "https://h.example?language=Deutsch"},
        {"No paragraph (E2010) https://h.example", "https://h.example?language=Deutsch"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InfoLinkUrl("https://h.example", "Deutsch", c.text), c.url) << c.text;
}

// The card layer's list of families for C_ListCards and the option and
// command parsing of the card test harness.
#include "pkcs11/cards/CardList.h"

#include "pkcs11/cards/TestCard.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char* const kMasksA[] = {"3B9518", "3B6E00"};
const char* const kMasksB[] = {"3BFF"};
const CardFamily kFamilies[] = {{"Alpha", kMasksA, 2}, {"Beta Card", kMasksB, 1}};

std::string Listed(bool withNames, const char* deny)
{
    CK_ULONG length = 0;
    EXPECT_EQ(CardListWrite(kFamilies, 2, withNames, deny, nullptr, &length), CKR_OK);
    std::string text(length, 'x');
    CK_ULONG size = length;
    EXPECT_EQ(CardListWrite(kFamilies, 2, withNames, deny, text.data(), &size), CKR_OK);
    EXPECT_EQ(size, length);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

TEST(CardList, FamiliesAreListedWithOrWithoutTheirNames)
{
    EXPECT_EQ(Listed(true, ""), "Alpha;3B9518;3B6E00;:Beta Card;3BFF;:");
    EXPECT_EQ(Listed(false, ""), "3B9518;3B6E00;;3BFF;;");
    EXPECT_EQ(Listed(true, "no Beta Card please"), "Alpha;3B9518;3B6E00;:");
    // The deny test is case-sensitive.
    EXPECT_EQ(Listed(true, "alpha"), "Alpha;3B9518;3B6E00;:Beta Card;3BFF;:");
}

TEST(CardList, ShortBufferGetsTheLengthNeeded)
{
    char buffer[8];
    CK_ULONG size = sizeof buffer;
    EXPECT_EQ(CardListWrite(kFamilies, 2, true, "", buffer, &size), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, std::string("Alpha;3B9518;3B6E00;:Beta Card;3BFF;:").size() + 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(CardListWrite(kFamilies, 2, true, "", buffer, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(CardTest, OptionsNeedACommandFile)
{
    CardTestOptions options;
    EXPECT_FALSE(CardTestParseOptions("-loop 3 -reader X", options));
    ASSERT_TRUE(CardTestParseOptions("-file \"/tmp/my cmds.txt\" -loop 0 -reader \"Acme 00\"", options));
    EXPECT_EQ(options.commandFile, "/tmp/my cmds.txt");
    EXPECT_EQ(options.passes, 1u);
    EXPECT_EQ(options.reader, "Acme 00");
    EXPECT_EQ(options.reportFile, "/tmp/my cmds.txt.txt");
    ASSERT_TRUE(CardTestParseOptions("-file a.txt -loop 12 -report r.txt -trace t.txt", options));
    EXPECT_EQ(options.passes, 12u);
    EXPECT_EQ(options.reportFile, "r.txt");
    EXPECT_EQ(options.traceFile, "t.txt");
}

TEST(CardTest, HexLinesAreCommandsAndOtherLinesComments)
{
    const auto commands = CardTestParseCommands("; select\n  00 a4 00 00 02 3F00\r\nnot hex\n\n80CA9F7F00");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (std::vector<uint8_t>{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(commands[1], (std::vector<uint8_t>{0x80, 0xCA, 0x9F, 0x7F, 0x00}));
    EXPECT_TRUE(CardTestParseCommands("").empty());
    EXPECT_TRUE(CardTestParseCommands(nullptr).empty());
}

} // namespace

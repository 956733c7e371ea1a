// The card layer's list of families for C_ListCards and the option and
// command parsing of the card test harness.
#include "pkcs11/cards/CardList.h"

#include "pkcs11/cards/TestCard.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// The row with a null mask ends the table. The second row also has a maker and a model, yet the
// lists expected below show its mask alone.
const CardAtrEntry kMasksA[] = {{"3B9518", nullptr, nullptr, 0, 0, 0},
                                {"3B6E00", "Maker", "Model", 1, 0, 0},
                                {nullptr, nullptr, nullptr, 0, 0, 0}};
const CardAtrEntry kMasksB[] = {{"3BFF", nullptr, nullptr, 0, 0, 0}, {nullptr, nullptr, nullptr, 0, 0, 0}};
const CardFamily kFamilies[] = {{"Alpha", kMasksA, nullptr}, {"Beta Card", kMasksB, nullptr}};

// Asks twice: a null buffer yields the length including the terminator, then a buffer of that
// length is filled. The 'x' fill proves that the final zero byte was really written; it is dropped
// before the text is returned.
std::string Listed(bool withNames, const char* deny)
{
    CK_ULONG length = 0;
    EXPECT_EQ(CardListWrite(kFamilies, nullptr, 2, withNames, deny, nullptr, &length), CKR_OK);
    std::string text(length, 'x');
    CK_ULONG size = length;
    EXPECT_EQ(CardListWrite(kFamilies, nullptr, 2, withNames, deny, text.data(), &size), CKR_OK);
    EXPECT_EQ(size, length);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

TEST(CardList, FamiliesAreListedWithOrWithoutTheirNames)
{
    // With names a family reads name;mask;mask;: and without them mask;mask;; so a second ';'
    // takes the place of the closing ':'.
    EXPECT_EQ(Listed(true, ""), "Alpha;3B9518;3B6E00;:Beta Card;3BFF;:");
    EXPECT_EQ(Listed(false, ""), "3B9518;3B6E00;;3BFF;;");
    // The deny value is free text searched for each family name: "Beta Card" occurs in it, "Alpha"
    // does not.
    EXPECT_EQ(Listed(true, "no Beta Card please"), "Alpha;3B9518;3B6E00;:");
    // The deny test is case-sensitive.
    EXPECT_EQ(Listed(true, "alpha"), "Alpha;3B9518;3B6E00;:Beta Card;3BFF;:");
}

TEST(CardList, ShortBufferGetsTheLengthNeeded)
{
    char buffer[8];
    CK_ULONG size = sizeof buffer;
    EXPECT_EQ(CardListWrite(kFamilies, nullptr, 2, true, "", buffer, &size), CKR_BUFFER_TOO_SMALL);
    // 37 characters and the terminator: 38 is reported though 8 were offered, and the buffer is
    // left as an empty string.
    EXPECT_EQ(size, std::string("Alpha;3B9518;3B6E00;:Beta Card;3BFF;:").size() + 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(CardListWrite(kFamilies, nullptr, 2, true, "", buffer, nullptr), CKR_ARGUMENTS_BAD);
    // Indexes into the family table: entry 1 goes first, so the masks of kMasksB come before those
    // of kMasksA.
    const int reversed[] = {1, 0};
    char wide[64];
    CK_ULONG room = sizeof wide;
    ASSERT_EQ(CardListWrite(kFamilies, reversed, 2, false, "", wide, &room), CKR_OK);
    EXPECT_STREQ(wide, "3BFF;;3B9518;3B6E00;;") << "the families in the order given";
}

TEST(CardTest, OptionsNeedACommandFile)
{
    CardTestOptions options;
    EXPECT_FALSE(CardTestParseOptions("-loop 3 -reader X", options));
    ASSERT_TRUE(CardTestParseOptions("-file \"/tmp/my cmds.txt\" -loop 0 -reader \"Acme 00\"", options));
    EXPECT_EQ(options.commandFile, "/tmp/my cmds.txt");
    // A loop count of 0 still gives one pass. Without -report the report takes the command file's
    // name with .txt added, even if that name already ends in .txt.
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
    // Leading blanks, blanks between bytes, lower-case digits and a carriage return do not spoil a
    // command, and the last line needs no newline.
    const auto commands = CardTestParseCommands("; select\n  00 a4 00 00 02 3F00\r\nnot hex\n\n80CA9F7F00");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (std::vector<uint8_t>{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(commands[1], (std::vector<uint8_t>{0x80, 0xCA, 0x9F, 0x7F, 0x00}));
    EXPECT_TRUE(CardTestParseCommands("").empty());
    EXPECT_TRUE(CardTestParseCommands(nullptr).empty());
}

} // namespace

namespace
{

// The module's own list: every family in its order, DenyRegister leaving
// out the families whose name it holds (case-sensitive).
TEST(CardListBuiltIn, DenyRegisterLeavesOutCardOSAndJCOP)
{
    PrivateConfiguration config;
    auto listed = [](uint32_t withNames)
    {
        CK_ULONG length = 0;
        EXPECT_EQ(C_ListCards(withNames, nullptr, &length), CKR_OK);
        std::string text(length, 'x');
        EXPECT_EQ(C_ListCards(withNames, text.data(), &length), CKR_OK);
        text.resize(std::strlen(text.c_str()));
        return text;
    };
    // Takes the text before the first ';' of each family, then steps past its ':'. It suits only a
    // list with names: with no ':' left, find gives npos, and npos + 1 would start again at 0.
    auto names = [](const std::string& text)
    {
        std::vector<std::string> found;
        for (size_t at = 0; at < text.size();)
        {
            const size_t end = text.find(':', at);
            found.push_back(text.substr(at, text.find(';', at) - at));
            at = end + 1;
        }
        return found;
    };
    const std::vector<std::string> all = {"SetCOS",          "CardOS",  "Prisma EP", "TBC80",
                                          "Cryptoflex",      "eGate",   "GPK",       "ePassport",
                                          "CosmopolIC",      "BeID",    "FINEID",    "JCOP",
                                          ".NET Smart Card", "IAS ECC", "ActivCard", "SP 800-73 [PIV]",
                                          "Taglio SCA",      "ACS",     "EstEID",    "YubiKey",
                                          "ePass FIDO"};
    const std::string full = listed(1);
    EXPECT_EQ(names(full), all);
    EXPECT_NE(
        full.find("CardOS;3BF29800FFC11031FE55C80412;3BF21800FFC10A31FE55C8068A;3BF2180002C10A31FE55C80776;"
                  "3BF2180002C10A31FE58C80874;3BD218008131FE58C90114;:"),
        std::string::npos);
    EXPECT_NE(full.find(":eGate;3B951840FF620-0-0-0-;:"), std::string::npos);
    // Without names: the masks of each family and one more ';'.
    const std::string bare = listed(0);
    EXPECT_EQ(bare.rfind("3B1F11806A80--464953455394--F-07----;", 0), 0u);
    // The first ';' ends the last SetCOS mask, the second closes that family, and CardOS follows.
    EXPECT_NE(bare.find(";;3BF29800FFC11031FE55C80412;"), std::string::npos);
    EXPECT_EQ(bare.find(':'), std::string::npos);

    // JCOP is left out although "and cardos" follows it before the next comma, so the value is
    // searched as text, not split into exact names.
    config.Global("[SmartCard]\nDenyRegister=CardOS, JCOP and cardos\n");
    std::vector<std::string> kept = all;
    // Erasing from a copy of the full list keeps its order, so the comparison also shows that the
    // remaining families do not move.
    kept.erase(std::find(kept.begin(), kept.end(), "JCOP"));
    kept.erase(std::find(kept.begin(), kept.end(), "CardOS"));
    EXPECT_EQ(names(listed(1)), kept);
    EXPECT_EQ(listed(0).find("3BF29800FFC11031FE55C80412"), std::string::npos);

    char small[16];
    CK_ULONG length = sizeof small;
    EXPECT_EQ(C_ListCards(1, small, &length), CKR_BUFFER_TOO_SMALL);
    // length went in as 16 and comes back larger, so the caller learns that more room is needed.
    EXPECT_GT(length, sizeof small);
}

} // namespace

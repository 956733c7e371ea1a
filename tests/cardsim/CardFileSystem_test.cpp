// The generic card's file system commands and their status words, as ISO
// 7816-4 gives them.
#include "cardsim/support/CardScript.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

TEST(CardSimFileSystem, SelectionByIdentifierNameAndPath)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00A4000C023F00", "9000"},
                         {"00A4000C025000", "9000"},   // a child of the MF
                         {"00A4000C025001", "9000"},   // a child of the current DF
                         {"00A4000C022F00", "9000"},   // a child of the parent
                         {"00A4000C021234", "6A82"},   // nowhere
                         {"00A4000C03500100", "6A87"}, // an identifier is two bytes
                         {"00A4010C025000", "9000"},   // child DF of the MF
                         {"00A4020C025000", "6A82"},   // 5000 is no EF
                         {"00A4030C", "9000"},         // parent of 5000: the MF
                         {"00A4030C", "6A82"},         // the MF has no parent
                         {"00A4040C07A0000000010203", "9000"},
                         {"00A4040C04A0000000", "9000"}, // a leading part of the name
                         {"00A4040C04A0000009", "6A82"},
                         {"00A4040D04A0000000", "6A81"},     // next occurrence: not kept
                         {"00A4080C0450005001", "9000"},     // path from the MF
                         {"00A4080C063F0050005001", "6A82"}, // the path leaves out the MF
                         {"00A4080C03500050", "6A87"},
                         {"00A4090C025002", "9000"}, // path from the current DF (5000)
                         {"00A4070C023F00", "6A86"},
                         {"00A400F0023F00", "6A86"},
                     });
}

TEST(CardSimFileSystem, ControlParameters)
{
    auto card = SampleCard();
    RunScript(*card, {
                         // FCP of a transparent EF: size, descriptor, identifier, SFI, life cycle.
                         {"00A40804045000500100", "6211 8002012C 820101 83025001 880108 8A0105 9000"},
                         // A record EF: record size on two bytes, number of records.
                         {"00A4020402500200", "6215 8002000C 82050221000403 83025002 880110 8A0105 9000"},
                         // FCI of a DF with its name; without Le the data wait for GET RESPONSE.
                         {"00A40000025000", "6115"},
                         {"00C0000015", "6F13 820138 83025000 8407A0000000010203 8A0105 9000"},
                         {"00C0000015", "6985"},      // nothing left
                         {"00A4000800", "6400 9000"}, // FMD: empty
                     });
}

TEST(CardSimFileSystem, ReadAndUpdateBinary)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00B0000004", "6986"}, // no current EF
                         {"00A4000C025000", "9000"},
                         {"00B0810004", "00010203 9000"},                 // SFI 1 (5001) becomes current
                         {"00B0000204", "02030405 9000"},                 // offset in P1-P2
                         {"00B0012004", "20212223 9000"},                 // offset 288: bytes 288 mod 256
                         {"00B0012020", "202122232425262728292A2B 6282"}, // 12 bytes left
                         {"00B0012C01", "6B00"},                          // offset 300: outside
                         {"00B0820001", "6981"},                          // SFI 2 is a record EF
                         {"00B0A00001", "6A86"},                          // P1 bits 7-6 must be 0
                         {"00B0830001", "6A82"},                          // no SFI 3
                         {"00B00000", "6700"},                            // no Le
                         {"00D6000002AAAA", "6982"},                      // updating needs PIN 81
                         {"002000810431323334", "9000"},
                         {"00D6000102AAAA", "9000"},
                         {"00B0000004", "00AAAA03 9000"},
                         {"00D6012B02AAAA", "6A84"}, // one byte beyond the end
                         {"00D6012D01AA", "6B00"},
                         {"00A4020C025003", "9000"},
                         {"00B0000006", "736563726574 9000"}, // PIN 81 is verified
                     });
    // Le 00 asks for up to 256 bytes: all of them are there.
    Send(*card, "00A4020C025001");
    const Bytes whole = Send(*card, "00B0000000");
    ASSERT_EQ(whole.size(), 258u);
    EXPECT_EQ(StatusOf(whole), 0x9000);
    EXPECT_EQ(whole[255], 0xFF);
}

TEST(CardSimFileSystem, ReadingNeedsThePin)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00A4080C0450005003", "9000"},
                         {"00B0000006", "6982"},
                         {"002000810431323334", "9000"},
                         {"00B0000006", "736563726574 9000"},
                         {"0020FF81", "9000"}, // the verification is withdrawn
                         {"00B0000006", "6982"},
                     });
}

TEST(CardSimFileSystem, Records)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00A4000C025000", "9000"},
                         {"00B2011404", "11111111 9000"}, // record 1 of SFI 2
                         {"00B2031400", "33333333 6282"}, // Le 00 asks for 256
                         {"00B2041404", "6A83"},
                         {"00B2000404", "33333333 9000"}, // current record of the current EF
                         {"00B2000104", "33333333 9000"}, // last
                         {"00B2000304", "22222222 9000"}, // previous
                         {"00B2000204", "33333333 9000"}, // next
                         {"00B2000204", "6A83"},          // no next
                         {"00B2000004", "11111111 9000"}, // first
                         {"00B2010404", "11111111 9000"},
                         {"00B2010504", "6A81"}, // records from P1 on: not offered
                         {"00DC021404ABCDEFAB", "9000"},
                         {"00DC021403ABCDEF", "6700"}, // fixed size 4
                         {"00B2020404", "ABCDEFAB 9000"},
                         {"00B2022401", "42 9000"}, // SFI 4, linear variable
                         {"00DC012405 0102030405", "9000"},
                         {"00DC012409 010203040506070809", "6700"}, // longer than 8
                         {"00B2012405", "0102030405 9000"},
                         {"00B2011C01", "6A82"}, // no SFI 3
                         {"00A4020C025001", "9000"},
                         {"00B2010404", "6981"}, // a transparent EF
                     });
}

TEST(CardSimFileSystem, ClassInstructionAndLengthErrors)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00FF0000", "6D00"},
                         {"80A4000C023F00", "6E00"},
                         {"01A4000C023F00", "6881"},   // logical channel 1
                         {"0CA4000C023F00", "6882"},   // secure messaging
                         {"00A4000C033F00", "6700"},   // Lc says 3, 2 follow
                         {"00A400", "6700"},           // shorter than a header
                         {"00A4000C00023F00", "6700"}, // extended length: not offered
                     });
    // Without power the card does not answer, and the log still shows the command.
    card->PowerOff();
    EXPECT_TRUE(Send(*card, "00A4000C023F00").empty());
    const auto log = card->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(ToHex(log.back().command), "00A4000C023F00");
    EXPECT_TRUE(log.back().response.empty());
}

} // namespace
} // namespace cardsim::test

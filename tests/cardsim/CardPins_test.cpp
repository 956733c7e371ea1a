// PIN objects of the generic card: VERIFY, CHANGE REFERENCE DATA and RESET
// RETRY COUNTER with their retry counters (ISO 7816-4, 11.5).
#include "cardsim/support/CardScript.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

TEST(CardSimPins, VerifyCountsDownAndBlocks)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00200081", "63C3"}, // state: not verified, 3 tries
                         {"002000810431313131", "63C2"},
                         {"002000810431323334", "9000"}, // a right PIN restores the counter
                         {"00200081", "9000"},           // verified
                         {"0020FF81", "9000"},
                         {"00200081", "63C3"},
                         {"0020008103313233", "6700"}, // too short: not counted
                         {"00200081", "63C3"},
                         {"002000810431313131", "63C2"},
                         {"002000810431313131", "63C1"},
                         {"002000810431313131", "63C0"},
                         {"002000810431323334", "6983"}, // blocked: not even the right PIN
                         {"00200081", "6983"},
                         {"00200085", "6A88"}, // no such PIN
                         {"00200181", "6A86"},
                     });
    EXPECT_EQ(card->PinState(0x81).tries, 0);
}

TEST(CardSimPins, PaddedPinComparesWholeBlocks)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"002000830431323334", "6700"}, // the block is 8 bytes
                         {"002000830831323334FFFFFFFF", "9000"},
                         {"002000830831323334FFFFFF00", "63C2"},
                     });
}

TEST(CardSimPins, ChangeReferenceData)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"00240081083131313135353535", "63C2"}, // wrong old PIN is counted
                         {"00240081083132333435353535", "9000"},
                         {"002000810431323334", "63C2"},
                         {"002000810435353535", "9000"},
                         {"002401810436363636", "9000"}, // new PIN only, after verification
                         {"0020FF81", "9000"},
                         {"002401810437373737", "6982"},
                         {"002400810436363636", "6700"},   // the old block alone
                         {"00240081053636363637", "6A80"}, // a new PIN of one digit
                     });
}

TEST(CardSimPins, ResetRetryCounter)
{
    auto card = SampleCard();
    for (int i = 0; i < 3; ++i)
        Send(*card, "002000810430303030");
    RunScript(*card, {
                         {"00200081", "6983"},
                         {"002C00810C313131313131313139393939", "63C2"}, // wrong PUK is counted
                         {"002C0181083131313131313131", "63C1"},         // P1 01: the PUK alone
                         {"002C00810C313233343536373839393939", "9000"},
                         {"00200081", "63C3"}, // unblocked, not verified
                         {"002000810439393939", "9000"},
                         {"0020FF82", "9000"},           // the PUK compared above counts as verified
                         {"002C02810431313131", "6982"}, // P1 02 needs the PUK verified
                         {"00200082083132333435363738", "9000"},
                         {"002C02810431313131", "9000"},
                         {"002C0381", "9000"},
                         {"002000810431313131", "9000"},
                         {"002C0383", "6985"}, // PIN 83 has no PUK
                         {"002C0481", "6A86"},
                     });
}

} // namespace
} // namespace cardsim::test

// The transport rules of the simulated card: answers longer than Ne and
// answers without an Le wait for GET RESPONSE (61xx); under T=0 a case 4
// command always does, and an Le that does not match answers 6Cxx (ISO
// 7816-3, ISO 7816-4 5.3.4); command chaining; the ATRs.
#include "cardsim/support/CardScript.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

TEST(CardSimTransport, T0LeavesDataToGetResponse)
{
    auto card = SampleCard(0);
    RunScript(*card, {
                         // Case 4 under T=0: the FCP waits, whatever the Le.
                         {"00A40804045000500100", "6113"},
                         {"00C0000020", "6C13"}, // more than there is: the exact count
                         {"00C0000010", "6211 8002012C 820101 83025001 880108 6103"},
                         {"00C0000003", "8A0105 9000"},
                         {"00C0000001", "6985"}, // nothing left
                                                 // Case 2: the Le must match what the card has.
                         {"00B0012020", "6C0C"},
                         {"00B001200C", "202122232425262728292A2B 9000"},
                         // Any other command drops what waits.
                         {"00A4000402500100", "6113"},
                         {"00B0000001", "00 9000"},
                         {"00C0000013", "6985"},
                     });
}

TEST(CardSimTransport, T1ResponsesLongerThanNe)
{
    auto card = SampleCard(1);
    RunScript(*card, {
                         {"00A4080C0450005001", "9000"},
                         // An Ne of 16 for 19 bytes: 16 now, 3 through GET RESPONSE.
                         {"00A4000402500110", "6211 8002012C 820101 83025001 880108 6103"},
                         {"00C0000010", "8A0105 9000"}, // shorter than Ne: no 6Cxx under T=1
                         // A case 3 command whose answer has data: 61xx.
                         {"00A40004025001", "6113"},
                         {"00C0000013", "6211 8002012C 820101 83025001 880108 8A0105 9000"},
                         {"00C00000", "6985"},
                     });
}

TEST(CardSimTransport, CommandChaining)
{
    auto card = SampleCard();
    RunScript(*card, {
                         {"10A4080C025000", "9000"}, // first part of a path
                         {"00A4080C025001", "9000"}, // last part: 5000/5001
                         {"00B0000002", "0001 9000"},
                         {"10A4080C025000", "9000"},
                         {"00B0000002", "6883"}, // another command in the chain
                         {"00B0000002", "0001 9000"},
                     });
}

TEST(CardSimTransport, Atrs)
{
    // T=1: TD1 announces T=1 and the check byte makes the XOR of T0 .. TCK zero.
    auto t1 = SampleCard(1);
    const Bytes atr1 = t1->Atr();
    EXPECT_EQ(ToHex(atr1), "3B85018073E60180" + ToHex(Bytes{static_cast<uint8_t>(0x85 ^ 0x01 ^ 0x80 ^ 0x73 ^
                                                                                 0xE6 ^ 0x01 ^ 0x80)}));
    uint8_t check = 0;
    for (size_t i = 1; i < atr1.size(); ++i)
        check ^= atr1[i];
    EXPECT_EQ(check, 0);
    // T=0: no interface bytes, no check byte.
    EXPECT_EQ(ToHex(SampleCard(0)->Atr()), "3B058073E60180");
}

TEST(CardSimTransport, PowerAndResetEndTheSecurityState)
{
    auto card = SampleCard();
    RunScript(*card, {{"002000810431323334", "9000"}, {"00A4080C0450005003", "9000"}});
    card->Reset();
    // After the reset the MF is current and the PIN is no longer verified.
    RunScript(*card, {{"00B0000001", "6986"}, {"00200081", "63C3"}});
}

} // namespace
} // namespace cardsim::test

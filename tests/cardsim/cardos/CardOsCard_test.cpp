// The CardOS personality's own answers: the GET DATA objects other
// middleware asks at start-up, VERIFY against the PIN as stored, and the
// free memory that file creation takes.
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/CardScript.h"

#include <gtest/gtest.h>

#include <memory>

namespace cardsim::test
{
namespace
{

std::unique_ptr<Card> PoweredCardOs(int version, std::shared_ptr<cardos::State>* state = nullptr)
{
    auto card = std::make_unique<Card>(CardOsCard(version, state));
    card->PowerOn();
    return card;
}

TEST(CardSimCardOs, GetDataAnswersTheVersionAndTheDataFieldLength)
{
    struct Row
    {
        int version;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {4,
         {
             {"00CA018200", "C807 9000"}, // the two bytes that end the 4.3 ATR
             {"00CA018D02", "00FF 9000"}, // short length fields only
             {"00CA018A02", "7A12 9000"},
             {"00CA018800", "6A88"}, // no packages loaded
             {"00CA028200", "6A86"},
         }},
        {5,
         {
             {"00CA018200", "C901 9000"},
             {"00CA018D02", "0400 9000"},
             {"00CA018A02", "7A12 9000"},
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.version);
        auto card = PoweredCardOs(row.version);
        RunScript(*card, row.steps);
    }
}

// The card compares the VERIFY data with the stored bytes and nothing
// else: a padded or cut block is a wrong PIN, counted like any other.
TEST(CardSimCardOs, VerifyComparesTheStoredBytesOnly)
{
    auto card = PoweredCardOs(4);
    card->AddPin(0x81, "123456");
    RunScript(*card, {
                         {"00200081", "63C3"},
                         {"00200081083132333435360000", "63C2"}, // padded with zeros
                         {"002000810431323334", "63C1"},         // the first four digits
                         {"0020008106313233343536", "9000"},
                         {"00200081", "9000"},
                         {"0020008106313233343537", "63C2"},
                         {"00200082", "6A88"},
                     });
    EXPECT_EQ(card->PinState(0x81).tries, 2);
}

TEST(CardSimCardOs, FileCreationTakesFreeMemory)
{
    std::shared_ptr<cardos::State> state;
    auto card = PoweredCardOs(4, &state);
    state->freeMemory = 0x0100;
    RunScript(*card, {
                         // An EF of 0x0101 bytes: more than is free.
                         {"00E000000D620B8002010182010183024701", "6A84"},
                         {"00E000000D620B8002010082010183024701", "9000"},
                         {"00CA018A02", "0000 9000"},
                         {"00E000000D620B8002000182010183024702", "6A84"},
                         {"00E40000024701", "9000"},
                         {"00CA018A02", "0100 9000"},
                     });
}

} // namespace
} // namespace cardsim::test

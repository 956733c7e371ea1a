// The simulated card in process for the card tests: a generic ISO card of
// the given protocol behind the in-process reader, opened, its log cleared.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct SimulatedCard
{
    explicit SimulatedCard(int protocol)
        : card(std::make_unique<cardsim::Card>(cardsim::GenericIsoCard(protocol))), reader(card.get())
    {
        EXPECT_TRUE(reader.Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        card->ClearLog();
    }
    // The commands the card received, as hex text.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(cardsim::ToHex(e.command));
        return sent;
    }
    std::unique_ptr<cardsim::Card> card;
    cardsim::SimReader reader;
};

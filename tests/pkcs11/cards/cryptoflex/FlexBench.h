// The bench of the Cryptoflex family's driver tests: a simulated card of the
// family with its image in a simulated reader of the given transfer size,
// the driver made by the family's factory function with the root path
// 3F00 5015, and the commands the card got.
#pragma once

#include "pkcs11/cards/CCard.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

template <typename Driver> struct FlexBench
{
    using MakeCard = std::unique_ptr<cardsim::Card> (*)(const std::string&, std::string*);
    using CreateDriver = std::unique_ptr<CCard> (*)(CReader*, const uint8_t*, uint64_t);

    FlexBench(MakeCard make, CreateDriver create, uint64_t maxTransfer)
    {
        std::string error;
        card = make("", &error);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        reader->maxTransfer = maxTransfer;
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = create(reader.get(), atr, atrLength);
        driver.reset(static_cast<Driver*>(made.release()));
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        static const uint8_t kApplication[] = {0x3F, 0x00, 0x50, 0x15};
        EXPECT_EQ(driver->SetRootPath(kApplication, sizeof kApplication), CKR_OK);
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(cardsim::ToHex(e.command));
        return sent;
    }
    static CardPath Path(const std::string& hex, uint64_t reference = 0)
    {
        CardPath path;
        const cardsim::Bytes bytes = cardsim::FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        path.reference = reference;
        return path;
    }
    static PinRecord Pin(const std::string& value, uint8_t type = CARD_PIN_USER1)
    {
        PinRecord pin;
        pin.pinType = type;
        pin.reference = 0x01;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }

    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<Driver> driver;
};

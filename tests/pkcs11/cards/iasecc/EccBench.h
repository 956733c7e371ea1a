// The in-process bench of the IAS ECC driver tests: a simulated card of
// an ATR table row with the family's test image, its reader and the driver
// the factory builds, with the helpers the tests share.
#pragma once

#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/iasecc/IasEccCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace iasecc_test
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
namespace ias = cardsim::iasecc;

inline const Bytes kApplicationAid = FromHex("E828BD080F75766E2D504B49");

// A card of the row with the image, its reader and the driver the factory
// builds for its ATR.
struct Bench
{
    explicit Bench(int row, uint64_t maxTransfer = 255,
                   const std::function<void(cardsim::Personality&)>& change = nullptr)
    {
        cardsim::Personality personality = cardsim::IasEccCard(row, &state);
        if (change)
            change(personality);
        card = std::make_unique<cardsim::Card>(personality);
        std::string error;
        EXPECT_TRUE(cardsim::LoadCardImage(*card, cardsim::TestDataPath("iasecc/image.txt"), &error))
            << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        reader->maxTransfer = maxTransfer;
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardECC(reader.get(), atr, atrLength);
        driver.reset(dynamic_cast<CCardECC*>(made.release()));
        EXPECT_NE(driver, nullptr);
        if (driver)
        {
            EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        }
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    std::string Log() const
    {
        std::string text;
        for (const cardsim::Exchange& e : card->Log())
            text += ToHex(e.command) + " -> " + ToHex(e.response) + "\n";
        return text;
    }
    cardsim::File& Application() { return *card->Files().Mf().Child(0x5000); }
    EVP_PKEY* KeyPair(uint8_t reference) { return card->FindKey(reference)->DupPair(); }

    std::shared_ptr<ias::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardECC> driver;
};

inline CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

inline PinRecord Pin(uint8_t type, uint8_t reference, const Bytes& value)
{
    PinRecord pin;
    pin.pinType = type;
    pin.reference = reference;
    pin.SetValue(value.data(), value.size());
    return pin;
}

inline PinRecord UserPin()
{
    return Pin(CARD_PIN_USER1, ias::kUserPin, Bytes{'1', '2', '3', '4'});
}

// The 24-byte form (K1 K2 K1) of the card's administrator key, as hex.
inline std::string AdminKeySetting()
{
    const Bytes key = ias::DefaultAdminKey();
    return ToHex(Concat(key, Bytes(key.begin(), key.begin() + 8)));
}

} // namespace iasecc_test

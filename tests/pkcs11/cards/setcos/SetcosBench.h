// The SetCOS driver over the simulated SetCOS card in process: the card
// of an image, the in-process reader and the driver the ATR makes, and the
// commands the card saw.
#pragma once

#include "pkcs11/cards/setcos/CCardSetec.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/setcos/SetcosCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace setcos_card_test
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Connects a simulated card, an in-process reader and the driver chosen from the card's ATR, then
// leaves them ready for a test. The constructor runs the whole start-up and clears the card's log,
// so that Sent shows only later commands. Small helpers build the PIN and path records the driver
// takes, and Verifies checks its signatures through OpenSSL.
inline const Bytes kPkcs15Aid = FromHex("A000000063504B43532D3135");

struct Bench
{
    // The card of the image (the version's PKCS#15 image when empty).
    explicit Bench(int version = 44, const std::string& image = "")
    {
        std::string error;
        card = cardsim::MakeSetcosCard(image, &error, &state, version);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardSetec(reader.get(), atr, atrLength);
        // The factory returns the base class, while tests call members of CCardSetec. release
        // hands over ownership first, so the object has one owner throughout.
        driver.reset(static_cast<CCardSetec*>(made.release()));
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        // Only the default image is known to hold the PKCS#15 application. A test that names its
        // own image makes its own selection.
        if (image.empty())
        {
            EXPECT_EQ(driver->SelectAID(kPkcs15Aid.data(), kPkcs15Aid.size(), nullptr), CKR_OK);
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
    static PinRecord Pin(const std::string& value, uint8_t reference = 0x01, uint8_t local = 1)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = reference;
        pin.local = local;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    static CardPath Path(const std::string& hex, uint64_t reference = 0)
    {
        CardPath path;
        const Bytes bytes = FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        path.reference = reference;
        return path;
    }
    // Returns a new key object that the caller has to free with EVP_PKEY_free.
    EVP_PKEY* Public() const
    {
        const Bytes der = card->FindKey(cardsim::setcos::kKeyReference)->PublicDer();
        // d2i_PUBKEY advances the pointer it is given, so it gets a copy.
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    std::shared_ptr<cardsim::setcos::State> state;
    // Members are destroyed in reverse order: the driver first, then the reader it uses, then the
    // card behind that reader.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardSetec> driver;
};

// OpenSSL's check of a PKCS#1 v1.5 signature over the bytes given.
inline bool Verifies(EVP_PKEY* key, const Bytes& digestInfo, const uint8_t* signature, size_t length)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes recovered(512);
    size_t got = recovered.size();
    const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx, recovered.data(), &got, signature, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    recovered.resize(ok ? got : 0);
    // ok is tested again because a failed recovery leaves an empty buffer, which would equal an
    // empty digestInfo.
    return ok && recovered == digestInfo;
}

} // namespace setcos_card_test

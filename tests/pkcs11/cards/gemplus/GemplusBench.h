// What the Gemplus family's card tests share: a simulated card of the
// family with its in-process reader and the driver the factory builds for
// its ATR (Bench), the same card behind the private pcscd and vpcd
// (GemplusPcscGroup), and the records the driver takes.
#pragma once

#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/ReaderSettings.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscGroup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gemplus_bench
{

struct Bench
{
    explicit Bench(cardsim::GemplusPersonality personality,
                   const std::function<void(cardsim::Personality&)>& change = nullptr, bool withKey = true)
        : state(personality.state)
    {
        if (change)
            change(personality.personality);
        card = cardsim::MakeGemplusCard(personality, withKey);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        // As the smart-card handler holds it: the reader session (and with
        // it a secure-messaging session) lasts across commands.
        reader->heldByHandler = 1;
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardGemplus(reader.get(), atr, atrLength);
        driver.reset(dynamic_cast<CCardGemplus*>(made.release()));
        EXPECT_NE(driver, nullptr);
        if (driver)
        {
            EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        }
        card->ClearLog();
    }
    // A file opened under secure messaging sets the process's lock delay.
    ~Bench() { ReaderGlobalSettings().lockDelay.store(0); }
    std::vector<cardsim::Bytes> Commands() const
    {
        std::vector<cardsim::Bytes> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(e.command);
        return sent;
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Bytes& command : Commands())
            sent.push_back(cardsim::ToHex(command));
        return sent;
    }
    // The header (CLA INS P1 P2) of every command sent.
    std::vector<std::string> Headers() const
    {
        std::vector<std::string> headers;
        for (const cardsim::Bytes& command : Commands())
            headers.push_back(cardsim::ToHex(cardsim::Bytes(command.begin(), command.begin() + 4)));
        return headers;
    }
    CK_RV SelectApplet() { return driver->SelectApplet(nullptr); }
    std::shared_ptr<cardsim::gemplus::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardGemplus> driver;
};

inline CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const cardsim::Bytes bytes = cardsim::FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

inline PinRecord Pin(uint8_t reference, const std::string& value)
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = reference;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

// A card of the family in the vpcd reader of the group's pcscd.
class GemplusPcscGroup : public cardsim::test::PcscGroup
{
protected:
    void Insert(const cardsim::GemplusPersonality& personality)
    {
        Remove();
        m_card = cardsim::MakeGemplusCard(personality);
        m_card->PowerOff();
        m_bridge = std::make_unique<cardsim::VpcdBridge>(*m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(WaitFor([&] { return m_card->Powered(); })) << s_pcscd->Log();
    }
    void TearDown() override { Remove(); }
    // Takes the card out and waits until pcscd sees the reader empty.
    virtual void Remove()
    {
        if (!m_bridge)
            return;
        m_bridge.reset();
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }
    // The commands the card received and its answers, as hex text.
    std::string Exchanges() const
    {
        std::string text;
        for (const cardsim::Exchange& e : m_card->Log())
            text += cardsim::ToHex(e.command) + " -> " + cardsim::ToHex(e.response) + "\n";
        return text;
    }
    // An answer the card gave to a command that began with the bytes.
    std::string AnswerTo(const std::string& commandStart) const
    {
        for (const cardsim::Exchange& e : m_card->Log())
            if (cardsim::ToHex(e.command).rfind(commandStart, 0) == 0)
                return cardsim::ToHex(e.response);
        return "";
    }

    std::unique_ptr<cardsim::Card> m_card;
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
};

} // namespace gemplus_bench

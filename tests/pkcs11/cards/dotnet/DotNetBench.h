// The simulated .NET card in process for the driver's tests: the card, its
// reader and the driver for its ATR (constructed as the factory does, so the
// card's version is read), and cards whose service answers fixed bytes.
#pragma once

#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/dotnet/DotNetCards.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dotnet_test
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
namespace dn = cardsim::dotnet;

// The simulated card, its reader and the driver for its ATR.
struct Bench
{
    // prepare changes the card's state once it is made, before the driver
    // reads it.
    explicit Bench(const std::function<void(cardsim::Personality&)>& change = nullptr, int atrRow = 0,
                   const std::function<void(dn::State&)>& prepare = nullptr)
    {
        cardsim::DotNetPersonality personality = cardsim::DotNetCard(atrRow);
        state = personality.state;
        if (change)
            change(personality.personality);
        card = cardsim::MakeDotNetCard(personality);
        if (prepare)
            prepare(*state);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        driver = std::make_unique<CCardDotNet>(reader.get(), atr, atrLength);
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // The commands of the service (80 C2) the card received.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        for (const std::string& command : Sent())
            if (command.rfind("80C2", 0) == 0)
                calls.push_back(command);
        return calls;
    }
    bool LogIn()
    {
        return driver->RemoteVerifyPin(dn::kUserRole, reinterpret_cast<const uint8_t*>(dn::kUserPin), 4) ==
               CKR_OK;
    }

    std::shared_ptr<dn::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardDotNet> driver;
};

// A card whose service answers every call with the bytes (through GET
// RESPONSE, as the card does).
inline std::function<void(cardsim::Personality&)> Answering(const Bytes& answer)
{
    return [answer](cardsim::Personality& p)
    {
        p.otherClassHandlers[0xC2] = [answer](cardsim::Card&, const cardsim::CommandApdu&)
        { return cardsim::ResponseApdu(answer, 0x9000); };
    };
}

// A card whose service answers calls of one method with the bytes, and
// the others as the card does.
inline std::function<void(cardsim::Personality&)> AnsweringMethod(uint16_t method, const Bytes& answer)
{
    return [method, answer](cardsim::Personality& p)
    {
        const cardsim::Handler card = p.otherClassHandlers[0xC2];
        p.otherClassHandlers[0xC2] =
            [card, method, answer](cardsim::Card& c, const cardsim::CommandApdu& command)
        {
            if (command.data.size() >= 12 && (command.data[10] << 8 | command.data[11]) == method)
                return cardsim::ResponseApdu(answer, 0x9000);
            return card(c, command);
        };
    };
}

// The call frame's header of a method.
inline std::string Header(const std::string& method)
{
    return "D800056F00C04B4E7FBD" + method + "00044D53434D";
}

// How many of the card service's calls went to the method.
inline size_t CallsOf(const Bench& bench, const std::string& method)
{
    size_t n = 0;
    for (const std::string& call : bench.Calls())
        n += call.find(Header(method)) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace dotnet_test

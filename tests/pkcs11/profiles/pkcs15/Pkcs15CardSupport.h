// What the tests of writing on the simulated CardOS card with the PKCS#15
// image share: the PKCS#15 profile opened on the card through the
// in-process reader and the CardOS driver, the card's application DF, and
// `openssl asn1parse` as the oracle of what the profile wrote.
#pragma once

#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>

namespace profile_test
{

// openssl asn1parse's output on the DER, ending with its exit code
// ("rc=0" when it parsed).
inline std::string Asn1Parse(const cardsim::Bytes& der)
{
    const std::string file = std::filesystem::temp_directory_path() / ("asn1-" + std::to_string(getpid()));
    {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    }
    std::string out;
    FILE* pipe = popen(("openssl asn1parse -inform DER -in '" + file + "' 2>&1; echo rc=$?").c_str(), "r");
    char line[512];
    while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr)
        out += line;
    if (pipe != nullptr)
        pclose(pipe);
    std::filesystem::remove(file);
    return out;
}

// The application DF (5015) of the image.
inline cardsim::File& Pkcs15App(cardsim::Card& card)
{
    return *card.Files().FindPath(&card.Files().Mf(), cardsim::Bytes{0x50, 0x15});
}

// Opens the card through a new reader, makes its driver and the profile
// detected on it and initializes the profile: false when one of them fails.
inline bool OpenPkcs15Profile(cardsim::Card* card, std::unique_ptr<cardsim::SimReader>* reader,
                              std::unique_ptr<CCard>* driver, std::unique_ptr<CProfilePKCS15>* profile)
{
    *reader = std::make_unique<cardsim::SimReader>(card);
    EXPECT_TRUE((*reader)->Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    EXPECT_EQ((*reader)->Open(atr, &atrLength, nullptr, 0), CKR_OK);
    *driver = CreateCardSiemens(reader->get(), atr, atrLength);
    if (*driver == nullptr)
        return false;
    (*driver)->Initialize(atr, atrLength);
    ProfileDetection run;
    CProfile* made = CreateProfile(driver->get(), nullptr, 0, run);
    profile->reset(dynamic_cast<CProfilePKCS15*>(made));
    if (*profile == nullptr)
    {
        delete made;
        return false;
    }
    return (*profile)->Initialize() == CKR_OK;
}

// The simulated CardOS 4.3 card with the PKCS#15 image, whose personality
// counts every APDU and, with refuseAt > 0, answers 6581 to the refuseAt-th
// card write (the instructions given to MakeRefusingCard) from the time
// Arm() is called, or to each card write the predicate given to ArmWhen()
// picks; the profile opened on it.
class RefusingPkcs15Card : public ::testing::Test
{
protected:
    void TearDown() override { Close(); }
    void Close()
    {
        profile.reset();
        driver.reset();
        reader.reset();
    }
    void MakeRefusingCard(std::initializer_list<uint8_t> writeInstructions)
    {
        const std::set<uint8_t> writing(writeInstructions);
        cardsim::Personality personality = cardsim::CardOsCard(4);
        for (auto& [ins, handler] : personality.handlers)
        {
            const bool write = writing.count(ins) != 0;
            cardsim::Handler inner = handler;
            handler = [this, inner, write](cardsim::Card& c, const cardsim::CommandApdu& apdu)
            {
                ++apdus;
                if (write && armed && (++writes == refuseAt || (refuseWhen && refuseWhen(apdu))))
                    return cardsim::ResponseApdu(0x6581);
                return inner(c, apdu);
            };
        }
        card = std::make_unique<cardsim::Card>(personality);
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
    }
    bool OpenProfile() { return OpenPkcs15Profile(card.get(), &reader, &driver, &profile); }
    void Arm(int at)
    {
        armed = true;
        writes = 0;
        refuseAt = at;
        refuseWhen = nullptr;
    }
    void ArmWhen(std::function<bool(const cardsim::CommandApdu&)> refuse)
    {
        Arm(0);
        refuseWhen = std::move(refuse);
    }
    void Disarm() { armed = false; }
    cardsim::File& App() { return Pkcs15App(*card); }

    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    std::unique_ptr<CProfilePKCS15> profile;
    bool armed = false;
    int writes = 0;
    int refuseAt = 0;
    std::function<bool(const cardsim::CommandApdu&)> refuseWhen;
    int apdus = 0;
};

} // namespace profile_test

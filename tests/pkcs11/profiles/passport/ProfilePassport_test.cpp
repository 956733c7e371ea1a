// The passport profile in process over the simulated passport chip (the
// factory's profile for the LDS application, its driver, an in-memory card
// cache shared by two chips): label, serial and PIN description, the four
// objects and the end of the enumeration, DG1 read under BAC as the chip
// holds it, and two passports with the same serial that never see each
// other's data.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/passport/CCardPassport.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/passport/CProfilePassport.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/passport/PassportCard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace passport_profile_test
{
namespace
{

using cardsim::Bytes;
namespace pp = cardsim::passport;

// A chip (with its MRZ and, when given, its own DG1), its driver and the
// profile the factory finds, over the cache given.
struct Bench
{
    Bench(profile_test::FakeCache* cache, const std::string& mrz = pp::kSpecimenMrz, const Bytes& dg1 = {})
    {
        cardsim::PassportPersonality personality = cardsim::PassportCard();
        personality.state->mrz = mrz;
        std::string error;
        card = cardsim::MakePassportCard(personality, "epassport/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        if (!dg1.empty())
            cardsim::PassportApplication(*card)->Child(0x0101)->content = dg1;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        driver = CreateCard(reader.get());
        EXPECT_NE(driver, nullptr);
        ProfileDetection run;
        profile.reset(dynamic_cast<CProfilePassport*>(CreateProfile(driver.get(), cache, 0, run)));
        EXPECT_NE(profile, nullptr) << "the factory builds the passport profile";
        if (profile)
        {
            EXPECT_EQ(profile->Initialize(), CKR_OK);
        }
    }
    // The object of the enumeration's counter read with the SO PIN value.
    CK_RV Read(uint64_t index, const std::string& mrz, Bytes* out)
    {
        uint64_t cardId = 0, flags = 0, counter = index;
        CardPath path;
        ProfileBytes label, application, objectId;
        PinRecord none;
        EXPECT_EQ(profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter,
                                           &none),
                  CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_SO;
        pin.SetValue(reinterpret_cast<const uint8_t*>(mrz.data()), mrz.size());
        out->assign(path.size, 0);
        CardSpan span{out->size(), out->data()};
        const CK_RV rv = profile->ReadObjectData(&path, &span, &pin, 0);
        out->resize(span.length);
        return rv;
    }
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    std::unique_ptr<CProfilePassport> profile;
};

std::string Text(const ProfileBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

TEST(ProfilePassport, NamesPinAndTheFourObjects)
{
    profile_test::FakeCache cache;
    Bench bench(&cache);
    ASSERT_NE(bench.profile, nullptr);
    char label[32];
    ASSERT_EQ(bench.profile->GetTokenLabel(CARD_PIN_SO, label, sizeof label, true), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), std::string("ePassport").append(23, ' '));
    char serial[16];
    ASSERT_EQ(bench.profile->GetSerialNumberPadded(serial, sizeof serial), CKR_OK);
    EXPECT_EQ(std::string(serial, sizeof serial), "111112222233333 ");
    PinInfo info;
    ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_SO, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x1Cu);
    EXPECT_EQ(info.maximumLength, 100u);

    const char* labels[] = {"EF.COM", "EF.SOD", "EF.DG1", "EF.DG2"};
    const uint16_t ids[] = {0x011E, 0x011D, 0x0101, 0x0102};
    uint64_t counter = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath path;
        ProfileBytes name, application, objectId;
        PinRecord none;
        ASSERT_EQ(bench.profile->LoadDataObjects(&cardId, &path, &name, &application, &objectId, &flags,
                                                 &counter, &none),
                  CKR_OK);
        EXPECT_EQ(Text(name), labels[i]);
        EXPECT_EQ(Text(application), "ePassport");
        EXPECT_EQ(flags, 0x10080u);
        EXPECT_EQ(cardId, 0x80000001u);
        ASSERT_EQ(path.length, 2u);
        EXPECT_EQ(path.path[0] << 8 | path.path[1], ids[i]);
        EXPECT_EQ(path.size, 65536u);
    }
    uint64_t cardId = 0, flags = 0;
    CardPath path;
    ProfileBytes name, application, objectId;
    PinRecord none;
    EXPECT_EQ(bench.profile->LoadDataObjects(&cardId, &path, &name, &application, &objectId, &flags, &counter,
                                             &none),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(counter, 5u);
}

TEST(ProfilePassport, Dg1ReadUnderBacAndAWrongMrzRefused)
{
    profile_test::FakeCache cache;
    Bench bench(&cache);
    ASSERT_NE(bench.profile, nullptr);
    Bytes dg1;
    EXPECT_EQ(bench.Read(2, "L898902C<369080619406230", &dg1), CKR_PIN_INCORRECT);
    ASSERT_EQ(bench.Read(2, pp::kSpecimenMrz, &dg1), CKR_OK);
    EXPECT_EQ(dg1, cardsim::PassportApplication(*bench.card)->Child(0x0101)->content);
    // The element holds the MRZ (5F1F) whose information opened the chip.
    const std::string text(dg1.begin(), dg1.end());
    EXPECT_NE(text.find("L898902C<3UTO6908061F9406236"), std::string::npos);
    // Nothing of the chip went into the cache.
    EXPECT_TRUE(cache.values.empty());
}

TEST(ProfilePassport, TwoPassportsWithOneSerialNeverShareData)
{
    profile_test::FakeCache cache;
    const std::string otherMrz = "X12345678<2800101399010172";
    const std::string otherText = "OTHER HOLDER DG1";
    Bytes otherDg1 = {0x61, static_cast<uint8_t>(otherText.size() + 3), 0x5F, 0x1F,
                      static_cast<uint8_t>(otherText.size())};
    otherDg1.insert(otherDg1.end(), otherText.begin(), otherText.end());
    Bench first(&cache);
    Bench second(&cache, otherMrz, otherDg1);
    ASSERT_NE(first.profile, nullptr);
    ASSERT_NE(second.profile, nullptr);
    Bytes a, b, again;
    ASSERT_EQ(first.Read(2, pp::kSpecimenMrz, &a), CKR_OK);
    ASSERT_EQ(second.Read(2, otherMrz, &b), CKR_OK);
    ASSERT_EQ(first.Read(2, pp::kSpecimenMrz, &again), CKR_OK);
    EXPECT_EQ(b, otherDg1);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    // The second chip's MRZ does not open the first.
    EXPECT_EQ(first.Read(2, otherMrz, &again), CKR_PIN_INCORRECT);
}

} // namespace
} // namespace passport_profile_test

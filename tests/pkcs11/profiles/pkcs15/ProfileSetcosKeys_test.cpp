// The simulated SetCOS 4.4 card whose personality refuses the n-th
// file-system write (CREATE FILE, the key commands, UPDATE BINARY, PUT
// DATA, ACTIVATE) with 6581, for every n: a key made in the card or
// imported through the PKCS#15 profile either is listed afterwards or has
// left nothing on the card, neither a listed key nor a file; and a refused
// initialisation of a blank card from the test's profile configuration is
// made whole by the next one.
#include "pkcs11/cards/setcos/CCardSetec.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "pkcs11/profiles/pkcs15/ProfileFreeSpace.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/setcos/SetcosCard.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace profile_setcos_test
{
namespace
{

using cardsim::Bytes;

// Every file of the card by path, with its content.
void Collect(const cardsim::File& file, const std::string& prefix, std::map<std::string, Bytes>* out)
{
    char id[5];
    std::snprintf(id, sizeof id, "%04X", file.fid);
    const std::string path = prefix + id;
    (*out)[path] = file.IsDf() ? Bytes{} : file.content;
    for (const auto& child : file.Children())
        Collect(*child, path, out);
}

class RefusingSetcosCard : public ::testing::Test
{
protected:
    void TearDown() override { Close(); }
    void Close()
    {
        profile.reset();
        driver.reset();
        reader.reset();
        card.reset();
    }
    // A fresh card that refuses the n-th write after Arm, the profile open
    // on it and the user logged in.
    bool Open()
    {
        if (!MakeCard(""))
            return false;
        // Room in the directory files for the new entries.
        cardsim::File* app = card->Files().Mf().Child(0x5015);
        for (const uint16_t directory : {0x4402, 0x4403, 0x4404})
            app->Child(directory)->content.resize(1024, 0x00);
        return OpenProfile();
    }
    // The refusing card of the image (the PKCS#15 image when empty).
    bool MakeCard(const char* image)
    {
        Close();
        armed = false;
        const std::set<uint8_t> writing = {0xE0, 0x46, 0xD6, 0xDA, 0x44};
        std::string error;
        card = cardsim::MakeSetcosCard(image, &error, &state, 44,
                                       [this, writing](cardsim::Personality& personality)
                                       {
                                           for (auto& [ins, handler] : personality.handlers)
                                           {
                                               if (writing.count(ins) == 0)
                                                   continue;
                                               cardsim::Handler inner = handler;
                                               handler = [this, inner](cardsim::Card& c,
                                                                       const cardsim::CommandApdu& apdu)
                                               {
                                                   if (armed && ++writes == refuseAt)
                                                       return cardsim::ResponseApdu(0x6581);
                                                   return inner(c, apdu);
                                               };
                                           }
                                       });
        return card != nullptr;
    }
    // The reader and the driver on the card.
    bool OpenDriver()
    {
        profile.reset();
        driver.reset();
        reader.reset();
        reader = std::make_unique<cardsim::SimReader>(card.get());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        if (!reader->Initialize() || reader->Open(atr, &atrLength, nullptr, 0) != CKR_OK)
            return false;
        driver = CreateCardSetec(reader.get(), atr, atrLength);
        return driver != nullptr && driver->Initialize(atr, atrLength) == CKR_OK;
    }
    // The profile opened afresh on the card (what the card holds read
    // again) and the user logged in.
    bool OpenProfile()
    {
        if (!OpenDriver())
            return false;
        ProfileDetection run;
        CProfile* made = CreateProfile(driver.get(), nullptr, 0, run);
        profile.reset(dynamic_cast<CProfilePKCS15*>(made));
        if (profile == nullptr)
        {
            delete made;
            return false;
        }
        if (profile->Initialize() != CKR_OK)
            return false;
        pin = PinRecord();
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
        return profile->VerifyPin(&pin, true) == CKR_OK;
    }
    void Arm(int at)
    {
        armed = true;
        writes = 0;
        refuseAt = at;
    }
    std::vector<std::string> PrivateKeyLabels()
    {
        std::vector<std::string> out;
        uint64_t counter = 0;
        for (int guard = 0; guard < 50; ++guard)
        {
            uint64_t type = 0, flags = 0;
            CardPath path;
            ProfileBytes id, label;
            if (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, &pin) != CKR_OK)
                break;
            out.emplace_back(reinterpret_cast<const char*>(label.data), label.length);
        }
        return out;
    }
    std::map<std::string, Bytes> Files()
    {
        std::map<std::string, Bytes> out;
        Collect(card->Files().Mf(), "", &out);
        return out;
    }

    std::shared_ptr<cardsim::setcos::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    std::unique_ptr<CProfilePKCS15> profile;
    PinRecord pin;
    bool armed = false;
    int writes = 0;
    int refuseAt = 0;
};

TEST_F(RefusingSetcosCard, ARefusedWriteLeavesNoHalfMadeKey)
{
    EVP_PKEY* imported = EVP_RSA_gen(1024);
    ASSERT_NE(imported, nullptr);
    for (const bool generate : {true, false})
    {
        SCOPED_TRACE(generate ? "made in the card" : "imported");
        bool done = false;
        for (int n = 1; n <= 40 && !done; ++n)
        {
            SCOPED_TRACE(n);
            ASSERT_TRUE(Open());
            const std::vector<std::string> keysBefore = PrivateKeyLabels();
            const std::map<std::string, Bytes> filesBefore = Files();
            Arm(n);
            CardKeyRecord key;
            const ProfileBytes id{1, reinterpret_cast<const uint8_t*>("\x46")};
            const char* text = generate ? "made" : "imported";
            const ProfileBytes label{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
            const uint64_t privateFlags =
                kObjectPrivate | kObjectSign | kObjectSensitive | PKCS15_SPACE_KEY_ON_CARD | CARD_PIN_USER1;
            CardPath privatePath;
            CK_RV rv;
            if (generate)
            {
                key.keyType = CARD_KEY_RSA;
                key.keySize = 1024;
                key.publicExponentLength = 3;
                key.publicExponent[0] = 0x01;
                key.publicExponent[2] = 0x01;
                CardPath publicPath;
                rv = profile->GenerateKeyPair(CKK_RSA, &id, &label, &label, kObjectSign, privateFlags, &pin,
                                              &key, &publicPath, &privatePath);
            }
            else
            {
                ASSERT_TRUE(cardsim::oracle::RsaKeyRecord(imported, &key));
                uint64_t flags = privateFlags;
                rv = profile->CreatePrivateKey(CKK_RSA, &label, &id, &key, &flags, &pin, &privatePath);
            }
            armed = false;
            ASSERT_TRUE(OpenProfile());
            const std::vector<std::string> keysAfter = PrivateKeyLabels();
            if (rv == CKR_OK)
            {
                EXPECT_GT(n, 1) << "no write at all";
                EXPECT_EQ(keysAfter.size(), keysBefore.size() + 1);
                done = true;
                continue;
            }
            EXPECT_EQ(keysAfter, keysBefore);
            std::map<std::string, Bytes> filesAfter = Files();
            std::set<std::string> before, after;
            for (const auto& [path, content] : filesBefore)
                before.insert(path);
            for (const auto& [path, content] : filesAfter)
                after.insert(path);
            EXPECT_EQ(after, before) << "a file of the refused key stays";
        }
        EXPECT_TRUE(done) << "the key never got made";
    }
    EVP_PKEY_free(imported);
}

// The initialisation of a blank card from the test's profile configuration
// with the n-th write refused: it fails, and the next initialisation
// (which erases first) leaves the card as an initialisation that was never
// refused does.
TEST_F(RefusingSetcosCard, ARefusedInitialisationIsMadeWholeByTheNext)
{
    profile_test::ProfileSettingsGuard guard;
    GlobalSettings settings;
    settings.Install(true);
    std::ifstream file(cardsim::TestDataPath("setcos-init/profile.cfg"));
    std::string section;
    for (std::string line; std::getline(file, line);)
    {
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[')
        {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t equals = line.find('=');
        settings[{section, line.substr(0, equals)}] = line.substr(equals + 1);
    }
    const std::string transport = "@ABCDEFGHIJKLMNO";
    auto initialise = [&]()
    {
        PinRecord so;
        so.pinType = CARD_PIN_SO;
        so.SetValue(reinterpret_cast<const uint8_t*>(transport.data()), transport.size());
        profile_test::FakeCache cache;
        CProfile base(driver.get(), &cache);
        const std::string label = "setcos";
        const ProfileBytes text{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
        return base.InitToken(&so, &text);
    };
    ASSERT_TRUE(MakeCard("setcos/image-blank44.txt") && OpenDriver());
    ASSERT_EQ(initialise(), CKR_OK);
    const std::map<std::string, Bytes> whole = Files();
    // The MF, its administrator key and EF(DIR), the application and its six
    // files.
    ASSERT_EQ(whole.size(), 10u);
    const Bytes pinValue = card->PinState(0x81).value;
    // Every write refused in turn, until there are fewer writes than n.
    bool done = false;
    for (int n = 1; n <= 60 && !done; ++n)
    {
        SCOPED_TRACE(n);
        ASSERT_TRUE(MakeCard("setcos/image-blank44.txt") && OpenDriver());
        Arm(n);
        done = initialise() == CKR_OK;
        EXPECT_TRUE(!done || n > 10) << "the initialisation took " << n - 1 << " writes";
        armed = false;
        ASSERT_EQ(initialise(), CKR_OK);
        std::map<std::string, Bytes> files = Files();
        // The TokenInfo holds no time or other varying part: all alike.
        EXPECT_EQ(files, whole);
        EXPECT_EQ(card->PinState(0x81).value, pinValue);
    }
    EXPECT_TRUE(done);
}

} // namespace
} // namespace profile_setcos_test

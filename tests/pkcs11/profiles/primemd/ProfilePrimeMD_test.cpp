// The PrimeMD profile over the simulated IDPrime MD card in process, its
// card files those of tests/data/gemplus/idprime-md-files.txt (made by
// make-idprime-md-files.py from the layout): the token, PINs, keys,
// certificates and data objects it lists; key references by application
// version; the layout's records at their edges; the short serial against
// OpenSSL's MD5; the token label's shortening; damaged control files; the
// card cache on a second initialisation.
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace primemd_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;

// A simulated IDPrime MD card (with the image's files unless told), its
// reader and driver (the family's bench), and a PrimeMD profile over them.
struct Card
{
    explicit Card(const std::string& version = "v4.40", bool files = true)
        : bench(cardsim::IdPrimeMdCard(version))
    {
        card = bench.card.get();
        driver = dynamic_cast<CCardGemaltoIDPrimeMD*>(bench.driver.get());
        EXPECT_NE(driver, nullptr);
        std::string error;
        if (files)
        {
            EXPECT_TRUE(
                cardsim::LoadCardImage(*card, cardsim::TestDataPath("gemplus/idprime-md-files.txt"), &error))
                << error;
        }
    }
    std::unique_ptr<CProfilePrimeMD> Profile(CCache* cache = nullptr)
    {
        auto profile = std::make_unique<CProfilePrimeMD>(driver, cache);
        EXPECT_EQ(profile->Initialize(), CKR_OK);
        return profile;
    }
    gemplus_bench::Bench bench;
    cardsim::Card* card;
    CCardGemaltoIDPrimeMD* driver;
};

Bytes Of(const ProfileBytes& bytes)
{
    return Bytes(bytes.data, bytes.data + bytes.length);
}

std::string TextOf(const ProfileBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), static_cast<size_t>(bytes.length));
}

Bytes FileBytes(const std::string& name)
{
    std::ifstream in(cardsim::TestDataPath(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Listed
{
    uint64_t type = 0;
    CardPath path;
    Bytes id;
    std::string label;
    uint64_t flags = 0;
};

std::vector<Listed> PrivateKeys(CProfile& profile)
{
    std::vector<Listed> out;
    uint64_t counter = 0;
    for (;;)
    {
        Listed l;
        ProfileBytes id, label;
        if (profile.LoadPrivateKeys(&l.type, &l.path, &id, &label, &l.flags, &counter, nullptr) != CKR_OK)
            return out;
        l.id = Of(id);
        l.label = TextOf(label);
        out.push_back(l);
    }
}

std::vector<Listed> Certificates(CProfile& profile)
{
    std::vector<Listed> out;
    uint64_t counter = 0;
    for (;;)
    {
        Listed l;
        ProfileBytes id, label;
        if (profile.LoadCertificates(&l.type, &l.path, &id, &label, &l.flags, &counter) != CKR_OK)
            return out;
        l.id = Of(id);
        l.label = TextOf(label);
        out.push_back(l);
    }
}

TEST(ProfilePrimeMD, TheFactoryBuildsItForTheIdPrimeMdDriver)
{
    Card c;
    profile_test::FakeCache cache;
    std::unique_ptr<CProfile> made(MakeProfilePrimeMD(c.driver, &cache, nullptr, 0, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetProfileId(), PROFILE_ID_PRIMEMD);
    EXPECT_EQ(TextOf(ProfileBytes{made->applicationId.length, made->applicationId.data}).size(), 13u);
    // A card of the type whose driver is another is not taken.
    CCard plain(nullptr);
    plain.typeCode = CARD_TYPE_IDPRIME_MD;
    EXPECT_EQ(MakeProfilePrimeMD(&plain, &cache, nullptr, 0, 0), nullptr);
}

TEST(ProfilePrimeMD, ContainersCertificatesAndDataObjectsOfTheCard)
{
    Card c;
    profile_test::FakeCache cache;
    auto profile = c.Profile(&cache);
    // The key-map variant (4.40) with its stored label.
    EXPECT_TRUE(profile->HasKeyMap());
    char label[32];
    ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER2, label, sizeof label, true), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), "IDPrime MD test card (Signature)");
    EXPECT_EQ(profile->GetPinCount(), 2u);

    const std::vector<Listed> keys = PrivateKeys(*profile);
    ASSERT_EQ(keys.size(), 2u);
    // Container 0: the key-exchange key 01 of PIN1, its id from Base64.
    EXPECT_EQ(keys[0].type, CKK_RSA);
    EXPECT_EQ(keys[0].path.reference, 0x01u);
    EXPECT_EQ(keys[0].id, FromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"));
    EXPECT_EQ(keys[0].flags, 0x3C000000u | 0x50000u | kObjectModifiable | CARD_PIN_USER1);
    // Container 1: the signature key 02 of PIN2, which is given for every
    // use; its id the printable name.
    EXPECT_EQ(keys[1].path.reference, 0x02u);
    EXPECT_EQ(keys[1].id, Bytes({'s', 'i', 'g', 'n'}));
    EXPECT_EQ(keys[1].flags,
              0x18000000u | 0x50000u | kObjectModifiable | kObjectAlwaysAuthenticate | CARD_PIN_USER2);
    // Labels from the labels file, which the setting need not ask for.
    EXPECT_EQ(keys[0].label, "Exchange key");
    EXPECT_EQ(keys[1].label, "Signature key");

    // Only container 0 lists a certificate file: container 1, valid too,
    // gives a key alone.  The compressed file reads back as the DER
    // certificate of the image.
    const std::vector<Listed> certificates = Certificates(*profile);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].id, keys[0].id);
    EXPECT_EQ(certificates[0].label, "Exchange certificate");
    EXPECT_EQ(profile_test::Hex(certificates[0].path.path, certificates[0].path.length), "3F00C000");
    Bytes value(4096);
    CardSpan span{value.size(), value.data()};
    CardPath path = certificates[0].path;
    ASSERT_EQ(profile->ReadObjectData(&path, &span, nullptr, 1), CKR_OK);
    value.resize(static_cast<size_t>(span.length));
    EXPECT_EQ(value, FileBytes("gemplus/idprime-md-cert.der"));

    // Four built-in objects, then the public data record.
    std::vector<std::string> labels;
    uint64_t counter = 0;
    Bytes note;
    for (;;)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath object;
        ProfileBytes objectLabel, application, objectId;
        if (profile->LoadDataObjects(&cardId, &object, &objectLabel, &application, &objectId, &flags,
                                     &counter, nullptr) != CKR_OK)
            break;
        labels.push_back(TextOf(objectLabel));
        if (object.valueHeld)
            note = Bytes(object.value, object.value + object.valueLength);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Card Serial Number", "ATR", "UpdateCount",
                                                "Card Token Label", "Card note"}));
    EXPECT_EQ(std::string(note.begin(), note.end()), "a note kept on the card");
}

// The data objects as the token lists them, with or without a PIN.
struct DataObject
{
    std::string label;
    Bytes objectId;
    uint64_t flags;
    Bytes value;
};

std::vector<DataObject> DataObjects(CProfile& profile, PinRecord* pin)
{
    std::vector<DataObject> out;
    uint64_t counter = 0;
    for (int i = 0; i < 20; ++i)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath object;
        ProfileBytes label, application, objectId;
        if (profile.LoadDataObjects(&cardId, &object, &label, &application, &objectId, &flags, &counter,
                                    pin) != CKR_OK)
            break;
        out.push_back({TextOf(label), Of(objectId), flags,
                       object.valueHeld ? Bytes(object.value, object.value + object.valueLength) : Bytes()});
    }
    return out;
}

TEST(ProfilePrimeMD, PrivateDataRecordsOnlyWithThePin)
{
    Card c;
    // The card reads the private record only after PIN1.
    cardsim::File* secret = c.card->Files().Mf().Child(0xD101);
    ASSERT_NE(secret, nullptr);
    secret->readAccess = cardsim::gemplus::kPin;
    auto profile = c.Profile();
    TraceCapture trace;
    // Without a PIN the private record is passed over, silently.
    std::vector<DataObject> listed = DataObjects(*profile, nullptr);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed.back().label, "Card note");
    EXPECT_EQ(listed.back().flags, 0x81u | kObjectModifiable);
    EXPECT_FALSE(trace.Contains("Unable to load data object"));
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    listed = DataObjects(*profile, &pin);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed.back().label, "Private note");
    EXPECT_EQ(listed.back().objectId, FromHex("06 03 2A 03 04"));
    EXPECT_EQ(listed.back().flags, 0x10001u);
    EXPECT_EQ(std::string(listed.back().value.begin(), listed.back().value.end()), "kept behind PIN1");
    EXPECT_EQ(DataObjects(*profile, nullptr).size(), 5u);
}

TEST(ProfilePrimeMD, PinDescriptionsAndReferences)
{
    Card c;
    auto profile = c.Profile();
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_STREQ(info.label, "Identification");
    EXPECT_EQ(info.minimumLength, 4);
    EXPECT_EQ(info.maximumLength, 16);
    // Digits only; the key-map variant pads to 16 with zeros.
    EXPECT_EQ(info.flags, PIN_FLAG_INITIALIZED | PIN_FLAG_DIGITS | PIN_FLAG_NEEDS_PADDING);
    EXPECT_EQ(info.storedLength, 16);
    EXPECT_EQ(info.padByte, 0x00);
    ASSERT_EQ(profile->GetPinInfo(CARD_PIN_USER2, &info), CKR_OK);
    EXPECT_STREQ(info.label, "Signature");
    EXPECT_EQ(info.minimumLength, 6);
    // The administrator key: 24 and 24, whatever its policy says.
    ASSERT_EQ(profile->GetPinInfo(CARD_PIN_SO, &info), CKR_OK);
    EXPECT_EQ(info.minimumLength, 24);
    EXPECT_EQ(info.maximumLength, 24);
    EXPECT_EQ(info.flags, PIN_FLAG_CASE_SENSITIVE | PIN_FLAG_INITIALIZED);
    // PIN type 8 has no description, nor a PIN without a credential.
    EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER4, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER3, &info), CKR_FUNCTION_FAILED);
    uint8_t reference = 0;
    ASSERT_EQ(profile->GetPinReference(CARD_PIN_USER2, &reference), CKR_OK);
    EXPECT_EQ(reference, 0x83);
    EXPECT_EQ(profile->GetCredentialIndex(CARD_PIN_UNBLOCK | CARD_PIN_USER1), 2);
    EXPECT_EQ(profile->GetCredentialIndex(CARD_PIN_SO), 3);

    // A PUK at credential 0 and two user PINs at 1 and 2.
    profile->credentials = ParsePrimeMdCredentials(
        FromHex(
            "01 00 06 00 00 0000000000000000 01 00 01 01 00 0000000000000000 01 00 01 01 00 0000000000000000")
            .data(),
        39);
    profile->keyMap.clear();
    profile->rolesKnown = false;
    EXPECT_EQ(profile->GetCredentialIndex(CARD_PIN_USER1), 1);
    EXPECT_EQ(profile->GetCredentialIndex(CARD_PIN_USER2), 2);
    EXPECT_EQ(profile->GetCredentialIndex(CARD_PIN_UNBLOCK | CARD_PIN_USER1), 0);
}

TEST(ProfilePrimeMD, KeyReferencesByApplicationVersion)
{
    PrivateConfiguration config;
    struct Case
    {
        const char* version;
        const char* setting;
        size_t container;
        bool exchange;
        uint16_t bits;
        uint8_t reference;
    } cases[] = {
        {"v4.50", "", 0, false, 2048, 0x11},
        {"v4.50", "", 0, true, 2048, 0x10},
        {"v4.50", "", 3, true, 256, 0x16},
        {"v4.50", "", 0, true, 1536, 0x00},
        {"v4.31", "", 0, false, 2048, 0x41},
        {"v4.31", "", 2, true, 1024, 0x13},
        {"v4.31", "[SmartCard PrimeMD]\nUseBadContainerKeyMapping=1\n", 0, false, 2048, 0x40},
        {"v4.31", "", 0, false, 1536, 0x00},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.version) + " " + c.setting + std::to_string(c.bits));
        config.Global(c.setting);
        Card card(c.version, false);
        auto profile = card.Profile();
        EXPECT_FALSE(profile->IsKeyMapVariant());
        bool ec = false;
        EXPECT_EQ(profile->GetKeyReference(c.container, c.exchange, c.bits, CARD_PIN_USER1, &ec),
                  c.reference);
    }
    // The tens digit of the minor version: even the key-map variant.
    Card sisCard("v4.40", false);
    EXPECT_EQ(sisCard.Profile()->ModelText(), "IDPrime SIS");
    Card mdCard("v4.51", false);
    EXPECT_EQ(mdCard.Profile()->ModelText(), "IDPrime MD");
    // The key-map variant takes the first free slot of the role, purpose
    // and size.
    Card sis;
    auto profile = sis.Profile();
    bool ec = true;
    EXPECT_EQ(profile->GetKeyReference(2, true, 2048, CARD_PIN_USER1, &ec), 0x03);
    EXPECT_FALSE(ec);
    EXPECT_EQ(profile->GetKeyReference(2, false, 2048, CARD_PIN_USER1, &ec), 0x00);
}

TEST(ProfilePrimeMD, LayoutRecordsAtTheirEdges)
{
    // A file list of 64 bytes holds 3 entries.
    Bytes list(64, 0x00);
    list[0] = 9;
    list[1] = 0xC0;
    uint8_t used = 0;
    EXPECT_EQ(ParsePrimeMdFileList(list.data(), list.size(), &used).size(), 3u);
    EXPECT_EQ(used, 9);
    // Token-label files: the right form, byte 1 of 31, blanks only.
    Bytes tinfo = FromHex("01 20");
    const std::string text = "My card";
    tinfo.insert(tinfo.end(), text.begin(), text.end());
    tinfo.resize(34, ' ');
    EXPECT_EQ(ParsePrimeMdTokenInfo(tinfo.data(), tinfo.size()), "My card");
    tinfo[1] = 31;
    EXPECT_EQ(ParsePrimeMdTokenInfo(tinfo.data(), tinfo.size()), "");
    Bytes blanks = FromHex("01 20");
    blanks.resize(34, ' ');
    EXPECT_EQ(ParsePrimeMdTokenInfo(blanks.data(), blanks.size()), "");
    // A data record's number with its leading zero; a damaged record fails.
    const Bytes record = FromHex("30 13 80 05 00 80 00 00 01 81 01 01 82 00 83 00 84 01 4C 85 00");
    PrimeMdDataRecord parsed;
    ASSERT_TRUE(ParsePrimeMdDataRecord(record.data(), record.size(), &parsed));
    EXPECT_EQ(parsed.objectNumber, 0x80000001u);
    EXPECT_EQ(parsed.flags, 1u);
    EXPECT_EQ(parsed.label, Bytes({'L'}));
    EXPECT_FALSE(ParsePrimeMdDataRecord(record.data(), record.size() - 1, &parsed));
    // Records of 11 bytes: a remainder is no record.
    EXPECT_EQ(ParsePrimeMdKeyInfo(record.data(), 10).size(), 0u);
    EXPECT_EQ(ParsePrimeMdKeyInfo(record.data(), record.size()).size(), 1u);
    // Labels: the index, then private key, public key, certificate.
    const Bytes labelFile = FromHex("30 0A 04 01 01 80 01 50 82 02 43 43  30 03 04 01 02");
    const std::vector<PrimeMdLabels> labels = ParsePrimeMdLabels(labelFile.data(), labelFile.size());
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].index, 1);
    EXPECT_EQ(labels[0].privateKey, "P");
    EXPECT_EQ(labels[0].certificate, "CC");
    EXPECT_EQ(labels[1].publicKey, "");
}

TEST(ProfilePrimeMD, DamagedControlFilesAreReadAsFarAsTheyAreWhole)
{
    Card c;
    // A list that counts 200 entries in 2 and a container map of one
    // record and 14 more bytes.
    cardsim::File* list = c.card->Files().Mf().Child(0x0101);
    cardsim::File* map = c.card->Files().Mf().Child(0x0204);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(map, nullptr);
    list->content[0] = 200;
    list->content.resize(1 + 2 * 21 + 5);
    map->content.resize(86 + 14);
    TraceCapture trace;
    auto profile = c.Profile();
    EXPECT_EQ(profile->fileList.size(), 2u);
    EXPECT_EQ(profile->containers.size(), 1u);
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Damaged file list (48 bytes, 200 entries in use)"));
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Damaged container map (100 bytes)"));
    // Container 0 still lists its key, and no certificate: its file is
    // past the list's whole entries.
    EXPECT_EQ(PrivateKeys(*profile).size(), 1u);
    EXPECT_TRUE(Certificates(*profile).empty());
}

TEST(ProfilePrimeMD, ShortSerialIsOpenSslsMd5OfTheReorderedSerial)
{
    const std::string serial = "0011223344556677";
    const Bytes d = FromHex(serial);
    const Bytes twelve = {d[4], d[5], d[6], d[7], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
    uint8_t md5[16];
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(twelve.data(), twelve.size(), md5, &length, EVP_md5(), nullptr), 1);
    std::string shortSerial;
    ASSERT_TRUE(PrimeMdShortSerial(serial, 1, &shortSerial));
    EXPECT_EQ(shortSerial, profile_test::Hex(md5, 4));
    ASSERT_TRUE(PrimeMdShortSerial(serial, 2, &shortSerial));
    EXPECT_EQ(shortSerial, profile_test::Hex(md5, 8));
    EXPECT_FALSE(PrimeMdShortSerial(serial.substr(1), 1, &shortSerial));
    EXPECT_FALSE(PrimeMdShortSerial(serial + "0011", 1, &shortSerial));

    // Through the setting: the card's serial of 16 digits becomes 8.
    PrivateConfiguration config;
    config.Global("[SmartCard PrimeMD]\nUseShortSerialNumber=1\n");
    Card c;
    auto profile = c.Profile();
    char field[16];
    ASSERT_EQ(profile->GetSerialNumberPadded(field, sizeof field), CKR_OK);
    std::string cardSerial;
    ASSERT_TRUE(PrimeMdShortSerial("4944500000960102", 1, &cardSerial));
    EXPECT_EQ(std::string(field, sizeof field), cardSerial + std::string(8, ' '));
}

TEST(ProfilePrimeMD, TokenLabelIsShortenedForThePinName)
{
    Card c("v4.51", false);
    auto profile = c.Profile();
    profile->credentials = ParsePrimeMdCredentials(
        FromHex("01 00 01 00 00 0000000000000000 01 00 01 00 00 0000000000000000").data(), 26);
    profile->rolesKnown = false;
    ASSERT_EQ(profile->GetPinCount(), 2u);
    char label[32];
    ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER2, label, sizeof label, true), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), "IDPrime MD (Signature)          ");
    char small[16];
    ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER2, small, sizeof small, true), CKR_OK);
    EXPECT_EQ(std::string(small, sizeof small), "IDPri (Signatur)");
    ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER2, label, sizeof label, false), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), "IDPrime MD" + std::string(22, ' '));
}

TEST(ProfilePrimeMD, SecondInitialisationReadsOnlyTheCacheFile)
{
    Card c;
    profile_test::FakeCache cache;
    c.card->ClearLog();
    auto first = c.Profile(&cache);
    const size_t firstCommands = c.card->Log().size();
    EXPECT_GE(firstCommands, 20u);
    // The same card again: the control files come from the cache; only
    // cardcf is read: the application's SELECT, the file's SELECT with the
    // GET RESPONSE of its FCP (the card answers 61 12) and READ BINARY.
    c.card->ClearLog();
    auto second = c.Profile(&cache);
    const auto log = c.card->Log();
    std::string sent;
    for (const cardsim::Exchange& e : log)
        sent += cardsim::ToHex(e.command) + "\n";
    EXPECT_LE(log.size(), 4u) << sent;
    bool cardcf = false;
    for (const cardsim::Exchange& e : log)
        cardcf = cardcf || cardsim::ToHex(e.command) == "00A40000020202";
    EXPECT_TRUE(cardcf);
    EXPECT_EQ(PrivateKeys(*second).size(), 2u);
    // A changed cardcf: CheckUpdateCounter sees it.
    EXPECT_FALSE(second->CheckUpdateCounter());
    c.card->Files().Mf().Child(0x0202)->content[4] ^= 1;
    EXPECT_TRUE(second->CheckUpdateCounter());
}

TEST(ProfilePrimeMD, LabelsAreReadWithoutTheSettingAndUnmappedContainersTakeTheirSlot)
{
    PrivateConfiguration config;
    config.Global("[SmartCard PrimeMD]\nStoreLabel=0\n");
    Card c;
    // Key map entry 0 no longer names container 0: the container takes
    // slot 0 (in memory) and keeps its key 01.
    cardsim::File* map = c.card->Files().Mf().Child(0x0005);
    ASSERT_NE(map, nullptr);
    map->content[0] = 0x00;
    TraceCapture trace;
    auto profile = c.Profile();
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Assume key id 0x01 used by container 0"));
    const std::vector<Listed> keys = PrivateKeys(*profile);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].path.reference, 0x01u);
    EXPECT_EQ(keys[0].label, "Exchange key");
    EXPECT_TRUE(profile->storeLabel);
    EXPECT_EQ(map->content[0], 0x00);
}

TEST(ProfilePrimeMD, PinEventRaisesThePinFreshnessOnTheCard)
{
    Card c;
    auto profile = c.Profile();
    cardsim::File* cardcf = c.card->Files().Mf().Child(0x0202);
    ASSERT_NE(cardcf, nullptr);
    // Another program counted a change meanwhile: it is kept.
    cardcf->content[4] = 0x09;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    profile->MarkCardUpdated(&pin, false);
    EXPECT_EQ(cardsim::ToHex(cardcf->content), "000202000900");
    // Writes raise their own counters: the flag leaves the file alone.
    profile->MarkCardUpdated(&pin, true);
    EXPECT_EQ(cardsim::ToHex(cardcf->content), "000202000900");
    // A wrong PIN raises nothing.
    PinRecord wrong;
    wrong.pinType = CARD_PIN_USER1;
    wrong.SetValue(reinterpret_cast<const uint8_t*>("9999"), 4);
    profile->MarkCardUpdated(&wrong, false);
    EXPECT_EQ(cardsim::ToHex(cardcf->content), "000202000900");
}

} // namespace
} // namespace primemd_profile_test

// The PKCS#15 profile over the CardOS driver and the simulated CardOS card
// with the PKCS#15 images of tests/data/cardos-pkcs15/ (pyasn1 and OpenSSL
// made them): set-up through the profile factory, token information, the
// enumerators, the PIN objects, the card update object, and the attribute
// arena growing under 128 objects of one kind.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/SimCardDriver.h"
#include "pkcs11/profiles/ProfileFakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using profile_test::FakeCache;
using profile_test::FakeReader;
using profile_test::OpensslDer;
using profile_test::ProfileSettingsGuard;
using profile_test::RecordingCard;

// The times the image's update object holds.
constexpr int64_t kUpdateTime = 1767225600;
constexpr int64_t kPinChangeTime = 1764547200;
constexpr time_t kNow = 1770000000;

time_t FixedClock()
{
    return kNow;
}

std::string Text(const ProfileBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

std::string Hex(const ProfileBytes& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint64_t i = 0; i < bytes.length; ++i)
    {
        out += kDigits[bytes.data[i] >> 4];
        out += kDigits[bytes.data[i] & 0x0F];
    }
    return out;
}

// An access control rule for execute whose condition is an or-list [2] of
// the authIds 77 and 04.
Bytes OrListRule()
{
    return OpensslDer("asn1 = SEQUENCE:rule\n[rule]\nmode = FORMAT:BITLIST,BITSTRING:2\n"
                      "cond = IMPLICIT:2C,SEQUENCE:or\n[or]\na = FORMAT:HEX,OCTETSTRING:77\n"
                      "b = FORMAT:HEX,OCTETSTRING:04\n");
}

// A simulated CardOS 5 card with an image, its driver, and the profile the
// factory builds for index 0.
class Pkcs15Card : public ::testing::Test
{
protected:
    void SetUp() override { CProfilePKCS15::SetClock(&FixedClock); }
    void TearDown() override
    {
        profile.reset();
        driver.reset();
        reader.reset();
        CProfilePKCS15::SetClock(nullptr);
    }

    // Loads the image and builds the profile; false when the factory gives
    // none.
    bool Open(const std::string& image, CCache* dataCache = nullptr)
    {
        // A second card of the test: the old one goes from the top down.
        profile.reset();
        driver.reset();
        reader.reset();
        card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        std::string error;
        if (!cardsim::LoadCardImage(*card, cardsim::TestDataPath("cardos-pkcs15/" + image), &error))
        {
            ADD_FAILURE() << error;
            return false;
        }
        reader = std::make_unique<cardsim::SimReader>(card.get());
        driver = OpenCardOsDriver(*reader);
        if (driver == nullptr)
            return false;
        ProfileDetection run;
        CProfile* made = CreateProfile(driver.get(), dataCache, 0, run);
        profile.reset(dynamic_cast<CProfilePKCS15*>(made));
        if (profile == nullptr)
        {
            delete made;
            return false;
        }
        return true;
    }
    CProfilePKCS15& P() { return *profile; }
    // The command headers (INS P1 P2) the card received since the last
    // clear.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const cardsim::Exchange& e : card->Log())
            out.push_back(cardsim::ToHex(Bytes(e.command.begin() + 1, e.command.begin() + 4)));
        return out;
    }

    struct Key
    {
        uint64_t type;
        std::string id;
        std::string label;
        uint64_t flags;
        CardPath path;
    };
    std::vector<Key> PrivateKeys()
    {
        std::vector<Key> keys;
        uint64_t counter = 0;
        for (;;)
        {
            Key key{};
            ProfileBytes id, label;
            if (P().LoadPrivateKeys(&key.type, &key.path, &id, &label, &key.flags, &counter, nullptr) !=
                CKR_OK)
                break;
            key.id = Hex(id);
            key.label = Text(label);
            keys.push_back(key);
        }
        return keys;
    }
    std::vector<Key> PublicKeys()
    {
        std::vector<Key> keys;
        uint64_t counter = 0;
        for (;;)
        {
            Key key{};
            ProfileBytes id, label;
            const CK_RV rv = P().LoadPublicKeys(&key.type, &key.path, &id, &label, &key.flags, &counter);
            if (rv != CKR_OK)
            {
                EXPECT_EQ(rv, CKR_DEVICE_ERROR);
                break;
            }
            key.id = Hex(id);
            key.label = Text(label);
            keys.push_back(key);
        }
        return keys;
    }
    std::vector<Key> Certificates()
    {
        std::vector<Key> out;
        uint64_t counter = 0;
        for (;;)
        {
            Key key{};
            ProfileBytes id, label;
            if (P().LoadCertificates(&key.type, &key.path, &id, &label, &key.flags, &counter) != CKR_OK)
                break;
            key.id = Hex(id);
            key.label = Text(label);
            out.push_back(key);
        }
        return out;
    }
    struct Data
    {
        uint64_t type;
        std::string label;
        std::string application;
        uint64_t flags;
        CardPath path;
    };
    std::vector<Data> DataObjects()
    {
        std::vector<Data> out;
        uint64_t counter = 0;
        for (;;)
        {
            Data data{};
            ProfileBytes label, application, objectId;
            PinRecord none;
            if (P().LoadDataObjects(&data.type, &data.path, &label, &application, &objectId, &data.flags,
                                    &counter, &none) != CKR_OK)
                break;
            data.label = Text(label);
            data.application = Text(application);
            out.push_back(data);
        }
        return out;
    }

    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    std::unique_ptr<CProfilePKCS15> profile;
};

TEST_F(Pkcs15Card, FactoryBuildsTheProfileAndInitializeReadsTokenInfoAndPins)
{
    ASSERT_TRUE(Open("image.txt"));
    EXPECT_EQ(P().GetProfileId(), PROFILE_ID_PKCS15);
    EXPECT_EQ(cardsim::ToHex(
                  Bytes(P().applicationPath.data, P().applicationPath.data + P().applicationPath.length)),
              "3F005015");
    // The DDO's 2-byte paths stand behind the application path.
    EXPECT_EQ(cardsim::ToHex(Bytes(P().odfPath.data, P().odfPath.data + P().odfPath.length)), "3F0050155031");
    EXPECT_EQ(
        cardsim::ToHex(Bytes(P().tokenInfoPath.data, P().tokenInfoPath.data + P().tokenInfoPath.length)),
        "3F0050155032");
    ASSERT_EQ(P().Initialize(), CKR_OK);
    // Only the AODF (and the DODF of the update mark) are read at set-up.
    EXPECT_EQ(P().LoadedKinds(),
              Pkcs15KindBit(PKCS15_KIND_AUTH_OBJECTS) | Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS));

    // TokenInfo serialNumber 12 34 00 12 34 56 78 reads as length-prefixed
    // BCD: twelve digits.
    char serial[33] = {};
    uint64_t length = 32;
    ASSERT_EQ(P().GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "340012345678");
    // Known now: no card command.
    card->ClearLog();
    length = 4;
    ASSERT_EQ(P().GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "5678");
    EXPECT_TRUE(card->Log().empty());
    uint8_t major = 0, minor = 9;
    P().GetVersion(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    char manufacturer[32];
    P().GetManufacturerId(manufacturer, sizeof manufacturer);
    EXPECT_EQ(std::string(manufacturer, 4), "Atos");
    EXPECT_EQ(P().GetEraseByte(), 0x00);
    EXPECT_EQ(P().GetPinCount(), 2u);

    // The token label with the PIN's name: the label is cut so that the
    // longest PIN label ("Signature PIN") still fits.
    char field[32];
    ASSERT_EQ(P().GetTokenLabel(CARD_PIN_USER2, field, sizeof field, true), CKR_OK);
    EXPECT_EQ(std::string(field, sizeof field), "CardOS test toke (Signature PIN)");
    ASSERT_EQ(P().GetTokenLabel(CARD_PIN_USER1, field, sizeof field, false), CKR_OK);
    EXPECT_EQ(std::string(field, sizeof field), "CardOS test toke                ");
    char label[64];
    uint64_t labelLength = sizeof label;
    P().GetTokenLabelTrimmed(CARD_PIN_USER1, label, &labelLength, true);
    EXPECT_EQ(std::string(label, labelLength), "CardOS test token (User PIN)");
}

TEST_F(Pkcs15Card, EnumeratorsListKeysCertificatesAndDataObjects)
{
    ASSERT_TRUE(Open("image.txt"));
    ASSERT_EQ(P().Initialize(), CKR_OK);

    const std::vector<Key> keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, CKK_RSA);
    EXPECT_EQ(keys[0].id, "45");
    EXPECT_EQ(keys[0].label, "RSA key");
    // The key reference sets the index, the length is 0; the key DF path
    // is kept, so the value is not read from the key.
    EXPECT_EQ(keys[0].path.reference, 0x01u);
    EXPECT_EQ(keys[0].path.size, 0u);
    EXPECT_EQ(cardsim::ToHex(Bytes(keys[0].path.path, keys[0].path.path + keys[0].path.length)), "3F005015");
    EXPECT_EQ(keys[0].flags & 0xFFFF, 0x0101u);
    EXPECT_NE(keys[0].flags & CDerPkcs15::kFlagPrivate, 0u);
    EXPECT_NE(keys[0].flags & CDerPkcs15::kFlagSign, 0u);
    // KeyAccessFlags without extractable.
    EXPECT_NE(keys[0].flags & CDerPkcs15::kFlagNotExtractable, 0u);
    EXPECT_EQ(keys[1].type, CKK_EC);
    EXPECT_EQ(keys[1].id, "46");
    EXPECT_EQ(keys[1].path.reference, 0x02u);
    EXPECT_NE(keys[1].flags & CDerPkcs15::kFlagDerive, 0u);

    // The PuKDF: shown to whoever may use the private key of the iD.
    const std::vector<Key> publics = PublicKeys();
    ASSERT_EQ(publics.size(), 2u);
    EXPECT_EQ(publics[0].label, "RSA public key");
    EXPECT_EQ(cardsim::ToHex(Bytes(publics[0].path.path, publics[0].path.path + publics[0].path.length)),
              "3F0050154501");
    EXPECT_EQ(publics[0].flags & 0xFF, 0x01u);
    EXPECT_EQ(publics[1].type, CKK_EC);
    // Their values are the SubjectPublicKeyInfo files, not card keys.
    EXPECT_EQ(publics[0].flags & CDerPkcs15::kFlagNotExtractable, 0u);
    EXPECT_EQ(publics[1].flags & CDerPkcs15::kFlagNotExtractable, 0u);

    const std::vector<Key> certificates = Certificates();
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].label, "RSA certificate");
    EXPECT_EQ(certificates[0].type, CKC_X_509);
    // No authId of its own: the first user PIN owns it; the key's PIN shows it.
    EXPECT_EQ(certificates[0].flags & 0xFFFF, 0x0101u);
    EXPECT_EQ(certificates[1].id, "46");

    const std::vector<Data> data = DataObjects();
    ASSERT_EQ(data.size(), 6u);
    const char* const labels[] = {"Card Serial Number", "ATR",        "Card Token Label", "Test data",
                                  "Signature data",     "UpdateCount"};
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(data[i].label, labels[i]);
    EXPECT_EQ(data[0].application, "PKCS #15");
    EXPECT_EQ(data[0].flags, 0x200FFu);
    EXPECT_EQ(data[1].flags, 0xFFu);
    EXPECT_EQ(data[2].flags, 0x5200FFu);
    EXPECT_EQ(data[3].type, 0x80000001u);
    EXPECT_EQ(data[3].application, "Test application");
    EXPECT_EQ(data[3].flags & 0xFFFF, 0x0101u);
    // The second user PIN's private object.
    EXPECT_EQ(data[4].flags & 0xFFFF, 0x0202u);
    EXPECT_NE(data[4].flags & CDerPkcs15::kFlagPrivate, 0u);
    // The card update object.
    EXPECT_EQ(data[5].flags, 0x1200FFu);

    uint64_t index = 9;
    const uint8_t rsaId[] = {0x45};
    EXPECT_EQ(P().FindPrivateKeyById(ProfileBytes{1, rsaId}, &index), CKR_OK);
    EXPECT_EQ(index, 0u);
    const uint8_t unknownId[] = {0x99};
    EXPECT_EQ(P().FindPrivateKeyById(ProfileBytes{1, unknownId}, &index), CKR_DEVICE_ERROR);
    // Every kind listed is loaded once.
    card->ClearLog();
    EXPECT_EQ(PrivateKeys().size(), 2u);
    EXPECT_EQ(Certificates().size(), 2u);
    EXPECT_TRUE(card->Log().empty());
}

TEST_F(Pkcs15Card, WithoutDdoAndPukdfTheDefaultFilesAndDerivedPublicKeys)
{
    ASSERT_TRUE(Open("image-no-ddo.txt"));
    EXPECT_EQ(P().odfPath.length, 0u);
    ASSERT_EQ(P().Initialize(), CKR_OK);
    EXPECT_EQ(cardsim::ToHex(Bytes(P().odfPath.data, P().odfPath.data + P().odfPath.length)), "3F0050155031");
    EXPECT_EQ(cardsim::ToHex(
                  Bytes(P().unusedSpacePath.data, P().unusedSpacePath.data + P().unusedSpacePath.length)),
              "3F0050155033");
    // The RSA key's public key comes from its certificate (not modifiable);
    // EC keys are not derived.
    const std::vector<Key> publics = PublicKeys();
    ASSERT_EQ(publics.size(), 1u);
    EXPECT_EQ(publics[0].id, "45");
    EXPECT_EQ(publics[0].label, "RSA certificate");
    EXPECT_EQ(cardsim::ToHex(Bytes(publics[0].path.path, publics[0].path.path + publics[0].path.length)),
              "3F0050154301");
    EXPECT_EQ(publics[0].flags & CDerPkcs15::kFlagModifiable, 0u);
    // No DODF: the three built-in data objects only.
    EXPECT_EQ(DataObjects().size(), 3u);
}

TEST_F(Pkcs15Card, AnAodfWithoutUserPinsFailsTheSetUp)
{
    ASSERT_TRUE(Open("image-so-puk.txt"));
    EXPECT_EQ(P().Initialize(), CKR_DEVICE_ERROR);
    EXPECT_EQ(P().GetPinCount(), 0u);
}

TEST_F(Pkcs15Card, PinTypesReferencesAndDescriptions)
{
    ASSERT_TRUE(Open("image.txt"));
    ASSERT_EQ(P().Initialize(), CKR_OK);
    struct Row
    {
        uint8_t pinType;
        CK_RV found;
        uint64_t index;
        uint8_t reference;
    };
    // AODF order: User PIN, PUK, SO PIN, Signature PIN.  The second user
    // PIN has no PUK: its reference falls back to its own pinReference
    // with the local mark.
    const Row rows[] = {
        {CARD_PIN_USER1, CKR_OK, 0, 0x81},
        {CARD_PIN_USER1 | CARD_PIN_UNBLOCK, CKR_OK, 1, 0x82},
        {CARD_PIN_SO, CKR_OK, 2, 0x83},
        {CARD_PIN_USER2, CKR_OK, 3, 0x84},
        {CARD_PIN_USER2 | CARD_PIN_UNBLOCK, CKR_DEVICE_ERROR, 0, 0x84},
        {CARD_PIN_USER3, CKR_DEVICE_ERROR, 0, 0x04},
    };
    for (const Row& row : rows)
    {
        uint64_t index = 0;
        EXPECT_EQ(P().FindAuthObject(row.pinType, &index), row.found) << int(row.pinType);
        if (row.found == CKR_OK)
        {
            EXPECT_EQ(index, row.index) << int(row.pinType);
        }
        uint8_t reference = 0;
        EXPECT_EQ(P().GetPinReference(row.pinType, &reference), CKR_OK);
        EXPECT_EQ(reference, row.reference) << int(row.pinType);
    }

    PinInfo info;
    ASSERT_EQ(P().GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    // local and initialized, ASCII digits.
    EXPECT_EQ(info.flags & 0xFFFF, 0x0112u);
    EXPECT_EQ(info.minimumLength, 4);
    EXPECT_EQ(info.maximumLength, 8);
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_STREQ(info.label, "User PIN");
    ASSERT_EQ(P().GetPinInfo(CARD_PIN_SO, &info), CKR_OK);
    EXPECT_NE(info.flags & PIN_FLAG_SO_PIN, 0u);
    EXPECT_STREQ(info.label, "SO PIN");
    // The second PIN's PUK falls back to the PIN's own description.
    ASSERT_EQ(P().GetPinInfo(CARD_PIN_USER2 | CARD_PIN_UNBLOCK, &info), CKR_OK);
    EXPECT_STREQ(info.label, "Signature PIN");
    EXPECT_EQ(P().GetPinInfo(CARD_PIN_USER3, &info), CKR_DEVICE_ERROR);

    // authIds: the second user PIN's is 04, an unknown one counts as the
    // first user PIN, the SO PIN's gives 0x80.
    const uint8_t second[] = {0x04}, unknown[] = {0x77}, so[] = {0x03};
    uint8_t pinType = 0;
    EXPECT_EQ(P().GetPinTypeForAuthId(DerValue{second, 1}, &pinType, nullptr), CKR_OK);
    EXPECT_EQ(pinType, CARD_PIN_USER2);
    EXPECT_EQ(P().GetPinTypeForAuthId(DerValue{unknown, 1}, &pinType, nullptr), CKR_OK);
    EXPECT_EQ(pinType, CARD_PIN_USER1);
    EXPECT_EQ(P().GetPinTypeForAuthId(DerValue{so, 1}, &pinType, nullptr), CKR_OK);
    EXPECT_EQ(pinType, CARD_PIN_SO);
    // Access rules (the SEQUENCE OF contents, made with `openssl asn1parse
    // -genconf`): execute with an or-list naming 77 and 04 belongs to the
    // second user PIN; execute with a single authId to the first.
    const Bytes orList = OrListRule();
    const DerValue orRules{orList.data(), orList.size()};
    EXPECT_EQ(P().GetPinTypeForAuthId(DerValue{}, &pinType, &orRules), CKR_OK);
    EXPECT_EQ(pinType, CARD_PIN_USER2);
}

TEST_F(Pkcs15Card, UpdateObjectTimesAndPinChange)
{
    FakeCache fakeCache;
    ASSERT_TRUE(Open("image.txt", &fakeCache));
    ASSERT_EQ(P().Initialize(), CKR_OK);
    EXPECT_EQ(P().ReadUpdateObject(true), kUpdateTime);
    EXPECT_EQ(P().ReadUpdateObject(false), kPinChangeTime);
    // No other update source on this card.
    CardPath source;
    EXPECT_FALSE(P().GetUpdateSource(&source));

    // A change of the first user PIN: the second INTEGER becomes now, the
    // first keeps the last content change.
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    ASSERT_EQ(P().VerifyPin(&pin, true), CKR_OK);
    pin.verified = 1;
    pin.SetValue(nullptr, 0);
    EXPECT_EQ(P().IncrementUpdateCounter(&pin, false), static_cast<uint32_t>(kNow));
    const cardsim::File* app = card->Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    const auto integer = [](int64_t value)
    {
        const uint32_t v = static_cast<uint32_t>(value);
        return Bytes{0x02, 0x04, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    EXPECT_EQ(app->Child(0x4603)->content, cardsim::Concat(integer(kUpdateTime), integer(kNow)));
    // A content change: the first INTEGER becomes now.
    EXPECT_EQ(P().IncrementUpdateCounter(&pin, true), static_cast<uint32_t>(kNow));
    EXPECT_EQ(app->Child(0x4603)->content, cardsim::Concat(integer(kNow), integer(kNow)));

    // The profile with index 1 never writes an update mark.
    P().SetProfileIndex(1);
    card->ClearLog();
    EXPECT_EQ(P().IncrementUpdateCounter(&pin, true), 0u);
    EXPECT_EQ(P().ReadUpdateObject(true), 0);
    EXPECT_FALSE(P().CheckUpdateCounter());
    EXPECT_TRUE(card->Log().empty());
}

TEST_F(Pkcs15Card, AChangeMadeElsewhereDropsTheCachedCard)
{
    FakeCache fakeCache;
    ASSERT_TRUE(Open("image.txt", &fakeCache));
    ASSERT_EQ(P().Initialize(), CKR_OK);
    // The cache compares the update time it holds with the card's.
    fakeCache.counterChanged = false;
    EXPECT_FALSE(P().CheckUpdateCounter());
    fakeCache.counterChanged = true;
    EXPECT_TRUE(P().CheckUpdateCounter());
}

TEST_F(Pkcs15Card, AMalformedUpdateObjectIsMarkedForRemoval)
{
    ASSERT_TRUE(Open("image.txt"));
    cardsim::File* app = card->Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    app->Child(0x4603)->content = cardsim::FromHex("020500000000010204000000");
    ASSERT_EQ(P().Initialize(), CKR_OK);
    EXPECT_EQ(P().Record(PKCS15_KIND_DATA_OBJECTS, 2).type, PKCS15_DATA_REMOVE);
    for (const Data& data : DataObjects())
        EXPECT_NE(data.label, "UpdateCount");
}

TEST_F(Pkcs15Card, TheArenaGrowsUnder128ObjectsOfOneKind)
{
    ASSERT_TRUE(Open("image-128.txt"));
    // The DODFs are read at set-up (the update mark lives there): the
    // arena has grown past its first size, and every record still reads.
    ASSERT_EQ(P().Initialize(), CKR_OK);
    EXPECT_GT(P().ArenaCapacity(), PKCS15_ARENA_INITIAL);
    const std::vector<Data> data = DataObjects();
    ASSERT_EQ(data.size(), 3u + 128u);
    for (size_t i = 0; i < 128; ++i)
    {
        char expected[16];
        std::snprintf(expected, sizeof expected, "Object %03zu ", i);
        EXPECT_EQ(data[3 + i].label.substr(0, 11), expected);
        EXPECT_EQ(data[3 + i].label.size(), 11u + 1200u);
    }
    EXPECT_EQ(P().RecordCount(PKCS15_KIND_DATA_OBJECTS), 128u);
}

// ---- Edge cases over card files made with `openssl asn1parse -genconf` --------------

// A PrKDF RSA key with a keyReference and an empty path, extractable, with
// userConsent 1.
const char* const kReferenceKey = R"(asn1 = SEQUENCE:key
[key]
common = SEQUENCE:common
keyattr = SEQUENCE:keyattr
type = EXPLICIT:1C,SEQUENCE:rsa
[common]
label = UTF8:Ref key
flags = FORMAT:BITLIST,BITSTRING:0
authId = FORMAT:HEX,OCTETSTRING:01
consent = INTEGER:1
[keyattr]
id = FORMAT:HEX,OCTETSTRING:47
usage = FORMAT:BITLIST,BITSTRING:2
access = FORMAT:BITLIST,BITSTRING:1
ref = INTEGER:3
[rsa]
path = SEQUENCE:path
modulus = INTEGER:2048
[path]
p = OCTETSTRING:
)";

// An AODF: a user PIN (bcd, stored 4, no maxLength, local, authId 01,
// protected by authId 02, never changed), its PUK without pinReference
// (authId 02), and a second user PIN in iso9564-1 with stored length 8.
const char* const kPinRecords[] = {R"(asn1 = SEQUENCE:pin
[pin]
common = SEQUENCE:common
auth = SEQUENCE:auth
attrs = EXPLICIT:1C,SEQUENCE:attrs
[common]
label = UTF8:PIN
flags = FORMAT:BITLIST,BITSTRING:0
authId = FORMAT:HEX,OCTETSTRING:02
[auth]
id = FORMAT:HEX,OCTETSTRING:01
[attrs]
flags = FORMAT:BITLIST,BITSTRING:1,4
type = ENUMERATED:0
min = INTEGER:4
stored = INTEGER:4
ref = IMPLICIT:0C,INTEGER:1
changed = IMPLICIT:24U,OCTETSTRING:00000000000000Z
)",
                                   R"(asn1 = SEQUENCE:pin
[pin]
common = SEQUENCE:common
auth = SEQUENCE:auth
attrs = EXPLICIT:1C,SEQUENCE:attrs
[common]
label = UTF8:PUK
[auth]
id = FORMAT:HEX,OCTETSTRING:02
[attrs]
flags = FORMAT:BITLIST,BITSTRING:1,4,6
type = ENUMERATED:1
min = INTEGER:8
stored = INTEGER:8
)",
                                   R"(asn1 = SEQUENCE:pin
[pin]
common = SEQUENCE:common
auth = SEQUENCE:auth
attrs = EXPLICIT:1C,SEQUENCE:attrs
[common]
label = UTF8:PIN2
[auth]
id = FORMAT:HEX,OCTETSTRING:03
[attrs]
flags = FORMAT:BITLIST,BITSTRING:4
type = ENUMERATED:4
min = INTEGER:4
stored = INTEGER:8
ref = IMPLICIT:0C,INTEGER:2
)"};

// An ODF entry of the kind for a directory file of the application.
Bytes OdfEntry(int kind, const std::string& fileId)
{
    return OpensslDer("asn1 = EXPLICIT:" + std::to_string(kind) +
                      "C,SEQUENCE:path\n[path]\np = FORMAT:HEX,OCTETSTRING:3F005015" + fileId + "\n");
}

// A CDF entry: label, iD and the certificate file.
Bytes CertificateEntry(const std::string& label, const std::string& id, const std::string& fileId)
{
    return OpensslDer("asn1 = SEQUENCE:cert\n[cert]\ncommon = SEQUENCE:common\ncertattr = SEQUENCE:certattr\n"
                      "type = EXPLICIT:1C,SEQUENCE:x509\n[common]\nlabel = UTF8:" +
                      label + "\n[certattr]\nid = FORMAT:HEX,OCTETSTRING:" + id +
                      "\n[x509]\npath = SEQUENCE:path\n[path]\np = FORMAT:HEX,OCTETSTRING:3F005015" + fileId +
                      "\n");
}

// A PKCS#15 profile whose per-card settings are given by the test.
class ConfiguredProfile : public CProfilePKCS15
{
public:
    using CProfilePKCS15::CProfilePKCS15;
    std::map<std::string, std::string> values;
    bool GetCardConfigString(const char* section, const char* key, uint32_t, char* buffer,
                             size_t size) override
    {
        const auto found = values.find(std::string(section) + "/" + key);
        if (found == values.end() || found->second.size() >= size)
            return false;
        std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
        return true;
    }
};

class Pkcs15Edges : public Pkcs15Card
{
protected:
    // The image with files replaced, and a configurable profile built as the
    // factory builds it.
    ConfiguredProfile& OpenWith(const std::map<uint16_t, Bytes>& files)
    {
        EXPECT_TRUE(Open("image.txt"));
        profile.reset();
        cardsim::File* app = card->Files().Mf().Child(0x5015);
        for (const auto& [fid, content] : files)
        {
            if (cardsim::File* file = app->Child(fid))
                file->content = content;
            else
                app->AddTransparent(fid, content);
        }
        const cardsim::File* dir = card->Files().Mf().Child(0x2F00);
        auto* made = new ConfiguredProfile(driver.get(), nullptr, dir->content.data(), dir->content.size());
        made->DecodeEfDirRecord();
        made->SetDefaultAid();
        profile.reset(made);
        return *made;
    }
};

TEST_F(Pkcs15Edges, AKeyReferenceWithoutPathAndUserConsent)
{
    ConfiguredProfile& p = OpenWith({{0x4402, OpensslDer(kReferenceKey)}});
    ASSERT_EQ(p.Initialize(), CKR_OK);
    std::vector<Key> keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "47");
    EXPECT_EQ(keys[0].path.length, 0u);
    EXPECT_EQ(keys[0].path.reference, 3u);
    EXPECT_EQ(keys[0].path.size, 0u);
    EXPECT_NE(keys[0].flags & CDerPkcs15::kFlagNotExtractable, 0u);
    EXPECT_NE(keys[0].flags & CDerPkcs15::kFlagExtractable, 0u);
    EXPECT_NE(keys[0].flags & 0x2000000, 0u);
    // The card lets the first user PIN's keys skip the consent.
    p.values["SmartCard PKCS15/IgnoreUserConsent"] = "true";
    keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].flags & 0x2000000, 0u);
}

TEST_F(Pkcs15Edges, PukReferencesLengthsAndExpiry)
{
    Bytes aodf;
    for (const char* record : kPinRecords)
        aodf = cardsim::Concat(aodf, OpensslDer(record));
    ConfiguredProfile& p = OpenWith({{0x4401, aodf}});
    ASSERT_EQ(p.Initialize(), CKR_OK);
    EXPECT_EQ(p.GetPinCount(), 2u);
    // The PUK has no pinReference: the PIN's one-byte authId 02 with its
    // local mark; a configured DefaultRefPUK takes precedence.
    uint8_t reference = 0;
    EXPECT_EQ(p.GetPinReference(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &reference), CKR_OK);
    EXPECT_EQ(reference, 0x82);
    p.values["SmartCard PKCS15/DefaultRefPUK"] = "0x10";
    EXPECT_EQ(p.GetPinReference(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &reference), CKR_OK);
    EXPECT_EQ(reference, 0x10);

    PinInfo info;
    ASSERT_EQ(p.GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_EQ(info.maximumLength, 8); // bcd: twice the stored length
    EXPECT_EQ(info.flags & 0x300, 0x300u);
    EXPECT_EQ(info.flags & PIN_FLAG_EXPIRED, 0u);
    ASSERT_EQ(p.GetPinInfo(CARD_PIN_USER2, &info), CKR_OK);
    EXPECT_EQ(info.maximumLength, 12); // iso9564-1 with stored length 8
    EXPECT_EQ(info.flags & 0x40300, 0x40300u);
    // The PUK carries the profile mark: no digits flag, lengths 8.
    ASSERT_EQ(p.GetPinInfo(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &info), CKR_OK);
    EXPECT_EQ(info.flags & PIN_FLAG_PROFILE_MARK, 0u); // ascii-numeric sets 0x100

    // With a PIN expiry a lastPinChange of zeros marks the PIN expired.
    ProfileSetPinExpire("30");
    ConfiguredProfile& q = OpenWith({{0x4401, aodf}});
    ASSERT_EQ(q.Initialize(), CKR_OK);
    ASSERT_EQ(q.GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_NE(info.flags & PIN_FLAG_EXPIRED, 0u);
    ProfileSetPinExpire("");
}

TEST_F(Pkcs15Edges, ThePinChangeTimeOfTheUpdateObjectDecidesTheExpiry)
{
    // The image's PIN changed at kPinChangeTime, 63 days before kNow.
    struct Row
    {
        const char* days;
        bool expired;
    };
    for (const Row& row : {Row{"30", true}, Row{"100", false}})
    {
        ProfileSetPinExpire(row.days);
        ConfiguredProfile& p = OpenWith({});
        ASSERT_EQ(p.Initialize(), CKR_OK);
        PinInfo info;
        ASSERT_EQ(p.GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
        EXPECT_EQ((info.flags & PIN_FLAG_EXPIRED) != 0, row.expired) << row.days;
        // A PIN expiry makes the update object the only update source.
        CardPath source;
        EXPECT_FALSE(p.GetUpdateSource(&source));
    }
    ProfileSetPinExpire("");
}

TEST_F(Pkcs15Edges, TrustedThenUsefulThenCdfCertificates)
{
    Bytes odf;
    for (const auto& [kind, fid] : std::vector<std::pair<int, std::string>>{
             {0, "4402"}, {4, "4403"}, {5, "4406"}, {6, "4407"}, {8, "4401"}})
        odf = cardsim::Concat(odf, OdfEntry(kind, fid));
    ConfiguredProfile& p = OpenWith({{0x5031, odf},
                                     {0x4406, CertificateEntry("Trusted", "60", "4301")},
                                     {0x4407, CertificateEntry("Useful", "61", "4302")}});
    ASSERT_EQ(p.Initialize(), CKR_OK);
    const std::vector<Key> certificates = Certificates();
    ASSERT_EQ(certificates.size(), 4u);
    EXPECT_EQ(certificates[0].label, "Trusted");
    EXPECT_EQ(certificates[0].flags, 0x800FFu);
    EXPECT_EQ(certificates[1].label, "Useful");
    EXPECT_EQ(certificates[1].flags & 0xFFFF, 0x01FFu);
    EXPECT_EQ(certificates[2].label, "RSA certificate");
    EXPECT_EQ(certificates[3].label, "EC certificate");
}

TEST_F(Pkcs15Edges, NoUpdateObjectDropsTheCachedCardAndCreationWaits)
{
    FakeCache fakeCache;
    // The DODF keeps the test object only.
    const Bytes dodf =
        OpensslDer("asn1 = SEQUENCE:data\n[data]\ncommon = SEQUENCE:common\n"
                   "dataattr = SEQUENCE:dataattr\ntype = EXPLICIT:1C,SEQUENCE:path\n"
                   "[common]\nlabel = UTF8:Test data\n[dataattr]\napp = UTF8:Test application\n"
                   "[path]\np = FORMAT:HEX,OCTETSTRING:3F0050154601\n");
    ConfiguredProfile& p = OpenWith({{0x4405, dodf}});
    p.cache = &fakeCache;
    ASSERT_EQ(p.Initialize(), CKR_OK);
    EXPECT_EQ(fakeCache.log, std::vector<std::string>{"RemoveCard"});
    // A login with the first user PIN would create the object; the writing
    // of objects is not part of this build: nothing is written.
    card->ClearLog();
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    ASSERT_EQ(p.VerifyPin(&pin, true), CKR_OK);
    for (const std::string& command : Commands())
        EXPECT_NE(command.substr(0, 2), "D6") << command;
    EXPECT_EQ(fakeCache.log.size(), 2u);
}

TEST(Pkcs15Serial, TokenInfoWithoutSerialTakesTheCardsUnlessItIsZeros)
{
    FakeReader reader;
    struct Row
    {
        const char* cardFile;
        const char* serial;
    };
    for (const Row& row : {Row{"000000000000", ""}, Row{"000000010002", "000020000000001"}})
    {
        RecordingCard fake(&reader);
        fake.files["3F0050155032"] =
            OpensslDer("asn1 = SEQUENCE:info\n[info]\nversion = INTEGER:1\n"
                       "label = IMPLICIT:0C,UTF8:No serial\nflags = FORMAT:BITLIST,BITSTRING:1\n");
        fake.files["3F000002"] = cardsim::FromHex(row.cardFile);
        CProfilePKCS15 profile(&fake, nullptr);
        profile.tokenInfoPath.Assign(cardsim::FromHex("3F0050155032").data(), 6);
        char text[33] = {};
        uint64_t length = 32;
        ASSERT_EQ(profile.GetSerialNumber(text, &length), CKR_OK) << row.cardFile;
        EXPECT_EQ(std::string(text, length), row.serial);
        uint8_t major = 0, minor = 0;
        profile.GetVersion(&major, &minor);
        EXPECT_EQ(major, 2); // version v2 encoded as 1
        EXPECT_EQ(profile.GetEraseByte(), 0xFF);
    }
}

TEST(Pkcs15Serial, BcdOrHexadecimal)
{
    FakeReader reader;
    RecordingCard fake(&reader);
    CProfilePKCS15 profile(&fake, nullptr);
    struct Row
    {
        const char* octets;
        const char* text;
    };
    const Row rows[] = {{"0812345678", "12345678"}, {"12AB", "12AB"}, {"0512345F", "12345"}};
    for (const Row& row : rows)
    {
        const Bytes octets = cardsim::FromHex(row.octets);
        char text[64];
        profile.SerialToText(octets.data(), octets.size(), text, 2 * octets.size() + 1);
        EXPECT_STREQ(text, row.text) << row.octets;
    }
}

} // namespace

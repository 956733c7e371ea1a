// The Buypass profile in process over the simulated Buypass card (the
// factory's profile, its driver, an in-memory card cache): version and label
// from EF(DIR), the pocket table's bounds, the PIN roles and their PIN
// types, the enumerators, certificate import into the pocket of its key (the
// directory record and default pocket the card then holds, checked against
// OpenSSL's reading of the certificate), key generation in a free pocket,
// the refusals of UPINC and of a full role, removal and the token reset.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/buypass/CProfileBuypass.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/buypass/BuypassCard.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace buypass_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace bp = cardsim::buypass;

// The simulated card (change may alter its files first), its driver and the
// profile the factory finds, initialised as the handler does it.
struct Bench
{
    explicit Bench(const std::function<void(cardsim::Card&)>& change = nullptr)
    {
        std::string error;
        card = cardsim::MakeBuypassCard(cardsim::BuypassCard(), "buypass/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        if (change)
            change(*card);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        driver = CreateCard(reader.get());
        EXPECT_NE(driver, nullptr);
        ProfileDetection run;
        profile.reset(dynamic_cast<CProfileBuypass*>(CreateProfile(driver.get(), &cache, 0, run)));
        EXPECT_NE(profile, nullptr) << "the factory builds the Buypass profile";
        if (profile)
        {
            EXPECT_EQ(profile->Initialize(), CKR_OK);
        }
        card->ClearLog();
    }
    cardsim::File& File(uint16_t fid) { return *cardsim::BuypassApplication(*card)->Child(fid); }
    uint8_t State(uint8_t pocket) { return File(bp::kPocketTable).content[1 + bp::kEntryLength * pocket]; }
    // The commands that change the card (UPDATE BINARY, GENERATE).
    size_t Changes() const
    {
        size_t n = 0;
        for (const cardsim::Exchange& e : card->Log())
            if (e.command.size() > 1 && (e.command[1] == 0xD0 || e.command[1] == 0x46))
                ++n;
        return n;
    }
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    profile_test::FakeCache cache;
    std::unique_ptr<CProfileBuypass> profile;
};

// A PIN of the role's reference as the handler hands it down: formatted.
PinRecord Pin(uint8_t pinType, uint8_t reference, const std::string& digits = bp::kPinValue)
{
    Bytes value(digits.begin(), digits.end());
    value.resize(8, 0xFF);
    PinRecord pin;
    pin.pinType = pinType;
    pin.reference = reference;
    pin.SetValue(value.data(), value.size());
    pin.formatted = 1;
    return pin;
}

EVP_PKEY* LoadKey(const std::string& name)
{
    FILE* pem = std::fopen(cardsim::TestDataPath("buypass/" + name).c_str(), "r");
    if (pem == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    return key;
}

void AddExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A self-signed certificate of the key with the name, key usage, extended
// key usage and e-mail address given in OpenSSL's words (empty: none).
Bytes Certificate(EVP_PKEY* key, const std::string& commonName, const std::string& usage,
                  const std::string& purposes, const std::string& email)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 11);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (!usage.empty())
        AddExtension(cert, NID_key_usage, usage.c_str());
    if (!purposes.empty())
        AddExtension(cert, NID_ext_key_usage, purposes.c_str());
    if (!email.empty())
        AddExtension(cert, NID_subject_alt_name, ("email:" + email).c_str());
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

struct Listed
{
    std::string path;
    std::string id;
    uint64_t flags = 0;
};

std::vector<Listed> List(CProfileBuypass& profile, int kind)
{
    std::vector<Listed> out;
    uint64_t counter = 0;
    for (;;)
    {
        uint64_t type = 0;
        CardPath path;
        ProfileBytes id, label;
        uint64_t flags = 0;
        PinRecord none;
        CK_RV rv;
        if (kind == 0)
            rv = profile.LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, &none);
        else if (kind == 1)
            rv = profile.LoadPublicKeys(&type, &path, &id, &label, &flags, &counter);
        else
            rv = profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter);
        if (rv != CKR_OK)
        {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR);
            break;
        }
        out.push_back({ToHex(Bytes(path.path, path.path + path.length)),
                       ToHex(Bytes(id.data, id.data + id.length)), flags});
    }
    return out;
}

std::string Label(CProfileBuypass& profile, uint8_t pinType, bool suffix)
{
    char out[32];
    if (profile.GetTokenLabel(pinType, out, sizeof out, suffix) != CKR_OK)
        return "<failed>";
    std::string text(out, sizeof out);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(ProfileBuypassDiscovery, EfDirGivesVersionAndLabelElseTheDefaultLabel)
{
    Bench fromDir;
    EXPECT_EQ(fromDir.profile->GetProfileId(), PROFILE_ID_BUYPASS);
    uint8_t major = 0, minor = 0;
    fromDir.profile->GetVersion(&major, &minor);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(Label(*fromDir.profile, CARD_PIN_USER1, true), "Buypass Test (UPINO)");
    EXPECT_EQ(Label(*fromDir.profile, CARD_PIN_USER1, false), "Buypass Test");
    char small[8];
    EXPECT_EQ(fromDir.profile->GetTokenLabel(CARD_PIN_USER1, small, sizeof small, true),
              CKR_BUFFER_TOO_SMALL);

    // A record without a label, and a card without EF(DIR) (the profile
    // found by SELECT).
    Bench noLabel(
        [](cardsim::Card& card) {
            card.Files().Mf().Child(0x2F00)->records = {
                cardsim::Tlv(0x61, cardsim::Tlv(0x4F, FromHex(bp::kAid)))};
        });
    EXPECT_EQ(Label(*noLabel.profile, CARD_PIN_USER1, true), "BeID (UPINO)");
    Bench noDir([](cardsim::Card& card) { card.Files().Mf().RemoveChild(0x2F00); });
    ASSERT_NE(noDir.profile, nullptr);
    EXPECT_EQ(Label(*noDir.profile, CARD_PIN_USER1, true), "BeID (UPINO)");
    noDir.profile->GetVersion(&major, &minor);
    EXPECT_EQ(major, 1);

    char serial[16];
    ASSERT_EQ(fromDir.profile->GetSerialNumberPadded(serial, sizeof serial), CKR_OK);
    EXPECT_EQ(std::string(serial, sizeof serial), "BP123456        ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fromDir.profile->GetCacheId().data),
                          fromDir.profile->GetCacheId().length),
              "BP123456");
}

TEST(ProfileBuypassPockets, TheTableYieldsItsPocketsAndNeverMoreThanFour)
{
    Bench three;
    EXPECT_EQ(three.profile->pocketCount, 3u);
    EXPECT_EQ(three.profile->defaultPocket, 0u);

    struct Case
    {
        uint8_t count;
        size_t fileLength;
        uint8_t pockets;
    };
    const Case cases[] = {
        {6, 70, 4},
        {6, 44, 3}, // the third entry ends before the last byte, the fourth would not
        {2, 70, 2},
        {3, 14, 0}, // no more than an entry: no pocket
    };
    for (const Case& c : cases)
    {
        Bench bench(
            [&](cardsim::Card& card)
            {
                Bytes table(c.fileLength, 0x00);
                table[0] = c.count;
                for (size_t at = 1; at + 14 < c.fileLength; at += 14)
                    table[at + 3] = 1;
                cardsim::BuypassApplication(card)->Child(bp::kPocketTable)->content = table;
            });
        EXPECT_EQ(bench.profile->pocketCount, c.pockets) << int(c.count) << " in " << c.fileLength;
    }
}

TEST(ProfileBuypassPins, TheRolesOfThePocketsGiveThePinTypesInTheirOrder)
{
    struct Case
    {
        std::vector<uint8_t> roles;
        uint64_t count;
        std::vector<std::pair<uint8_t, std::string>> types;
    };
    const Case cases[] = {
        {{1, 2, 1}, 2, {{CARD_PIN_USER1, "UPINO"}, {CARD_PIN_USER2, "UPINC"}}},
        {{2, 4, 1}, 3, {{CARD_PIN_USER1, "UPINO"}, {CARD_PIN_USER2, "BID PIN"}, {CARD_PIN_USER3, "UPINC"}}},
        {{4, 4, 4}, 1, {{CARD_PIN_USER1, "BID PIN"}}},
    };
    for (const Case& c : cases)
    {
        Bench bench(
            [&](cardsim::Card& card)
            {
                Bytes& table = cardsim::BuypassApplication(card)->Child(bp::kPocketTable)->content;
                for (size_t i = 0; i < c.roles.size(); ++i)
                    table[1 + 14 * i + 3] = c.roles[i];
            });
        EXPECT_EQ(bench.profile->GetPinCount(), c.count);
        for (const auto& [type, name] : c.types)
        {
            PinInfo info;
            ASSERT_EQ(bench.profile->GetPinInfo(type, &info), CKR_OK) << name;
            EXPECT_STREQ(info.label, name.c_str());
            EXPECT_EQ(info.minimumLength, 4u);
            EXPECT_EQ(info.maximumLength, 8u);
            EXPECT_EQ(info.flags & 0xFF, 0x33u) << name;
            uint8_t reference = 0;
            ASSERT_EQ(bench.profile->GetPinReference(type, &reference), CKR_OK);
            const uint8_t role = bench.profile->GetPinRole(type);
            EXPECT_STREQ(CProfileBuypass::GetPinRoleName(role), name.c_str());
        }
        PinInfo none;
        EXPECT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER4, &none), CKR_DEVICE_ERROR);
    }
    Bench bench;
    PinInfo puk;
    ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &puk), CKR_OK);
    EXPECT_STREQ(puk.label, "PUK");
    EXPECT_EQ(puk.minimumLength, 4u);
    // A card that unblocks by the answer to its challenge (unlock bit 0x04
    // of the card status): the PUK is that answer, not padded digits.
    Bench challenge(
        [](cardsim::Card& card)
        { cardsim::BuypassApplication(card)->Child(bp::kCardStatus)->content = FromHex("01 06"); });
    ASSERT_EQ(challenge.profile->GetPinInfo(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &puk), CKR_OK);
    EXPECT_EQ(puk.minimumLength, 2u);
    EXPECT_EQ(puk.flags & (PIN_FLAG_NEEDS_PADDING | PIN_FLAG_PROFILE_MARK), PIN_FLAG_PROFILE_MARK);
    uint8_t reference = 0;
    ASSERT_EQ(bench.profile->GetPinReference(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, &reference), CKR_OK);
    EXPECT_EQ(reference, bp::kPuk);
    ASSERT_EQ(bench.profile->GetPinReference(CARD_PIN_SO, &reference), CKR_OK);
    EXPECT_EQ(reference, bp::kSoPin);
}

TEST(ProfileBuypassObjects, KeysCertificatesAndDataObjectsFollowThePocketStates)
{
    Bench bench;
    const std::vector<Listed> privateKeys = List(*bench.profile, 0);
    ASSERT_EQ(privateKeys.size(), 2u);
    EXPECT_EQ(privateKeys[0].path, "1200");
    EXPECT_EQ(privateKeys[0].id, "00");
    EXPECT_EQ(privateKeys[0].flags, 0x3CD50001u);
    EXPECT_EQ(privateKeys[1].path, "1201");
    const std::vector<Listed> publicKeys = List(*bench.profile, 1);
    ASSERT_EQ(publicKeys.size(), 1u) << "only the pocket in a state 2 to 4";
    EXPECT_EQ(publicKeys[0].path, "1201");
    EXPECT_EQ(publicKeys[0].flags, 0x3C040001u);
    const std::vector<Listed> certificates = List(*bench.profile, 2);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].path, "1300");
    EXPECT_EQ(certificates[0].flags, 1u);

    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label;
    ASSERT_EQ(bench.profile->LoadSecretKeys(&type, &path, &id, &label, &flags, &counter), CKR_OK);
    EXPECT_EQ(type, CKK_DES3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data), label.length),
              "Cryptographic Token Key");
    EXPECT_EQ(bench.profile->LoadSecretKeys(&type, &path, &id, &label, &flags, &counter), CKR_DEVICE_ERROR);

    std::vector<std::string> labels;
    counter = 0;
    for (;;)
    {
        ProfileBytes application, objectId;
        PinRecord none;
        if (bench.profile->LoadDataObjects(&type, &path, &label, &application, &objectId, &flags, &counter,
                                           &none) != CKR_OK)
            break;
        labels.emplace_back(reinterpret_cast<const char*>(label.data), label.length);
    }
    const std::vector<std::string> expected = {"Card Serial Number", "ATR",          "UpdateCount",
                                               "Card Status File",   "Request Info", "Card User File"};
    EXPECT_EQ(labels, expected) << "no PIN dates without a PIN expiry";
}

TEST(ProfileBuypassImport, ALogonCertificateGoesIntoThePocketOfItsKeyAndBecomesTheDefault)
{
    Bench bench;
    EVP_PKEY* key = LoadKey("pocket1-key.pem");
    ASSERT_NE(key, nullptr);
    const Bytes certificate =
        Certificate(key, "A Rather Long Common Name", "nonRepudiation,digitalSignature",
                    "clientAuth,emailProtection,1.3.6.1.4.1.311.20.2.2", "jane.doe@example.com");
    EVP_PKEY_free(key);
    PinRecord pin = Pin(CARD_PIN_USER1, bp::kUpino);
    const ProfileBytes value{certificate.size(), certificate.data()};
    CardPath path;
    ASSERT_EQ(bench.profile->CreateCertificate(CKC_X_509, nullptr, nullptr, &value, 0, &pin, &path), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(path.path, path.path + path.length)), "1301");
    EXPECT_EQ(bench.File(0x1301).content, certificate);
    // The record: the common name cut to 16, key usage C0 (its last byte;
    // none before), 20, the purposes 0x0085 little-endian, kind 2
    // (non-repudiation).
    const Bytes name(reinterpret_cast<const uint8_t*>("A Rather Long Co"),
                     reinterpret_cast<const uint8_t*>("A Rather Long Co") + 16);
    const Bytes record = cardsim::Concat(name, FromHex("C0 00 20 85 00 02 00 00 00 00 00 00 00"));
    EXPECT_EQ(ToHex(bench.File(0x1411).content), ToHex(record));
    EXPECT_EQ(ToHex(Bytes(bench.File(bp::kPocketDirectory).content.begin() + 29,
                          bench.File(bp::kPocketDirectory).content.begin() + 58)),
              ToHex(record));
    EXPECT_EQ(bench.File(bp::kDefaultPocket).content, Bytes{0x01});
    EXPECT_EQ(bench.State(1), 5u) << "the import finished";
    EXPECT_EQ(bench.profile->defaultPocket, 1u);
    const std::string user(bench.File(bp::kUserFile).content.begin(),
                           bench.File(bp::kUserFile).content.end());
    EXPECT_EQ(user, "jane.doe");
    EXPECT_EQ(List(*bench.profile, 2).size(), 2u);
    // The new record's kind makes the key one to authenticate each time.
    EXPECT_NE(List(*bench.profile, 0)[1].flags & kObjectAlwaysAuthenticate, 0u);

    // A certificate of a key in no pocket has no place.
    EVP_PKEY* other = EVP_RSA_gen(2048);
    const Bytes stranger = Certificate(other, "Stranger", "digitalSignature", "", "");
    EVP_PKEY_free(other);
    const ProfileBytes strangerValue{stranger.size(), stranger.data()};
    bench.card->ClearLog();
    EXPECT_EQ(bench.profile->CreateCertificate(CKC_X_509, nullptr, nullptr, &strangerValue, 0, &pin, &path),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(bench.Changes(), 0u);
}

TEST(ProfileBuypassChanges, UpincChangesNothingAndAFullRoleHasNoPocketForANewKey)
{
    Bench bench([](cardsim::Card& card)
                { cardsim::BuypassApplication(card)->Child(bp::kPocketTable)->content[1 + 14 + 3] = 2; });
    PinRecord upinc = Pin(CARD_PIN_USER2, bp::kUpinc);
    const Bytes certificate = bench.File(0x1300).content;
    const ProfileBytes value{certificate.size(), certificate.data()};
    CardPath path;
    CardPath key = profile_test::PathOf("1201");
    CardPath cert = profile_test::PathOf("1300");
    CardKeyRecord record;
    record.keySize = 2048;
    CardPath publicPath, privatePath;
    EXPECT_EQ(bench.profile->CreateCertificate(CKC_X_509, nullptr, nullptr, &value, 0, &upinc, &path),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(bench.profile->GenerateKeyPair(CKK_RSA, nullptr, nullptr, nullptr, 0, kObjectKeyRead, &upinc,
                                             &record, &publicPath, &privatePath),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(bench.profile->DestroyPrivateKey(&key, &upinc), CKR_FUNCTION_FAILED);
    EXPECT_EQ(bench.profile->DestroyPublicKey(&key, &upinc), CKR_FUNCTION_FAILED);
    EXPECT_EQ(bench.profile->DestroyCertificate(&cert, &upinc), CKR_FUNCTION_FAILED);
    EXPECT_EQ(bench.Changes(), 0u);

    // UPINO's pockets: 0 active, 2 empty.  The first generation takes pocket
    // 2; then the role is full.
    PinRecord upino = Pin(CARD_PIN_USER1, bp::kUpino);
    uint8_t id = 0xEE;
    ProfileBytes asked{1, &id};
    record.keySize = 1024;
    ASSERT_EQ(bench.profile->GenerateKeyPair(CKK_RSA, &asked, nullptr, nullptr, 0, kObjectKeyRead, &upino,
                                             &record, &publicPath, &privatePath),
              CKR_OK);
    EXPECT_EQ(ToHex(Bytes(privatePath.path, privatePath.path + privatePath.length)), "1202");
    EXPECT_EQ(ToHex(Bytes(asked.data, asked.data + asked.length)), "02") << "the key's id is its pocket";
    EXPECT_EQ(bench.State(2), 4u);
    EXPECT_EQ(bench.card->FindKey(2)->Size(), 128u);
    EXPECT_EQ(bench.profile->GenerateKeyPair(CKK_RSA, nullptr, nullptr, nullptr, 0, kObjectKeyRead, &upino,
                                             &record, &publicPath, &privatePath),
              CKR_DEVICE_MEMORY);
    // Only keys made on the card.
    Bench other;
    EXPECT_EQ(other.profile->GenerateKeyPair(CKK_RSA, nullptr, nullptr, nullptr, 0, 0, &upino, &record,
                                             &publicPath, &privatePath),
              CKR_FUNCTION_FAILED);
}

TEST(ProfileBuypassChanges, RemovalEmptiesPocketsAndAResetGoesOnPastAPocketThatRefuses)
{
    Bench bench;
    PinRecord upino = Pin(CARD_PIN_USER1, bp::kUpino);
    CardPath cert = profile_test::PathOf("1300");
    ASSERT_EQ(bench.profile->DestroyCertificate(&cert, &upino), CKR_OK);
    EXPECT_TRUE(bench.File(0x1300).content.empty());
    EXPECT_EQ(bench.State(0), 4u);
    EXPECT_EQ(bench.File(0x1410).content, Bytes(29, 0x00));
    EXPECT_EQ(bench.File(bp::kDefaultPocket).content, Bytes{0xFF})
        << "the default pocket lost its certificate";
    CardPath publicKey = profile_test::PathOf("1200");
    EXPECT_EQ(bench.profile->DestroyPublicKey(&publicKey, &upino), CKR_FUNCTION_FAILED);
    CardPath none;
    EXPECT_EQ(bench.profile->DestroyPublicKey(&none, &upino), CKR_OK);
    CardPath outside = profile_test::PathOf("1203");
    EXPECT_EQ(bench.profile->DestroyPrivateKey(&outside, &upino), CKR_FUNCTION_FAILED);

    // Pocket 1's key file is gone: its removal fails, pocket 0 is emptied
    // all the same, and the reset answers the failure.
    Bench reset([](cardsim::Card& card) { cardsim::BuypassApplication(card)->RemoveChild(0x1201); });
    const CK_RV rv = reset.profile->ResetToken(&upino);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_EQ(reset.State(0), 0u);
    EXPECT_TRUE(reset.File(0x1300).content.empty());
    EXPECT_EQ(reset.State(1), 4u);
    Bench whole;
    EXPECT_EQ(whole.profile->ResetToken(&upino), CKR_OK);
    EXPECT_EQ(whole.State(0), 0u);
    EXPECT_EQ(whole.State(1), 0u);
    EXPECT_TRUE(List(*whole.profile, 0).empty());
}

} // namespace
} // namespace buypass_profile_test

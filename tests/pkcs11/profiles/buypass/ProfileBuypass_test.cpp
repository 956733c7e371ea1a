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

// The card cache, with the update counters the profile hands to it.
struct CounterCache : profile_test::FakeCache
{
    // One entry for each call, in order. An empty list shows that the profile did not consult the
    // cache at all, which differs from handing over a counter of 0.
    std::vector<uint32_t> counters;
    // Records first and then lets the base class answer, so the profile sees the same result as
    // with the plain fake.
    bool CheckUpdateCounter(const void* id, size_t length, uint32_t counter) override
    {
        counters.push_back(counter);
        return FakeCache::CheckUpdateCounter(id, length, counter);
    }
};

// The simulated card (change may alter its files first), its driver and the
// profile the factory finds, initialised as the handler does it.
struct Bench
{
    // Every step builds on the one before: the card is changed before the reader opens it, and the
    // driver exists before the factory looks for a profile. The checks are EXPECTs because an
    // ASSERT returns from its function, which a constructor does not allow.
    explicit Bench(const std::function<void(cardsim::Card&)>& change = nullptr)
    {
        std::string error;
        card = cardsim::MakeBuypassCard(cardsim::BuypassCard(), "buypass/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        // Has to run before Initialize, which reads the pocket table, the status and the public
        // data into the profile. A later change to a file is not seen until the profile reads it
        // again.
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
        // If the factory chose another profile the cast gives null, and the check below reports
        // it.
        profile.reset(dynamic_cast<CProfileBuypass*>(CreateProfile(driver.get(), &cache, 0, run)));
        EXPECT_NE(profile, nullptr) << "the factory builds the Buypass profile";
        if (profile)
        {
            EXPECT_EQ(profile->Initialize(), CKR_OK);
        }
        // Drops the commands of the setup, so that Changes and CommandsOf count only what the test
        // itself causes.
        card->ClearLog();
    }
    // Gives the file on the card itself, so a test can read what the profile wrote or alter it.
    // The file must exist, since the result of Child is used unchecked.
    cardsim::File& File(uint16_t fid) { return *cardsim::BuypassApplication(*card)->Child(fid); }
    // The table is a count byte followed by one entry for each pocket, and the state is an entry's
    // first byte. With entries of 14 bytes pocket 1 has its state at offset 15 and its role three
    // bytes later, at 18.
    uint8_t State(uint8_t pocket) { return File(bp::kPocketTable).content[1 + bp::kEntryLength * pocket]; }
    // The commands that change the card (UPDATE BINARY, GENERATE).
    size_t Changes() const
    {
        // Looks at the instruction byte, so commands shorter than two bytes are passed over. The
        // request command 0x50 is not among those counted here.
        size_t n = 0;
        for (const cardsim::Exchange& e : card->Log())
            if (e.command.size() > 1 && (e.command[1] == 0xD0 || e.command[1] == 0x46))
                ++n;
        return n;
    }
    // Destroyed in reverse order: the profile goes first, while its cache, driver, reader and card
    // still exist. Moving profile up would leave it with dangling pointers.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    CounterCache cache;
    std::unique_ptr<CProfileBuypass> profile;
};

// A PIN of the role's reference as the handler hands it down: formatted.
PinRecord Pin(uint8_t pinType, uint8_t reference, const std::string& digits = bp::kPinValue)
{
    // Fills the digits up to eight bytes with FF: "4321" becomes 34 33 32 31 FF FF FF FF. The
    // formatted mark tells the profile that the padding is already there.
    Bytes value(digits.begin(), digits.end());
    value.resize(8, 0xFF);
    PinRecord pin;
    pin.pinType = pinType;
    pin.reference = reference;
    pin.SetValue(value.data(), value.size());
    pin.formatted = 1;
    return pin;
}

// Returns null if the file is missing or holds no readable key. The caller owns the key and frees
// it.
EVP_PKEY* LoadKey(const std::string& name)
{
    FILE* pem = std::fopen(cardsim::TestDataPath("buypass/" + name).c_str(), "r");
    if (pem == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    return key;
}

// The certificate is named as both issuer and subject, as it signs itself. X509_add_ext puts a
// copy at the end of the list, so the extension made here is freed.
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
    // The caller keeps the key: it is used for the public half and the signature but not freed
    // here.
    X509* cert = X509_new();
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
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
    // Signing comes last because the signature covers the names, the key and the extensions;
    // anything set afterwards would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer, which is freed after the copy. A negative
    // length, its sign of failure, gives empty bytes.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Path and id as hex text, copied out of the call's own structures, so that a test can compare
// them with short strings.
struct Listed
{
    std::string path;
    std::string id;
    uint64_t flags = 0;
};

// Kind 0 lists private keys, 1 public keys and any other value certificates. One counter carries
// the position from call to call. CKR_DEVICE_ERROR is the normal end; another code fails the check
// and ends the loop too.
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

// The field is filled with blanks and has no terminator, so the text is cut after its last
// non-blank character. A field of blanks gives an empty string: find_last_not_of returns npos, and
// adding 1 makes it 0.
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
    // The suffix is the name of the role behind the PIN type, in parentheses; without it the label
    // from EF(DIR) stands alone.
    EXPECT_EQ(Label(*fromDir.profile, CARD_PIN_USER1, true), "Buypass Test (UPINO)");
    EXPECT_EQ(Label(*fromDir.profile, CARD_PIN_USER1, false), "Buypass Test");
    char small[8];
    EXPECT_EQ(fromDir.profile->GetTokenLabel(CARD_PIN_USER1, small, sizeof small, true),
              CKR_BUFFER_TOO_SMALL);

    // A record without a label, and a card without EF(DIR) (the profile
    // found by SELECT).
    Bench noLabel(
        [](cardsim::Card& card) {
            // Leaves the application identifier in the record but no label, so the profile is
            // still found and only the label falls back.
            card.Files().Mf().Child(0x2F00)->records = {
                cardsim::Tlv(0x61, cardsim::Tlv(0x4F, FromHex(bp::kAid)))};
        });
    EXPECT_EQ(Label(*noLabel.profile, CARD_PIN_USER1, true), "BeID (UPINO)");
    Bench noDir([](cardsim::Card& card) { card.Files().Mf().RemoveChild(0x2F00); });
    ASSERT_NE(noDir.profile, nullptr);
    EXPECT_EQ(Label(*noDir.profile, CARD_PIN_USER1, true), "BeID (UPINO)");
    noDir.profile->GetVersion(&major, &minor);
    // Without EF(DIR) there is no identifier to take the version from, and it stays at 1; with the
    // directory it is 5.
    EXPECT_EQ(major, 1);

    char serial[16];
    // The padded serial number fills all 16 characters with blanks, while the cache identifier
    // below is the bare eight characters.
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

    // The count byte alone is not believed. A file of 70 bytes has room for four entries, since 1
    // + 4 * 14 = 57 and a fifth would need 71; so a count of 6 gives four pockets, and a count of
    // 2 in the same file gives two.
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
                // Writes a role only where the entry ends before the last byte. With 44 bytes that
                // holds for entries at 1, 15 and 29, as 29 + 14 = 43 is below 44, but not for the
                // one at 43.
                for (size_t at = 1; at + 14 < c.fileLength; at += 14)
                    table[at + 3] = 1;
                cardsim::BuypassApplication(card)->Child(bp::kPocketTable)->content = table;
            });
        EXPECT_EQ(bench.profile->pocketCount, c.pockets) << int(c.count) << " in " << c.fileLength;
    }
}

TEST(ProfileBuypassPins, TheRolesOfThePocketsGiveThePinTypesInTheirOrder)
{
    // Role 1 is named UPINO, 2 UPINC and 4 BID PIN. The PIN types are given out in the order
    // UPINO, BID PIN, UPINC, whatever the order in the table, and a role held by several pockets
    // counts once: 2, 4, 1 gives three types, and 4, 4, 4 gives one.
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
                // Skips the count byte and i entries, then takes the fourth byte of the entry:
                // offsets 4, 18 and 32 for the three pockets.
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
            // Only the low byte is compared, so flags above it may differ without failing the
            // test.
            EXPECT_EQ(info.flags & 0xFF, 0x33u) << name;
            uint8_t reference = 0;
            ASSERT_EQ(bench.profile->GetPinReference(type, &reference), CKR_OK);
            const uint8_t role = bench.profile->GetPinRole(type);
            EXPECT_STREQ(CProfileBuypass::GetPinRoleName(role), name.c_str());
        }
        PinInfo none;
        // Three roles fill at most three user types, so the fourth has no PIN in any of the cases.
        EXPECT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER4, &none), CKR_DEVICE_ERROR);
    }
    Bench bench;
    PinInfo puk;
    // The PUK is asked for by adding the unblock bit to a user type.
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
    // The mask keeps two flags, so the check says both that the profile's mark is set and that the
    // padding flag is clear.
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
    // Pockets 0 and 1 hold keys; pocket 2 is empty and not listed. The last byte of the path is
    // the pocket number, as is the id.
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
    // Certificate files are numbered as the keys are, from 1300 up, so this is the certificate of
    // pocket 0. Pocket 1 has a key but no certificate yet.
    EXPECT_EQ(certificates[0].path, "1300");
    EXPECT_EQ(certificates[0].flags, 1u);

    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label;
    // There is exactly one secret key; the second call with the same counter reports the end.
    ASSERT_EQ(bench.profile->LoadSecretKeys(&type, &path, &id, &label, &flags, &counter), CKR_OK);
    EXPECT_EQ(type, CKK_DES3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data), label.length),
              "Cryptographic Token Key");
    EXPECT_EQ(bench.profile->LoadSecretKeys(&type, &path, &id, &label, &flags, &counter), CKR_DEVICE_ERROR);

    std::vector<std::string> labels;
    // The counter was moved by the secret key listing and has to start again for another kind of
    // object.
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
    // The DER bytes no longer need the key, so it can go before the import.
    EVP_PKEY_free(key);
    PinRecord pin = Pin(CARD_PIN_USER1, bp::kUpino);
    const ProfileBytes value{certificate.size(), certificate.data()};
    CardPath path;
    // Neither id nor label is given: the profile picks the pocket by comparing the certificate's
    // public key with the keys on the card, here the one in pocket 1.
    ASSERT_EQ(bench.profile->CreateCertificate(CKC_X_509, nullptr, nullptr, &value, 0, &pin, &path), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(path.path, path.path + path.length)), "1301");
    EXPECT_EQ(bench.File(0x1301).content, certificate);
    // The record: the common name cut to 16, key usage C0 (its last byte;
    // none before), 20, the purposes 0x0085 little-endian, kind 2
    // (non-repudiation).
    const Bytes name(reinterpret_cast<const uint8_t*>("A Rather Long Co"),
                     reinterpret_cast<const uint8_t*>("A Rather Long Co") + 16);
    // Sixteen bytes of name and thirteen more make a record of 29 bytes. In the key usage,
    // digitalSignature is 80 and nonRepudiation 40, together C0.
    const Bytes record = cardsim::Concat(name, FromHex("C0 00 20 85 00 02 00 00 00 00 00 00 00"));
    EXPECT_EQ(ToHex(bench.File(0x1411).content), ToHex(record));
    // The same record is also kept in the common directory file, one after the other by pocket:
    // pocket 1 has bytes 29 to 57. Both places have to agree.
    EXPECT_EQ(ToHex(Bytes(bench.File(bp::kPocketDirectory).content.begin() + 29,
                          bench.File(bp::kPocketDirectory).content.begin() + 58)),
              ToHex(record));
    EXPECT_EQ(bench.File(bp::kDefaultPocket).content, Bytes{0x01});
    EXPECT_EQ(bench.State(1), 5u) << "the import finished";
    EXPECT_EQ(bench.profile->defaultPocket, 1u);
    // The user file gets the part of the e-mail address before the @ sign.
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
    // Clears the writes of the import above, so that the count below belongs to the refused one.
    bench.card->ClearLog();
    // No pocket holds a matching key, so the answer is that there is no room, and nothing was
    // written on the way to it.
    EXPECT_EQ(bench.profile->CreateCertificate(CKC_X_509, nullptr, nullptr, &strangerValue, 0, &pin, &path),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(bench.Changes(), 0u);
}

TEST(ProfileBuypassChanges, UpincChangesNothingAndAFullRoleHasNoPocketForANewKey)
{
    // Sets the role byte of pocket 1, at offset 18, to 2. The pocket then belongs to UPINC, and
    // the key 1201 used below is in that role's own pocket.
    Bench bench([](cardsim::Card& card)
                { cardsim::BuypassApplication(card)->Child(bp::kPocketTable)->content[1 + 14 + 3] = 2; });
    PinRecord upinc = Pin(CARD_PIN_USER2, bp::kUpinc);
    // A valid certificate from pocket 0, so that the refusal is due to the PIN and not to the
    // data.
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
    // All five calls failed before sending a command that changes the card, so no pocket is left
    // half altered.
    EXPECT_EQ(bench.Changes(), 0u);

    // UPINO's pockets: 0 active, 2 empty.  The first generation takes pocket
    // 2; then the role is full.
    PinRecord upino = Pin(CARD_PIN_USER1, bp::kUpino);
    // An id that matches no pocket: the 02 found afterwards can only come from the profile, which
    // replaces the requested id with the pocket number.
    uint8_t id = 0xEE;
    ProfileBytes asked{1, &id};
    record.keySize = 1024;
    ASSERT_EQ(bench.profile->GenerateKeyPair(CKK_RSA, &asked, nullptr, nullptr, 0, kObjectKeyRead, &upino,
                                             &record, &publicPath, &privatePath),
              CKR_OK);
    EXPECT_EQ(ToHex(Bytes(privatePath.path, privatePath.path + privatePath.length)), "1202");
    EXPECT_EQ(ToHex(Bytes(asked.data, asked.data + asked.length)), "02") << "the key's id is its pocket";
    // State 4 is a pocket with a key but without a certificate; removing a certificate leads to
    // the same state in the next test.
    EXPECT_EQ(bench.State(2), 4u);
    // The size is in bytes: 1024 bits are 128.
    EXPECT_EQ(bench.card->FindKey(2)->Size(), 128u);
    // Pocket 0 is in use, pocket 2 was just filled and pocket 1 belongs to the other role, so
    // UPINO has no free pocket left.
    EXPECT_EQ(bench.profile->GenerateKeyPair(CKK_RSA, nullptr, nullptr, nullptr, 0, kObjectKeyRead, &upino,
                                             &record, &publicPath, &privatePath),
              CKR_DEVICE_MEMORY);
    // Only keys made on the card.
    Bench other;
    // This card still has its empty pocket 2, so the refusal comes from the flags, 0 in place of
    // kObjectKeyRead, and not from a lack of room.
    EXPECT_EQ(other.profile->GenerateKeyPair(CKK_RSA, nullptr, nullptr, nullptr, 0, 0, &upino, &record,
                                             &publicPath, &privatePath),
              CKR_FUNCTION_FAILED);
}

TEST(ProfileBuypassChanges, RemovalEmptiesPocketsAndAResetGoesOnPastAPocketThatRefuses)
{
    Bench bench;
    PinRecord upino = Pin(CARD_PIN_USER1, bp::kUpino);
    CardPath cert = profile_test::PathOf("1300");
    // Removing a certificate clears four things: its file, the pocket's directory record, the
    // state, which goes back to 4 because the key stays, and the default pocket if it was this
    // one. FF there means none.
    ASSERT_EQ(bench.profile->DestroyCertificate(&cert, &upino), CKR_OK);
    EXPECT_TRUE(bench.File(0x1300).content.empty());
    EXPECT_EQ(bench.State(0), 4u);
    EXPECT_EQ(bench.File(0x1410).content, Bytes(29, 0x00));
    EXPECT_EQ(bench.File(bp::kDefaultPocket).content, Bytes{0xFF})
        << "the default pocket lost its certificate";
    CardPath publicKey = profile_test::PathOf("1200");
    // A public key cannot be removed on its own, as it belongs to the pocket's key pair. An empty
    // path, by contrast, names nothing to remove and succeeds.
    EXPECT_EQ(bench.profile->DestroyPublicKey(&publicKey, &upino), CKR_FUNCTION_FAILED);
    CardPath none;
    EXPECT_EQ(bench.profile->DestroyPublicKey(&none, &upino), CKR_OK);
    // The table has pockets 0 to 2, so 1203 names a pocket that does not exist.
    CardPath outside = profile_test::PathOf("1203");
    EXPECT_EQ(bench.profile->DestroyPrivateKey(&outside, &upino), CKR_FUNCTION_FAILED);

    // Pocket 1's key file is gone: its removal fails, pocket 0 is emptied
    // all the same, and the reset answers the failure.
    Bench reset([](cardsim::Card& card) { cardsim::BuypassApplication(card)->RemoveChild(0x1201); });
    // The code itself is not fixed, only that it is a failure. The caller has to expect a card
    // that is partly emptied: pocket 0 is at 0 while pocket 1 still stands at 4.
    const CK_RV rv = reset.profile->ResetToken(&upino);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_EQ(reset.State(0), 0u);
    EXPECT_TRUE(reset.File(0x1300).content.empty());
    EXPECT_EQ(reset.State(1), 4u);
    // The same reset on an unaltered card empties both pockets, which shows that the failure above
    // came from the removed file.
    Bench whole;
    EXPECT_EQ(whole.profile->ResetToken(&upino), CKR_OK);
    EXPECT_EQ(whole.State(0), 0u);
    EXPECT_EQ(whole.State(1), 0u);
    EXPECT_TRUE(List(*whole.profile, 0).empty());
}

// ---- Card status, requests and PIN change dates ------------------------------------------------

// The commands of the log with the instruction (class A0 or 00).
size_t CommandsOf(const cardsim::Card& card, uint8_t ins)
{
    // Compares only the second byte, so the class does not matter. The log holds what was sent
    // since the last ClearLog.
    size_t n = 0;
    for (const cardsim::Exchange& e : card.Log())
        if (e.command.size() > 1 && e.command[1] == ins)
            ++n;
    return n;
}

// FF FF and a last byte do not name a file on the card but a value the profile puts together: 02
// the update count, 04 the requests, 05 the change date of the PIN type given as reference.
CardPath StatusPath(uint8_t last, uint8_t reference = 0)
{
    const uint8_t bytes[] = {0xFF, 0xFF, last};
    CardPath path;
    path.SetPath(bytes, sizeof bytes);
    path.reference = reference;
    return path;
}

// Returns the bytes as a string, or "rv" and the code, so one comparison covers both outcomes. The
// room is what the profile is told it may fill and must not exceed the 64 bytes of the buffer.
std::string ReadPseudo(CProfileBuypass& profile, uint8_t last, uint8_t reference = 0, uint64_t room = 64)
{
    uint8_t out[64] = {};
    CardSpan span{room, out};
    CardPath path = StatusPath(last, reference);
    PinRecord none;
    const CK_RV rv = profile.ReadObjectData(&path, &span, &none, 0);
    if (rv != CKR_OK)
        return "rv " + std::to_string(rv);
    return std::string(reinterpret_cast<const char*>(out), span.length);
}

// A fixed clock for the PIN change dates.
time_t g_testNow = 1766102400; // 2025-12-19 00:00:00 UTC
// A plain function, since SetClock is handed a function and a lambda with captures would not fit.
// It does not advance, so a date written during a test equals the expected text to the second.
time_t TestClock()
{
    return g_testNow;
}

// The clock is shared by all profiles through a static method. The destructor removes it even when
// an ASSERT leaves the test early, so later tests do not run on the fixed time.
struct ClockGuard
{
    ClockGuard() { CProfileBuypass::SetClock(TestClock); }
    ~ClockGuard() { CProfileBuypass::SetClock(nullptr); }
};

// Fifteen characters and the terminator fill the buffer exactly. The test clock's time gives
// 20251219000000Z.
std::string UtcText(time_t when)
{
    char text[16];
    struct tm parts;
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
}

// The two-part form ends the recursion of the template below; with exactly two arguments the
// compiler prefers it.
Bytes Join(const Bytes& a, const Bytes& b)
{
    return cardsim::Concat(a, b);
}

// Joins the first two parts and calls itself with one part fewer, so three parts take one step
// before the plain form finishes.
template <typename... More> Bytes Join(const Bytes& a, const Bytes& b, const More&... more)
{
    return Join(cardsim::Concat(a, b), more...);
}

// The public data record of the given elements, zero-filled to 100 bytes.
Bytes PublicRecord(const Bytes& elements)
{
    // The product alone gives 30 07 13 05 56 65 78 6C 6F, nine bytes, and 91 zeros. Elements that
    // passed 98 bytes would be cut by the resize.
    Bytes out = cardsim::Tlv(0x30, elements);
    out.resize(100, 0x00);
    return out;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST(ProfileBuypassStatus, TheStatusFileGivesTheStatusAreaAndTheCounterHandedToTheCache)
{
    // The first byte holds the requests; the second holds the card type in its low bits and the
    // unlock bits above: 06 is type 2 with unlock 04, 09 is type 1 with unlock 08. From seven
    // bytes on there is an update count: 07 03 04 01 02 reads as 00 07, then 04 03 and 02 01 with
    // each pair swapped, and its last two bytes give the counter 0x0102.
    struct Case
    {
        const char* file;
        bool read;
        uint8_t type, unlock, request;
        const char* updateCount; // FF FF 02 as hex
        uint32_t counter;
    };
    const Case cases[] = {
        // Two to six bytes: a zero freshness block.
        {"01 06", true, 2, 0x04, 1, "000000000000", 0},
        {"03 09 05 06 07 08", true, 1, 0x08, 3, "000000000000", 0},
        {"00 01 07 03 04 01 02", true, 1, 0, 0, "000704030201", 0x0102},
        {"01", false, 0, 0, 0, "000000000000", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        Bench bench(
            [&c](cardsim::Card& card)
            { cardsim::BuypassApplication(card)->Child(bp::kCardStatus)->content = FromHex(c.file); });
        EXPECT_EQ(bench.profile->statusRead, c.read);
        EXPECT_EQ(bench.profile->cardType, c.type);
        EXPECT_EQ(bench.profile->unlockBits, c.unlock);
        EXPECT_EQ(bench.profile->requestStatus, c.request);
        const std::string block = ReadPseudo(*bench.profile, 0x02);
        EXPECT_EQ(ToHex(Bytes(block.begin(), block.end())), c.updateCount);
        if (c.read)
        {
            // Exactly one call during Initialize, also where the file is too short for a counter
            // and 0 is handed over. A status that could not be read makes no call.
            ASSERT_EQ(bench.cache.counters.size(), 1u);
            EXPECT_EQ(bench.cache.counters[0], c.counter);
        }
        else
            EXPECT_TRUE(bench.cache.counters.empty());
    }
    // The block has six bytes, so a room of five is refused.
    Bench small;
    EXPECT_EQ(ReadPseudo(*small.profile, 0x02, 0, 5), "rv " + std::to_string(CKR_BUFFER_TOO_SMALL));

    // Below application version 5 the card has no status.
    Bench old(
        [](cardsim::Card& card)
        {
            cardsim::File* dir = card.Files().Mf().Child(0x2F00);
            Bytes aid = FromHex(bp::kAid);
            // The ninth byte of the identifier is the application version. Setting it to 4 must
            // stop the profile from reading the status, although the file is on the card.
            aid[8] = 4;
            dir->records[0] =
                cardsim::Tlv(0x61, Join(cardsim::Tlv(0x4F, aid), cardsim::Tlv(0x50, Text("Old"))));
        });
    EXPECT_FALSE(old.profile->statusRead);
    EXPECT_TRUE(old.cache.counters.empty());
}

TEST(ProfileBuypassStatus, WithoutStatusTheCertificateTailsDecideOnlyAboveADayOfValidity)
{
    profile_test::ProfileSettingsGuard settings;
    // One byte is too short for a status, so the profile has to judge the cache by the
    // certificates instead.
    const auto noStatus = [](cardsim::Card& card)
    { cardsim::BuypassApplication(card)->Child(bp::kCardStatus)->content = FromHex("01"); };
    Bench bench(noStatus);
    ASSERT_FALSE(bench.profile->statusRead);
    // The certificate cached as read, then changed on the card.
    CardPath certificate;
    const uint8_t fid[] = {0x13, 0x00};
    certificate.SetPath(fid, 2);
    Bytes content = bench.File(0x1300).content;
    const CardSpan cached{content.size(), content.data()};
    // Cached and stored content are equal at this point, so a comparison can find a difference
    // only after the change further down.
    ASSERT_EQ(bench.profile->WriteCachedFile(&certificate, &cached, false), CKR_OK);

    EXPECT_FALSE(bench.profile->CheckUpdateCounter());
    EXPECT_TRUE(bench.card->Log().empty()) << "a validity of one day sends nothing";

    // 2880 is two days of 1440 minutes, which takes the validity above the one day that sends
    // nothing.
    ProfileGlobalSettings().cacheValidity = 2880;
    EXPECT_FALSE(bench.profile->CheckUpdateCounter()) << "the tails agree";
    // The answer is the same false as before, but this time it rests on reading the card.
    EXPECT_GE(CommandsOf(*bench.card, 0xB0), 1u);
    EXPECT_TRUE(bench.cache.log.empty());

    // Flips one bit of the last byte. The length stays the same, so only a comparison of the
    // content at the end can notice it; the answer true goes with dropping this card from the
    // cache.
    bench.File(0x1300).content.back() ^= 0x01;
    EXPECT_TRUE(bench.profile->CheckUpdateCounter());
    EXPECT_EQ(bench.cache.log, std::vector<std::string>{"RemoveCard"});
}

TEST(ProfileBuypassRequests, EntriesComeFromTheCardAndOnlyChangedOnesAreSent)
{
    Bench bench(
        [](cardsim::Card& card)
        {
            // The bits of pockets 0 and 1 are set, but the card has no
            // request to give for them.
            cardsim::BuypassApplication(card)->Child(bp::kCardStatus)->content = FromHex("03 01");
        });
    PinRecord pin = Pin(CARD_PIN_USER1, bp::kUpino);
    // Four pockets of nine bytes each: a request code and eight bytes of data.
    uint8_t stored[36];
    // One byte less than the 36 needed, which is refused. The length is set again below, as it
    // tells the room on the way in and the size on the way out.
    uint64_t length = 35;
    EXPECT_EQ(bench.profile->ReadRequestInfo(stored, &length), CKR_ATTRIBUTE_VALUE_INVALID);
    length = sizeof stored;
    ASSERT_EQ(bench.profile->ReadRequestInfo(stored, &length), CKR_OK);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(ToHex(Bytes(stored, stored + 36)), "FF0000000000000000"
                                                 "FF0000000000000000"
                                                 "FF0000000000000000"
                                                 "FF0000000000000000")
        << "a bit without an answer and clear bits give FF";

    // Starts from four entries with code FF, meaning no request, just as the card was read; then
    // only the entry of pocket 1, at offset 9, is filled.
    Bytes value(36, 0x00);
    for (int i = 0; i < 4; ++i)
        value[9 * i] = 0xFF;
    const Bytes request = FromHex("02 11 22 33 44 55 66 77 88");
    std::copy(request.begin(), request.end(), value.begin() + 9);
    // A value of 35 bytes is refused before its entries are looked at; with 36 the same data is
    // accepted.
    ProfileBytes bytes{35, value.data()};
    CardPath path = StatusPath(0x04);
    EXPECT_EQ(bench.profile->SetValue(0, &path, &bytes, &pin), CKR_ATTRIBUTE_VALUE_INVALID);
    bytes.length = 36;
    bench.card->ClearLog();
    ASSERT_EQ(bench.profile->SetValue(0, &path, &bytes, &pin), CKR_OK);
    EXPECT_EQ(CommandsOf(*bench.card, 0x50), 1u) << "only pocket 1 changed";
    // Bit 1 belongs to pocket 1. It has to be set both in the profile's copy and in the first byte
    // of the card's status file.
    EXPECT_EQ(bench.profile->requestStatus & 0x02, 0x02);
    EXPECT_EQ(bench.File(bp::kCardStatus).content[0] & 0x02, 0x02);

    // Read back from the card: the card's answer for pocket 1.
    bench.profile->ReadStatusInfo();
    ASSERT_EQ(bench.profile->ReadRequestInfo(stored, &length), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(stored + 9, stored + 18)), ToHex(request));

    bench.card->ClearLog();
    // The same 36 bytes again: each entry is compared with what the profile holds, and nothing
    // differs.
    ASSERT_EQ(bench.profile->SetValue(0, &path, &bytes, &pin), CKR_OK);
    EXPECT_EQ(CommandsOf(*bench.card, 0x50), 0u) << "unchanged entries send nothing";

    // The data changes along with the code, so the entry cannot pass as unchanged and the code
    // must be judged.
    value[9] = 0x10;
    value[10] = 0x99;
    EXPECT_EQ(bench.profile->SetValue(0, &path, &bytes, &pin), CKR_ATTRIBUTE_VALUE_INVALID)
        << "a reserved request code";
    value[9] = 0xFF;
    // Together with the code FF the eight zeros bring the entry back to the form of a pocket
    // without a request.
    std::fill(value.begin() + 10, value.begin() + 18, 0x00);
    ASSERT_EQ(bench.profile->SetValue(0, &path, &bytes, &pin), CKR_OK);
    EXPECT_EQ(bench.profile->requestStatus & 0x02, 0) << "FF removes the request";
    EXPECT_EQ(bench.File(bp::kCardStatus).content[0] & 0x02, 0);

    // Two refusals of different cause: first a path whose last byte cannot be set, then the right
    // path with 1 in place of 0 as the first argument.
    CardPath other = StatusPath(0x03);
    EXPECT_EQ(bench.profile->SetValue(0, &other, &bytes, &pin), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bench.profile->SetValue(1, &path, &bytes, &pin), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(ProfileBuypassPublicData, TheRecordDecodesAndEncodesAsItsElementsSay)
{
    // Tag 13 is the product and has to come first. Tags 80, 81 and 82 fill the date slots 0, 1 and
    // 2, and 04 is the octet string at the end.
    const Bytes product = cardsim::Tlv(0x13, Text("Vexlo"));
    const Bytes date1 = cardsim::Tlv(0x80, Text("20250101120000Z"));
    const Bytes date4 = cardsim::Tlv(0x82, Text("20240101120000Z"));
    // One character short of the 15 a date needs. The element is passed over and its slot stays
    // empty, but the record as a whole still decodes.
    const Bytes shortDate = cardsim::Tlv(0x81, Text("2025010112000Z"));
    // Contains zero, FF and the values of the tags 30, 80 and 13, which must be carried along as
    // data and not be read as elements.
    const Bytes octets = cardsim::Tlv(0x04, FromHex("00 FF 30 80 13"));
    struct Case
    {
        const char* name;
        Bytes record;
        bool decodes;
        const char* dates[3];
        size_t octetsLength;
    };
    const char* none = "00000000000000Z";
    const Case cases[] = {
        {"only the product", PublicRecord(product), true, {none, none, none}, 0},
        {"dates 1 and 4, octets",
         PublicRecord(Join(product, date1, date4, octets)),
         true,
         {"20250101120000Z", none, "20240101120000Z"},
         5},
        {"a 14-character date",
         PublicRecord(Join(product, date1, shortDate)),
         true,
         {"20250101120000Z", none, none},
         0},
        {"out of order ends the reading",
         PublicRecord(Join(product, date4, date1)),
         true,
         {none, none, "20240101120000Z"},
         0},
        {"first element not the product", PublicRecord(Join(date1, product)), false, {none, none, none}, 0},
        {"an element past the record",
         FromHex("30 08 13 05 56 65 78 6C 6F 80 20"),
         false,
         {none, none, none},
         0},
        {"the outer length past the bytes",
         FromHex("30 50 13 05 56 65 78 6C 6F"),
         false,
         {none, none, none},
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BuypassPublicRefs refs;
        EXPECT_EQ(CProfileBuypass::DecodePublicData(c.record.data(), c.record.size(), &refs), c.decodes);
        // After a failure the references say nothing, so there is no more to compare.
        if (!c.decodes)
            continue;
        for (int i = 0; i < 3; ++i)
        {
            // The references are offsets and lengths into the record's bytes, not copies, so the
            // record must outlive them. A length of 15 marks a date that is present.
            const bool valid = refs.dates[i].length == 15;
            const std::string got =
                valid ? std::string(reinterpret_cast<const char*>(c.record.data()) + refs.dates[i].offset, 15)
                      : none;
            EXPECT_EQ(got, c.dates[i]) << "date " << i;
        }
        EXPECT_EQ(refs.octets.length, c.octetsLength);
        // Encoded again: the same elements, the octet string byte for byte.
        uint8_t out[100] = {};
        uint8_t work[80];
        uint64_t length = 0;
        // The encoder copies the elements from the old record by their references. The work area
        // of 80 bytes is the limit for the whole encoding, even though the output has 100.
        ASSERT_TRUE(CProfileBuypass::EncodePublicData(c.record.data(), refs, out, &length, work));
        BuypassPublicRefs again;
        // Decodes only the bytes the encoder reports as used, so the length it gives is checked as
        // well.
        ASSERT_TRUE(CProfileBuypass::DecodePublicData(out, length, &again));
        EXPECT_EQ(ToHex(Bytes(out + again.octets.offset, out + again.octets.offset + again.octets.length)),
                  ToHex(Bytes(c.record.data() + refs.octets.offset,
                              c.record.data() + refs.octets.offset + refs.octets.length)));
        EXPECT_EQ(ToHex(Bytes(out + again.product.offset, out + again.product.offset + 5)),
                  ToHex(Text("Vexlo")));
    }

    // Three dates and an octet string of 18 bytes make exactly 80 bytes; 19
    // do not fit.
    for (const size_t n : {18u, 19u})
    {
        // The product takes 7 bytes, three dates 17 each and the octet string 2 + n. For 18 that
        // is 7 + 51 + 20 = 78, and the outer tag and length make 80; for 19 it is 81, and the
        // encoder refuses.
        const Bytes record = PublicRecord(Join(product, date1, cardsim::Tlv(0x81, Text("20250101120000Z")),
                                               date4, cardsim::Tlv(0x04, Bytes(n, 0xA5))));
        BuypassPublicRefs refs;
        ASSERT_TRUE(CProfileBuypass::DecodePublicData(record.data(), record.size(), &refs));
        uint8_t out[100] = {};
        uint8_t work[80];
        uint64_t length = 0;
        EXPECT_EQ(CProfileBuypass::EncodePublicData(record.data(), refs, out, &length, work), n == 18) << n;
        if (n == 18)
        {
            EXPECT_EQ(length, 80u);
        }
    }
}

TEST(ProfileBuypassPinDates, APinChangeWritesTheDateAndAnOldDateExpiresThePin)
{
    profile_test::ProfileSettingsGuard settings;
    ClockGuard clock;
    // Has to be set before a Bench is made: the profile reads the public data only if PINs expire.
    ProfileSetPinExpire("90");
    const time_t now = g_testNow;
    struct Case
    {
        const char* name;
        int64_t ageDays; // -1: no date
        bool expired;
    };
    // The limit is 90 days. A record without a date counts as expired, so a card whose PIN was
    // never changed asks for a change.
    const Case cases[] = {{"91 days", 91, true}, {"89 days", 89, false}, {"no date", -1, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes elements = cardsim::Tlv(0x13, Text("Vexlo"));
        if (c.ageDays >= 0)
            elements = Join(elements, cardsim::Tlv(0x80, Text(UtcText(now - c.ageDays * 86400))));
        Bench bench(
            [&elements](cardsim::Card& card)
            { cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content = PublicRecord(elements); });
        PinInfo info;
        ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
        EXPECT_EQ((info.flags & PIN_FLAG_EXPIRED) != 0, c.expired);
        EXPECT_EQ(bench.profile->IsPinExpired(CARD_PIN_USER1), c.expired);
        // The fourth user type has no date slot in the record and does not expire.
        EXPECT_FALSE(bench.profile->IsPinExpired(CARD_PIN_USER4));
    }

    // A change of the PIN writes now into the record, behind the product.
    Bench bench;
    PinRecord oldPin = Pin(CARD_PIN_USER1, bp::kUpino);
    PinRecord newPin = Pin(CARD_PIN_USER1, bp::kUpino, "4321");
    // The old PIN is verified first, so the card is logged in when the change also writes the
    // public data.
    ASSERT_EQ(bench.profile->VerifyPin(&oldPin, true), CKR_OK);
    ASSERT_EQ(bench.profile->ChangePin(&oldPin, &newPin), CKR_OK);
    const Bytes written = bench.File(bp::kPublicData).content;
    // The whole file of 100 bytes is compared: product, date with tag 80 for the first user PIN,
    // then zeros.
    EXPECT_EQ(ToHex(written), ToHex(PublicRecord(Join(cardsim::Tlv(0x13, Text("Vexlo")),
                                                      cardsim::Tlv(0x80, Text(UtcText(now)))))));
    EXPECT_EQ(ReadPseudo(*bench.profile, 0x05, CARD_PIN_USER1), UtcText(now));
    // A PIN type without a date reads as fourteen zeros and a Z, not as an error. A date needs 15
    // bytes, so a room of 14 is refused.
    EXPECT_EQ(ReadPseudo(*bench.profile, 0x05, CARD_PIN_USER4), "00000000000000Z");
    EXPECT_EQ(ReadPseudo(*bench.profile, 0x05, CARD_PIN_USER1, 14),
              "rv " + std::to_string(CKR_BUFFER_TOO_SMALL));
    EXPECT_FALSE(bench.profile->IsPinExpired(CARD_PIN_USER1));
    // A new profile reads it back from the card.
    Bench second([&written](cardsim::Card& card)
                 { cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content = written; });
    EXPECT_EQ(ReadPseudo(*second.profile, 0x05, CARD_PIN_USER1), UtcText(now));
}

TEST(ProfileBuypassPinDates, SettingUpdateCountRemovesTheDatesAndABadRecordIsReplaced)
{
    profile_test::ProfileSettingsGuard settings;
    ClockGuard clock;
    ProfileSetPinExpire("90");
    const Bytes product = cardsim::Tlv(0x13, Text("Vexlo"));
    const Bytes octets = cardsim::Tlv(0x04, FromHex("01 02 03"));
    Bench bench(
        [&](cardsim::Card& card)
        {
            cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content =
                PublicRecord(Join(product, cardsim::Tlv(0x81, Text("20250101120000Z")), octets));
        });
    PinRecord pin = Pin(CARD_PIN_USER1, bp::kUpino);
    ASSERT_EQ(bench.profile->VerifyPin(&pin, true), CKR_OK);
    // Setting the update count with an empty value is the way to clear the dates; it does not
    // write a count.
    CardPath path = StatusPath(0x02);
    ProfileBytes empty;
    ASSERT_EQ(bench.profile->SetValue(0, &path, &empty, &pin), CKR_OK);
    // The date element is gone and the octet string has moved up directly behind the product,
    // unchanged.
    EXPECT_EQ(ToHex(bench.File(bp::kPublicData).content), ToHex(PublicRecord(Join(product, octets))));

    // A record that does not start with the product gives no dates; the
    // next date replaces it whole.
    Bench bad(
        [](cardsim::Card& card)
        {
            cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content = PublicRecord(
                Join(cardsim::Tlv(0x80, Text("20250101120000Z")), cardsim::Tlv(0x13, Text("Other"))));
        });
    EXPECT_TRUE(bad.profile->IsPinExpired(CARD_PIN_USER1));
    PinRecord badPin = Pin(CARD_PIN_USER1, bp::kUpino);
    ASSERT_EQ(bad.profile->VerifyPin(&badPin, true), CKR_OK);
    // Called directly rather than through a PIN change. The second user type has tag 81.
    bad.profile->SetLastPinUpdate(CARD_PIN_USER2);
    // Nothing of the bad record survives: the product is the profile's own text and not "Other",
    // and the old date in front of it is gone.
    EXPECT_EQ(ToHex(bad.File(bp::kPublicData).content),
              ToHex(PublicRecord(Join(product, cardsim::Tlv(0x81, Text(UtcText(g_testNow)))))));
}

TEST(ProfileBuypassPinDates, ARecordWhoseEncodingPassesItsRoomIsNotWrittenOver)
{
    profile_test::ProfileSettingsGuard settings;
    ClockGuard clock;
    ProfileSetPinExpire("90");
    // Product, two dates and 19 octets: 62 bytes; a third date would make 81.
    const Bytes record =
        PublicRecord(Join(cardsim::Tlv(0x13, Text("Vexlo")), cardsim::Tlv(0x80, Text("20250101120000Z")),
                          cardsim::Tlv(0x81, Text("20250101120000Z")), cardsim::Tlv(0x04, Bytes(19, 0x5A))));
    Bench bench([&record](cardsim::Card& card)
                { cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content = record; });
    // The elements are 7 + 17 + 17 + 21 = 62 bytes. A third date adds 17 and the outer tag and
    // length 2, which makes 81, one more than the encoder's 80.
    ASSERT_EQ(bench.profile->publicRefs.octets.length, 19u);
    PinRecord pin = Pin(CARD_PIN_USER1, bp::kUpino);
    ASSERT_EQ(bench.profile->VerifyPin(&pin, true), CKR_OK);
    bench.card->ClearLog();
    bench.profile->SetLastPinUpdate(CARD_PIN_USER3);
    // The encoding is complete before the first write, so a record that does not fit leaves the
    // file untouched.
    EXPECT_EQ(bench.Changes(), 0u);
    EXPECT_EQ(ToHex(bench.File(bp::kPublicData).content), ToHex(record));
    // The refused date is not kept in memory either, so the profile and the card still agree.
    EXPECT_EQ(ReadPseudo(*bench.profile, 0x05, CARD_PIN_USER3), "00000000000000Z") << "the record kept";
    // The record as read still fits and is written as it was.
    EXPECT_EQ(bench.profile->WritePublicData(), CKR_OK);
    EXPECT_EQ(ToHex(bench.File(bp::kPublicData).content), ToHex(record));

    // Elements that run past the 100 bytes leave no reference.
    Bytes past = FromHex("30 10 13 05 56 65 78 6C 6F 80 0F");
    past.resize(100, 0x00);
    // The outer length now claims 127 bytes of a file that has 100. The product itself would be
    // readable, but the record is refused as a whole and no reference is kept.
    past[1] = 0x7F;
    Bench bad([&past](cardsim::Card& card)
              { cardsim::BuypassApplication(card)->Child(bp::kPublicData)->content = past; });
    EXPECT_EQ(bad.profile->publicRefs.product.length, 0u);
    EXPECT_TRUE(bad.profile->IsPinExpired(CARD_PIN_USER1));
}

TEST(ProfileBuypassPinDates, WithoutExpiryTheRecordIsNeitherReadNorWritten)
{
    profile_test::ProfileSettingsGuard settings;
    ClockGuard clock;
    Bench bench;
    const Bytes before = bench.File(bp::kPublicData).content;
    PinRecord oldPin = Pin(CARD_PIN_USER1, bp::kUpino);
    PinRecord newPin = Pin(CARD_PIN_USER1, bp::kUpino, "4321");
    // The change itself works as usual; only the writing of the date is left out when no expiry is
    // set.
    ASSERT_EQ(bench.profile->ChangePin(&oldPin, &newPin), CKR_OK);
    EXPECT_EQ(bench.File(bp::kPublicData).content, before);
    // A PIN without a date counts as expired only while an expiry is configured.
    EXPECT_FALSE(bench.profile->IsPinExpired(CARD_PIN_USER1));
    EXPECT_EQ(bench.profile->publicRefs.product.length, 0u) << "not read";
}

} // namespace
} // namespace buypass_profile_test

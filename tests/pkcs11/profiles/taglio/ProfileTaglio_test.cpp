// The Taglio profile over the simulated Taglio applet in process: the
// token data, the container count of the resources property, key creation
// into containers, certificates making their container the default, the
// refused public-key deletion, SetId without a write, the always-user rule
// of data objects and the reset, which keeps deleting past a refused key
// deletion and reports it.
#include "pkcs11/cards/taglio/CCardTaglio.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/taglio/CProfileTaglio.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/taglio/TaglioCard.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace taglio_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Borrows the characters without copying them. The string must outlive the result and stay
// unchanged, so the tests keep such strings in named variables.
ProfileBytes Of(const std::string& text)
{
    return ProfileBytes{text.size(), reinterpret_cast<const uint8_t*>(text.data())};
}

// A literal, which outlives the bytes that point at it.
ProfileBytes Of(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// The whole stack in process: the card's state, the simulated card, the reader, the driver and the
// profile on top. The constructor only prepares the surroundings and the card; Load builds the
// rest. Between the two a test can change the state and have the profile start from it.
struct Bench
{
    Bench()
    {
        // Configuration, registry and cache are moved into the temporary folder before any layer
        // is built, so settings of the machine running the tests do not reach the profile and
        // nothing is left behind between benches.
        environment.Set("uvnconfiglocal", folder.Path() + "/local.cfg");
        environment.Set("UVN_CONFIG_GLOBAL", folder.Path() + "/global.cfg");
        environment.Set("UVN_REGISTRY", folder.Path() + "/registry");
        environment.Set("XDG_CACHE_HOME", folder.Path() + "/cache");
        std::ofstream(folder.Path() + "/global.cfg") << "[SmartCardReader]\nDetect=0\n";
        std::ofstream(folder.Path() + "/local.cfg") << "";
        // The state comes back through the pointer and is shared with the card: tests look into it
        // to see what was really written, and change it to make the card behave differently.
        card = cardsim::MakeTaglioCard(&state);
    }
    // Builds the layers from the bottom up, since each needs the one below: the opened reader
    // yields the answer-to-reset, the driver is made from it, and the factory picks a profile for
    // the driver.
    CK_RV Load()
    {
        reader = std::make_unique<cardsim::SimReader>(card.get());
        if (!reader->Initialize())
            return CKR_DEVICE_ERROR;
        uint8_t atr[64];
        // Goes in as the size of the buffer and comes back as the length of the answer-to-reset.
        uint64_t atrLength = sizeof atr;
        CK_RV rv = reader->Open(atr, &atrLength, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        driver.reset(static_cast<CCardTaglio*>(CreateCardTaglio(reader.get(), atr, atrLength).release()));
        driver->Initialize(atr, atrLength);
        ProfileDetection run;
        CProfile* made = CreateProfile(driver.get(), &cache, 0, run);
        // The factory may choose another profile, in which case the cast gives null and nothing
        // owns the object yet. It is then deleted by hand and the load fails.
        profile.reset(dynamic_cast<CProfileTaglio*>(made));
        if (!profile)
        {
            delete made;
            return CKR_FUNCTION_FAILED;
        }
        return profile->Initialize();
    }
    PinRecord User()
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>(cardsim::taglio::kUserPinValue), 4);
        return pin;
    }
    // A key made on the card under the id; its path.
    CK_RV MakeKey(const std::string& id, CardPath* path, uint64_t flags = kObjectSign)
    {
        PinRecord pin = User();
        CardKeyRecord key;
        // The card generates the key pair itself. The exponent is 01 00 01, that is 65537; its
        // middle byte is not set here and relies on the record starting out zeroed.
        key.generateOnCard = 1;
        key.keySize = 1024;
        key.publicExponentLength = 3;
        key.publicExponent[0] = 1;
        key.publicExponent[2] = 1;
        const ProfileBytes name = Of(id);
        uint64_t f = flags;
        return profile->CreatePrivateKey(CKK_RSA, nullptr, &name, &key, &f, &pin, path);
    }
    // Collects the ids until a load no longer returns CKR_OK. An error ends the list just as its
    // regular end does, so an empty result alone does not tell the two apart.
    std::vector<std::string> PrivateKeyIds()
    {
        std::vector<std::string> ids;
        uint64_t counter = 0;
        for (;;)
        {
            uint64_t type = 0;
            CardPath path;
            ProfileBytes id, label;
            uint64_t flags = 0;
            if (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr) != CKR_OK)
                return ids;
            // Copied at once, because the profile's bytes are only borrowed and the next round
            // loads another key.
            ids.emplace_back(reinterpret_cast<const char*>(id.data), id.length);
        }
    }
    // Returns a copy of the file as the card holds it, past the profile and its cache. A missing
    // file makes at() throw, which fails the test.
    Bytes Stored(const std::string& name) const
    {
        return state->files.at(cardsim::taglio::FileName(name)).content;
    }
    // Counts the logged commands whose hex text begins with the header; rfind with position 0
    // matches at the start only. The log grows until ClearLog, so clear it first to count a single
    // operation.
    size_t CommandsOf(const std::string& header) const
    {
        size_t n = 0;
        for (const cardsim::Exchange& e : card->Log())
            n += ToHex(e.command).rfind(header, 0) == 0 ? 1 : 0;
        return n;
    }

    // The order matters: members are destroyed from the bottom up, so the profile goes before the
    // driver, cache, reader and card it works on, and the folder goes last.
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    std::shared_ptr<cardsim::taglio::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    profile_test::FakeCache cache;
    std::unique_ptr<CCardTaglio> driver;
    std::unique_ptr<CProfileTaglio> profile;
};

// Reads the token's fixed texts, then makes one signature and one encryption key and follows them
// from the returned paths through the key list to the container map stored on the card.
TEST(ProfileTaglio, TheTokenShowsItsTextsSerialAndKeysByContainerName)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    char label[32];
    ASSERT_EQ(bench.profile->GetTokenLabel(CARD_PIN_USER1, label, sizeof label, true), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), "Taglio SCA" + std::string(22, ' '));
    char maker[32];
    ASSERT_EQ(bench.profile->GetManufacturerId(maker, sizeof maker), CKR_OK);
    EXPECT_EQ(std::string(maker, 10), "Taglio LLC");
    char serial[16];
    ASSERT_EQ(bench.profile->GetSerialNumberPadded(serial, sizeof serial), CKR_OK);
    // The 16-byte serial field holds the end of the card id, from its 17th character on.
    EXPECT_EQ(std::string(serial, 16), std::string(cardsim::taglio::kCardId).substr(16));
    EXPECT_EQ(bench.profile->containerCount, 16u);

    CardPath first, second;
    ASSERT_EQ(bench.MakeKey("alpha", &first), CKR_OK);
    ASSERT_EQ(bench.MakeKey("beta", &second, kObjectEncrypt), CKR_OK);
    // The reference combines the kind of key in the high byte with the container in the low one:
    // 0x200 is the signature key of container 0, 0x101 the exchange key of container 1.
    EXPECT_EQ(first.reference, 0x200u);
    EXPECT_EQ(second.reference, 0x101u);
    // An id names one container, so a second key under a name in use is refused, and the list that
    // follows still shows two keys.
    EXPECT_EQ(bench.MakeKey("alpha", &first), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(bench.PrivateKeyIds(), (std::vector<std::string>{"alpha", "beta"}));
    // The map on the card holds the two records and their names.
    const std::vector<ContainerMapRecord> map =
        ParseContainerMap(bench.Stored("mscp\\cmapfile").data(), bench.Stored("mscp\\cmapfile").size());
    // Fatal on purpose: the lines below index the first two records.
    ASSERT_GE(map.size(), 2u);
    EXPECT_EQ(map[0].NameText(), "alpha");
    EXPECT_EQ(map[0].signatureBits, 1024u);
    EXPECT_EQ(map[1].exchangeBits, 1024u);
    // The map is written at full size, 16 records of 86 bytes or 1376 in all, even though just two
    // containers are in use.
    EXPECT_EQ(bench.Stored("mscp\\cmapfile").size(), 16u * 86u);
}

TEST(ProfileTaglio, ResourcesWithoutContainersListNoKeysAndRefuseNewOnes)
{
    Bench bench;
    // Must be set before Load, which is when the profile takes its container count from the card.
    bench.state->resources = FromHex("810200F0");
    ASSERT_EQ(bench.Load(), CKR_OK);
    EXPECT_EQ(bench.profile->containerCount, 0u);
    EXPECT_TRUE(bench.PrivateKeyIds().empty());
    CardPath path;
    EXPECT_EQ(bench.MakeKey("gamma", &path), CKR_DEVICE_MEMORY);
    // The refusal comes before anything is generated: no key stays behind on the card without a
    // container record.
    EXPECT_TRUE(bench.state->keys.empty());
}

// Four keys fill containers 0 to 3 in order. Certificates then go to k0 and k3, so the default
// mark has to move from the first container to the last one.
TEST(ProfileTaglio, ACertificateMakesItsContainerTheDefault)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    CardPath path;
    for (const char* id : {"k0", "k1", "k2", "k3"})
        ASSERT_EQ(bench.MakeKey(id, &path), CKR_OK);
    PinRecord pin = bench.User();
    // Just 300 equal bytes: the profile stores the value as given, and the length is enough to
    // check that it reads back whole.
    const Bytes certificate(300, 0x30);
    const ProfileBytes value{certificate.size(), certificate.data()};
    for (const char* id : {"k0", "k3"})
    {
        const ProfileBytes name = Of(id);
        ASSERT_EQ(bench.profile->CreateCertificate(0, nullptr, &name, &value, 0, &pin, &path), CKR_OK) << id;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(path.path), path.length), "mscp\\ksc03");
    // Container 0 got the first certificate, but the one for k3 took the default mark away again:
    // valid is all that is left here.
    EXPECT_EQ(bench.profile->containers[0].flags, kContainerValid);
    EXPECT_EQ(bench.profile->containers[3].flags, kContainerValid | kContainerDefault);
    // The certificate reads back whole; the container shows no separate
    // public key any more, and its public key cannot go while the private
    // key is there.
    Bytes back(1024);
    CardSpan out{back.size(), back.data()};
    ASSERT_EQ(bench.profile->ReadObjectData(&path, &out, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(out.length)), certificate);
    const ProfileBytes missing = Of("nobody");
    EXPECT_EQ(bench.profile->CreateCertificate(0, nullptr, &missing, &value, 0, &pin, &path),
              CKR_ATTRIBUTE_VALUE_INVALID);
    CardPath keyPath;
    // Built from container and key kind alone. The same path serves for the public and the private
    // key, and it keeps working after the private key is gone.
    CCardTaglio::MakeKeyPath(3, TAGLIO_KEY_SIGNATURE, &keyPath);
    EXPECT_EQ(bench.profile->DestroyPublicKey(&keyPath, &pin), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(bench.profile->DestroyPrivateKey(&keyPath, &pin), CKR_OK);
    EXPECT_EQ(bench.state->keys.count({3, 2}), 0u);
    // Deleting the private key also removed the certificate file of its container, which is why
    // the public-key deletion now succeeds.
    EXPECT_EQ(bench.state->files.count(cardsim::taglio::FileName("mscp\\ksc03")), 0u);
    EXPECT_EQ(bench.profile->DestroyPublicKey(&keyPath, &pin), CKR_OK);
}

TEST(ProfileTaglio, SetIdWithTheSameIdWritesNothingAndAnotherContainersIdIsRefused)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    CardPath first, second;
    ASSERT_EQ(bench.MakeKey("one", &first), CKR_OK);
    ASSERT_EQ(bench.MakeKey("two", &second), CKR_OK);
    PinRecord pin = bench.User();
    // Making the keys wrote to the card too; without this the count below would include those
    // writes.
    bench.card->ClearLog();
    const ProfileBytes same = Of("one");
    EXPECT_EQ(bench.profile->SetId(CKO_PRIVATE_KEY, &first, &same, &pin), CKR_OK);
    EXPECT_EQ(bench.CommandsOf("B0D6"), 0u);
    const ProfileBytes taken = Of("two");
    EXPECT_EQ(bench.profile->SetId(CKO_PRIVATE_KEY, &first, &taken, &pin), CKR_ATTRIBUTE_VALUE_INVALID);
    // These bytes are not printable text, so the container name becomes their hex form with a 0x
    // prefix: 81 01 turns into 0x8101.
    const uint8_t binary[] = {0x81, 0x01};
    const ProfileBytes renamed{sizeof binary, binary};
    ASSERT_EQ(bench.profile->SetId(CKO_PRIVATE_KEY, &first, &renamed, &pin), CKR_OK);
    EXPECT_EQ(bench.profile->containers[0].NameText(), "0x8101");
}

TEST(ProfileTaglio, DataObjectsKeepTheirEntriesAndMinidriverObjectsBelongToTheUser)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    PinRecord pin = bench.User();
    const std::string value = "kept on the card";
    const ProfileBytes data = Of(value);
    const ProfileBytes label = Of("note");
    const ProfileBytes application = Of("tests");
    CardPath path;
    ASSERT_EQ(bench.profile->CreateDataObject(7, &label, &application, nullptr, &data, 0, &pin, &path),
              CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(path.path), path.length), "mscp\\uvn00");
    EXPECT_EQ(bench.Stored("mscp\\uvn00"), Bytes(value.begin(), value.end()));
    CustomDataInfo info;
    ASSERT_TRUE(ParseCustomDataInfo(bench.Stored("mscp\\uvninfo").data(),
                                    bench.Stored("mscp\\uvninfo").size(), &info));
    ASSERT_EQ(info.entries.size(), 1u);
    EXPECT_EQ(info.entries[0].label, "note");
    EXPECT_EQ(info.entries[0].flags, 0x81u);

    char product[128] = {};
    // The name is asked for at run time, so the test holds whatever product name the build
    // carries.
    GetProductName(product, sizeof product);
    const std::string productName = product;
    const ProfileBytes ours = Of(productName);
    const std::string vfsLabel = "Smart Card Minidriver VFS";
    const ProfileBytes vfs = Of(vfsLabel);
    EXPECT_TRUE(CProfileTaglio::IsAlwaysUserObject(&ours, &vfs));
    // The label alone is not enough: the same label under another application is no such object.
    EXPECT_FALSE(CProfileTaglio::IsAlwaysUserObject(&application, &vfs));

    // Listed after the three built-in objects; deleting takes file and entry.
    uint64_t counter = 3;
    uint64_t number = 0;
    CardPath listed;
    ProfileBytes l, a, o;
    uint64_t flags = 0;
    ASSERT_EQ(bench.profile->LoadDataObjects(&number, &listed, &l, &a, &o, &flags, &counter, &pin), CKR_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.data), l.length), "note");
    // Deletes with the path from the listing rather than the one from creation, which shows that a
    // listed path can be used as it is.
    ASSERT_EQ(bench.profile->DestroyDataObject(&listed, &pin), CKR_OK);
    EXPECT_EQ(bench.state->files.count(cardsim::taglio::FileName("mscp\\uvn00")), 0u);
}

// Puts keys in containers 0 to 2 and adds a data object and a raised update counter, so that the
// reset has something of every kind to remove.
TEST(ProfileTaglio, AResetDeletesEverythingItCanAndReportsARefusedDeletion)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    CardPath path;
    ASSERT_EQ(bench.MakeKey("k0", &path), CKR_OK);
    ASSERT_EQ(bench.MakeKey("k1", &path), CKR_OK);
    ASSERT_EQ(bench.MakeKey("k2", &path), CKR_OK);
    PinRecord pin = bench.User();
    const ProfileBytes data = Of("value");
    ASSERT_EQ(bench.profile->CreateDataObject(1, nullptr, nullptr, nullptr, &data, 0, &pin, &path), CKR_OK);
    ASSERT_EQ(bench.profile->IncrementUpdateCounter(&pin, true), 0x10001u);
    // Shows that the file is not already zero, without which the same comparison after the reset
    // would prove nothing.
    EXPECT_NE(bench.Stored("cardcf"), Bytes(6));

    // The signature key (kind 2) of container 1. It lies in the middle, so k2 can only disappear
    // if the reset carries on after the refusal.
    bench.state->refuseDelete.insert({1, 2});
    const CK_RV rv = bench.profile->ResetToken(&pin);
    EXPECT_NE(rv, CKR_OK);
    // The key the card kept is the only one left; everything else went.
    EXPECT_EQ(bench.state->keys.size(), 1u);
    EXPECT_EQ(bench.state->keys.count({1, 2}), 1u);
    EXPECT_EQ(bench.state->files.count(cardsim::taglio::FileName("mscp\\uvn00")), 0u);
    EXPECT_EQ(bench.state->files.count(cardsim::taglio::FileName("mscp\\uvninfo")), 0u);
    EXPECT_EQ(bench.Stored("cardcf"), Bytes(6));
    // The map is cleared completely, including the record of container 1, although its key is
    // still on the card.
    EXPECT_EQ(bench.Stored("mscp\\cmapfile"), Bytes(16 * 86));

    bench.state->refuseDelete.clear();
    // The profile reads the card anew before the second attempt. That reset must remove the
    // leftover key even though the first one already blanked its map record.
    ASSERT_EQ(bench.profile->Refresh(), CKR_OK);
    EXPECT_EQ(bench.profile->ResetToken(&pin), CKR_OK);
    EXPECT_TRUE(bench.state->keys.empty());
}

} // namespace
} // namespace taglio_profile_test

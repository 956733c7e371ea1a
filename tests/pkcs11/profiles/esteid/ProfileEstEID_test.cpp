// The EstEID profile in process over the simulated generation-3 card (its
// driver, an in-memory card cache): names, serial number and update value,
// the PIN descriptions and token labels, the key slots that the
// certificates fill as they are read (usages from their key-usage
// extension, references from the key information file), the data objects,
// and signatures and decryption through the profile, checked by OpenSSL.
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/esteid/CProfileEstEID.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/esteid/EstEidCards.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace esteid_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace ee = cardsim::esteid;

// Drives the EstEID profile directly, without the PKCS#11 module around it. Bench stacks the
// simulated card, a reader, the driver and a fake cache under the profile and hands it over
// initialised, with the card's log cleared. Key slots appear only once a certificate was read, so
// the key and crypto tests call Bench::Read first and then list the keys with PrivateKeys. The
// path of a listed key carries the reference that signing and decryption need. Tests change card
// files, PIN tries and profile fields, so each test, and each pass that needs a clean state,
// builds its own Bench.
constexpr uint64_t kSign = 0x08000000;
constexpr uint64_t kSignRecover = 0x10000000;
constexpr uint64_t kUnwrap = 0x20000000;
// The four usage bits together make 0x3C000000. The usage test masks with 0xFC000000, so it also
// demands that the two bits above them are clear.
constexpr uint64_t kDecrypt = 0x04000000;

// A self-signed certificate of the key with the key usage given in
// OpenSSL's words (empty: no key-usage extension).
Bytes CertificateWithUsage(EVP_PKEY* key, const std::string& usage)
{
    X509* cert = X509_new();
    // The version field counts from 0: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 86400 seconds, one day, so the certificate is current whenever the test
    // runs.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("usage test"),
                               -1, -1, 0);
    // The issuer is a copy of the subject, which makes the certificate self-issued. The name still
    // belongs to the certificate and must not be freed here.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (!usage.empty())
    {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage.c_str());
        // X509_add_ext stores a copy, so the extension made here is still ours and is freed on the
        // next line.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below. A failure gives a negative length, which the next line turns into an empty result.
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// The simulated card, its driver, a cache and the profile, initialised as
// the handler does it.
struct Bench
{
    // ASSERT macros return from the function and cannot be used in a constructor, so failures are
    // only recorded here. A test that wants to stop on a missing profile has to check it itself.
    Bench()
    {
        card = cardsim::MakeEstEidCardWithKeys(3);
        EXPECT_NE(card, nullptr);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        // Goes in as the size of the buffer and is then handed to the driver factory as the length
        // of the ATR.
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardEstEID(reader.get(), atr, atrLength);
        // Ownership moves from made to driver, with the concrete type kept because the tests and
        // the profile factory work on the EstEID driver.
        driver.reset(dynamic_cast<CCardEstEID*>(made.release()));
        profile.reset(dynamic_cast<CProfileEstEID*>(CreateProfileEstEID(driver.get(), &cache)));
        EXPECT_NE(profile, nullptr);
        if (profile)
        {
            // The application is selected before Initialize, which runs against the selected card.
            EXPECT_EQ(profile->SelectApplication(nullptr), CKR_OK);
            EXPECT_EQ(profile->Initialize(), CKR_OK);
        }
        // Drops the traffic of the setup, so that a test looking at the log sees only the accesses
        // it caused itself.
        card->ClearLog();
    }
    // Gives tests the live directory, so they can replace contents, records or access rules. Such
    // a change has to come before the read that should see it.
    cardsim::File& Directory() { return *card->Files().Mf().Child(ee::kDirectory); }
    // Reads an object's value through the profile, as the handler does.
    CK_RV Read(const std::string& pathHex, Bytes* value, uint8_t mode = 0)
    {
        CardPath path = profile_test::PathOf(pathHex);
        Bytes out(4096);
        // The span's length is the room on the way in and the number of bytes read on the way out.
        CardSpan span{out.size(), out.data()};
        PinRecord none;
        const CK_RV rv = profile->ReadObjectData(&path, &span, &none, mode);
        // A failed read leaves an empty value, never the 4096 zero bytes of the buffer.
        out.resize(rv == CKR_OK ? span.length : 0);
        if (value != nullptr)
            *value = out;
        return rv;
    }
    // Members are destroyed in reverse order: the profile goes before the cache and driver it was
    // given, the driver before the reader, and the reader before the card. Keep this order when
    // adding members.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardEstEID> driver;
    profile_test::FakeCache cache;
    std::unique_ptr<CProfileEstEID> profile;
};

// One private key as the profile lists it, with label and identifier copied out of the
// ProfileBytes they arrive in.
struct Key
{
    std::string label;
    Bytes id;
    uint64_t keyType = 0;
    uint64_t flags = 0;
    // Its reference selects the key on the card; the crypto test passes this path to Sign and
    // Decrypt unchanged.
    CardPath path;
};

// Lists the keys by calling LoadPrivateKeys with one running counter until it returns anything but
// CKR_OK. An error therefore looks the same as the end of the list, and an empty result means that
// the first call already failed.
std::vector<Key> PrivateKeys(CProfile& profile)
{
    std::vector<Key> keys;
    uint64_t counter = 0;
    PinRecord none;
    for (;;)
    {
        Key key;
        ProfileBytes id, label;
        if (profile.LoadPrivateKeys(&key.keyType, &key.path, &id, &label, &key.flags, &counter, &none) !=
            CKR_OK)
            break;
        key.label.assign(reinterpret_cast<const char*>(label.data), label.length);
        key.id.assign(id.data, id.data + id.length);
        keys.push_back(key);
    }
    return keys;
}

// Sets only the type and the value. A caller that goes straight to the driver must also set the
// reference, as the wrong-PIN test does.
PinRecord Pin(uint8_t type, const std::string& value)
{
    PinRecord pin;
    pin.pinType = type;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

TEST(ProfileEstEIDSetup, NamesSerialNumberAndUpdateValueFromTheCard)
{
    Bench b;
    ASSERT_NE(b.profile, nullptr);
    EXPECT_EQ(b.profile->GetProfileId(), PROFILE_ID_ESTEID);
    // The manufacturer literal below is split because the hex escape would otherwise swallow the b
    // that follows it. The bytes C3 BC are the UTF-8 form of one letter.
    EXPECT_STREQ(b.profile->cardName, "EstEID");
    EXPECT_STREQ(b.profile->manufacturerText, "Tr\xC3\xBC"
                                              "b Baltic AS");
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(b.profile->GetVersion(&major, &minor), CKR_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 50);
    // The profile's values are compared with the card's own records: index 6 must be the cache
    // identifier and index 9 the update value.
    const std::vector<Bytes> records = ee::PersonalRecords();
    EXPECT_EQ(
        Bytes(b.profile->GetCacheId().data, b.profile->GetCacheId().data + b.profile->GetCacheId().length),
        records[6]);
    char serial[16];
    ASSERT_EQ(b.profile->GetSerialNumberPadded(serial, sizeof serial), CKR_OK);
    // The 11 digits are padded with 5 spaces to fill all 16 bytes. There is no terminating zero,
    // so the string is built with an explicit length.
    EXPECT_EQ(std::string(serial, sizeof serial), "48001010000     ");
    // A field of 8 cannot hold the 11 digits; the call must refuse instead of cutting the number.
    EXPECT_EQ(b.profile->GetSerialNumberPadded(serial, 8), CKR_BUFFER_TOO_SMALL);
    // The update value is the pseudo file FF FF 02, cut to the room.
    Bytes value;
    ASSERT_EQ(b.Read("FFFF02", &value), CKR_OK);
    EXPECT_EQ(value, records[9]);
    EXPECT_TRUE(b.card->Log().empty()) << "no card access";

    // The factory builds it for type 28 only.
    ProfileDetection run;
    std::unique_ptr<CProfile> made(CreateProfile(b.driver.get(), &b.cache, 0, run));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetProfileId(), PROFILE_ID_ESTEID);
    // A plain CCard on the same reader is not an EstEID driver, so the factory must return null.
    CCard plain(b.reader.get());
    EXPECT_EQ(CreateProfileEstEID(&plain, &b.cache), nullptr);
}

TEST(ProfileEstEIDPins, DescriptionsTriesAndTokenLabels)
{
    Bench b;
    struct Case
    {
        uint8_t type;
        CK_RV rv;
        uint8_t minimum;
        const char* label;
    } cases[] = {
        {CARD_PIN_USER1, CKR_OK, 4, "PIN1"},
        {CARD_PIN_USER2, CKR_OK, 5, "PIN2"},
        {CARD_PIN_USER1 | CARD_PIN_UNBLOCK, CKR_OK, 8, ""},
        {CARD_PIN_USER2 | CARD_PIN_UNBLOCK, CKR_OK, 8, ""},
        {CARD_PIN_USER3, CKR_FUNCTION_FAILED, 0, ""},
        {CARD_PIN_SO, CKR_FUNCTION_FAILED, 0, ""},
        {CARD_PIN_UNBLOCK, CKR_FUNCTION_FAILED, 0, ""},
    };
    // Rows that expect a failure end after the return code, so their minimum and label are never
    // compared.
    for (const Case& c : cases)
    {
        PinInfo info;
        ASSERT_EQ(b.profile->GetPinInfo(c.type, &info), c.rv) << int(c.type);
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(info.minimumLength, c.minimum);
        EXPECT_EQ(info.maximumLength, 12);
        EXPECT_EQ(info.storedLength, 0);
        EXPECT_EQ(info.flags, PIN_FLAG_INITIALIZED);
        EXPECT_STREQ(info.label, c.label);
        uint8_t reference = 0;
        ASSERT_EQ(b.profile->GetPinReference(c.type, &reference), CKR_OK);
        // The reference is the type code itself, with the unblock bit included where it is set.
        EXPECT_EQ(reference, c.type);
    }
    // Four types are accepted above, but only the two user PINs count; their unblocking codes do
    // not.
    EXPECT_EQ(b.profile->GetPinCount(), 2u);

    // The tries left of a user PIN as flags.
    PinRecord wrong = Pin(CARD_PIN_USER2, "99999");
    wrong.reference = CARD_PIN_USER2;
    // The order matters: each pass spends one try, so the flags go from two tries left to one and
    // then to locked.
    for (const uint64_t flag : {PIN_FLAG_TWO_TRIES, PIN_FLAG_ONE_TRY, PIN_FLAG_LOCKED})
    {
        // The result is ignored because the verification is meant to fail; only its effect on the
        // PIN's state is checked.
        b.driver->VerifyPin(&wrong);
        PinInfo info;
        ASSERT_EQ(b.profile->GetPinInfo(CARD_PIN_USER2, &info), CKR_OK);
        EXPECT_EQ(info.flags, PIN_FLAG_INITIALIZED | flag);
    }

    char label[32];
    ASSERT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER2, label, sizeof label, true), CKR_OK);
    // The 13 characters of name and suffix are followed by 19 spaces to fill the 32-byte field,
    // again without a terminating zero.
    EXPECT_EQ(std::string(label, sizeof label), "EstEID (PIN2)                   ");
    ASSERT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER1, label, sizeof label, false), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), "EstEID                          ");
    EXPECT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER3, label, sizeof label, true), CKR_FUNCTION_FAILED);
    // A 15-character name fits a 16-byte field alone, not with its suffix.
    std::strcpy(b.profile->cardName, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER1, label, 16, false), CKR_OK);
    // The suffix with its leading space adds 7 characters, so 15 + 7 = 22 exceeds the 16 bytes.
    EXPECT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER2, label, 16, true), CKR_BUFFER_TOO_SMALL);
    std::strcpy(b.profile->cardName, "ABCDEFGHIJKLMNOP");
    // A 16-character name is refused although it would just fill the field: 15 is the longest that
    // passes for a size of 16.
    EXPECT_EQ(b.profile->GetTokenLabel(CARD_PIN_USER1, label, 16, false), CKR_BUFFER_TOO_SMALL);
}

TEST(ProfileEstEIDKeys, CertificatesReadFillTheKeySlots)
{
    Bench b;
    // Before any certificate was read there is no key.
    EXPECT_TRUE(PrivateKeys(*b.profile).empty());
    Bytes value;
    ASSERT_EQ(b.Read("3F00EEEEAACE", &value, 1), CKR_OK);
    EXPECT_EQ(value, b.Directory().Child(ee::kAuthCertificate)->content);
    // Read again (from the cache): the certificate keeps its one slot.
    ASSERT_EQ(b.Read("3F00EEEEAACE", &value, 1), CKR_OK);
    ASSERT_EQ(b.Read("3F00EEEEDDCE", &value, 1), CKR_OK);
    const std::vector<Key> keys = PrivateKeys(*b.profile);
    // Three reads of two certificates give two keys, so the repeated read added no second slot.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "Authentication");
    EXPECT_EQ(keys[0].id, FromHex("3F00EEEEAACE"));
    EXPECT_EQ(keys[0].keyType, static_cast<uint64_t>(CKK_RSA));
    EXPECT_EQ(keys[0].path.reference, ee::kAuthKeyFile);
    // digitalSignature, keyEncipherment, dataEncipherment.
    EXPECT_EQ(keys[0].flags, 0x01u | 0x150000u | kSign | kSignRecover | kUnwrap | kDecrypt);
    EXPECT_EQ(keys[1].label, "Signature");
    EXPECT_EQ(keys[1].id, FromHex("3F00EEEEDDCE"));
    EXPECT_EQ(keys[1].path.reference, ee::kSignKeyFile);
    // nonRepudiation.
    EXPECT_EQ(keys[1].flags, 0x02u | 0x150000u | kSign | kSignRecover);

    // The certificates are listed by path, each shown with its own PIN.
    uint64_t counter = 0;
    // CKC_X_509 is 0, so type starts at 9 to prove that the call really sets it.
    uint64_t type = 9, flags = 0;
    CardPath path;
    ProfileBytes id, label;
    ASSERT_EQ(b.profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter), CKR_OK);
    EXPECT_EQ(type, static_cast<uint64_t>(CKC_X_509));
    EXPECT_EQ(flags, 0x01u);
    ASSERT_EQ(b.profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(path.path, path.path + path.length)), "3F00EEEEDDCE");
    EXPECT_EQ(flags, 0x02u);
    // After the two certificates the same counter yields CKR_DEVICE_ERROR, which is how this
    // listing reports its end.
    EXPECT_EQ(b.profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter), CKR_DEVICE_ERROR);
}

TEST(ProfileEstEIDKeys, KeyUsageOfTheCertificateDecidesTheKeysUsage)
{
    EVP_PKEY* key = cardsim::EstEidKeyPair("auth-key.pem");
    ASSERT_NE(key, nullptr);
    struct Case
    {
        const char* usage;
        uint64_t bits;
    } cases[] = {
        // Sign and sign-recover, never decrypt.
        {"digitalSignature", kSign | kSignRecover},
        {"nonRepudiation", kSign | kSignRecover},
        {"keyEncipherment", kUnwrap},
        {"dataEncipherment", kDecrypt},
        // Without the extension: decrypt, sign (and sign-recover) and unwrap.
        {"", kDecrypt | kSign | kSignRecover | kUnwrap},
    };
    for (const Case& c : cases)
    {
        // A new Bench for each case, so that no cached certificate or filled slot from the
        // previous usage is left over.
        Bench b;
        // The replacement must be in place before the first read, which puts the certificate in
        // the cache and fills the slot.
        b.Directory().Child(ee::kAuthCertificate)->content = CertificateWithUsage(key, c.usage);
        ASSERT_EQ(b.Read("3F00EEEEAACE", nullptr, 1), CKR_OK) << c.usage;
        const std::vector<Key> keys = PrivateKeys(*b.profile);
        ASSERT_EQ(keys.size(), 1u) << c.usage;
        // The mask removes the low byte and the 0x150000 part, leaving the usage bits alone to
        // compare.
        EXPECT_EQ(keys[0].flags & 0xFC000000u, c.bits) << c.usage;
    }
    EVP_PKEY_free(key);
}

TEST(ProfileEstEIDKeys, ACertificateReadBeforeTheKeyInformationGetsItsSlotLater)
{
    Bench b;
    // Unreadable key information: the certificate is read, no key appears.
    b.Directory().Child(ee::kKeyInfo)->readAccess = ee::kPin1;
    Bytes value;
    ASSERT_EQ(b.Read("3F00EEEEAACE", &value, 1), CKR_OK);
    EXPECT_FALSE(value.empty());
    EXPECT_TRUE(PrivateKeys(*b.profile).empty());
    // Readable now: the same certificate fills its slot.
    b.Directory().Child(ee::kKeyInfo)->readAccess = cardsim::kAlways;
    // The certificate was already read once, so filling the slot must be tried again on a repeated
    // read and not only on the first.
    ASSERT_EQ(b.Read("3F00EEEEAACE", &value, 1), CKR_OK);
    const std::vector<Key> keys = PrivateKeys(*b.profile);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].path.reference, ee::kAuthKeyFile);

    // A record too short for the references, or a reference of 0: no key.
    for (const Bytes& record : {Bytes(20, 0x11), Bytes(24, 0x00)})
    {
        Bench other;
        // The 20-byte record has nonzero bytes but ends too early; the 24-byte one is long enough
        // but holds only zeros. Each takes a different way to the same result, no key.
        other.Directory().Child(ee::kKeyInfo)->records = {record};
        ASSERT_EQ(other.Read("3F00EEEEAACE", &value, 1), CKR_OK);
        EXPECT_TRUE(PrivateKeys(*other.profile).empty()) << ToHex(record);
    }
}

TEST(ProfileEstEIDObjects, DataObjectsAndThePersonalDataFromTheCard)
{
    Bench b;
    struct Row
    {
        const char* label;
        const char* path;
        uint64_t flags;
        const char* application;
    } rows[] = {
        {"Card Serial Number", "FFFF00", 0xFF, "EstEID"},
        {"ATR", "FFFF01", 0xFF, "EstEID"},
        {"UpdateCount", "FFFF02", 0x1000FF, "EstEID"},
        {"Card User Info", "3F00EEEE5044", 0x2000FF, "EstEID"},
    };
    // One counter runs through all the rows, so the table also fixes the order in which the
    // objects are listed.
    uint64_t counter = 0;
    for (const Row& row : rows)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath path;
        ProfileBytes label, application, objectId;
        PinRecord none;
        ASSERT_EQ(b.profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags,
                                             &counter, &none),
                  CKR_OK);
        EXPECT_EQ(cardId, PROFILE_DATA_OBJECT_ID);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data), label.length), row.label);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(application.data), application.length),
                  row.application);
        EXPECT_EQ(ToHex(Bytes(path.path, path.path + path.length)), row.path);
        EXPECT_EQ(flags, row.flags) << row.label;
    }
    uint64_t cardId = 0, flags = 0;
    CardPath path;
    ProfileBytes label, application, objectId;
    PinRecord none;
    // A fifth call finds nothing more and ends the listing with an error, as for certificates.
    EXPECT_EQ(
        b.profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter, &none),
        CKR_DEVICE_ERROR);

    // The personal data file read by its path is the card's records, tagged.
    Bytes value;
    ASSERT_EQ(b.Read("3F00EEEE5044", &value), CKR_OK);
    Bytes expected;
    const std::vector<Bytes> records = ee::PersonalRecords();
    // Each record is preceded by a tag of 0x81 plus its index and a one-byte length. The record at
    // index 6, for example, gets tag 0x87.
    for (size_t i = 0; i < records.size(); ++i)
        expected = cardsim::Concat(expected, cardsim::Concat({static_cast<uint8_t>(0x81 + i),
                                                              static_cast<uint8_t>(records[i].size())},
                                                             records[i]));
    EXPECT_EQ(value, expected);
}

TEST(ProfileEstEIDCrypto, SignaturesAndDecryptionThroughTheProfile)
{
    Bench b;
    // Both certificates must be read first, because the reads fill the key slots used below.
    // Authentication comes first and so becomes index 0.
    ASSERT_EQ(b.Read("3F00EEEEAACE", nullptr, 1), CKR_OK);
    ASSERT_EQ(b.Read("3F00EEEEDDCE", nullptr, 1), CKR_OK);
    std::vector<Key> keys = PrivateKeys(*b.profile);
    ASSERT_EQ(keys.size(), 2u);
    const Bytes hash(32, 0x42);
    // CKM_RSA_PKCS only pads its input, so the caller supplies the whole DigestInfo: 19 bytes of
    // SHA-256 header and the 32-byte hash, 51 in all. The header's second byte, 0x31 or 49, counts
    // what follows it.
    const Bytes input = cardsim::Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    const struct
    {
        size_t key;
        uint8_t pinType;
        const char* pin;
        const char* keyFile;
    } rows[] = {
        {0, CARD_PIN_USER1, ee::kPin1Value, "auth-key.pem"},
        {1, CARD_PIN_USER2, ee::kPin2Value, "sign-key.pem"},
    };
    for (const auto& row : rows)
    {
        PinRecord pin = Pin(row.pinType, row.pin);
        // CardSpan takes a non-const pointer, hence the cast; both rows sign the same input.
        CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
        Bytes signature(256);
        CardSpan out{signature.size(), signature.data()};
        ASSERT_EQ(b.profile->Sign(CKM_RSA_PKCS, &keys[row.key].path, &pin, &in, &out), CKR_OK) << row.keyFile;
        EVP_PKEY* pair = cardsim::EstEidKeyPair(row.keyFile);
        ASSERT_NE(pair, nullptr);
        // Checking against the key pair from the row's own file shows that the listed reference
        // led to the right key, not just that some signature came back.
        EXPECT_TRUE(cardsim::oracle::RsaSha256Verifies(pair, signature.data(), out.length, hash))
            << row.keyFile;
        EVP_PKEY_free(pair);
    }

    EVP_PKEY* pair = cardsim::EstEidKeyPair("auth-key.pem");
    ASSERT_NE(pair, nullptr);
    const Bytes secret = {'k', 'e', 'y', ' ', 'm', 'a', 't', 'e', 'r', 'i', 'a', 'l'};
    Bytes cryptogram;
    ASSERT_TRUE(cardsim::oracle::RsaEncrypt(pair, secret, &cryptogram));
    EVP_PKEY_free(pair);
    PinRecord pin = Pin(CARD_PIN_USER1, ee::kPin1Value);
    CardSpan in{cryptogram.size(), cryptogram.data()};
    Bytes plain(256);
    CardSpan out{plain.size(), plain.data()};
    ASSERT_EQ(b.profile->Decrypt(CKM_RSA_PKCS, nullptr, &keys[0].path, &pin, &in, &out), CKR_OK);
    // Only out.length bytes are the plaintext, here the 12 of the secret; the rest of the 256-byte
    // buffer is unused room.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(out.length)), secret);

    // Every access selects the default application first, unless the PIN
    // was verified on the PIN pad.
    EXPECT_TRUE(b.profile->IsRelativePath(&keys[0].path));
    // The path is the same in both checks, so this flag alone must change the answer.
    b.profile->verifiedOnPinPad = 1;
    EXPECT_FALSE(b.profile->IsRelativePath(&keys[0].path));
}

} // namespace
} // namespace esteid_profile_test

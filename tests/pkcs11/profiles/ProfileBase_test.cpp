// The profile base over a recording card driver: which paths are made
// absolute or make the application be selected, the read order (memory,
// pseudo file, cache, card without PIN, card with PIN), writes and the
// cached copy, the base data object, crypto forwarding with its PIN-pad
// retry, change detection and the application label.
#include "pkcs11/profiles/CProfile.h"

#include "pkcs11/profiles/ProfileFakes.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace profile_test;

// The members are shared by the profiles a test makes: the profile under test works on the
// recording card and the fake cache, and the card works on the fake reader. A test fills
// card.files, drives the profile and compares card.Joined(), the card operations in order joined
// by "; ". The log, files and cached values stay when a new profile is made, so tests that loop
// over rows clear what would mix one row with the next.
class ProfileBaseTest : public ::testing::Test
{
protected:
    // Declared first, so it is built before the other members and destroyed after them. The
    // application label test changes the global settings and does not put them back itself.
    ProfileSettingsGuard settings;
    FakeReader reader;
    // Takes the address of reader, so reader has to stay declared above it.
    RecordingCard card{&reader};
    FakeCache cache;

    // CheckCardChanged answers false for a card the cache does not know, whatever else has
    // changed, so tests start from a known card.
    ProfileBaseTest() { cache.knowsCard = true; }

    // Both arguments are hex text; an empty string assigns zero bytes, which is how a row says
    // that the application has no path or no AID. The profile is given the addresses of the
    // fixture's card and cache.
    std::unique_ptr<CProfile> MakeProfile(const std::string& applicationPath, const std::string& aid)
    {
        auto profile = std::make_unique<CProfile>(&card, &cache);
        const Bytes path = FromHex(applicationPath);
        const Bytes id = FromHex(aid);
        profile->applicationPath.Assign(path.data(), path.size());
        profile->applicationId.Assign(id.data(), id.size());
        profile->cacheId.Assign("card-1", 6);
        profile->SetCardApplication(true);
        return profile;
    }

    // Reads through ReadObjectData into a 256-byte buffer. A failed read leaves value empty rather
    // than with old bytes, and value may be null when just the result or the log matters. Without
    // a pin argument a fresh, empty PIN record is used.
    CK_RV Read(CProfile& profile, const std::string& path, Bytes* value, PinRecord* pin = nullptr)
    {
        CardPath file = PathOf(path);
        uint8_t buffer[256] = {};
        // The length is the room on the way in and the number of bytes read on the way out.
        CardSpan output{sizeof buffer, buffer};
        PinRecord none;
        const CK_RV rv = profile.ReadObjectData(&file, &output, pin != nullptr ? pin : &none, 0);
        if (value != nullptr)
            value->assign(buffer, buffer + (rv == CKR_OK ? output.length : 0));
        return rv;
    }
};

// One row: the application, whether a PIN was verified on the PIN pad, the
// paths read in turn, and the card operations that gives.
struct PathCase
{
    const char* name;
    const char* applicationPath;
    const char* aid;
    bool verifiedOnPinPad;
    std::vector<const char*> reads;
    // Null stands for the text that needs longPath and so is put together in the loop: the SELECT
    // of the long path, then the read of the bare file id.
    const char* expected;
};

TEST_F(ProfileBaseTest, PathRulesDecideSelectionAndAbsolutePaths)
{
    const std::string longPath(60, 'A'); // 30 bytes: no room for a file id behind it
    // In the AID row the first read selects the application even though its path starts with 3F00.
    // The second absolute path then needs no selection, while the relative 4403 brings the SELECT
    // by AID back.
    const PathCase cases[] = {
        {"3F00 is used as it stands", "3F005015", "", false, {"3F00"}, "ReadFile 3F00"},
        {"a file id joins the application path", "3F005015", "", false, {"4401"}, "ReadFile 3F0050154401"},
        {"a long path is kept", "3F005015", "", false, {"3F0050154401"}, "ReadFile 3F0050154401"},
        {"no room: the application is selected", longPath.c_str(), "", false, {"4401"}, nullptr},
        {"AID only: every path is relative until the first selection",
         "",
         "A000000063504B43532D3135",
         false,
         {"3F0050154401", "3F0050154402", "4403"},
         "SelectAID A000000063504B43532D3135; ReadFile 3F0050154401; ReadFile 3F0050154402; "
         "SelectAID A000000063504B43532D3135; ReadFile 4403"},
        {"after a PIN-pad verification nothing is selected",
         "",
         "A000000063504B43532D3135",
         true,
         {"4401"},
         "ReadFile 4401"},
    };
    for (const PathCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        card.log.clear();
        // Rows read the same files, so a value left in the cache would hide the next row's card
        // commands. The second row caches 3F0050154401, and the third row asks for just that path.
        cache.values.clear();
        card.files.clear();
        for (const char* path : row.reads)
        {
            // The file exists under its short name and behind the application path, for example as
            // 4401 and as 3F0050154401. The read succeeds with either form, and the log alone
            // shows which one the profile used.
            card.files[path] = {0x01};
            card.files[std::string(row.applicationPath) + path] = {0x01};
        }
        auto profile = MakeProfile(row.applicationPath, row.aid);
        profile->verifiedOnPinPad = row.verifiedOnPinPad ? 1 : 0;
        for (const char* path : row.reads)
            EXPECT_EQ(CKR_OK, Read(*profile, path, nullptr));
        const std::string expected =
            row.expected != nullptr ? row.expected : "SelectFile " + longPath + "; ReadFile 4401";
        EXPECT_EQ(expected, card.Joined());
    }
    // The 2-byte master file is neither relative nor made absolute.
    auto profile = MakeProfile("3F005015", "");
    CardPath master = PathOf("3F00");
    // Both calls have to answer false, and the path must keep its two bytes although the profile
    // has an application path that could be put in front of it.
    EXPECT_FALSE(profile->IsRelativePath(&master));
    EXPECT_FALSE(profile->MakeAbsolutePath(&master));
    EXPECT_EQ("3F00", Hex(master.path, master.length));
}

TEST_F(ProfileBaseTest, CacheHitSendsNothingAndPinIsTriedSecond)
{
    auto profile = MakeProfile("3F005015", "");
    card.files["3F0050154401"] = {0xAA, 0xBB};
    card.files["3F0050154402"] = {0xCC};
    // The fake card refuses this file when it is read without a PIN, which forces the second
    // attempt further down.
    card.needsPin.insert("3F0050154402");

    Bytes value;
    ASSERT_EQ(CKR_OK, Read(*profile, "4401", &value));
    // The key in the cache is the absolute path, not the 4401 that the caller asked for.
    EXPECT_EQ(Bytes({0xAA, 0xBB}), cache.values["3F0050154401"]);
    EXPECT_FALSE(cache.privateValues["3F0050154401"]);
    // Both records are emptied, so what they hold afterwards can come from the second read alone.
    card.log.clear();
    reader.sent.clear();
    value.clear();
    ASSERT_EQ(CKR_OK, Read(*profile, "4401", &value));
    EXPECT_EQ(Bytes({0xAA, 0xBB}), value);
    EXPECT_TRUE(card.log.empty()) << card.Joined();
    EXPECT_TRUE(reader.sent.empty());

    // Without PIN first, then with it; the value is cached as private.
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    card.log.clear();
    ASSERT_EQ(CKR_OK, Read(*profile, "4402", &value, &pin));
    EXPECT_EQ("ReadFile 3F0050154402; ReadFile 3F0050154402 pin", card.Joined());
    EXPECT_TRUE(cache.privateValues["3F0050154402"]);
    // The test sets just the type and the value of the PIN; the reference is checked after the
    // read has used the record.
    EXPECT_EQ(1, pin.reference);

    // A PIN known as verified whose value is gone is not sent again.
    cache.values.clear();
    PinRecord verified;
    verified.pinType = CARD_PIN_USER1;
    // The record says verified but carries no value, so there is nothing to send with a second
    // attempt. The log must end after the one read without PIN, and the read fails.
    verified.verified = 1;
    card.log.clear();
    TraceCapture trace;
    EXPECT_EQ(CKR_FUNCTION_FAILED, Read(*profile, "4402", &value, &verified));
    EXPECT_EQ("ReadFile 3F0050154402", card.Joined());
    EXPECT_TRUE(trace.Contains("Profile - Failed to read file"));
}

TEST_F(ProfileBaseTest, WriteDropsTheCachedCopyAlsoWhenItFails)
{
    auto profile = MakeProfile("3F005015", "");
    card.files["3F0050154401"] = {0x01};
    // Each round first fills the cache by a read, then writes with the card's answer set to the
    // round's result. A failed write may have changed part of the file, so the old copy no longer
    // surely matches the card and is dropped as after a success.
    for (CK_RV result : {CKR_OK, CKR_DEVICE_ERROR})
    {
        SCOPED_TRACE(result);
        ASSERT_EQ(CKR_OK, Read(*profile, "4401", nullptr));
        ASSERT_EQ(1u, cache.values.count("3F0050154401"));
        card.writeResult = result;
        CardPath file = PathOf("4401");
        uint8_t data[] = {0x02, 0x03};
        const CardSpan span{sizeof data, data};
        PinRecord none;
        EXPECT_EQ(result, profile->WriteObjectData(&file, &span, &none));
        EXPECT_EQ(0u, cache.values.count("3F0050154401"));
    }
    // The next read goes to the card again.
    card.log.clear();
    ASSERT_EQ(CKR_OK, Read(*profile, "4401", nullptr));
    EXPECT_EQ("ReadFile 3F0050154401", card.Joined());
}

TEST_F(ProfileBaseTest, PseudoFilesNeverReachTheCard)
{
    const Bytes atr = FromHex("3B8F8001804F0CA000000306030001000000006A");
    card.atr.Assign(atr.data(), atr.size());
    auto profile = MakeProfile("3F005015", "");

    // The capacity is the room offered to the profile. With 5 bytes of room the ATR is cut to its
    // first 5 bytes, ten hex digits, and the read still succeeds. For FFFF03 the PIN reference in
    // the path decides the text: PIN2 is named behind the label, the SO PIN is not.
    struct PseudoCase
    {
        const char* path;
        uint64_t reference;
        uint64_t capacity;
        std::string expected;
    } cases[] = {
        {"FFFF01", 0, 64, Hex(atr)},
        {"FFFF01", 0, 5, Hex(atr).substr(0, 10)},
        {"FFFF02", 0, 64, "untouched"},
        {"FFFF03", CARD_PIN_USER2, 64, Hex(reinterpret_cast<const uint8_t*>("SmartCard (PIN2)"), 16)},
        {"FFFF03", CARD_PIN_SO, 64, Hex(reinterpret_cast<const uint8_t*>("SmartCard"), 9)},
    };
    for (const PseudoCase& row : cases)
    {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.capacity));
        CardPath file = PathOf(row.path);
        file.reference = row.reference;
        uint8_t buffer[64] = {};
        CardSpan output{row.capacity, buffer};
        PinRecord none;
        ASSERT_EQ(CKR_OK, profile->ReadObjectData(&file, &output, &none, 0));
        // For FFFF02 the call succeeds and leaves the length at the capacity, which the row writes
        // as "untouched". Had the length changed, the hex of the buffer would be compared with
        // that word and the row would fail.
        EXPECT_EQ(row.expected, output.length == row.capacity && row.expected == "untouched"
                                    ? std::string("untouched")
                                    : Hex(buffer, output.length));
    }
    EXPECT_TRUE(card.log.empty()) << card.Joined();
    EXPECT_TRUE(reader.sent.empty());

    // A write to FF FF 03 reaches SetSerialNumber: refused by the base.
    CardPath label = PathOf("FFFF03");
    uint8_t data[] = {'x'};
    const CardSpan span{1, data};
    PinRecord none;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, profile->WriteObjectData(&label, &span, &none));
    EXPECT_TRUE(card.log.empty());
}

TEST_F(ProfileBaseTest, BaseDataObjectIsTheAtrThenEnds)
{
    const Bytes atr = FromHex("3B8F8001804F0CA000000306030001000000006A");
    card.atr.Assign(atr.data(), atr.size());
    CProfile profile(&card, &cache);
    uint64_t cardId = 0;
    CardPath path;
    ProfileBytes label, application, objectId;
    uint64_t flags = 0;
    // The counter is the position in the listing and is handed back in with each call. It goes
    // from 0 to 1 with the ATR object; the second call moves it to 2 and fails, which ends the
    // listing. The refused listing of private keys leaves it at 0.
    uint64_t counter = 0;
    PinRecord pin;
    ASSERT_EQ(CKR_OK, profile.LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags,
                                              &counter, &pin));
    EXPECT_EQ(PROFILE_DATA_OBJECT_ID, cardId);
    EXPECT_EQ("ATR", std::string(reinterpret_cast<const char*>(label.data), label.length));
    EXPECT_EQ(0u, application.length);
    EXPECT_EQ(0xFFu, flags);
    EXPECT_EQ(1u, counter);

    // Its value comes from memory through ReadObjectData.
    uint8_t buffer[64];
    // The path is the one LoadDataObjects filled in, so this shows that a listed object can be
    // read back without the caller changing its path.
    CardSpan output{sizeof buffer, buffer};
    ASSERT_EQ(CKR_OK, profile.ReadObjectData(&path, &output, &pin, 0));
    EXPECT_EQ(Hex(atr), Hex(buffer, output.length));
    EXPECT_TRUE(card.log.empty());

    EXPECT_EQ(CKR_FUNCTION_FAILED, profile.LoadDataObjects(&cardId, &path, &label, &application, &objectId,
                                                           &flags, &counter, &pin));
    EXPECT_EQ(2u, counter);
    uint64_t keyType = 0;
    ProfileBytes id;
    counter = 0;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
              profile.LoadPrivateKeys(&keyType, &path, &id, &label, &flags, &counter, &pin));
    EXPECT_EQ(0u, counter);
}

TEST_F(ProfileBaseTest, SignRetriesOnceThroughThePinPad)
{
    struct RetryCase
    {
        bool pinPad;
        // How many signatures the card refuses before one succeeds. With 1 the retry works; with 2
        // the retry fails too, and the log shows that no third attempt follows.
        int failures;
        CK_RV expected;
        const char* log;
    } cases[] = {
        {true, 1, CKR_OK,
         "Sign 3F0050154B01 room 256; VerifyPin; SetPinStatus 1 3; Sign 3F0050154B01 room 256"},
        {true, 2, CKR_PIN_INCORRECT,
         "Sign 3F0050154B01 room 256; VerifyPin; SetPinStatus 1 3; Sign 3F0050154B01 room 256"},
        {false, 1, CKR_PIN_INCORRECT, "Sign 3F0050154B01 room 256"},
    };
    for (const RetryCase& row : cases)
    {
        SCOPED_TRACE(row.log);
        reader.pinPadPresent = row.pinPad ? 1 : 0;
        card.cryptoFailures = row.failures;
        card.log.clear();
        auto profile = MakeProfile("3F005015", "");
        CardPath key = PathOf("4B01");
        PinRecord pin;
        // The record gets a type but no value, so the PIN for the retry has to come from the PIN
        // pad. Without a pad the first error goes straight back to the caller.
        pin.pinType = CARD_PIN_USER1;
        uint8_t input[20] = {};
        uint8_t signature[256];
        const CardSpan in{sizeof input, input};
        // The log shows the room given to the card. It must be 256 in both attempts, so a length
        // changed by the failed first attempt may not leak into the second.
        CardSpan out{sizeof signature, signature};
        TraceCapture trace;
        EXPECT_EQ(row.expected, profile->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out));
        EXPECT_EQ(row.log, card.Joined());
        EXPECT_EQ(row.expected != CKR_OK, trace.Contains("Profile - Failed to sign"));
    }
}

// A mechanism parameter reaches the profile unchanged; a card that pads OAEP
// by the caller's parameters gets them, any other parameter is refused
// before any card command instead of running the operation with other
// padding parameters than the caller's.
TEST_F(ProfileBaseTest, AMechanismParameterIsRefusedBeforeTheCard)
{
    // Eight bytes are fewer than CK_RSA_PKCS_OAEP_PARAMS needs, so even a card that takes OAEP
    // parameters must not have them read as that structure.
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CardSpan parameter{sizeof block, block};
    const CardSpan none{0, nullptr};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, 0, nullptr, 0};
    const CardSpan oaepParameter{sizeof oaep, reinterpret_cast<uint8_t*>(&oaep)};
    struct Case
    {
        const char* name;
        bool sign;
        bool takesOaep;
        // A null pointer means no parameter. A span of length 0 is treated as none too: the
        // signature with it reaches the card and succeeds.
        const CardSpan* parameter;
        CK_RV expected;
        // An empty log shows that no operation was recorded on the card. In the OAEP row that
        // succeeds, the log carries the hash taken out of the caller's structure.
        std::string log;
    } cases[] = {
        {"sign with a parameter", true, false, &parameter, CKR_MECHANISM_PARAM_INVALID, ""},
        {"sign with an empty one", true, false, &none, CKR_OK, "Sign 3F0050154B01 room 256"},
        {"decrypt with a parameter", false, false, &parameter, CKR_MECHANISM_PARAM_INVALID, ""},
        {"OAEP parameters to a card without them", false, false, &oaepParameter, CKR_MECHANISM_PARAM_INVALID,
         ""},
        {"OAEP parameters to a card that pads by them", false, true, &oaepParameter, CKR_OK,
         "Decrypt 3F0050154B01 hash " + std::to_string(CKM_SHA256)},
        {"a shorter parameter to that card", false, true, &parameter, CKR_MECHANISM_PARAM_INVALID, ""},
        // The fake card has no decryption: its answer comes through.
        {"decrypt without", false, false, nullptr, CKR_FUNCTION_NOT_SUPPORTED, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        card.log.clear();
        card.takesOaep = c.takesOaep;
        auto profile = MakeProfile("3F005015", "");
        CardPath key = PathOf("4B01");
        PinRecord pin;
        uint8_t input[20] = {};
        uint8_t output[256];
        const CardSpan in{sizeof input, input};
        CardSpan out{sizeof output, output};
        const CK_RV rv =
            c.sign ? profile->SignWithParameter(CKM_RSA_PKCS_PSS, c.parameter, &key, &pin, &in, &out)
                   : profile->Decrypt(CKM_RSA_PKCS_OAEP, c.parameter, &key, &pin, &in, &out);
        EXPECT_EQ(rv, c.expected);
        EXPECT_EQ(card.Joined(), c.log);
    }
}

TEST_F(ProfileBaseTest, ReadKeyVerifiesAtTheKeyBeforeReading)
{
    auto profile = MakeProfile("3F005015", "");
    CardPath key = PathOf("4B01");
    CardKeyRecord record;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    // The key file is selected before the PIN is verified, and the public key is read last. The
    // short path 4B01 has become absolute in both operations that name it.
    ASSERT_EQ(CKR_OK, profile->ReadKey(&key, &record, &pin));
    EXPECT_EQ("SelectFile 3F0050154B01; VerifyPin; SetPinStatus 1 3; ReadPublicKey 3F0050154B01",
              card.Joined());

    card.log.clear();
    card.verifyResult = CKR_PIN_INCORRECT;
    // A new path is built because ReadKey got the first one by pointer, so this run starts from
    // the short form again.
    CardPath again = PathOf("4B01");
    PinRecord wrong;
    wrong.pinType = CARD_PIN_USER1;
    wrong.SetValue(reinterpret_cast<const uint8_t*>("9999"), 4);
    TraceCapture trace;
    EXPECT_EQ(CKR_PIN_INCORRECT, profile->ReadKey(&again, &record, &wrong));
    EXPECT_TRUE(trace.Contains("Profile - Failed to verify pin"));
    // After a refused PIN the run has to stop; the log may hold the selection and the verification
    // but not the reading of the key.
    EXPECT_EQ(std::string::npos, card.Joined().find("ReadPublicKey"));
}

// A profile with a card-resident counter.
class CountingProfile : public CProfile
{
public:
    using CProfile::CProfile;
    // What the counter on the card gives after an update. A 0 is not stored in the cache: the test
    // sets next to 0 and the stored counter to 1, and the 1 has to stay.
    uint32_t next = 7;
    bool counterSaysChanged = false;
    uint32_t IncrementUpdateCounter(PinRecord*, bool) override { return next; }
    bool CheckUpdateCounter() override { return counterSaysChanged; }
};

TEST_F(ProfileBaseTest, ChangeDetectionAndUpdateMarks)
{
    CountingProfile profile(&card, &cache);
    PinRecord pin;
    profile.MarkCardUpdated(&pin, true);
    EXPECT_EQ(7u, cache.storedCounter);
    profile.next = 0;
    cache.storedCounter = 1;
    profile.MarkCardUpdated(&pin, true);
    EXPECT_EQ(1u, cache.storedCounter);

    // An unknown card is never reported as changed. For a known card a changed cache counter is
    // enough by itself, while the counter on the card counts only with force: rows two and three
    // differ in nothing but force and give false and true.
    struct ChangeCase
    {
        bool knowsCard, cacheChanged, counterChanged, force, expected;
    } cases[] = {
        {false, true, true, true, false}, {true, false, true, false, false}, {true, false, true, true, true},
        {true, true, false, false, true}, {true, false, false, true, false},
    };
    for (const ChangeCase& row : cases)
    {
        cache.knowsCard = row.knowsCard;
        cache.counterChanged = row.cacheChanged;
        profile.counterSaysChanged = row.counterChanged;
        EXPECT_EQ(row.expected, profile.CheckCardChanged(row.force))
            << row.knowsCard << row.cacheChanged << row.counterChanged << row.force;
    }
}

TEST_F(ProfileBaseTest, ApplicationLabelFromTheEfDirRecord)
{
    const std::string aid = "A000000063504B43532D3135";
    // The record has a 2-byte header, then the AID with 2 + 12 bytes, then the label with 2 + 9
    // bytes. The cut further down keeps 2 + 2 + 12 + 2 + 3 = 21 bytes, so the label still claims 9
    // bytes but just "My " is there.
    const Bytes record = OpensslDirRecord(aid, "My PKCS15", "3F005015");
    ASSERT_FALSE(record.empty());
    const Bytes aidBytes = FromHex(aid);
    auto labelOf = [&](const Bytes& bytes)
    {
        CProfile profile(&card, &cache, bytes.data(), bytes.size());
        profile.applicationId.Assign(aidBytes.data(), aidBytes.size());
        // The text belongs to the caller, who releases it with free. It is copied into a string
        // first, and null, which free accepts, becomes "(none)".
        char* label = profile.GetApplicationLabel();
        std::string text = label != nullptr ? label : "(none)";
        std::free(label);
        return text;
    };
    // The setting is still off here, so a good record gives no label; the same record gives one as
    // soon as the setting is on.
    EXPECT_EQ("(none)", labelOf(record));
    ProfileGlobalSettings().labelFromEfDir = true;
    EXPECT_EQ("My PKCS15", labelOf(record));
    // A record cut inside its label gives none, not bytes behind it.
    EXPECT_EQ("(none)", labelOf(Bytes(record.begin(), record.begin() + 2 + 2 + 12 + 2 + 3)));
    EXPECT_EQ("(none)", labelOf(OpensslDirRecord(aid, "", "3F005015")));
}

TEST_F(ProfileBaseTest, SerialNumberOfPlainAndDerivedProfiles)
{
    class SerialCard : public RecordingCard
    {
    public:
        using RecordingCard::RecordingCard;
        CK_RV GetSerialNumber(char* text, uint64_t* length) override
        {
            // Copies 15 characters without a terminator, so readers of the text have to go by the
            // length.
            std::memcpy(text, "123456789012345", 15);
            *length = 15;
            return CKR_OK;
        }
    } serialCard(&reader);
    CProfile plain(&serialCard, &cache);
    char serial[40] = {};
    uint64_t length = sizeof serial;
    ASSERT_EQ(CKR_OK, plain.GetSerialNumber(serial, &length));
    EXPECT_EQ("123456789012345", std::string(serial, length));
    const uint8_t root[] = {0x3F, 0x00, 0x50, 0x15};
    // The path has to be set before Initialize, which hands it to the card as its root path and
    // also stores the card's serial number there.
    plain.applicationPath.Assign(root, sizeof root);
    ASSERT_EQ(CKR_OK, plain.Initialize());
    EXPECT_EQ("3F005015", Hex(serialCard.rootPath.data, serialCard.rootPath.length));
    EXPECT_EQ(1, plain.initialised);
    EXPECT_EQ("123456789012345", std::string(reinterpret_cast<const char*>(serialCard.serialNumber.data),
                                             serialCard.serialNumber.length));

    // A derived profile that gives no serial of its own gets none (rather
    // than calling round between the two operations).
    CProfile derived(&serialCard, &cache);
    // The changed id is enough for the base to treat this object as a derived profile, although
    // its class is still CProfile.
    derived.profileId = PROFILE_ID_SEIS;
    // The call before left 15 here, so the full room is set again.
    length = sizeof serial;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, derived.GetSerialNumber(serial, &length));
    char field[16];
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, derived.GetSerialNumberPadded(field, sizeof field));
}

} // namespace

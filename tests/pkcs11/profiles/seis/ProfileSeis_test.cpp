// The SEIS profile over a recording card: the card number file (digit
// count, BCD digits, the zero-filled read buffer, a nibble above 9), the
// serial number and the cache, the two fixed keys and certificates, the
// data object, and signing through the base's forwarding with a key's path.
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/seis/CProfileSeis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace seis_profile_test
{
namespace
{

using profile_test::Bytes;
using profile_test::FakeCache;
using profile_test::FakeReader;
using profile_test::FromHex;
using profile_test::Hex;
using profile_test::RecordingCard;
using profile_test::Text;

// Every row goes through SeisDecodeNumber as raw file bytes, and both the return value and the
// resulting text are compared. The count byte is read as two decimal digits, not as a binary
// number: 0x10 asks for ten digits, so the first row stops after 1234567890 although eight more
// digits follow.
TEST(SeisNumberTest, DigitCountAndDigits)
{
    const struct
    {
        const char* name;
        // Worked examples: 5A 06 12 34 56 78 has only four bytes after L, so 6 cannot be a length
        // and becomes the digit count, giving 123456. In 5A 02 18 12 the length 2 fits and the
        // count is 18, so the digits 1 and 2 are followed by sixteen zeros.
        const char* file;
        bool ok;
        const char* number;
    } cases[] = {
        {"L = 9 fits: the count 0x10 from byte 2, digits from byte 3", "5A0910123456789012345678", true,
         "1234567890"},
        {"L past the data: L is the count, digits from byte 2", "5A0612345678", true, "123456"},
        {"a count beyond the data reads zero digits", "5A021812", true, "120000000000000000"},
        {"a nibble above 9 ends the number", "5A0506123F5678", true, "123"},
        {"at most 31 digits",
         "5A1099"
         "11111111111111111111111111111111",
         true, "1111111111111111111111111111111"},
        {"another tag", "5B0212", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        const Bytes file = FromHex(row.file);
        // The old text makes sure the decoder clears the output itself: the two refused rows
        // expect an empty string, which a decoder that returned early without touching it would
        // not give.
        std::string number = "stale";
        EXPECT_EQ(SeisDecodeNumber(file.data(), file.size(), &number), row.ok);
        EXPECT_EQ(number, row.number);
    }
}

// The profile over fakes for reader, card and cache. The members are constructed in the order of
// their declaration and destroyed in reverse, so the fakes exist before the profile gets their
// addresses and outlive it. Keep the profile last.
struct Bench
{
    Bench() : card(&reader), profile(&card, &cache) {}
    FakeReader reader;
    RecordingCard card;
    FakeCache cache;
    CProfileSeis profile;
};

// Three benches, one for each outcome: a readable number file, a file with another tag and a card
// without the file. The last two never call Initialize, so there GetSerialNumberPadded has to
// fetch the number itself.
TEST(SeisProfileTest, SerialNumberFromTheNumberFile)
{
    {
        Bench bench;
        // 20 digits: a 16-byte field keeps the last 16.
        bench.card.files["3F001000"] = FromHex("5A0B2012345678901234567890");
        ASSERT_EQ(bench.profile.Initialize(), CKR_OK);
        // The cache id is the whole number, all 20 digits, and not the shortened form that goes
        // into a 16-byte serial field.
        EXPECT_EQ(Text(ProfileBytes{bench.profile.cacheId.length, bench.profile.cacheId.data}),
                  "12345678901234567890");
        char field[16];
        ASSERT_EQ(bench.profile.GetSerialNumberPadded(field, sizeof field), CKR_OK);
        EXPECT_EQ(std::string(field, sizeof field), "5678901234567890");
        // A field longer than the number is filled up with spaces: 20 digits in 24 bytes leave
        // four. No terminating zero is written, hence the strings built with an explicit size.
        char wide[24];
        ASSERT_EQ(bench.profile.GetSerialNumberPadded(wide, sizeof wide), CKR_OK);
        EXPECT_EQ(std::string(wide, sizeof wide), "12345678901234567890    ");
        // The file's content is kept under the card's number, not private.
        bool stored = false;
        // The entry is looked up by its value, so the test does not depend on how the profile
        // forms the cache key. The flag is needed because a loop over an empty cache would check
        // nothing and still pass.
        for (const auto& [key, value] : bench.cache.values)
            if (Hex(value) == "5A0B2012345678901234567890")
            {
                stored = true;
                EXPECT_FALSE(bench.cache.privateValues[key]);
            }
        EXPECT_TRUE(stored);
        // Once initialised the card is not asked again.
        bench.card.files.clear();
        EXPECT_EQ(bench.profile.GetSerialNumberPadded(field, sizeof field), CKR_OK);
    }
    {
        Bench bench;
        // The file is there but starts with 4F instead of 5A: a device error, distinct from the
        // CKR_FUNCTION_FAILED of the next bench, where no file exists at all.
        bench.card.files["3F001000"] = FromHex("4F0212");
        char field[16];
        EXPECT_EQ(bench.profile.GetSerialNumberPadded(field, sizeof field), CKR_DEVICE_ERROR);
    }
    {
        Bench bench;
        char field[16];
        EXPECT_EQ(bench.profile.GetSerialNumberPadded(field, sizeof field), CKR_FUNCTION_FAILED);
    }
}

// Walks the fixed lists through the caller's counter: each successful load moves it on, and the
// call after the last entry returns CKR_DEVICE_ERROR. The counter therefore has to go back to 0
// before each kind of object.
TEST(SeisProfileTest, FixedKeysCertificatesAndDataObject)
{
    Bench bench;
    EXPECT_EQ(bench.profile.GetProfileId(), PROFILE_ID_SEIS);
    // Starts at 9 so that the expected 0 must have been written by GetVersion.
    uint8_t major = 0, minor = 9;
    bench.profile.GetVersion(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);

    uint64_t counter = 0, type = 9, flags = 0;
    CardPath path;
    ProfileBytes id, label;
    const struct
    {
        // The pairs are crossed: key file 5E03 belongs to certificate 5E04, and 5E01 to 5E05. A
        // key's id is the path of its certificate, which is how the two are matched, so key and
        // certificate report the same id.
        const char* key;
        const char* certificate;
        uint64_t keyFlags;
        std::string label;
    } rows[] = {
        {"3F005E155E03", "3F005E155E04", 0xD10001 | 0x3C000000, "Digital Signature"},
        {"3F005E155E01", "3F005E155E05", 0xD10001 | 0x18000000, "Non Repudiation"},
    };
    for (const auto& row : rows)
    {
        ASSERT_EQ(bench.profile.LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr),
                  CKR_OK);
        EXPECT_EQ(type, CKK_RSA);
        EXPECT_EQ(Hex(path.path, path.length), row.key);
        EXPECT_EQ(Hex(id.data, id.length), row.certificate);
        // The keys carry no label of their own; the row's text is expected from the certificate
        // only.
        EXPECT_EQ(label.length, 0u);
        EXPECT_EQ(flags, row.keyFlags);
    }
    EXPECT_EQ(bench.profile.LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr),
              CKR_DEVICE_ERROR);
    counter = 0;
    for (const auto& row : rows)
    {
        ASSERT_EQ(bench.profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter), CKR_OK);
        EXPECT_EQ(type, CKC_X_509);
        EXPECT_EQ(Hex(path.path, path.length), row.certificate);
        EXPECT_EQ(Hex(id.data, id.length), row.certificate);
        // The exact text, without a terminating zero.
        EXPECT_EQ(Text(label), row.label);
        EXPECT_EQ(flags, 0x20001u);
    }
    EXPECT_EQ(bench.profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter), CKR_DEVICE_ERROR);

    counter = 0;
    uint64_t cardId = 0;
    ProfileBytes application, objectId;
    ASSERT_EQ(bench.profile.LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter,
                                            nullptr),
              CKR_OK);
    EXPECT_EQ(cardId, PROFILE_DATA_OBJECT_ID);
    EXPECT_EQ(Hex(path.path, path.length), "FFFF00");
    EXPECT_EQ(path.size, 32u);
    EXPECT_EQ(Text(label), "Card Serial Number");
    EXPECT_EQ(Text(application), "SEIS S1 v1.0");
    EXPECT_EQ(objectId.length, 0u);
    EXPECT_EQ(flags, 0xFFu);
    EXPECT_EQ(bench.profile.LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter,
                                            nullptr),
              CKR_DEVICE_ERROR);

    PinInfo info;
    // Both PIN types share one set of limits: 4 to 8 characters, stored in 8 bytes padded with
    // zero.
    for (uint8_t pinType : {CARD_PIN_USER1, CARD_PIN_USER2})
    {
        ASSERT_EQ(bench.profile.GetPinInfo(pinType, &info), CKR_OK);
        EXPECT_EQ(info.minimumLength, 4);
        EXPECT_EQ(info.maximumLength, 8);
        EXPECT_EQ(info.storedLength, 8);
        EXPECT_EQ(info.padByte, 0);
        EXPECT_EQ(info.flags, 0x30u);
    }
}

// Takes each key path as LoadPrivateKeys returns it and signs with it, so listing and signing are
// checked together. The expected log lines must stay in listing order, because the counter runs on
// across the loop.
TEST(SeisProfileTest, KeysSignWithTheirOwnPaths)
{
    Bench bench;
    // Four bytes follow the length 5, so the 5 is the digit count and the card number is 12345.
    bench.card.files["3F001000"] = FromHex("5A0512345678");
    ASSERT_EQ(bench.profile.Initialize(), CKR_OK);
    uint64_t counter = 0, type = 0, flags = 0;
    ProfileBytes id, label;
    for (const char* expected : {"Sign 3F005E155E03", "Sign 3F005E155E01"})
    {
        CardPath key;
        ASSERT_EQ(bench.profile.LoadPrivateKeys(&type, &key, &id, &label, &flags, &counter, nullptr), CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.length = 4;
        std::memcpy(pin.value, "1234", 4);
        uint8_t input[35] = {};
        uint8_t output[256];
        const CardSpan in{sizeof input, input};
        CardSpan out{sizeof output, output};
        // Cleared just before signing, so that both searches below see only the commands of this
        // one signature.
        bench.card.log.clear();
        ASSERT_EQ(bench.profile.Sign(CKM_RSA_PKCS, &key, &pin, &in, &out), CKR_OK);
        EXPECT_NE(bench.card.Joined().find(expected), std::string::npos) << bench.card.Joined();
        // Absolute paths: no application is selected first.
        EXPECT_EQ(bench.card.Joined().find("SelectAID"), std::string::npos) << bench.card.Joined();
    }
}

} // namespace
} // namespace seis_profile_test

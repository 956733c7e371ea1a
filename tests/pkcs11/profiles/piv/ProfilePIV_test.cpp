// The PIV profile over simulated PIV cards in process: what it reads when
// the card comes (card number, label and version, enabled objects, the
// update counter), the objects it gives (data objects with the card's
// bytes, certificates, private keys typed by their certificate), the keys
// it places, the certificates and data objects it writes, and the token
// initialisation entries.  The card's side is checked on the simulator's
// stored objects; the gzip'ed certificates are inflated by zlib there.
#include "ProfilePIVSupport.h"

#include "foundation/config/CConfig.h"

#include <openssl/evp.h>

#include <algorithm>

namespace piv_test
{
namespace
{

using cardsim::piv::CapabilityContainer;
using cardsim::piv::CardHolderId;
using cardsim::piv::CertificateObject;
using cardsim::piv::DecimalCardNumber;
using cardsim::piv::SecurityObject;
using cardsim::piv::Store;

// Sixteen bytes, the size of both a card holder GUID and a card number, so the same value also
// serves as the expected result for a number given as 32 hex digits.
const Bytes kGuid = FromHex("00112233445566778899AABBCCDDEEFF");

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A certificate of about the size given (OpenSSL, RSA-2048 key of the
// card's slot).
Bytes CertificateOf(const cardsim::Key& key, size_t filler)
{
    // DupPair hands over a key pair that the caller must free, which is done once the certificate
    // has been encoded.
    EVP_PKEY* pair = key.DupPair();
    const Bytes der = cardsim::piv::SelfSignedCertificate(pair, "PIV holder", filler);
    EVP_PKEY_free(pair);
    return der;
}

// A card with the objects of a personalised card: capability container,
// card holder unique identifier, security object, printed information.
void Personalise(PivBench& bench, const std::string& number = "123456789012")
{
    // The objects are stored directly in the simulator's state, without commands and without a
    // login, so this can run before the card is loaded.
    cardsim::PivState& state = bench.State();
    Store(state, 0x5FC107, CapabilityContainer(DecimalCardNumber(number)));
    // The identifier is kept in a variable because the security object is made over the very same
    // bytes.
    const Bytes chuid = CardHolderId(kGuid);
    Store(state, 0x5FC102, chuid);
    Store(state, 0x5FC106, SecurityObject(chuid));
    Store(state, 0x5FC109, cardsim::piv::PrintedInformation("Holder, Test"));
}

// A fixed clock for counters made from the date. The year counts from 1900 and the month from
// zero, so 125 and 2 mean March 2025. Noon keeps the day the same if local time shifts by an hour.
time_t March14()
{
    struct tm day = {};
    day.tm_year = 125;
    day.tm_mon = 2;
    day.tm_mday = 14;
    day.tm_hour = 12;
    return mktime(&day);
}

class ProfilePiv : public ::testing::Test
{
protected:
    // The clock is shared by the whole process. Resetting it here also covers a test that an
    // ASSERT ends early, so a fixed date does not reach the next test.
    void TearDown() override { ProfilePivSetClock(nullptr); }
};

// ---- Card numbers ----------------------------------------------------------------

TEST_F(ProfilePiv, CardNumbersReadAndWriteInBothForms)
{
    // In the decimal form the first byte is the digit count, itself written in decimal: 12 and
    // then 123456789012, filled up with F. Anything else comes back as all 32 hex digits.
    struct Case
    {
        std::string number;
        std::string text;
    } cases[] = {
        {"12123456789012FFFFFFFFFFFFFFFFFF", "123456789012"},
        {"051234 5FFFFFFFFFFFFFFFFFFFFFFFFF", "12345"},
        {"0512345F000000000000000000000000", "12345"},
        // Not the decimal form: a nibble above 9, a dirty tail, a bad count.
        {"12123456789A12FFFFFFFFFFFFFFFFFF", "12123456789A12FFFFFFFFFFFFFFFFFF"},
        {"0512345F00000000000000000000AB00", "0512345F00000000000000000000AB00"},
        {"3A0102030405060708090A0B0C0D0E0F", "3A0102030405060708090A0B0C0D0E0F"},
    };
    for (const Case& c : cases)
    {
        // The blank in the second row is only there for reading and is removed before the
        // conversion.
        std::string hex = c.number;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const Bytes number = FromHex(hex);
        ASSERT_EQ(number.size(), 16u) << hex;
        EXPECT_EQ(CProfilePIV::FormatCardNumber(number.data()), c.text) << hex;
    }
    uint8_t out[16];
    // Five digits become the count 05, the digits 12345 and an F that completes the odd half byte;
    // F fills the remaining bytes.
    ASSERT_TRUE(CProfilePIV::ParseCardNumber("12345", 5, out));
    EXPECT_EQ(ToHex(Bytes(out, out + 16)), "0512345FFFFFFFFFFFFFFFFFFFFFFFFF");
    // 29 digits are the longest decimal number: the fifteen bytes after the count hold 30 half
    // bytes, and the last one remains an F. The count is again decimal, 0x29 and not 0x1D.
    const std::string digits29(29, '7');
    ASSERT_TRUE(CProfilePIV::ParseCardNumber(digits29.data(), 29, out));
    EXPECT_EQ(out[0], 0x29);
    EXPECT_EQ(CProfilePIV::FormatCardNumber(out), digits29);
    // Exactly 32 hex digits are taken as the sixteen bytes themselves, with no count and no
    // filling.
    const std::string hex32 = "00112233445566778899AABBCCDDEEFF";
    ASSERT_TRUE(CProfilePIV::ParseCardNumber(hex32.data(), 32, out));
    EXPECT_EQ(Bytes(out, out + 16), kGuid);
    // One digit more than the decimal form takes, a length between the two forms, a letter in a
    // short number, a G among 32 digits, and nothing at all.
    for (const std::string& bad : {std::string(30, '1'), std::string(31, 'a'), std::string("12a45"),
                                   std::string("00112233445566778899AABBCCDDEEFG"), std::string("")})
        EXPECT_FALSE(CProfilePIV::ParseCardNumber(bad.data(), bad.size(), out)) << bad;
}

// ---- Loading ------------------------------------------------------------------------

TEST_F(ProfilePiv, LoadingReadsNumberLabelVersionAndCounter)
{
    PivConfiguration configuration;
    PivBench bench;
    Personalise(bench);
    // The label ends in a version text, which the profile cuts off: "Sim PIV" becomes the token
    // label, while 2 and 4, the first and last numbers, become the driver's major and minor
    // version.
    bench.State().applicationLabel = "Sim PIV 2.0.4";
    ASSERT_EQ(bench.Load(), CKR_OK);
    CProfilePIV& profile = *bench.profile;
    EXPECT_EQ(profile.SerialText(), "123456789012");
    char label[32];
    ASSERT_EQ(profile.GetTokenLabel(CARD_PIN_USER1, label, sizeof label, true), CKR_OK);
    // The label fills its 32 characters with blanks, 7 of text and 25 of filling, and has no
    // terminating zero, so the string is built with an explicit length.
    EXPECT_EQ(std::string(label, 32), "Sim PIV" + std::string(25, ' '));
    EXPECT_EQ(bench.driver->versionMajor, 2);
    EXPECT_EQ(bench.driver->versionMinor, 4);
    // The counter is the end of the signed security object.
    const Bytes object = cardsim::piv::Content(bench.State(), 0x5FC106);
    // Two bytes end the object after the signature; the four bytes before them, highest byte
    // first, are the counter. Signing the object anew therefore changes the counter without any
    // entry in the configuration.
    size_t at = object.size() - 2 - 4;
    const uint32_t expected =
        static_cast<uint32_t>(object[at]) << 24 | object[at + 1] << 16 | object[at + 2] << 8 | object[at + 3];
    EXPECT_EQ(profile.UpdateCounter(), expected);
    EXPECT_FALSE(profile.CounterInConfiguration());
    // The cache is keyed by the card number, so cached objects of one card are not given out for
    // another.
    EXPECT_EQ(
        Text(profile.GetCacheId().length
                 ? Bytes(profile.GetCacheId().data, profile.GetCacheId().data + profile.GetCacheId().length)
                 : Bytes{}),
        "123456789012");
    char serial[16] = {};
    // Length goes in as the room available and comes back as the length used. With 8 for a number
    // of 12 characters, the first four are dropped.
    uint64_t length = 8;
    ASSERT_EQ(profile.GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "56789012") << "the last characters that fit";

    // The plain card's SELECT answer: 4F ... 01 00 is version 1.0.
    PivBench plain;
    ASSERT_EQ(plain.Load(), CKR_OK);
    EXPECT_EQ(plain.driver->versionMajor, 1);
    EXPECT_EQ(plain.driver->versionMinor, 0);
    // No capability container: the driver's CPLC serial names the card.
    EXPECT_EQ(plain.profile->SerialText().size(), 20u);
}

TEST_F(ProfilePiv, ShowObjectsChoosesTheRowsAndTheirRetiredKeys)
{
    // Bit n of the mask enables row n of the table. 0x27F has bits 0 to 6 and bit 9 set, which
    // makes eight rows. A mask of 0 does not hide everything but gives a fixed set of eight.
    struct Case
    {
        std::string mask;
        std::vector<uint32_t> enabled;
        std::vector<std::string> extraKeys;
    } cases[] = {
        {"0", {0x5FC107, 0x5FC102, 0x5FC105, 0x5FC106, 0x5FC10A, 0x5FC10B, 0x5FC101, 0x7E}, {}},
        {"0x27F", {0x5FC107, 0x5FC102, 0x5FC105, 0x5FC103, 0x5FC106, 0x5FC108, 0x5FC109, 0x5FC101}, {}},
        // Rows 12, 14 and 13 (retired 1, 3, 2): the keys follow the rows.
        {"0x7000",
         {0x5FC10D, 0x5FC10E, 0x5FC10F},
         {"Retired Key Management Key 1", "Retired Key Management Key 2", "Retired Key Management Key 3"}},
    };
    for (const Case& c : cases)
    {
        PivConfiguration configuration("ShowObjects=" + c.mask + "\n");
        PivBench bench;
        ASSERT_EQ(bench.Load(), CKR_OK);
        const PivDataObjectRow* rows = PivDataObjectTable();
        std::vector<uint32_t> enabled;
        for (uint64_t i = 0; i < PIV_DATA_OBJECTS; ++i)
            if (bench.profile->IsDataObjectEnabled(rows[i].tag))
                enabled.push_back(rows[i].tag);
        std::vector<uint32_t> want = c.enabled;
        // Both lists are sorted because only the choice of rows is tested here, not their order in
        // the table.
        std::sort(want.begin(), want.end());
        std::sort(enabled.begin(), enabled.end());
        EXPECT_EQ(enabled, want) << c.mask;
        // Four key rows are there whatever the mask; the retired keys follow from index 4 on, in
        // the order of their numbers.
        ASSERT_EQ(bench.profile->KeyRowCount(), 4 + c.extraKeys.size()) << c.mask;
        for (size_t k = 0; k < c.extraKeys.size(); ++k)
            EXPECT_EQ(bench.profile->KeyRow(4 + k).name, c.extraKeys[k]);
    }
    // Bits 12 to 31 are twenty rows, one for each retired key, so with the four fixed ones there
    // are 24. The last is at index 23 with reference 0x82 + 19 = 0x95.
    PivConfiguration all("ShowObjects=0xFFFFF000\n");
    PivBench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    ASSERT_EQ(bench.profile->KeyRowCount(), 24u);
    EXPECT_EQ(bench.profile->KeyRow(23).reference, 0x95);
    EXPECT_STREQ(bench.profile->KeyRow(23).name, "Retired Key Management Key 20");
}

TEST_F(ProfilePiv, ALongSecurityObjectLeavesTheCounterToTheDate)
{
    PivConfiguration configuration;
    // The clock has to be set before Load, since the counter is made from the date while the card
    // is loaded.
    ProfilePivSetClock(&March14);
    PivBench bench;
    Personalise(bench);
    // Replaces the security object that Personalise stored by one enlarged with 1000 as its second
    // argument. With it the profile no longer takes the counter from the card.
    Store(bench.State(), 0x5FC106, SecurityObject(CardHolderId(kGuid), 1000));
    ASSERT_EQ(bench.Load(), CKR_OK);
    EXPECT_TRUE(bench.profile->CounterInConfiguration());
    // Year, month and day stand as decimal digits in the upper three bytes, 25 03 14, and the low
    // byte starts at 00 to count changes.
    EXPECT_EQ(bench.profile->UpdateCounter(), 0x25031400u);
    // The entry pairs the counter with the card number, which is how a later process finds the
    // counter of this card.
    EXPECT_NE(configuration.Local().find("25031400,123456789012"), std::string::npos)
        << configuration.Local();
    // A change counts in the low byte, kept in the configuration.
    PinRecord none;
    EXPECT_EQ(bench.profile->IncrementUpdateCounter(&none, true), 0x25031401u);
    // With false as the second argument the call returns 0 and counts nothing: the counter read
    // back below is still 0x25031401.
    EXPECT_EQ(bench.profile->IncrementUpdateCounter(&none, false), 0u);
    // A second card with the same number under the same configuration. The clock still gives the
    // same day, so a newly made counter would end in 00; the 01 can only come from the stored
    // entry.
    PivBench again;
    Personalise(again);
    Store(again.State(), 0x5FC106, SecurityObject(CardHolderId(kGuid), 1000));
    ASSERT_EQ(again.Load(), CKR_OK);
    EXPECT_EQ(again.profile->UpdateCounter(), 0x25031401u) << "the next process reads the listed counter";
}

// ---- PIN roles and the serial number ------------------------------------------------

TEST_F(ProfilePiv, PinRolesAndTheirDescriptions)
{
    PivConfiguration configuration("RequireDigits=yes\n");
    PivBench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    CProfilePIV& profile = *bench.profile;
    // One row per role: the card's reference, the length limits, the stored length with its pad
    // byte, and the low flag bits. A user PIN has 4 to 8 characters and is padded with FF to 8;
    // the management key is exactly 24 bytes. The second user PIN does not exist on this card.
    struct Case
    {
        uint8_t type;
        CK_RV rv;
        uint8_t reference;
        uint8_t minimum, maximum, stored, pad;
        uint64_t flags;
    } cases[] = {
        {CARD_PIN_USER1, CKR_OK, 0x80, 4, 8, 8, 0xFF, 0x130},
        {CARD_PIN_UNBLOCK | CARD_PIN_USER1, CKR_OK, 0x81, 4, 8, 8, 0xFF, 0x130},
        {CARD_PIN_SO, CKR_OK, 0x9B, 24, 24, 24, 0x00, 0x99},
        {CARD_PIN_USER2, CKR_FUNCTION_FAILED, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        uint8_t reference = 0;
        EXPECT_EQ(profile.GetPinReference(c.type, &reference), c.rv);
        PinInfo info;
        EXPECT_EQ(profile.GetPinInfo(c.type, &info), c.rv);
        // A role that the card lacks must be refused by both calls; their outputs are then not
        // looked at.
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(reference, c.reference);
        EXPECT_EQ(info.minimumLength, c.minimum);
        EXPECT_EQ(info.maximumLength, c.maximum);
        EXPECT_EQ(info.storedLength, c.stored);
        EXPECT_EQ(info.padByte, c.pad);
        // Only the low twelve bits describe the role itself. The bits above them include the state
        // of the tries, which is checked separately after the wrong PIN.
        EXPECT_EQ(info.flags & 0xFFF, c.flags) << static_cast<int>(c.type);
    }
    // A wrong PIN leaves two tries: the description says so.
    PinRecord wrong = PivBench::UserPin("654321");
    EXPECT_EQ(profile.VerifyPin(&wrong, true), CKR_PIN_INCORRECT);
    PinInfo info;
    ASSERT_EQ(profile.GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_EQ(info.flags & 0x7000, 0x1000u);
    // The correct PIN follows the wrong one at once and must still be accepted.
    PinRecord right = PivBench::UserPin();
    EXPECT_EQ(profile.VerifyPin(&right, true), CKR_OK);
    // The management key logs in as the security officer.
    PinRecord so = PivBench::ManagementKey();
    EXPECT_EQ(profile.VerifyPin(&so, true), CKR_OK);
    // Looks at the card itself, so a success that the profile merely reports would not be enough.
    EXPECT_TRUE(bench.State().administrator);
}

TEST_F(ProfilePiv, SettingTheSerialNumberWritesTheCardNumber)
{
    PivConfiguration configuration;
    PivBench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    CProfilePIV& profile = *bench.profile;
    PinRecord so = PivBench::ManagementKey();
    for (const std::string& bad : {std::string(30, '1'), std::string(31, 'x')})
    {
        // Emptied before each attempt, so the log shows only what this one call sends.
        bench.card->ClearLog();
        EXPECT_EQ(profile.SetSerialNumber(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &so),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE(bench.card->Log().empty()) << "refused before anything is sent";
    }
    // No capability container on the card: the template with the new
    // number.
    ASSERT_EQ(profile.SetSerialNumber(reinterpret_cast<const uint8_t*>("12345"), 5, &so), CKR_OK);
    const Bytes written = cardsim::piv::Content(bench.State(), 0x5FC107);
    // The content starts with F0 15, then five fixed bytes and the sixteen of the card number: 15
    // hex is 21, and with the tag and length that makes the 23 bytes compared next. Two empty FE
    // fields close the object.
    ASSERT_EQ(written.size(), 53u);
    EXPECT_EQ(ToHex(Bytes(written.begin(), written.begin() + 23)), "F015A000000116"
                                                                   "0512345F"
                                                                   "FFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(ToHex(Bytes(written.end() - 4, written.end())), "FE00FE00");
    // The profile takes over the new number at once, without loading the card again.
    EXPECT_EQ(profile.SerialText(), "12345");
    // A CHUID-only card takes the number as its GUID.
    PivConfiguration chuidOnly("ShowObjects=0x2\n");
    PivBench other;
    Store(other.State(), 0x5FC102, CardHolderId(kGuid));
    ASSERT_EQ(other.Load(), CKR_OK);
    PinRecord key = PivBench::ManagementKey();
    const std::string hex = "0102030405060708090A0B0C0D0E0F10";
    ASSERT_EQ(other.profile->SetSerialNumber(reinterpret_cast<const uint8_t*>(hex.data()), hex.size(), &key),
              CKR_OK);
    const Bytes chuid = cardsim::piv::Content(other.State(), 0x5FC102);
    // 34 is the tag of the GUID and 10 its length, sixteen bytes. The number was given as 32 hex
    // digits, so it stands there unchanged, without a count.
    EXPECT_NE(ToHex(chuid).find("3410" + hex), std::string::npos) << ToHex(chuid);
}

// ---- Objects ------------------------------------------------------------------------

TEST_F(ProfilePiv, DataObjectsCarryTheCardsBytesOrAFlaggedPlaceholder)
{
    // 0x253 sets bits 0, 1, 4, 6 and 9, which are the five rows whose labels are compared below.
    PivConfiguration configuration("ShowObjects=0x253\n");
    PivBench bench;
    Personalise(bench);
    ASSERT_EQ(bench.Load(), CKR_OK);
    const std::vector<ListedObject> first = ListDataObjects(*bench.profile);
    // Three objects made by the profile itself come ahead of the card's rows. They must be there
    // before the fixed indexes below are used.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].label, "Card Serial Number");
    EXPECT_EQ(first[1].label, "ATR");
    EXPECT_EQ(first[2].label, "UpdateCount");
    EXPECT_EQ(first[2].flags, 0x200FFu);
    ASSERT_EQ(first[2].value.size(), 6u);
    EXPECT_EQ(first[2].value[0], 0);
    std::vector<std::string> labels;
    for (size_t i = 3; i < first.size(); ++i)
        labels.push_back(first[i].label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Card Capability Container", "Card Holder Unique Identifier",
                                                "Security Object", "Printed Information",
                                                "X.509 Certificate for Card Authentication"}));
    for (size_t i = 3; i < first.size(); ++i)
    {
        // Nothing is cached yet: the placeholder, flagged for reading on
        // demand; the printed information is private.
        EXPECT_EQ(first[i].flags & 0x200000, 0x200000u) << first[i].label;
        EXPECT_TRUE(
            std::all_of(first[i].value.begin(), first[i].value.end(), [](uint8_t b) { return b == 0xAA; }));
        EXPECT_EQ(first[i].flags & 0x10000, first[i].label == "Printed Information" ? 0x10000u : 0u);
        EXPECT_EQ(first[i].flags & 0xFF, 0xFFu);
    }
    EXPECT_EQ(first[4].objectId, "2.16.840.1.101.3.7.2.48.0");
    // The handler's read of a flagged value: the card's bytes.
    CardPath chuidPath = first[4].path;
    // The placeholder is as long as the buffer that the read needs, so its size gives the
    // capacity. The call sets span.length to the bytes really read, and the buffer is cut to that.
    Bytes value(first[4].value.size());
    CardSpan span{value.size(), value.data()};
    PinRecord none;
    ASSERT_EQ(bench.profile->ReadObjectData(&chuidPath, &span, &none, 0), CKR_OK);
    value.resize(span.length);
    // The value is the stored object as a whole, with its outer tag and length, and not just the
    // content that Content returns.
    EXPECT_EQ(value, bench.State().objects[0x5FC102]);
    // Once read, the cache has it and the next listing gives the bytes.
    const std::vector<ListedObject> second = ListDataObjects(*bench.profile);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(second[4].value, bench.State().objects[0x5FC102]);
    EXPECT_EQ(second[4].flags & 0x200000, 0u);
}

TEST_F(ProfilePiv, CertificatesMakeTheirKeysAndTypeThem)
{
    PivConfiguration configuration;
    PivBench bench;
    Personalise(bench);
    // The keys are put into the simulator directly. The profile learns of them through the
    // certificates stored for the same slots, 5FC105 for 9A and 5FC10A for 9C.
    cardsim::Key& rsa = bench.card->AddKey(cardsim::Key::GenerateRsa(0x9A, 2048, cardsim::kUsageSign, 0x80));
    cardsim::Key& ec =
        bench.card->AddKey(cardsim::Key::GenerateEc(0x9C, "prime256v1", cardsim::kUsageSign, 0x80));
    const Bytes rsaCertificate = CertificateOf(rsa, 600);
    ASSERT_GT(rsaCertificate.size(), 1100u);
    const Bytes ecCertificate = CertificateOf(ec, 0);
    // The last argument chooses compressed storage. One certificate of each sort shows that the
    // listing gives the plain bytes in both cases.
    Store(bench.State(), 0x5FC105, CertificateObject(rsaCertificate, false));
    Store(bench.State(), 0x5FC10A, CertificateObject(ecCertificate, true));
    ASSERT_EQ(bench.Load(), CKR_OK);

    // Listed before the keys on purpose: a key appears and gets its type only from the certificate
    // in its slot.
    const std::vector<ListedCertificate> certificates = ListCertificates(*bench.profile);
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].label, "X.509 Certificate for PIV Authentication");
    EXPECT_EQ(certificates[0].id, Bytes{0x9A});
    EXPECT_EQ(certificates[0].value, rsaCertificate);
    EXPECT_EQ(certificates[0].flags, 0x81u);
    EXPECT_EQ(certificates[1].label, "X.509 Certificate for Digital Signature");
    EXPECT_EQ(certificates[1].value, ecCertificate) << "inflated";

    const std::vector<ListedKey> keys = ListPrivateKeys(*bench.profile);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "PIV Authentication Key");
    EXPECT_EQ(keys[0].keyType, static_cast<uint64_t>(CKK_RSA));
    // The RSA key in 9A has all four usage bits of 0x3C000000. The EC key in 9C has only
    // 0x08000000, the bit for signing.
    EXPECT_EQ(keys[0].flags, 0x540081u | 0x10000u | 0x3C000000u);
    EXPECT_EQ(keys[1].label, "Digital Signature Key");
    EXPECT_EQ(keys[1].id, Bytes{0x9C});
    EXPECT_EQ(keys[1].keyType, static_cast<uint64_t>(CKK_EC));
    EXPECT_EQ(keys[1].flags, 0x540081u | 0x10000u | 0x08000000u);
    EXPECT_EQ(keys[1].reference, 0x9Cu);
}

TEST_F(ProfilePiv, WrittenCertificatesAreCompressedFromTheirSizeOn)
{
    PivConfiguration configuration;
    PivBench bench;
    Personalise(bench);
    // The key has no certificate on the card yet, so the one listed further down can only be the
    // one written here.
    cardsim::Key& rsa = bench.card->AddKey(cardsim::Key::GenerateRsa(0x9A, 2048, cardsim::kUsageSign, 0x80));
    ASSERT_EQ(bench.Load(), CKR_OK);
    CProfilePIV& profile = *bench.profile;
    PinRecord so = PivBench::ManagementKey();
    const Bytes certificate = CertificateOf(rsa, 600);
    const uint8_t id9a = 0x9A;
    const ProfileBytes id{1, &id9a};
    const ProfileBytes value{certificate.size(), certificate.data()};
    CardPath path;
    ASSERT_EQ(profile.CreateCertificate(0, nullptr, &id, &value, 0, &so, &path), CKR_OK);
    const Bytes stored = cardsim::piv::Content(bench.State(), 0x5FC105);
    // The content ends with 71 01 01, which marks the certificate as compressed, and the empty
    // field FE 00. The uncompressed one below has 71 01 00 in the same place.
    EXPECT_NE(ToHex(stored).find("710101FE00"), std::string::npos) << "gzip'ed";
    EXPECT_LT(stored.size(), certificate.size());
    EXPECT_EQ(cardsim::piv::StoredCertificate(bench.State(), 0x5FC105), certificate);
    // The path that comes back names the object written: the id 9A was turned into the tag 5FC105.
    EXPECT_TRUE(profile.IsTagId(&path, 0x5FC105));
    const std::vector<ListedCertificate> listed = ListCertificates(profile);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value, certificate) << "read back inflated";

    // 200 bytes stay as they are.
    const Bytes small(200, 0x30);
    const uint8_t id9c = 0x9C;
    const ProfileBytes smallId{1, &id9c};
    const ProfileBytes smallValue{small.size(), small.data()};
    ASSERT_EQ(profile.CreateCertificate(0, nullptr, &smallId, &smallValue, 0, &so, &path), CKR_OK);
    // Tag 70 with the length 81 C8, a one-byte long form for 200, then the value unchanged.
    EXPECT_EQ(ToHex(cardsim::piv::Content(bench.State(), 0x5FC10A)), "7081C8" + ToHex(small) + "710100FE00");

    // The twentieth retired key's certificate; ids that name no slot.
    const uint8_t id95 = 0x95;
    const ProfileBytes retiredId{1, &id95};
    ASSERT_EQ(profile.CreateCertificate(0, nullptr, &retiredId, &smallValue, 0, &so, &path), CKR_OK);
    EXPECT_EQ(bench.State().objects.count(0x5FC120), 1u);
    EXPECT_TRUE(profile.IsDataObjectEnabled(0x5FC120));
    EXPECT_EQ(ListCertificates(profile).size(), 3u) << "its key row came with it";
    // An id must be exactly one byte that names a key slot. The first one starts with a valid slot
    // but is too long; 9B is the management key and has no certificate.
    const uint8_t twoBytes[] = {0x9A, 0x01};
    const ProfileBytes longId{2, twoBytes};
    EXPECT_EQ(profile.CreateCertificate(0, nullptr, &longId, &value, 0, &so, &path),
              CKR_ATTRIBUTE_VALUE_INVALID);
    const uint8_t id9b = 0x9B;
    const ProfileBytes noSlot{1, &id9b};
    EXPECT_EQ(profile.CreateCertificate(0, nullptr, &noSlot, &value, 0, &so, &path),
              CKR_ATTRIBUTE_VALUE_INVALID);

    // A certificate cannot change its value; destroying it empties the
    // object.
    CardPath certificatePath = listed[0].path;
    EXPECT_EQ(profile.SetValue(CKO_CERTIFICATE, &certificatePath, &value, &so), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(profile.DestroyCertificate(&certificatePath, &so), CKR_OK);
    // The object is not removed but overwritten with an empty content, 53 00 inside the outer 53
    // 02. Its row stays enabled, so a new certificate can be written there, while the listing
    // skips it.
    EXPECT_EQ(ToHex(bench.State().objects[0x5FC105]), "53025300");
    EXPECT_TRUE(profile.IsDataObjectEnabled(0x5FC105));
    EXPECT_EQ(ListCertificates(profile).size(), 2u);
}

TEST_F(ProfilePiv, NewKeysGoToTheSlotThatFitsThem)
{
    // Each row gives the options, the requested id and usage, and the slot expected. Slot 0 goes
    // with a refusal and is not compared.
    struct Case
    {
        std::string options;
        Bytes id;
        uint64_t usage;
        bool ec;
        CK_RV rv;
        uint8_t slot;
    } cases[] = {
        // A signing EC key without id: the digital signature slot.
        {"", {}, 0x08000000, true, CKR_OK, 0x9C},
        // Decryption: the first free slot with decryption (9A is taken).
        {"", {}, 0x04000000 | 0x08000000, false, CKR_OK, 0x9D},
        {"", {0x9E}, 0x08000000, true, CKR_OK, 0x9E},
        // 9A holds a key: no other slot is taken instead.
        {"", {0x9A}, 0x04000000, false, CKR_DEVICE_MEMORY, 0},
        {"", {0x9A, 0x01}, 0x08000000, true, CKR_DEVICE_MEMORY, 0},
        {"AllowAnyNewKeyId=yes\n", {0x9A, 0x01}, 0x08000000, true, CKR_OK, 0x9C},
        {"", {0x01}, 0x08000000, true, CKR_DEVICE_MEMORY, 0},
    };
    for (const Case& c : cases)
    {
        PivConfiguration configuration(c.options);
        PivBench bench;
        // Every case starts with 9A occupied by a key and its certificate, so a wish for that slot
        // cannot be met.
        cardsim::Key& taken =
            bench.card->AddKey(cardsim::Key::GenerateRsa(0x9A, 2048, cardsim::kUsageSign, 0x80));
        Store(bench.State(), 0x5FC105, CertificateObject(CertificateOf(taken, 0), false));
        ASSERT_EQ(bench.Load(), CKR_OK);
        // Listing reads the certificate in 9A and so makes its key known to the profile before a
        // slot is chosen.
        ListCertificates(*bench.profile);
        PinRecord so = PivBench::ManagementKey();
        CardKeyRecord key;
        // The record describes the key to be made: for EC by the size of a coordinate, 32 bytes
        // for a 256-bit curve, for RSA by its length in bits.
        if (c.ec)
        {
            key.keyType = CARD_KEY_EC;
            key.coordinateSize = 32;
        }
        else
        {
            key.keyType = CARD_KEY_RSA;
            key.keySize = 2048;
        }
        // A case without an id gives a length of zero, which leaves the choice of the slot to the
        // usage.
        const ProfileBytes id{c.id.size(), c.id.data()};
        CardPath publicPath, privatePath;
        const CK_RV rv =
            bench.profile->GenerateKeyPair(c.ec ? CKK_EC : CKK_RSA, &id, nullptr, nullptr, 0,
                                           0x540081 | c.usage, &so, &key, &publicPath, &privatePath);
        EXPECT_EQ(rv, c.rv) << ToHex(c.id) << " " << c.options;
        // After a refusal there is no new key and no valid path, so the remaining checks apply
        // only to a success.
        if (rv != CKR_OK)
            continue;
        EXPECT_EQ(privatePath.reference, c.slot);
        EXPECT_EQ(publicPath.reference, c.slot);
        // The key must exist on the card and have the requested type; the paths alone show only
        // what the profile believes.
        ASSERT_NE(bench.card->FindKey(c.slot), nullptr);
        EXPECT_EQ(bench.card->FindKey(c.slot)->IsRsa(), !c.ec);
        // The new key is listed, typed by the generation.
        bool listed = false;
        for (const ListedKey& k : ListPrivateKeys(*bench.profile))
            if (k.reference == c.slot)
                listed = k.keyType == static_cast<uint64_t>(c.ec ? CKK_EC : CKK_RSA);
        EXPECT_TRUE(listed);
    }
}

TEST_F(ProfilePiv, DestroyingAKeyRegeneratesItsSlot)
{
    PivConfiguration configuration;
    PivBench bench;
    // An EC key at the start makes the change visible: finding an RSA key in the slot afterwards
    // proves that the old private key was replaced.
    cardsim::Key& ec =
        bench.card->AddKey(cardsim::Key::GenerateEc(0x9C, "prime256v1", cardsim::kUsageSign, 0x80));
    Store(bench.State(), 0x5FC10A, CertificateObject(CertificateOf(ec, 0), false));
    ASSERT_EQ(bench.Load(), CKR_OK);
    ASSERT_EQ(ListCertificates(*bench.profile).size(), 1u);
    PinRecord so = PivBench::ManagementKey();
    CardPath path;
    // The reference is all that is filled in: the slot alone identifies the key to destroy.
    path.reference = 0x9C;
    ASSERT_EQ(bench.profile->DestroyPrivateKey(&path, &so), CKR_OK);
    ASSERT_NE(bench.card->FindKey(0x9C), nullptr);
    EXPECT_TRUE(bench.card->FindKey(0x9C)->IsRsa()) << "a new RSA-2048 key in the slot";
    // The card does hold a key in the slot, but the profile no longer counts it as one, which is
    // also why the second attempt fails.
    EXPECT_TRUE(ListPrivateKeys(*bench.profile).empty());
    EXPECT_EQ(bench.State().objects.count(0x5FC10A), 1u) << "the certificate object stays";
    EXPECT_EQ(bench.profile->DestroyPrivateKey(&path, &so), CKR_FUNCTION_FAILED) << "no key left there";
}

TEST_F(ProfilePiv, DataObjectsAreWrittenByTheirIdentifier)
{
    PivConfiguration configuration;
    PivBench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    PinRecord so = PivBench::ManagementKey();
    const Bytes printed = cardsim::piv::PrintedInformation("Second, Holder");
    const ProfileBytes value{printed.size(), printed.data()};
    // The identifier of the printed information. No label or application is given, so this alone
    // leads to the object 5FC109.
    const std::string oid = "2.16.840.1.101.3.7.2.48.1";
    const ProfileBytes objectId{oid.size(), reinterpret_cast<const uint8_t*>(oid.data())};
    CardPath path;
    ASSERT_EQ(bench.profile->CreateDataObject(0x80000001, nullptr, nullptr, &objectId, &value, 0, &so, &path),
              CKR_OK);
    EXPECT_EQ(cardsim::piv::Content(bench.State(), 0x5FC109), printed);
    EXPECT_TRUE(bench.profile->IsTagId(&path, 0x5FC109));
    // The object is there now, and creating it once more is refused, not treated as a change. New
    // contents go through SetValue.
    EXPECT_EQ(bench.profile->CreateDataObject(0x80000001, nullptr, nullptr, &objectId, &value, 0, &so, &path),
              CKR_ATTRIBUTE_VALUE_INVALID);
    const std::string unknown = "1.2.3.4";
    const ProfileBytes unknownId{unknown.size(), reinterpret_cast<const uint8_t*>(unknown.data())};
    EXPECT_EQ(
        bench.profile->CreateDataObject(0x80000001, nullptr, nullptr, &unknownId, &value, 0, &so, &path),
        CKR_ATTRIBUTE_VALUE_INVALID);
    // A new value, then an empty one, which hides the row.
    CardPath stored = path;
    EXPECT_EQ(bench.profile->SetValue(CKO_DATA, &stored, &value, &so), CKR_OK);
    const ProfileBytes empty{0, nullptr};
    EXPECT_EQ(bench.profile->SetValue(CKO_DATA, &stored, &empty, &so), CKR_OK);
    // Unlike a certificate, whose row stays enabled after it is destroyed, an emptied data object
    // loses its row, and a value can then no longer be set through the old path.
    EXPECT_FALSE(bench.profile->IsDataObjectEnabled(0x5FC109));
    EXPECT_EQ(bench.profile->SetValue(CKO_DATA, &stored, &value, &so), CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- Token initialisation ------------------------------------------------------------

// The profile with its configuration section given in memory, as the
// profile configuration would open it.
class PivWithSection : public CProfilePIV
{
public:
    // Takes the driver and the cache of an existing bench without owning them, so the bench has to
    // outlive this profile.
    PivWithSection(CCardPIV* card, CCache* cache, std::string text)
        : CProfilePIV(card, cache), m_text(std::move(text))
    {
    }
    // The token label, the first argument, is ignored, so the same section is used for every
    // label. The section name must match the header in the text, or its entries are not found.
    CK_RV OpenProfileConfiguration(const ProfileBytes*, char* section, uint64_t size,
                                   CConfig* config) override
    {
        std::snprintf(section, size, "SmartCardProfile PIV");
        return config->OpenMemory(m_text.data(), m_text.size());
    }
    using CProfilePIV::PrepareInitialObject;

private:
    // A member, so that the text passed to OpenMemory by pointer stays in place as long as the
    // profile lives.
    std::string m_text;
};

TEST_F(ProfilePiv, InitialisationEntriesPutObjectsAndSendCommands)
{
    PivConfiguration configuration;
    PivBench bench(PivKind::YubiKey);
    ASSERT_EQ(bench.Load(), CKR_OK);
    // A driver without a serial number: the card manager has no CPLC and
    // the YubiKey answers no serial.
    bench.State().cplc.clear();
    bench.State().serial = 0;
    const std::string cccTemplate = ToHex(CapabilityContainer(DecimalCardNumber("123456789000")));
    // An entry is either an object's tag with its content in hex or a command with a name such as
    // APDU1. 12345 names no object. The second command uses an instruction the card refuses, and
    // InitToken must still succeed.
    const std::string section = "[SmartCardProfile PIV]\n0x5FC107=" + cccTemplate +
                                "\n0x5FC109=" + ToHex(cardsim::piv::PrintedInformation("Init, Holder")) +
                                "\n12345=00\nAPDU1=00 20 00 80 31 32 33 34 35 36 FF FF\nAPDU2=00 EE 00 00\n";
    // A second profile over the same driver and cache. It does not go through Load, so it has to
    // select the application and initialise by itself.
    PivWithSection profile(bench.driver.get(), &bench.cache, section);
    profile.SelectApplication(nullptr);
    ASSERT_EQ(profile.Initialize(), CKR_OK);
    // Begins after the initialisation, so the lines checked below come from InitToken alone.
    TraceCapture trace;
    PinRecord so = PivBench::ManagementKey();
    const std::string label = "PIV";
    const ProfileBytes name{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
    ASSERT_EQ(profile.InitToken(&so, &name), CKR_OK) << trace.All();
    EXPECT_EQ(bench.State().resets, 1);
    // The card number: 0609, nine random digits and a Luhn check digit.
    const std::string serial = profile.SerialText();
    // Four fixed digits, nine random ones and the check digit. The number 123456789000 of the
    // configured container must not survive.
    ASSERT_EQ(serial.size(), 14u) << serial;
    EXPECT_EQ(serial.substr(0, 4), "0609");
    int sum = 0;
    // Starts at the check digit, index 13, and goes left to index 4, so the fixed 0609 is not part
    // of the sum.
    for (int i = 13, position = 0; i >= 4; --i, ++position)
    {
        int d = serial[i] - '0';
        // Every second digit is doubled, and 9 is taken off a result above 9: a 7 gives 14 and
        // then 5. With the check digit included the sum must be a multiple of 10.
        if (position % 2 == 1)
            d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    EXPECT_EQ(sum % 10, 0) << serial;
    const Bytes ccc = cardsim::piv::Content(bench.State(), 0x5FC107);
    // Seven bytes of tag, length and fixed prefix come first. The next eight hold the count 14 and
    // the fourteen digits, two to a byte, so the container and the profile agree on the number.
    EXPECT_EQ(ToHex(Bytes(ccc.begin() + 7, ccc.begin() + 15)), "14" + serial.substr(0, 14));
    EXPECT_EQ(cardsim::piv::Content(bench.State(), 0x5FC109),
              cardsim::piv::PrintedInformation("Init, Holder"));
    EXPECT_TRUE(trace.Contains("ProfilePIV - Put data 'Card Capability Container' OK"));
    EXPECT_TRUE(trace.Contains("ProfilePIV - Put data 'Printed Information' OK"));
    EXPECT_TRUE(trace.Contains("ProfilePIV - Custom APDU command 'APDU1' OK"));
    EXPECT_TRUE(trace.Contains("ProfilePIV - Custom APDU command 'APDU2' FAILED"));
    EXPECT_FALSE(trace.Contains("12345")) << "an entry that names no object is skipped without trace";
    EXPECT_FALSE(trace.Contains("313233343536")) << "the PIN of a VERIFY entry stays out of the trace";
    // No user login is attempted without a configured initial PIN.
    bool userLogin = false;
    // APDU1 is a VERIFY as well, but with 80 as its last parameter byte; only one with 00 there
    // counts as a login by the profile. The size is checked first because shorter commands have no
    // fourth byte.
    for (const cardsim::Exchange& e : bench.card->Log())
        if (e.command.size() > 3 && e.command[1] == 0x20 && e.command[3] == 0x00)
            userLogin = true;
    EXPECT_FALSE(userLogin);

    // An entry of exactly three characters of card number is skipped.
    bench.State().serial = 123;
    CBuffer content;
    const Bytes template_ = FromHex(cccTemplate);
    content.Assign(template_.data(), template_.size());
    EXPECT_FALSE(profile.PrepareInitialObject(0x5FC107, &content));
    // The same buffer is accepted for another object, so the refusal above depends on the card
    // number and not on the content.
    EXPECT_TRUE(profile.PrepareInitialObject(0x5FC102, &content));
}

TEST_F(ProfilePiv, TheInitialUserPinIsASettingWithoutDefault)
{
    PivConfiguration configuration("UpdateByUser=yes\nInitialUserPin=87654321\n");
    PivBench bench(PivKind::YubiKey);
    ASSERT_EQ(bench.Load(), CKR_OK);
    // A section without entries, so a VERIFY in the log cannot come from a configured command and
    // must be the login with the initial PIN.
    PivWithSection profile(bench.driver.get(), &bench.cache, "[SmartCardProfile PIV]\n");
    profile.SelectApplication(nullptr);
    ASSERT_EQ(profile.Initialize(), CKR_OK);
    EXPECT_EQ(profile.Options().initialUserPin, "87654321");
    // Loading the card may have left exchanges in the log; from here on it covers only InitToken,
    // which is called without a label this time.
    bench.card->ClearLog();
    PinRecord so = PivBench::ManagementKey();
    ASSERT_EQ(profile.InitToken(&so, nullptr), CKR_OK);
    bool userLogin = false;
    // Five header bytes and eight of PIN make 13, so the size has to be checked before the PIN is
    // cut out. 38 to 31 are the characters 87654321.
    for (const cardsim::Exchange& e : bench.card->Log())
        if (e.command.size() >= 13 && e.command[1] == 0x20 && e.command[3] == 0x00 &&
            ToHex(Bytes(e.command.begin() + 5, e.command.begin() + 13)) == "3837363534333231")
            userLogin = true;
    EXPECT_TRUE(userLogin);
    // The serial-number object may be changed by the user.
    const std::vector<ListedObject> objects = ListDataObjects(profile);
    ASSERT_FALSE(objects.empty());
    // The first object is the card serial number; its flags now equal those of the update counter
    // in the listing test.
    EXPECT_EQ(objects[0].flags, 0x200FFu);
}

} // namespace
} // namespace piv_test

namespace piv_test
{
namespace
{

// The factory's rows for the three PIV card types, and whose serial names
// the token: the capability container's card number on a plain PIV card,
// the driver's serial on the vendor tokens (UseCardNumber on for them).
TEST_F(ProfilePiv, TheFactoryBuildsItForThePivCardTypes)
{
    // All three cards hold the number 4711 in their container, so a different serial in the result
    // shows that the driver's own one was preferred.
    struct Case
    {
        PivKind kind;
        std::string serial;
    } cases[] = {
        {PivKind::Plain, "4711"},
        {PivKind::YubiKey, "12345678"},
        {PivKind::Feitian, "FTSN0042"},
    };
    for (const Case& c : cases)
    {
        PivConfiguration configuration;
        PivBench bench(c.kind);
        Store(bench.State(), 0x5FC107, CapabilityContainer(DecimalCardNumber("4711")));
        // Goes through the profile factory. Had it built another class, the bench would have
        // deleted it and returned an error.
        ASSERT_EQ(bench.Load(true), CKR_OK) << "the factory built a PIV profile";
        EXPECT_EQ(bench.profile->GetProfileId(), PROFILE_ID_PIV);
        // Index 1 asks for a further application on the same card. The temporary unique_ptr frees
        // a profile if one is returned against expectation.
        ProfileDetection run;
        EXPECT_EQ(std::unique_ptr<CProfile>(CreateProfile(bench.driver.get(), &bench.cache, 1, run)), nullptr)
            << "one application";
        CProfile* made = bench.profile.get();
        // One byte more than the length passed and filled with zeros; the string below still uses
        // the returned length.
        char serial[33] = {};
        uint64_t length = 32;
        ASSERT_EQ(made->GetSerialNumber(serial, &length), CKR_OK);
        EXPECT_EQ(std::string(serial, length), c.serial);
        // The name is padded with blanks and not terminated, so only its first six characters are
        // compared: "NIST  " shows the padding, "Feitia" is a cut-off name.
        char manufacturer[32];
        ASSERT_EQ(made->GetManufacturerId(manufacturer, sizeof manufacturer), CKR_OK);
        EXPECT_EQ(std::string(manufacturer, 6), c.kind == PivKind::Plain     ? "NIST  "
                                                : c.kind == PivKind::YubiKey ? "Yubico"
                                                                             : "Feitia");
    }
}

TEST_F(ProfilePiv, FipsQueryRenamesTheModelAndSelectsThePivApplicationAgain)
{
    PivConfiguration configuration("CheckFIPS=3\n");
    // The default YubiKey does not serve here, so the bench gets a personality of its own; the
    // kind still chooses the YubiKey driver.
    PivBench bench(PivKind::YubiKey, cardsim::YubiKey5(4, 3, true));
    Store(bench.State(), 0x5FC107, CapabilityContainer(DecimalCardNumber("4711")));
    ASSERT_EQ(bench.Load(), CKR_OK);
    EXPECT_STREQ(bench.driver->model, "YubiKey FIPS");
    // Later commands go to whichever application is selected, so after the query the card must be
    // back on PIV, or reading its objects would not work.
    EXPECT_EQ(bench.State().selected, cardsim::PivState::Applet::Piv);
}

TEST_F(ProfilePiv, WritingACertificateRenewsTheCardHolderGuidWhenAsked)
{
    PivConfiguration configuration("UpdateCardHolderGUID=yes\n");
    PivBench bench;
    // Stores the card holder identifier with the known GUID, without which there would be nothing
    // to renew or to compare with.
    Personalise(bench);
    ASSERT_EQ(bench.Load(), CKR_OK);
    PinRecord so = PivBench::ManagementKey();
    const Bytes small(200, 0x30);
    const uint8_t slot = 0x9A;
    const ProfileBytes id{1, &slot};
    const ProfileBytes value{small.size(), small.data()};
    CardPath path;
    ASSERT_EQ(bench.profile->CreateCertificate(0, nullptr, &id, &value, 0, &so, &path), CKR_OK);
    // Read only after the certificate has been written, since that write is what triggers the new
    // GUID.
    const std::string chuid = ToHex(cardsim::piv::Content(bench.State(), 0x5FC102));
    const size_t guid = chuid.find("3410");
    ASSERT_NE(guid, std::string::npos);
    // Skips the four hex digits of tag and length and compares the 32 digits of the sixteen bytes
    // after them.
    EXPECT_NE(chuid.substr(guid + 4, 32), ToHex(kGuid)) << "a new GUID";
    // Tag 35 with eight characters, the date 20301231, comes after the GUID. It shows that the new
    // GUID was put in place without disturbing what follows.
    EXPECT_NE(chuid.find("3508" + ToHex(Bytes{'2', '0', '3', '0', '1', '2', '3', '1'})), std::string::npos)
        << "the rest stays";
    // A GUID that holds the card number is not renewed.
    PivConfiguration chuidOnly("UpdateCardHolderGUID=yes\nShowObjects=0x206\n");
    PivBench other;
    Store(other.State(), 0x5FC102, CardHolderId(kGuid));
    ASSERT_EQ(other.Load(), CKR_OK);
    PinRecord key = PivBench::ManagementKey();
    ASSERT_EQ(other.profile->SetSerialNumber(reinterpret_cast<const uint8_t*>("777"), 3, &key), CKR_OK);
    // Storing the number in the GUID switches the option off in this profile, although the
    // configuration still says yes. Otherwise the next certificate would replace the card number
    // with a random value.
    EXPECT_FALSE(other.profile->Options().updateCardHolderGuid);
    // Taken after the number was set, so the comparison covers only what writing the certificate
    // does.
    const Bytes before = cardsim::piv::Content(other.State(), 0x5FC102);
    ASSERT_EQ(other.profile->CreateCertificate(0, nullptr, &id, &value, 0, &key, &path), CKR_OK);
    EXPECT_EQ(cardsim::piv::Content(other.State(), 0x5FC102), before);
}

} // namespace
} // namespace piv_test

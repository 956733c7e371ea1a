// PIN handling of the profile base: the encoding of a typed PIN (expected
// bytes from OpenSSL's SHA-1 and DES and from ISO 9564 blocks written out
// by hand), the one-shot PIN-pad request the reader sees, the tries-left
// cache, PIN expiry and the token labels.
#include "pkcs11/profiles/CProfile.h"

#include "pkcs11/profiles/ProfileFakes.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace profile_test;

// A profile whose PIN descriptions the test sets.
class DescribedProfile : public CProfile
{
public:
    using CProfile::CProfile;
    // Returned for each PIN type without the unblock bit, the SO included.
    PinInfo user;
    // While false, asking for the unblocking PIN's description fails, which makes the profile fall
    // back to the user's.
    bool hasUnblockInfo = false;
    PinInfo unblock;

    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override
    {
        // The bit is tested by mask because it comes combined with a user type, as in
        // CARD_PIN_USER1 | CARD_PIN_UNBLOCK. On failure the output is left unwritten.
        if ((pinType & CARD_PIN_UNBLOCK) != 0)
        {
            if (!hasUnblockInfo)
                return CKR_FUNCTION_FAILED;
            *info = unblock;
            return CKR_OK;
        }
        *info = user;
        return CKR_OK;
    }
};

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Sha1Prefix(const Bytes& value, size_t count)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(value.data(), value.size(), digest);
    // The count may be at most 20, the length of a SHA-1 digest; more would read past the array.
    return Bytes(digest, digest + count);
}

// Single DES in CBC mode (key = IV) as triple DES with three equal keys.
Bytes DesCbcTail(const Bytes& key, Bytes value, size_t keep)
{
    // Rounds up to whole DES blocks and fills with zeros: 12 bytes become (12 + 7) / 8 * 8 = 16.
    value.resize((value.size() + 7) / 8 * 8, 0);
    Bytes tripled;
    for (int i = 0; i < 3; ++i)
        tripled.insert(tripled.end(), key.begin(), key.end());
    // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
    // cancel out, leaving single DES. The key has to be 8 bytes so that the tripled one has 24,
    // and it also serves as the IV.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(value.size() + 8);
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, tripled.data(), key.data());
    // The input is whole blocks already, so padding is off and the update call delivers the
    // complete ciphertext without a final call.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &length, value.data(), static_cast<int>(value.size()));
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length));
    // Through the chaining, the last block depends on all the earlier ones. For a 12-byte PIN and
    // 8 bytes kept, this is the second of two blocks.
    return Bytes(out.end() - static_cast<long>(keep), out.end());
}

class ProfilePinTest : public ::testing::Test
{
protected:
    ProfileSettingsGuard settings;
    FakeReader reader;
    RecordingCard card{&reader};
    FakeCache cache;
    DescribedProfile profile{&card, &cache};

    ProfilePinTest()
    {
        // 64 is the number of value bytes in a PIN record, so by default neither length restricts
        // a test. The case-sensitive flag keeps typed letters as they are.
        profile.user.maximumLength = 64;
        profile.user.storedLength = 64;
        profile.user.flags = PIN_FLAG_CASE_SENSITIVE | PIN_FLAG_INITIALIZED;
    }
};

struct FormatCase
{
    const char* name;
    uint64_t flags;
    // Fills up to the stored length when padding is requested, and supplies the nibble that
    // completes an odd number of BCD digits.
    uint8_t padByte;
    uint8_t storedLength;
    // Checked for a new PIN, not when verifying or unblocking.
    uint8_t minimumLength;
    // When 1, a zero byte is appended, so "1234" is sent as five bytes.
    uint8_t terminate;
    // As the row names show, 0 verifies, 1 sets a new PIN and 2 unblocks.
    uint32_t mode;
    Bytes value;
    CK_RV result;
    // Expected record content afterwards. Rows with an error list the typed value, since a refused
    // PIN is left as it was.
    Bytes expected;
};

TEST_F(ProfilePinTest, FormatPinEncodesEachStep)
{
    const Bytes key = Text("K3Y-Pers");
    // The function takes a bare pointer without a length. The expected DES value below is computed
    // with these same 8 bytes.
    ProfileSetPinReductionKey(key.data());
    // Without the case-sensitive flag the PIN is upper-cased; the rows on letter conversion use
    // this set, the others the exact one.
    const uint64_t base = PIN_FLAG_INITIALIZED;
    const uint64_t exact = base | PIN_FLAG_CASE_SENSITIVE;
    // Raw hex needs the 0x prefix, an even digit count and upper-case digits; otherwise the input
    // stays text. Upper-casing lowers the byte after a UTF-8 lead byte by 0x20: C3 A4 becomes C3
    // 84, and E2 82 AC becomes E2 62 AC. Format 2 puts 0x20 plus the digit count in front, so
    // 12345 gives 25 12 34 5F, where F comes from the pad byte. The three-byte literal is split
    // because a following "a" would be read as part of the hex escape.
    const FormatCase cases[] = {
        {"raw hex is decoded and skips every check",
         exact | PIN_FLAG_DIGITS,
         0,
         64,
         8,
         0,
         1,
         Text("0x1A2B"),
         CKR_OK,
         {0x1A, 0x2B}},
        {"odd hex is text", exact, 0, 64, 0, 0, 0, Text("0x1A2"), CKR_OK, Text("0x1A2")},
        {"lower-case hex is text, upper-cased", base, 0, 64, 0, 0, 0, Text("0x1a2b"), CKR_OK, Text("0X1A2B")},
        {"upper case", base, 0, 64, 0, 0, 0, Text("abZ9"), CKR_OK, Text("ABZ9")},
        {"two-byte UTF-8 letter", base, 0, 64, 0, 0, 0, Text("\xC3\xA4x"), CKR_OK, Text("\xC3\x84X")},
        {"three-byte UTF-8 character, as the encoding lowers the second byte", base, 0, 64, 0, 0, 0,
         Text("\xE2\x82\xAC"
              "a"),
         CKR_OK,
         Text("\xE2\x62\xAC"
              "A")},
        {"BCD, odd digit count takes the pad nibble",
         exact | PIN_FLAG_BCD,
         0xFF,
         64,
         0,
         0,
         0,
         Text("12345"),
         CKR_OK,
         {0x12, 0x34, 0x5F}},
        {"ISO 9564 format 2",
         exact | PIN_FLAG_BCD | PIN_FLAG_FORMAT2,
         0xFF,
         64,
         0,
         0,
         0,
         Text("12345"),
         CKR_OK,
         {0x25, 0x12, 0x34, 0x5F}},
        {"format 2 padded to an 8-byte block",
         exact | PIN_FLAG_BCD | PIN_FLAG_FORMAT2 | PIN_FLAG_NEEDS_PADDING,
         0xFF,
         8,
         0,
         0,
         0,
         Text("1234"),
         CKR_OK,
         {0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"half-nibble digits",
         exact | PIN_FLAG_HALF_NIBBLE,
         0,
         64,
         0,
         0,
         0,
         Text("1234"),
         CKR_OK,
         {0xF1, 0xF2, 0xF3, 0xF4}},
        {"padding after the pad bytes typed are cut",
         exact | PIN_FLAG_NEEDS_PADDING,
         0xFF,
         8,
         0,
         0,
         0,
         {'1', '2', '3', '4', 0xFF},
         CKR_OK,
         {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}},
        {"terminating zero", exact, 0, 8, 0, 1, 0, Text("1234"), CKR_OK, {'1', '2', '3', '4', 0}},
        {"SHA-1 digest cut to the stored length", exact | PIN_FLAG_SHA1, 0, 8, 0, 0, 0, Text("12345678"),
         CKR_OK, Sha1Prefix(Text("12345678"), 8)},
        {"SHA-1 digest of at most 20 bytes", exact | PIN_FLAG_SHA1, 0, 64, 0, 0, 0, Text("pin"), CKR_OK,
         Sha1Prefix(Text("pin"), 20)},
        {"DES reduction of a long PIN", exact | PIN_FLAG_DES_REDUCED, 0, 8, 0, 0, 0, Text("ABCDEFGHIJKL"),
         CKR_OK, DesCbcTail(key, Text("ABCDEFGHIJKL"), 8)},
        {"no DES reduction when the PIN fits", exact | PIN_FLAG_DES_REDUCED, 0, 8, 0, 0, 0, Text("ABCD"),
         CKR_OK, Text("ABCD")},
        {"digits only", exact | PIN_FLAG_DIGITS, 0, 64, 0, 0, 0, Text("12a4"), CKR_PIN_INVALID, Text("12a4")},
        {"too short for a new PIN", exact, 0, 64, 4, 0, 1, Text("12"), CKR_PIN_LEN_RANGE, Text("12")},
        {"no minimum when verifying", exact, 0, 64, 4, 0, 0, Text("12"), CKR_OK, Text("12")},
        {"empty new PIN without PIN pad", exact, 0, 64, 4, 0, 1, {}, CKR_PIN_LEN_RANGE, {}},
        {"empty unblock PIN: no minimum", exact, 0, 64, 4, 0, 2, {}, CKR_OK, {}},
        {"stored length beyond the record", exact, 0, 65, 0, 0, 0, Text("1234"), CKR_GENERAL_ERROR,
         Text("1234")},
    };
    for (const FormatCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        profile.user.flags = row.flags;
        profile.user.padByte = row.padByte;
        profile.user.storedLength = row.storedLength;
        profile.user.minimumLength = row.minimumLength;
        profile.user.maximumLength = 64;
        profile.user.terminate = row.terminate;
        profile.user.path = PathOf("3F005015");
        // A fresh record per row is needed, because one that is marked as formatted is not encoded
        // again.
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(row.value.data(), row.value.size());
        EXPECT_EQ(row.result, profile.FormatPin(row.mode, &pin));
        EXPECT_EQ(Hex(row.expected), Hex(pin.value, pin.length));
        // The mark is set for refused values too. The second call below then returns CKR_OK
        // without checking, so the result of the first call is the one that counts.
        EXPECT_EQ(1, pin.formatted);
        // Reference, local byte and key path are set also after a failed check.
        EXPECT_EQ(1, pin.reference);
        EXPECT_EQ("3F005015", Hex(pin.keyPath.path, pin.keyPath.length));
        // Formatted once: a second call leaves the encoding alone.
        const Bytes before(pin.value, pin.value + pin.length);
        // Encoding twice would spoil the value, for example by hashing a digest or packing BCD
        // bytes as if they were digits.
        EXPECT_EQ(CKR_OK, profile.FormatPin(row.mode, &pin));
        EXPECT_EQ(Hex(before), Hex(pin.value, pin.length));
    }
}

TEST_F(ProfilePinTest, LengthBeyondTheRecordIsRefusedUnread)
{
    // Every encoding step would read and write past the record's 64 value
    // bytes.
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("0x1234"), 6);
    // Set by hand to a length above 64. The value starts like raw hex, which a decoding step would
    // have turned into the two bytes 12 34; the unchanged text shows that none ran.
    pin.length = 80;
    EXPECT_EQ(CKR_PIN_LEN_RANGE, profile.FormatPin(PROFILE_PIN_VERIFY, &pin));
    EXPECT_EQ("0x1234", std::string(reinterpret_cast<char*>(pin.value), 6));
}

TEST_F(ProfilePinTest, UnblockRecordUsesItsOwnDescriptionWhenThereIsOne)
{
    profile.user.flags = PIN_FLAG_INITIALIZED; // upper-cased
    profile.unblock.flags = PIN_FLAG_INITIALIZED | PIN_FLAG_CASE_SENSITIVE;
    profile.unblock.maximumLength = 64;
    profile.unblock.storedLength = 64;
    // With its own description the PUK keeps its case. Without one, the user's description applies
    // and upper-cases it.
    for (bool own : {true, false})
    {
        profile.hasUnblockInfo = own;
        PinRecord puk;
        puk.pinType = CARD_PIN_USER1 | CARD_PIN_UNBLOCK;
        puk.SetValue(reinterpret_cast<const uint8_t*>("puk1"), 4);
        ASSERT_EQ(CKR_OK, profile.FormatPin(PROFILE_PIN_UNBLOCK, &puk));
        EXPECT_EQ(own ? "puk1" : "PUK1", std::string(reinterpret_cast<char*>(puk.value), puk.length));
    }
}

TEST_F(ProfilePinTest, EmptyPinOnPinPadPassesTheLengthCheck)
{
    reader.pinPadPresent = 1;
    profile.user.minimumLength = 4;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    // The same empty value is refused with CKR_PIN_LEN_RANGE when there is no PIN pad. With one,
    // the digits are typed at the reader, so their number is not known yet.
    EXPECT_EQ(CKR_OK, profile.FormatPin(PROFILE_PIN_NEW, &pin));
    EXPECT_EQ(1, pin.usePinPad);
}

// One PIN operation on a PIN-pad reader with empty values.
struct PadCase
{
    const char* operation;
    uint64_t flags;
    // Expected request byte: 0x01 for verify, 0x02 for change and 0x04 for unblock, with 0x80
    // added when the PIN is BCD.
    uint8_t mode;
    // ISO 7816 instruction that must carry the request: 20 VERIFY, 24 CHANGE REFERENCE DATA, 2C
    // RESET RETRY COUNTER.
    uint8_t ins;
};

TEST_F(ProfilePinTest, PinPadRequestHoldsForExactlyOneCommand)
{
    reader.pinPadPresent = 1;
    profile.user.minimumLength = 4;
    profile.user.maximumLength = 8;
    // The path makes the profile send a SELECT before the PIN command, which gives the request a
    // chance to end up on the wrong command.
    profile.user.path = PathOf("3F005015");
    const PadCase cases[] = {
        {"verify", 0, 0x01, 0x20},  {"verify", PIN_FLAG_BCD, 0x81, 0x20},
        {"change", 0, 0x02, 0x24},  {"change", PIN_FLAG_BCD, 0x82, 0x24},
        {"unblock", 0, 0x04, 0x2C}, {"unblock", PIN_FLAG_BCD, 0x84, 0x2C},
    };
    for (const PadCase& row : cases)
    {
        SCOPED_TRACE(std::string(row.operation) + " " + std::to_string(row.mode));
        profile.user.flags = PIN_FLAG_INITIALIZED | PIN_FLAG_CASE_SENSITIVE | row.flags;
        reader.sent.clear();
        // Both records stay without a value, which on this reader means that the PINs are entered
        // at the pad.
        PinRecord pin, second;
        pin.pinType = CARD_PIN_USER1;
        second.pinType = CARD_PIN_USER1;
        CK_RV rv;
        if (std::string(row.operation) == "verify")
            rv = profile.VerifyPin(&pin, true);
        else if (std::string(row.operation) == "change")
            rv = profile.ChangePin(&pin, &second);
        else
        {
            // Here the first record is the PUK and the second the new PIN.
            pin.pinType |= CARD_PIN_UNBLOCK;
            rv = profile.UnlockPin(&pin, &second);
        }
        ASSERT_EQ(CKR_OK, rv);
        int carrying = 0;
        for (const FakeReader::Sent& sent : reader.sent)
        {
            // Commands without a request are ordinary ones, such as the SELECT.
            if (sent.pinPadFlags == 0)
                continue;
            ++carrying;
            EXPECT_EQ(row.mode, sent.pinPadFlags);
            // Minimum length 4 in the high byte and maximum length 8 in the low byte.
            EXPECT_EQ(0x0408, sent.pinDigits);
            EXPECT_EQ(row.ins, sent.command[1]);
        }
        EXPECT_EQ(1, carrying);
        // The SELECT of the application path went out before, without it.
        ASSERT_FALSE(reader.sent.empty());
        EXPECT_EQ(0xA4, reader.sent.front().command[1]);
        // The request must be withdrawn afterwards; otherwise the next ordinary command would ask
        // the user for a PIN.
        EXPECT_EQ(0, reader.pinPadFlags);
        EXPECT_EQ(0, reader.pinDigits);
    }
    // A verification on the PIN pad keeps later file access from selecting.
    EXPECT_EQ(1, profile.verifiedOnPinPad);
    CardPath file = PathOf("4401");
    // The same two-byte path is what a relative selection would use, yet the profile declines it
    // from now on.
    EXPECT_FALSE(profile.IsRelativePath(&file));
}

TEST_F(ProfilePinTest, ChangeToTheSameValueKeepsTheTriesLeft)
{
    for (bool same : {true, false})
    {
        // The searches below look through the whole log, so a reset logged in the previous round
        // would count for this one.
        card.log.clear();
        PinRecord oldPin, newPin;
        oldPin.pinType = newPin.pinType = CARD_PIN_USER1;
        oldPin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
        newPin.SetValue(reinterpret_cast<const uint8_t*>(same ? "1234" : "5678"), 4);
        ASSERT_EQ(CKR_OK, profile.ChangePin(&oldPin, &newPin));
        // The log line names PIN type 1 and the value 255. It must appear for a different new PIN
        // and be missing for an equal one.
        const bool reset = card.Joined().find("SetPinStatus 1 255") != std::string::npos;
        EXPECT_EQ(!same, reset) << card.Joined();
        EXPECT_NE(std::string::npos, card.Joined().find("GetPinStatus 1 card"));
    }
    // The refusal comes from the description alone; the records are empty.
    profile.user.flags |= PIN_FLAG_CHANGE_DISABLED;
    PinRecord oldPin, newPin;
    oldPin.pinType = newPin.pinType = CARD_PIN_USER1;
    TraceCapture trace;
    EXPECT_EQ(CKR_FUNCTION_FAILED, profile.ChangePin(&oldPin, &newPin));
    EXPECT_TRUE(trace.Contains("Profile - Pin change disabled"));
}

TEST_F(ProfilePinTest, UnblockGivesThePukTheNewPinsReference)
{
    class ReferencedProfile : public DescribedProfile
    {
    public:
        using DescribedProfile::DescribedProfile;
        // Answers 0x82 for the plain user type and 0 for others, including USER2 with the unblock
        // bit. If the profile asked with the PUK's own type, the record would end up with 0.
        CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override
        {
            *reference = pinType == CARD_PIN_USER2 ? 0x82 : 0;
            return CKR_OK;
        }
    } referenced(&card, &cache);
    // A separate object, so the description prepared by the fixture has to be copied over.
    referenced.user = profile.user;
    PinRecord puk, newPin;
    puk.pinType = CARD_PIN_USER2 | CARD_PIN_UNBLOCK;
    newPin.pinType = CARD_PIN_USER2;
    puk.SetValue(reinterpret_cast<const uint8_t*>("87654321"), 8);
    newPin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    ASSERT_EQ(CKR_OK, referenced.UnlockPin(&puk, &newPin));
    EXPECT_EQ(0x82, puk.reference);
    EXPECT_NE(std::string::npos, card.Joined().find("SetPinStatus 2 255"));
}

TEST_F(ProfilePinTest, TriesLeftAreCachedUnderTheProfileIndex)
{
    profile.SetProfileIndex(2);
    card.triesLeft = 2;
    EXPECT_EQ(2u, profile.GetPinStatus(CARD_PIN_USER1));
    // The profile index with bit 0x20000 set moves up one byte and the PIN type fills the low
    // byte: index 2 and type 1 give 0x2000201. Profiles with different indexes thus do not share
    // an entry.
    const uint32_t key = ((2u | 0x20000u) << 8) | CARD_PIN_USER1;
    ASSERT_EQ(1u, cache.numbers.count(key));
    EXPECT_EQ(2u, cache.numbers[key]);

    card.log.clear();
    // The card now disagrees with the cache, so the result tells which of the two was asked.
    card.triesLeft = 1;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    EXPECT_EQ(2u, profile.GetPinStatusCached(&pin));
    EXPECT_TRUE(card.log.empty()) << card.Joined();
    // With the entry gone the question goes to the driver, in its "cached" form, and the newer
    // count of 1 comes back.
    cache.numbers.clear();
    EXPECT_EQ(1u, profile.GetPinStatusCached(&pin));
    EXPECT_EQ("GetPinStatus 1 cached", card.Joined());

    // An unknown status is not cached.
    card.triesLeft = PIN_TRIES_UNKNOWN;
    EXPECT_EQ(PIN_TRIES_UNKNOWN, profile.GetPinStatus(CARD_PIN_USER1));
    // A number left behind would later be taken for a real count.
    EXPECT_TRUE(cache.numbers.empty());

    // The mark of the unblocking PIN's description.
    card.triesLeft = 3;
    profile.hasUnblockInfo = true;
    profile.unblock.flags = PIN_FLAG_PROFILE_MARK;
    EXPECT_EQ(3u | PIN_STATUS_MARKED, profile.GetPinStatusFlags(CARD_PIN_USER1));
    // For the SO the mark comes back alone, without the 3 tries the card would report.
    EXPECT_EQ(PIN_STATUS_MARKED, profile.GetPinStatusFlags(CARD_PIN_SO));
    profile.hasUnblockInfo = false;
    EXPECT_EQ(3u, profile.GetPinStatusFlags(CARD_PIN_USER1));
}

TEST_F(ProfilePinTest, PinExpireFromTheSetting)
{
    card.model = "CardOS V5.3";
    // Version and PIN pad describe the card and reader at hand; expected is what the setting
    // yields for them.
    struct ExpireCase
    {
        const char* setting;
        uint8_t major, minor;
        bool pinPad;
        uint64_t expected;
    } cases[] = {
        {"", 1, 0, false, 0},
        {"90", 1, 0, false, 90},
        {"0x10", 1, 0, false, 16},
        {"30,CardOS V5.3 1.0;60,*", 1, 0, false, 30},
        {"30,CardOS V5.3 1.0;60,*", 1, 1, false, 60},
        {"30,CardOS V5.3 1.0;60,*", 1, 0, true, 0},
        {"30,Other;45;60,*", 1, 0, false, 0},
        {"30,CardOS;60,*", 2, 0, false, 30},
    };
    // Entries are separated by ";" and read number, comma, model. The model is compared with the
    // start of "CardOS V5.3 1.0", so "CardOS" matches version 2.0 as well, and "*" matches
    // whatever is left. A lone number applies to any card, but "45" in the middle of a list ends
    // the search, so 60 is not reached. A PIN pad turns expiry off.
    for (const ExpireCase& row : cases)
    {
        SCOPED_TRACE(row.setting);
        ProfileSetPinExpire(row.setting);
        reader.pinPadPresent = row.pinPad ? 1 : 0;
        profile.versionMajor = row.major;
        profile.versionMinor = row.minor;
        // This value marks the expiry as not yet computed. Without it, later rows would get the
        // result of the first.
        profile.pinExpire = 0xFFFFFFFF;
        EXPECT_EQ(row.expected, profile.GetPinExpire());
        // Computed once.
        ProfileSetPinExpire("999");
        EXPECT_EQ(row.expected, profile.GetPinExpire());
    }
    // The base computes nothing.
    CProfile plain(&card, &cache);
    // The setting still holds 999 here, but this object's pinExpire was left as constructed, so
    // nothing is looked up.
    EXPECT_EQ(0u, plain.GetPinExpire());
}

TEST_F(ProfilePinTest, TokenLabels)
{
    char field[32];
    ASSERT_EQ(CKR_OK, profile.GetTokenLabel(CARD_PIN_USER2, field, sizeof field, true));
    // The field is filled with blanks to 32 characters and has no terminating zero: 16 plus 16
    // here, 9 plus 23 for the SO, whose label has no PIN suffix.
    EXPECT_EQ("SmartCard (PIN2)" + std::string(16, ' '), std::string(field, sizeof field));
    ASSERT_EQ(CKR_OK, profile.GetTokenLabel(CARD_PIN_SO, field, sizeof field, true));
    EXPECT_EQ("SmartCard" + std::string(23, ' '), std::string(field, sizeof field));
    TraceCapture trace;
    // Sixteen bytes would hold a text like "SmartCard (PIN2)", but the padded form needs the full
    // field.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, profile.GetTokenLabel(CARD_PIN_USER1, field, 16, true));
    EXPECT_TRUE(trace.Contains("Profile - Buffer too small"));

    char text[8];
    // In and out: the buffer size goes in and the number of characters written comes back. A label
    // that is too long is cut here instead of refused.
    uint64_t length = sizeof text;
    EXPECT_EQ(8u, profile.GetTokenLabelTrimmed(CARD_PIN_USER4, text, &length, true));
    EXPECT_EQ("SmartCar", std::string(text, length));
    char whole[64];
    // Set again because the previous call left 8 in it, which would cut this label too.
    length = sizeof whole;
    EXPECT_EQ(16u, profile.GetTokenLabelTrimmed(CARD_PIN_USER4, whole, &length, true));
    EXPECT_EQ("SmartCard (PIN4)", std::string(whole, length));
}

} // namespace

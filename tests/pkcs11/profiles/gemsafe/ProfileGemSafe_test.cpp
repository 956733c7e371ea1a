// The GemSAFE profile over hand-built card files: the object-table walk
// (entry sizes, attribute masks, data records, the capacity and the file's
// end as bounds), the card information (label, tags, PIN format), the
// selection of each variant, identifiers from the digest of a certificate's
// value list (OpenSSL's SHA-1 as the oracle), the private table after the
// verification, and the serial-number data object.
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"
#include "support/TraceCapture.h"

#include "cardsim/CardImage.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace gemsafe_profile_test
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

// A data record of a table: length (two bytes from 0x80 on), object
// number, value.
Bytes Record(uint8_t object, const std::string& value)
{
    Bytes out;
    if (value.size() < 0x80)
        out.push_back(static_cast<uint8_t>(value.size()));
    else
    {
        // From 0x80 bytes on, the length takes two bytes with the top bit of the first as the
        // marker: 200 bytes give 80 C8, 256 give 81 00. The marker leaves 15 bits for the length,
        // so a value must stay below 0x8000 bytes.
        out.push_back(static_cast<uint8_t>(0x80 | value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
    }
    // The object number is a zero-based position among the entries the parser keeps, not among all
    // directory entries. In the first table case below, the 01 entry is no object, so record 0
    // belongs to the 05 entry after it.
    out.push_back(object);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The stored value list of the values (2-byte lengths, then the bytes).
Bytes ValueList(std::initializer_list<std::string> values)
{
    Bytes out;
    for (const std::string& value : values)
    {
        // Unlike Record, the length is two bytes even for short values: "L" becomes 00 01 4C. The
        // parser is expected to rewrite records into this form, and the identifier digest is
        // computed over it, so the two helpers are not interchangeable.
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// Each row hands GemSafeParseTable a small hand-built table: directory entries, usually an end
// byte, then the data records. An entry such as 05 01 00 01 01 reads as type 05, mask 01 00, key
// set 01, key number 01; shorter entries leave out fields, which are then expected as 0.
TEST(GemSafeTableTest, EntrySizesMasksAndRecords)
{
    // 256 bytes make the record start with 81 00, so the byte right after the four-byte
    // certificate entry is 0x81. It must be taken as the start of the data and not as the entry's
    // key number, which stays 0.
    const std::string big(256, 'C');
    struct Case
    {
        const char* name;
        Bytes file;
        bool skipHeader;
        // The largest number of objects the directory may give. With capacity 1 the data section
        // starts straight after the first object, with no end byte, which the certificate row
        // relies on as well.
        size_t capacity;
        // Per object: type, key set, key number, value list.
        std::vector<std::tuple<uint8_t, uint8_t, uint8_t, Bytes>> objects;
    } cases[] = {
        {"a public key without attribute bits has no key-set byte and is no object",
         Join({FromHex("01100007"
                       "0501100102"
                       "00"),
               Record(0, "L"), Record(0, "V")}),
         false,
         24,
         {{0x05, 0x01, 0x02, ValueList({"L", "V"})}}},
        {"a certificate entry followed by 0x85 is four bytes",
         Join({FromHex("05010001"), Record(0, big)}),
         false,
         1,
         {{0x05, 0x01, 0x00, ValueList({big})}}},
        {"the later layout begins after two bytes; keys carry a key set",
         Join({FromHex("FFFF"
                       "0300140203"
                       "06010001"
                       "00"),
               Record(0, "K"), Record(0, "N"), Record(1, "X")}),
         true,
         24,
         {{0x03, 0x02, 0x03, ValueList({"K", "N"})}, {0x06, 0x01, 0x00, ValueList({"X"})}}},
        {"an unknown entry runs to the next end byte",
         Join({FromHex("0501000101"
                       "4401020304"
                       "FE"),
               Record(0, "A")}),
         false,
         24,
         {{0x05, 0x01, 0x01, ValueList({"A"})}}},
        {"0x7F has a one-byte mask",
         Join({FromHex("7F01"
                       "00"),
               Record(0, "A")}),
         false,
         24,
         {{0x7F, 0x00, 0x00, ValueList({"A"})}}},
        {"a record of a later object moves on; an earlier one ends the section",
         Join({FromHex("0501000101"
                       "0501000202"
                       "0501000303"
                       "00"),
               Record(1, "B"), Record(2, "C"), Record(0, "late")}),
         false,
         24,
         {{0x05, 1, 1, {}}, {0x05, 2, 2, ValueList({"B"})}, {0x05, 3, 3, ValueList({"C"})}}},
        {"the capacity ends the directory",
         Join({FromHex("0501000101"
                       "0501000202"),
               Record(0, "A")}),
         false,
         1,
         // The second entry is read as the data section: length 5, object
         // 1, which is past the only object.
         {{0x05, 1, 1, {}}}},
        {"a record running past the end is not taken",
         Join({FromHex("0501000101"
                       "00"
                       "0500414243")}),
         false,
         24,
         {{0x05, 1, 1, {}}}},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        const std::vector<GemSafeObject> objects =
            GemSafeParseTable(row.file.data(), row.file.size(), row.skipHeader, row.capacity);
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // objects by the parsed count.
        ASSERT_EQ(objects.size(), row.objects.size());
        for (size_t i = 0; i < objects.size(); ++i)
        {
            EXPECT_EQ(objects[i].type, std::get<0>(row.objects[i])) << i;
            EXPECT_EQ(objects[i].keySet, std::get<1>(row.objects[i])) << i;
            EXPECT_EQ(objects[i].keyNumber, std::get<2>(row.objects[i])) << i;
            // Comparing as hexadecimal makes a failure readable and lets an object that got no
            // record match an empty list.
            EXPECT_EQ(Hex(objects[i].values), Hex(std::get<3>(row.objects[i]))) << i;
        }
    }
}

// GemSafeReadObject hands out the stored values in a fixed order, one for each attribute bit set
// in the mask. The object is built by hand, so the mask and the list can be made to disagree
// without going through the table parser.
TEST(GemSafeTableTest, ValuesFollowTheMaskAndOneByteAttributesMustBeOneByte)
{
    GemSafeObject object;
    object.type = GEMSAFE_TYPE_PRIVATE_KEY;
    object.mask = GEMSAFE_ID | GEMSAFE_LABEL | GEMSAFE_KEY_NUMBER;
    object.values = ValueList({"\x45", "label", "\x03"});
    GemSafeAttributes values;
    ASSERT_TRUE(GemSafeReadObject(object, &values));
    EXPECT_EQ(Text(values.id), "\x45");
    EXPECT_EQ(Text(values.label), "label");
    EXPECT_EQ(Text(values.keyNumber), "\x03");
    // VALUE is not in the mask, so it stays empty although the read succeeds.
    EXPECT_EQ(values.value.length, 0u);

    // The list is well formed here; only the length of the third value, 2 instead of 1, makes the
    // read fail.
    object.values = ValueList({"\x45", "label", "\x03\x04"});
    EXPECT_FALSE(GemSafeReadObject(object, &values)) << "a key number of two bytes";
    object.values = ValueList({"\x45", "label"});
    EXPECT_FALSE(GemSafeReadObject(object, &values)) << "a value missing";
    // The length bytes announce five bytes and one follows, so taking the length on trust would
    // read past the list.
    object.values = {0x00, 0x05, 'a'};
    EXPECT_FALSE(GemSafeReadObject(object, &values)) << "a value shorter than its length";

    // The capture starts after the failing reads above, so the messages looked for come from the
    // empty list. One is expected for each masked attribute, and none for VALUE, which the mask
    // does not ask for.
    TraceCapture trace;
    object.values.clear();
    EXPECT_FALSE(GemSafeReadObject(object, &values));
    for (const char* name : {"ID", "LABEL", "KEY_NUMBER"})
        EXPECT_TRUE(trace.Contains(std::string("ProfileGemSafe - Data for ") + name + " not present"))
            << name;
    EXPECT_FALSE(trace.Contains("Data for VALUE not present"));
}

// Every cut of a sample table parses within its bytes (AddressSanitizer
// watches the exact-size copies) into objects whose values read whole or
// not at all.
TEST(GemSafeTableTest, EveryTruncationStaysInsideTheFile)
{
    // The sample mixes both length forms and an entry that is no object. The 300- and 130-byte
    // values have two-byte lengths (81 2C and 80 82), so some cuts fall between the two length
    // bytes, others inside a directory entry, a record header or a value.
    const Bytes sample = Join({FromHex("0000"
                                       "0511140103"
                                       "01100007"
                                       "0501100204"
                                       "0314140103"
                                       "00"),
                               Record(0, "\x45"), Record(0, "cert label"), Record(0, std::string(300, 'v')),
                               Record(1, "second"), Record(1, std::string(130, 'w')), Record(2, "\x45"),
                               Record(2, "key label"), Record(2, "\x03")});
    // The uncut table must give three readable objects first; otherwise the loop over the cuts
    // could pass without exercising anything.
    const std::vector<GemSafeObject> whole = GemSafeParseTable(sample.data(), sample.size(), true, 24);
    ASSERT_EQ(whole.size(), 3u);
    for (const GemSafeObject& object : whole)
    {
        GemSafeAttributes values;
        EXPECT_TRUE(GemSafeReadObject(object, &values));
    }
    for (size_t cut = 0; cut < sample.size(); ++cut)
    {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[cut + 1]);
        std::copy(sample.begin(), sample.begin() + static_cast<long>(cut), copy.get());
        // Cut 0 passes a null pointer with size 0, which the parser has to accept. Cut 1 is
        // shorter than the two header bytes it is told to skip, so the skip needs a bounds check
        // too.
        const std::vector<GemSafeObject> objects =
            GemSafeParseTable(cut == 0 ? nullptr : copy.get(), cut, true, 24);
        EXPECT_LE(objects.size(), 3u);
        for (const GemSafeObject& object : objects)
        {
            GemSafeAttributes values;
            // A failed read is a valid outcome here, since a cut can remove records an object's
            // mask asks for. Only a successful read is checked: the longest VALUE in the sample is
            // 300 bytes, so a larger length would come from misread length bytes.
            if (GemSafeReadObject(object, &values))
            {
                EXPECT_LE(values.value.length, 300u);
            }
        }
    }
}

// The same for every cut of the simulated card's two tables.
TEST(GemSafeTableTest, EveryTruncationOfTheCardImageTables)
{
    std::ifstream image(cardsim::TestDataPath("gemsafe/image.txt"));
    std::string kind, path, content;
    std::vector<Bytes> tables;
    while (image >> kind)
    {
        // An "ef" line holds a path and the content in hexadecimal. The path needs at least eight
        // characters, or substr throws; what follows them is the file's own identifier, so
        // 3F0016000004 would match as 0004.
        if (kind == "ef" && image >> path >> content &&
            (path.substr(8) == "0004" || path.substr(8) == "0002"))
            tables.push_back(FromHex(content));
        // Drops the rest of the line, whatever its kind, so that the next word read is again the
        // first of a line.
        std::getline(image, content);
    }
    // An image that cannot be opened or lacks a table fails here, instead of leaving the loop
    // below with nothing to check.
    ASSERT_EQ(tables.size(), 2u);
    for (const Bytes& table : tables)
    {
        const size_t whole = GemSafeParseTable(table.data(), table.size(), true, 24).size();
        EXPECT_GE(whole, 2u);
        for (size_t cut = 0; cut < table.size(); ++cut)
        {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[cut + 1]);
            std::copy(table.begin(), table.begin() + static_cast<long>(cut), copy.get());
            // The temporary vector lives until the loop ends, so the objects and the values read
            // from them stay valid in the body.
            for (const GemSafeObject& object : GemSafeParseTable(copy.get(), cut, true, 24))
            {
                GemSafeAttributes values;
                if (GemSafeReadObject(object, &values))
                {
                    // This compares pointers into one buffer: the attribute refers to bytes inside
                    // object.values and is no copy. The object must therefore outlive the
                    // attributes read from it.
                    EXPECT_LE(values.value.data + values.value.length,
                              object.values.data() + object.values.size());
                }
            }
        }
    }
}

// The card information is a 32-byte label field followed by tag bytes, and the scan of those bytes
// sets the flags. One byte can do two things: 01 asks for a PIN change and is also a format byte,
// so 01 99 gives mustChange and format 1.
TEST(GemSafeCardInfoTest, LabelTagsAndPinFormat)
{
    const std::string label = "Card label";
    Bytes file(label.begin(), label.end());
    // The zero fill ends the label and puts the first tag at offset 32. Without it the tags would
    // be read as part of the label.
    file.resize(32, 0x00);
    struct Case
    {
        const char* name;
        Bytes tags;
        bool mustChange, key3Private, changeAllowed;
        // The first of the format bytes wins: 07 03 02 gives 3, and the later 02 changes nothing.
        // 0 means that no format byte was found.
        uint8_t pinFormat;
    } cases[] = {
        {"no tags", {}, false, false, false, 0},
        {"07 allows the PIN change; 03 the first format byte", FromHex("070302"), false, false, true, 3},
        {"01 and 05 ask a change; 04 keys 3 private", FromHex("0504"), true, true, false, 0},
        {"an unknown byte with zeros after it ends the scan", FromHex("99000000"), false, false, false, 0},
        {"an unknown byte with more after it is skipped", FromHex("990007"), false, false, true, 0},
        {"an unknown byte at the very end", FromHex("0199"), true, false, false, 1},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        Bytes content = file;
        content.insert(content.end(), row.tags.begin(), row.tags.end());
        const GemSafeCardInfo info = GemSafeParseCardInfo(content.data(), content.size());
        EXPECT_TRUE(info.present);
        EXPECT_EQ(std::string(info.label), label);
        EXPECT_EQ(info.mustChange, row.mustChange);
        EXPECT_EQ(info.key3Private, row.key3Private);
        EXPECT_EQ(info.pinChangeAllowed, row.changeAllowed);
        EXPECT_EQ(info.pinFormat, row.pinFormat);
    }
}

// A recording card of a card type with the serial-number file 3F00 0002.
class GemSafeCard : public RecordingCard
{
public:
    // The type code has to be set before a profile is created on this card, since the profile
    // derives its variant, version and capacity from it. Emptying answeringAids makes the
    // application selection fail, which the variant test uses.
    GemSafeCard(CReader* reader, uint32_t type) : RecordingCard(reader)
    {
        typeCode = type;
        answeringAids = {"A0000000180A000001634200", "A0000000180F0001630001", "A0000000180F00000163000104"};
    }
    CK_RV GetSerialNumber(char* text, uint64_t* length) override
    {
        static const char kSerial[] = "47534146453031";
        // The length is the buffer's capacity on entry and the number of characters on success.
        // The text is written without a terminating zero, so 14 bytes are enough, and callers must
        // use the returned length.
        if (*length < sizeof kSerial - 1)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(text, kSerial, sizeof kSerial - 1);
        *length = sizeof kSerial - 1;
        return CKR_OK;
    }
};

// The member order matters: the card is built with the reader's address, so the reader comes
// first. The profile comes last and is destroyed first, while the card and cache it was given
// still exist.
struct Bench
{
    explicit Bench(uint32_t type = 14) : reader(), card(&reader, type) {}
    // The profile is created but not initialized, so a test can still check it or call Initialize
    // itself. The cast to the concrete class gives the tests its members, and the bench keeps
    // ownership of the returned pointer.
    CProfileGemSafe* Make()
    {
        profile.reset(static_cast<CProfileGemSafe*>(CreateProfileGemSafe(&card, &cache)));
        return profile.get();
    }
    FakeReader reader;
    GemSafeCard card;
    FakeCache cache;
    std::unique_ptr<CProfileGemSafe> profile;
};

// The card type decides the variant, the major version, the capacity and the order of selection.
// Variant 1 selects 3F00 and then the application; variant 2 selects the application first and
// then 3F001600. The user PIN's reference follows the variant too: 0 for the first, 1 for the
// second.
TEST(GemSafeProfileTest, VariantSelectionAndVersionFollowTheCardType)
{
    struct Case
    {
        uint32_t type;
        uint32_t variant;
        uint8_t major;
        const char* aid;
        const char* selection;
        uint8_t reference;
    } cases[] = {
        {12, 1, 1, "A0000000180F0001630001", "SelectFile 3F00; SelectAID A0000000180F0001630001", 0},
        {13, 1, 3, "A0000000180F00000163000104", "SelectFile 3F00; SelectAID A0000000180F00000163000104", 0},
        {14, 2, 2, "A0000000180A000001634200", "SelectAID A0000000180A000001634200; SelectFile 3F001600", 1},
        {11, 2, 2, "A0000000180A000001634200", "SelectAID A0000000180A000001634200; SelectFile 3F001600", 1},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.type);
        Bench bench(row.type);
        CProfileGemSafe* profile = bench.Make();
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->GetProfileId(), PROFILE_ID_GEMSAFE);
        EXPECT_EQ(profile->variant, row.variant);
        // The starting 9 shows that the minor version is really written as 0; the PIN reference
        // below starts at 9 for the same reason.
        uint8_t major = 0, minor = 9;
        profile->GetVersion(&major, &minor);
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, 0);
        EXPECT_EQ(profile->capacity, row.type == 13 ? 16u : 24u);
        ASSERT_EQ(profile->Initialize(), CKR_OK);
        // rfind from position 0 is a "starts with" test, so only the first commands are fixed and
        // Initialize may send more after them.
        EXPECT_EQ(bench.card.Joined().rfind(row.selection, 0), 0u) << bench.card.Joined();
        EXPECT_EQ(Hex(profile->applicationId.data, profile->applicationId.length), row.aid);
        EXPECT_EQ(profile->applicationPath.length, 0u);
        uint8_t reference = 9;
        EXPECT_EQ(profile->GetPinReference(CARD_PIN_USER1, &reference), CKR_OK);
        EXPECT_EQ(reference, row.reference);
        EXPECT_EQ(profile->GetPinReference(CARD_PIN_USER2, &reference), CKR_DEVICE_ERROR);
        // The serial number is the card's and names the card in the cache.
        EXPECT_EQ(Text(ProfileBytes{profile->cacheId.length, profile->cacheId.data}), "47534146453031");
    }

    Bench failing;
    // With no application answering, Initialize has to report the failure rather than go on
    // without a selected application.
    failing.card.answeringAids.clear();
    TraceCapture trace;
    EXPECT_EQ(failing.Make()->Initialize(), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("ProfileGemSafe - Failed to select base"));
}

TEST(GemSafeProfileTest, TokenLabelAndPinDescriptionFromTheCardInformation)
{
    struct Case
    {
        const char* name;
        std::string label;
        Bytes tags;
        const char* shown;
        // The flags add up from the tags. Tag 05 without 07 gives 0x30, 0x800 for the forced
        // change and 0x0C for the missing 07, together 0x83C. Tags 07 01 give 0x230 and 0x800,
        // since 01 also asks for a change.
        uint64_t flags;
        uint8_t pad;
    } cases[] = {
        {"label, PIN change allowed, format 2", "My card", FromHex("0702"), "My card", 0x30, 0x00},
        {"a label beginning with a blank", " blank", FromHex("07"), "GemSAFE", 0x30, 0x00},
        {"an empty label", "", FromHex("07"), "GemSAFE", 0x30, 0x00},
        {"format 3: a digest of the PIN", "x", FromHex("0703"), "x", 0x8010, 0x00},
        {"format 1: BCD padded with FF, must change", "x", FromHex("0701"), "x", 0x230 | 0x800, 0xFF},
        {"no tag 07: neither change nor unblock", "x", FromHex("05"), "x", 0x30 | 0x800 | 0x0C, 0x00},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        Bench bench;
        Bytes information(row.label.begin(), row.label.end());
        information.resize(32, 0x00);
        information.insert(information.end(), row.tags.begin(), row.tags.end());
        bench.card.files["0003"] = information;
        CProfileGemSafe* profile = bench.Make();
        char field[33] = {};
        // Neither this call nor GetPinInfo is preceded by Initialize, so the card information has
        // to be read from file 0003 on demand. The label fills all 32 characters with blanks and
        // no terminator, which is why the expected text is padded below.
        ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER1, field, 32, true), CKR_OK);
        std::string expected = row.shown;
        expected.resize(32, ' ');
        EXPECT_EQ(std::string(field, 32), expected);
        PinInfo info;
        ASSERT_EQ(profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
        EXPECT_EQ(info.flags, row.flags);
        EXPECT_EQ(info.padByte, row.pad);
        EXPECT_EQ(info.minimumLength, 4);
        EXPECT_EQ(info.maximumLength, 8);
        EXPECT_EQ(info.storedLength, 8);
    }
}

TEST(GemSafeProfileTest, WithoutTag07ThePinCannotBeChanged)
{
    Bench bench;
    // 32 letters fill the label field completely and leave no tag bytes, so tag 07 is absent.
    Bytes information(32, 'A');
    bench.card.files["0003"] = information;
    CProfileGemSafe* profile = bench.Make();
    ASSERT_EQ(profile->Initialize(), CKR_OK);
    PinRecord oldPin;
    oldPin.pinType = CARD_PIN_USER1;
    oldPin.length = 4;
    std::memcpy(oldPin.value, "1234", 4);
    // Both PINs have four digits, the minimum length reported for this PIN, so the refusal comes
    // from the missing tag and not from a length check.
    PinRecord newPin = oldPin;
    std::memcpy(newPin.value, "4321", 4);
    TraceCapture trace;
    EXPECT_EQ(profile->ChangePin(&oldPin, &newPin), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("Profile - Pin change disabled"));
    // The refusal has to come before any command reaches the card.
    EXPECT_EQ(bench.card.Joined().find("ChangePin"), std::string::npos);
}

TEST(GemSafeProfileTest, DigestIdentifiersPairKeysAndPrivateCertificatesFollowTheLogin)
{
    Bench bench;
    const std::string certificate(200, 'Z');
    // Public: a certificate without ID (key number 4), a key with ID 45
    // without certificate, a certificate with ID 46 whose key is a public
    // key-3 object under tag 04.  Private: the key of key number 4 without
    // ID, a certificate with ID 47 and its key.
    bench.card.files["0004"] =
        Join({FromHex("0000"
                      "0521100204"
                      "0310040307"
                      "0511140303"
                      "0310040303"
                      "00"),
              Record(0, "cert"), Record(0, certificate), Record(1, "\x45"), Record(2, "\x46"),
              Record(2, "third"), Record(2, "value3"), Record(3, "\x46")});
    // The first key has no ID and finds its certificate through key number 4; the last one is
    // paired by its ID 47. The label "key" is not expected in any list, because a key is shown
    // with its certificate's ID and label.
    bench.card.files["0002"] = Join({FromHex("0000"
                                             "0324100204"
                                             "0511140505"
                                             "0300040505"
                                             "00"),
                                     Record(0, "key"), Record(0, "\x04"), Record(1, "\x47"),
                                     Record(1, "private"), Record(1, "value5"), Record(2, "\x47")});
    Bytes information(32, 'A');
    // Tag 04 makes the key with number 3 in the public table count as a private key; 07 only
    // allows the PIN change.
    information.push_back(0x04);
    information.push_back(0x07);
    bench.card.files["0003"] = information;
    CProfileGemSafe* profile = bench.Make();
    ASSERT_EQ(profile->Initialize(), CKR_OK);

    uint8_t digest[SHA_DIGEST_LENGTH];
    // The digest covers the label and the certificate in their stored form with two-byte lengths,
    // not the certificate alone. The first 8 of the 20 digest bytes become the ID, and a changed
    // label would change it.
    const Bytes list = ValueList({"cert", certificate});
    SHA1(list.data(), list.size(), digest);
    const std::string digestId(reinterpret_cast<const char*>(digest), 8);

    // Each call starts the counter at 0 and so lists everything again, which lets the same lambda
    // be used before and after the login. Any result other than CKR_OK ends the list. The fields
    // are copied into strings before the next call reuses the variables.
    auto certificates = [&]
    {
        std::vector<std::pair<std::string, uint64_t>> out;
        uint64_t counter = 0;
        uint64_t type = 9, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        while (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK)
        {
            EXPECT_EQ(type, CKC_X_509);
            EXPECT_TRUE(path.valueHeld);
            out.push_back({Text(id) + "/" + Text(label) + "/" +
                               std::string(reinterpret_cast<const char*>(path.value), path.valueLength),
                           flags});
        }
        return out;
    };
    // The reference of each key is its key number from the table, while the path stays 3F00 for
    // all of them.
    auto keys = [&]
    {
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
        uint64_t counter = 0;
        uint64_t type = 9, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        while (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr) == CKR_OK)
        {
            EXPECT_EQ(type, CKK_RSA);
            EXPECT_EQ(Hex(path.path, path.length), "3F00");
            out.push_back({Text(id) + "/" + Text(label), path.reference, flags});
        }
        return out;
    };

    // In these tables the certificate and key of key set 2 expect the deciphering uses as well,
    // and those of key sets 3 and 5 only signing. The certificate of key number 4 has its uses
    // before the login, so they cannot depend on the private table.
    const uint64_t decipherUse = 0x01 | kObjectSign | kObjectSignRecover | kObjectEncrypt | kObjectWrap;
    const uint64_t signUse = 0x01 | kObjectSign | kObjectSignRecover;
    using Certificates = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(certificates(), (Certificates{{digestId + "/cert/" + certificate, decipherUse},
                                            {"\x46/third/value3", signUse}}));
    // Before the login only the public key 3 (private under tag 04).
    using Keys = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;
    EXPECT_EQ(keys(), (Keys{{"\x46/third", 3, signUse | 0x110000}}));
    // The private table must not be requested before the PIN is verified.
    EXPECT_EQ(bench.card.Joined().find("ReadFile 0002"), std::string::npos);

    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.length = 4;
    std::memcpy(pin.value, "1234", 4);
    ASSERT_EQ(profile->VerifyPin(&pin, true), CKR_OK);
    EXPECT_NE(bench.card.Joined().find("ReadFile 0002"), std::string::npos);
    EXPECT_EQ(certificates(), (Certificates{{digestId + "/cert/" + certificate, decipherUse},
                                            {"\x46/third/value3", signUse},
                                            {"\x47/private/value5", signUse | kObjectPrivate}}));
    // The keys come in the order of their certificates, so key 4 from the private table precedes
    // key 3 from the public one. The key with ID 45 still does not appear, as no certificate
    // matches it.
    EXPECT_EQ(keys(), (Keys{{digestId + "/cert", 4, decipherUse | 0x110000},
                            {"\x46/third", 3, signUse | 0x110000},
                            {"\x47/private", 5, signUse | 0x110000}}));
}

TEST(GemSafeProfileTest, TheSerialNumberDataObject)
{
    Bench bench;
    CProfileGemSafe* profile = bench.Make();
    ASSERT_EQ(profile->Initialize(), CKR_OK);
    // The counter carries the position from one call to the next. It must not be reset between the
    // two calls below, because the second one has to report the end of the list, with
    // CKR_DEVICE_ERROR.
    uint64_t counter = 0, cardId = 0, flags = 0;
    CardPath path;
    ProfileBytes label, application, objectId;
    ASSERT_EQ(
        profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter, nullptr),
        CKR_OK);
    EXPECT_EQ(cardId, PROFILE_DATA_OBJECT_ID);
    EXPECT_EQ(Text(label), "Card Serial Number");
    EXPECT_EQ(Text(application), "GemSAFE");
    EXPECT_EQ(objectId.length, 0u);
    EXPECT_EQ(flags, kObjectShownByAll);
    // The value comes with the path, so no file read is needed, and the object is available
    // without a login.
    ASSERT_TRUE(path.valueHeld);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(path.value), path.valueLength), "47534146453031");
    EXPECT_EQ(
        profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter, nullptr),
        CKR_DEVICE_ERROR);
}

} // namespace
} // namespace gemsafe_profile_test

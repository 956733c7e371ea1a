/*
 * Checks the code that parses and builds the tag-length-value data of cards, mostly through tables
 * of hex input and expected results. The cursor tests read whole elements, then single tags,
 * lengths and bytes, and then the fields of a select answer; Elements turns what a cursor yields
 * into text that can be compared. The helper tests cover measuring objects, adding and removing a
 * header in place, looking up records with four-byte tags, and a text prefix test. Wrapping is
 * also checked against the cursor, so both must agree on the header forms.
 */
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTlv.h"

#include "cardsim/Bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// The elements a reader hands out, as "tag=value" in hex, up to the first
// that does not fit; the reader is then at the end of its bytes.
std::vector<std::string> Elements(CCardTlvReader reader)
{
    // The reader is a copy, so draining it here leaves the caller's cursor where it was.
    std::vector<std::string> out;
    CardTlvElement element;
    while (reader.Next(&element))
    {
        // Twelve characters hold eight hex digits, the equals sign and the terminator. %X drops
        // leading zeros, which is why tag 04 is expected as "4=" in the tables.
        char tag[12];
        std::snprintf(tag, sizeof tag, "%X=", static_cast<unsigned>(element.tag));
        out.push_back(tag + ToHex(Bytes(element.value, element.value + element.length)));
    }
    EXPECT_EQ(reader.Remaining(), 0u);
    return out;
}

using Strings = std::vector<std::string>;

TEST(CardTlvReader, ElementsUpToTheFirstThatDoesNotFit)
{
    struct Case
    {
        const char* name;
        const char* hex;
        Strings elements;
    };
    const std::string value256 = ToHex(Bytes(256, 0x5A));
    // Input that breaks off still yields the elements before the break. In the last row 01 01 AA
    // is reported, the length form 83 is refused, and the well-formed 01 01 CC behind it must not
    // appear.
    const Case cases[] = {
        {"empty input", "", {}},
        {"short lengths, an empty value", "53 03 AABBCC 04 00 71 01 01", {"53=AABBCC", "4=", "71=01"}},
        {"81 form", "70 81 03 AABBCC", {"70=AABBCC"}},
        {"82 form", "70 82 0002 AABB 71 01 00", {"70=AABB", "71=00"}},
        {"two-byte tags", "5F2F 02 4010 7F49 81 02 8600", {"5F2F=4010", "7F49=8600"}},
        {"a value cut short", "53 01 AA 53 04 AABBCC", {"53=AA"}},
        {"a header cut short after the tag", "53 01 AA 53", {"53=AA"}},
        {"81 without its length byte", "53 81", {}},
        {"82 with one length byte", "53 82 01", {}},
        {"a two-byte tag cut short", "7F", {}},
        {"83 refused", "53 83 000001 AA", {}},
        {"84 refused", "53 84 00000001 AA", {}},
        {"a long form value cut short", "70 82 0100 AABB", {}},
        {"bytes after a refused length stay unread", "0101AA 5383000001BB 0101CC", {"1=AA"}},
    };
    for (const Case& c : cases)
    {
        // The bytes need a name of their own: elements point into them, so they must outlive the
        // reader.
        const Bytes b = FromHex(c.hex);
        EXPECT_EQ(Elements(CCardTlvReader(b.data(), b.size())), c.elements) << c.name;
    }
    const Bytes long82 = FromHex("53820100" + value256);
    EXPECT_EQ(Elements(CCardTlvReader(long82.data(), long82.size())), Strings{"53=" + value256});
    // The indefinite form is no length of 128 bytes.
    const Bytes indefinite = FromHex("5380" + value256.substr(0, 256));
    // The 256 hex digits are 128 bytes, so a reader that took 80 for a plain length of 128 would
    // find a fitting value and return an element.
    EXPECT_TRUE(Elements(CCardTlvReader(indefinite.data(), indefinite.size())).empty());
    EXPECT_TRUE(Elements(CCardTlvReader(nullptr, 16)).empty()) << "no bytes behind a null pointer";
}

// Bytes, tags and lengths one by one, as the drivers read fixed layouts: a
// read that does not fit fails and leaves the cursor at the end, so that
// nothing after it reads on from the middle.
TEST(CardTlvReader, APartReadThatDoesNotFitStopsTheCursor)
{
    // A two-byte tag, a length of 5 in the 81 form, then an inner element of tag 81, length 3 and
    // value 01 00 01.
    const Bytes b = FromHex("7F49 81 05 81 03 010001");
    CCardTlvReader reader(b.data(), b.size());
    uint32_t tag = 0;
    uint64_t length = 0;
    const uint8_t* value = nullptr;
    ASSERT_TRUE(reader.Tag(&tag));
    EXPECT_EQ(tag, 0x7F49u);
    ASSERT_TRUE(reader.Length(&length));
    EXPECT_EQ(length, 5u);
    // Two tag bytes and two length bytes have been consumed.
    EXPECT_EQ(reader.Offset(), 4u);
    // The inner tag is taken as a raw byte, which leaves the cursor on its length byte 03.
    ASSERT_TRUE(reader.Take(1, &value));
    EXPECT_EQ(*value, 0x81);
    ASSERT_TRUE(reader.Length(&length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(reader.Remaining(), 3u);
    // Four bytes are asked for with three left. The failure gives up those three as well, so the
    // tag and length reads below fail too.
    EXPECT_FALSE(reader.Take(4, &value));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_FALSE(reader.Tag(&tag));
    EXPECT_FALSE(reader.Length(&length));

    const Bytes refused = FromHex("83 000001 AA");
    CCardTlvReader lengths(refused.data(), refused.size());
    EXPECT_FALSE(lengths.Length(&length));
    EXPECT_EQ(lengths.Remaining(), 0u);
}

// The fields of a select answer are those inside its template: a value
// holding the bytes of another field is not taken for it.
TEST(CardTlvReader, ControlFieldsAreTheTemplatesContent)
{
    struct Case
    {
        const char* name;
        const char* hex;
        Strings fields;
    };
    // In the FCP row the value of 83 is 80 02, which must not pass for a field 80. In the FCI row
    // the template's 7 bytes end after AA, so 90 00 is left out. A5 does not count as a template
    // and comes back as one whole element.
    const Case cases[] = {
        {"FCP", "62 08 8302 8002 8002 0040", {"83=8002", "80=0040"}},
        {"FCI", "6F 07 8102 0100 8401 AA 9000", {"81=0100", "84=AA"}},
        {"a bare list", "8002 0040 8201 01", {"80=0040", "82=01"}},
        {"a template running past the answer", "62 10 8002 0040", {}},
        {"another template is a bare list", "A5 03 800100", {"A5=800100"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases)
    {
        const Bytes b = FromHex(c.hex);
        EXPECT_EQ(Elements(CardControlFields(b.data(), b.size())), c.fields) << c.name;
    }
}

TEST(CardTlvHelpers, TotalLengthOfTheFirstObjects)
{
    struct Case
    {
        const char* hex;
        uint64_t count;
        uint64_t expected;
    };
    // The result is what the headers claim, not what is present: 53 82 01 00 gives 4 + 0x100 =
    // 0x104 although one value byte follows. With a count of 2, 30 03 and 30 01 add up to 5 + 3 =
    // 8.
    const Case cases[] = {
        {"FFFF0102", 1, 0},           // erased memory
        {"FFFF", 1, 2},               // two bytes: not both zero
        {"300301020330010099", 2, 8}, // two objects, trailing byte ignored
        {"300301020330010099", 1, 5},
        {"040000", 1, 0}, // zero length
        {"0400", 1, 2},   // two bytes
        {"0000", 1, 0},
        {"538103AABBCC", 1, 6},     // 0x81 form
        {"5382010000", 1, 0x104},   // 0x82 form
        {"538301000000", 1, 0},     // three length bytes: not read
        {"3003010203", 3, 5},       // fewer objects than asked
        {"30030102033000", 2, 7},   // two bytes left: counted whole
        {"3003010203300000", 2, 5}, // second object of length 0 adds nothing
    };
    for (const Case& c : cases)
    {
        const Bytes b = FromHex(c.hex);
        EXPECT_EQ(CardTlvTotalLength(b.data(), b.size(), c.count), c.expected)
            << c.hex << " count " << c.count;
    }
}

TEST(CardTlvHelpers, WrapPutsTheBerHeaderInFront)
{
    struct Case
    {
        size_t length;
        const char* header;
    };
    // The lengths sit on both sides of each change of header form: 127 and 128, 255 and 256.
    const Case cases[] = {{0, "5300"},     {127, "537F"},     {128, "538180"},     {200, "5381C8"},
                          {255, "5381FF"}, {256, "53820100"}, {0xFFFF, "5382FFFF"}};
    for (const Case& c : cases)
    {
        // Wrapping works in place, so the buffer has room for the longest header, 53 82 and two
        // length bytes.
        Bytes buffer(c.length + 4);
        for (size_t i = 0; i < c.length; ++i)
            buffer[i] = static_cast<uint8_t>(i * 7);
        const Bytes value(buffer.begin(), buffer.begin() + c.length);
        uint64_t length = c.length;
        // The length goes in as that of the value and comes out with the header added.
        ASSERT_EQ(CardTlvWrap(0x53, buffer.data(), &length, buffer.size()), CKR_OK) << c.length;
        const Bytes header = FromHex(c.header);
        ASSERT_EQ(length, c.length + header.size());
        EXPECT_EQ(ToHex(Bytes(buffer.begin(), buffer.begin() + header.size())), c.header);
        EXPECT_TRUE(std::equal(value.begin(), value.end(), buffer.begin() + header.size())) << c.length;

        // The reader reads the same element back; Strip takes the header
        // off again.
        CCardTlvReader reader(buffer.data(), length);
        CardTlvElement element;
        ASSERT_TRUE(reader.Next(&element)) << c.length;
        EXPECT_EQ(element.tag, 0x53u);
        EXPECT_EQ(element.value, buffer.data() + header.size());
        EXPECT_EQ(element.length, c.length);
        // Stripping moves the value back to the front of the buffer and the length back to that of
        // the value alone.
        ASSERT_EQ(CardTlvStrip(buffer.data(), &length), CKR_OK);
        EXPECT_EQ(length, c.length);
        EXPECT_TRUE(std::equal(value.begin(), value.end(), buffer.begin()));
    }

    Bytes room(300);
    uint64_t length = 200;
    // A value of 200 bytes needs a three-byte header, 203 in all, one more than the capacity
    // given. The length must stay unchanged on failure.
    EXPECT_EQ(CardTlvWrap(0x53, room.data(), &length, 202), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 200u);
    length = 0x10000;
    // 0x10000 does not fit two length bytes. The capacity passed is larger than the real 300
    // bytes, so the refusal has to come before any byte is moved.
    EXPECT_EQ(CardTlvWrap(0x53, room.data(), &length, 0x20000), CKR_DATA_LEN_RANGE);
}

TEST(CardTlvHelpers, StripChecksTheHeader)
{
    // In order: a value one byte short, one byte too many, three length bytes, and a missing
    // length byte. The header must account for the input exactly.
    for (const char* hex : {"5303AABB", "5303AABBCCDD", "538301000000", "5381"})
    {
        Bytes b = FromHex(hex);
        uint64_t length = b.size();
        EXPECT_EQ(CardTlvStrip(b.data(), &length), CKR_DATA_LEN_RANGE) << hex;
        EXPECT_EQ(ToHex(b), hex) << "left as it was";
    }
}

TEST(CardTlvHelpers, TaggedRecordsAreFoundByTheirFourByteTag)
{
    // Each record is a four-byte tag, one length byte and the value. The last one claims 9 bytes
    // and has none.
    const Bytes list = FromHex("0102030402AABB"
                               "0A0B0C0D00"
                               "1112131403CCDDEE"
                               "2122232409");
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    ASSERT_TRUE(CardFindTaggedRecord(0x11121314, list.data(), list.size(), &value, &length));
    EXPECT_EQ(ToHex(Bytes(value, value + length)), "CCDDEE");
    // An empty record counts as found, with length 0.
    ASSERT_TRUE(CardFindTaggedRecord(0x0A0B0C0D, list.data(), list.size(), &value, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(CardFindTaggedRecord(0x21222324, list.data(), list.size(), &value, &length))
        << "a record that runs past the list's end";
    EXPECT_FALSE(CardFindTaggedRecord(0x05060708, list.data(), list.size(), &value, &length));
    // Four bytes hold the tag but not its length byte, so even a matching tag is not found.
    EXPECT_FALSE(CardFindTaggedRecord(0x01020304, list.data(), 4, &value, &length));
}

TEST(CardTlvHelpers, PrefixTestIgnoresCase)
{
    EXPECT_TRUE(CardTextStartsWith("Gemalto IDPrime", "gemALTO"));
    // An empty prefix matches; a prefix longer than the text, or one found later in it, does not.
    EXPECT_TRUE(CardTextStartsWith("abc", ""));
    EXPECT_FALSE(CardTextStartsWith("Gem", "Gemalto"));
    EXPECT_FALSE(CardTextStartsWith("Xgemalto", "gemalto"));
}

} // namespace

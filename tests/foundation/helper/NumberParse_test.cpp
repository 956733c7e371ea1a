/*
 * Checks conversions between text and numbers: decimal and hexadecimal parsing, number output,
 * digit fields in BCD, and decimal text turned into big-endian bytes. Mostly these are tables of
 * input and expected result, with the weight on overflow, stray characters and buffers that are
 * just too small. The parsers for plain integers return a value for any text in the tables,
 * whereas the BCD and big number functions refuse bad input. The big number results are compared
 * with what the openssl tool encodes.
 */
#include "foundation/helper/NumberParse.h"

#include "foundation/helper/ShellOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
TEST(NumberParse, StrToIntTable)
{
    // Parsing stops at the first character that does not fit, and neither blanks nor a plus sign
    // may come first. Overflow keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and
    // 0xFFFFFFFF reads as -1.
    struct Case
    {
        const char* text;
        int32_t value;
    } cases[] = {
        {"0x1", 1}, // odd digit count
        {"0x", 0},  // too short for hex: decimal 0 before the x
        {"-12", -12},
        {"12abc", 12},
        {"0x1fZ9", 0x1F},
        {"0XfF", 255},
        {"0xFFFFFFFF", -1},
        {"0x123456789", 0x23456789}, // low 32 bits kept
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN}, // decimal wraps around
        {"4294967297", 1},
        {"-2147483648", INT32_MIN},
        {"-", 0},
        {"", 0},
        {" 5", 0},
        {"+5", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    EXPECT_EQ(StrToInt(nullptr), 0);
}

TEST(NumberParse, StrToIntNAndSignedTable)
{
    struct Case
    {
        const char* text;
        // The length counts prefix and sign, so 0x1F cut to 3 leaves the single digit 1.
        size_t length;
        // StrToIntN passes over characters that are not digits, the minus included, while
        // StrToIntSigned stops at them. In 0x1g2 the first therefore reads 0x12 and the second 1.
        uint64_t unsignedValue;
        int64_t signedValue;
    } cases[] = {
        {"0x1F", 4, 31, 31},
        {"0x1F", 3, 1, 1},
        {"1,234", 5, 1234, 1}, // N skips, Signed stops
        {"12 34", 3, 12, 12},
        {"-42", 3, 42, -42},
        {"-0x10", 5, 10, -16}, // N: no prefix at the start, decimal digits 0, 1, 0
        {"0xAbCdEf", 8, 0xABCDEF, 0xABCDEF},
        {"0x1g2", 5, 0x12, 1},
        {"18446744073709551615", 20, UINT64_MAX, -1},
        {"18446744073709551616", 20, 0, 0}, // wraps around
        {"9223372036854775807", 19, INT64_MAX, INT64_MAX},
        {"-9223372036854775808", 20, 9223372036854775808ull, INT64_MIN},
        {"77", 10, 77, 77}, // the terminator ends a long length
        {"", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(StrToIntN(c.text, c.length), c.unsignedValue) << c.text;
        EXPECT_EQ(StrToIntSigned(c.text, c.length), c.signedValue) << c.text;
    }
}

TEST(NumberParse, HexTextTable)
{
    // The prefix is optional and reading ends after 16 digits, so a longer text keeps its leading
    // digits: 123456789abcdef0123 loses its final 123. StrToInt does the opposite and keeps the
    // low ones.
    struct Case
    {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"0x1234", 0x1234},
        {"ffffffffffffffff", UINT64_MAX},
        {"123456789abcdef0123", 0x123456789ABCDEF0},
        {"0Xa", 10},
        {"12-34", 0x12},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexToUint64(c.text), c.value) << c.text;

    // Eight digits, padded with zeros, plus the terminator.
    char out[9];
    HexFromUint32(0x0000ABCD, out);
    EXPECT_STREQ(out, "0000ABCD");
    HexFromUint32(0xFFFFFFFF, out);
    EXPECT_STREQ(out, "FFFFFFFF");
}

TEST(NumberParse, DigitsAndDecimalText)
{
    EXPECT_EQ(StrDigitsValue("20240131", 4, 2), 1u);
    // The count covers characters, not digits: the seven characters 2024-01 include the dash,
    // which is skipped, giving 202401.
    EXPECT_EQ(StrDigitsValue("2024-01-31", 0, 7), 202401u);
    EXPECT_EQ(StrDigitsValue("2024", 2, 3), 0u); // shorter than start + count

    struct Case
    {
        uint64_t number;
        // The size includes the terminator. Size 4 leaves room for three digits of 12345, so 345
        // is written and false returned; UINT64_MAX has 20 digits and needs 21.
        size_t size;
        const char* text;
        bool whole;
    } cases[] = {
        {12345, 4, "345", false}, // the lowest digits, but not reported as done
        {12345, 6, "12345", true}, {0, 2, "0", true}, {UINT64_MAX, 21, "18446744073709551615", true},
        {7, 1, "", false},
    };
    for (const Case& c : cases)
    {
        char out[32];
        // With the buffer filled, a missing terminator shows up as trailing X characters in the
        // comparison.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(UIntToDecimal(c.number, out, c.size), c.whole) << c.number;
        EXPECT_STREQ(out, c.text);
    }
}

std::vector<uint8_t> Field(std::initializer_list<int> bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(NumberParse, BcdFieldsTable)
{
    // The first byte holds the digit count in BCD, and the digits follow two to a byte. With an
    // odd count the last low nibble is padding, F or 0, and bytes left over must be 00 or FF. So
    // 05 12 34 5F reads as five digits, 12345, and F as pad.
    struct Case
    {
        std::vector<uint8_t> field;
        const char* digits; // null: not a valid field
    } cases[] = {
        {Field({0x05, 0x12, 0x34, 0x5F}), "12345"},
        {Field({0x05, 0x12, 0x34, 0x50, 0x00, 0xFF}), "12345"},
        {Field({0x04, 0x98, 0x76, 0xFF, 0xFF}), "9876"},
        {Field({0x00, 0xFF}), ""},
        {Field({0x05, 0x12, 0x34}), nullptr},       // odd count needs a pad byte inside the field
        {Field({0x05, 0x12, 0x34, 0x56}), nullptr}, // bad pad nibble
        {Field({0x04, 0x12, 0x3A}), nullptr},       // a digit above 9
        {Field({0x04, 0x12, 0x34, 0x12}), nullptr}, // trailing byte not 00/FF
        {Field({0x1A, 0x12}), nullptr},             // count not BCD
        {Field({0x10, 0x12, 0x34}), nullptr},       // 10 digits do not fit
        {Field({}), nullptr},
    };
    for (const Case& c : cases)
    {
        // An exact-size heap copy, so a read past the field shows under ASan.
        std::unique_ptr<uint8_t[]> field(new uint8_t[c.field.size()]);
        std::copy(c.field.begin(), c.field.end(), field.get());
        size_t length = c.field.size();
        // The result only says whether the field is valid: it is 1 for five digits, for four and
        // for none.
        EXPECT_EQ(BcdDigitCount(field.get(), length), c.digits ? 1 : 0);
        char out[16];
        int64_t count = BcdToString(field.get(), length, out, sizeof(out));
        if (!c.digits)
        {
            EXPECT_EQ(count, -1);
            continue;
        }
        EXPECT_EQ(count, static_cast<int64_t>(strlen(c.digits)));
        EXPECT_STREQ(out, c.digits);
        // A size equal to the number of digits is one byte short, and the call must fail rather
        // than cut the text. For the empty field this means a size of 0.
        EXPECT_EQ(BcdToString(field.get(), length, out, strlen(c.digits)), -1); // no room for the terminator
    }
}

TEST(NumberParse, BcdFromStringWritesTheFieldOrNothing)
{
    uint8_t field[6];
    memset(field, 0xAA, sizeof(field));
    EXPECT_EQ(BcdFromString("12345", 5, field, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 4), Field({0x05, 0x12, 0x34, 0x5F}));
    // Four digits need three bytes, and the rest of the given size is filled with FF, so no old
    // 0xAA remains.
    EXPECT_EQ(BcdFromString("1234", 4, field, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 6), Field({0x04, 0x12, 0x34, 0xFF, 0xFF, 0xFF}));

    std::string hundred(100, '1');
    uint8_t large[64];
    // In turn: five digits need 4 bytes but get 3, a letter stands among the digits, and a count
    // of 100 does not fit into the two BCD digits of the count byte, although 64 bytes would hold
    // the digits.
    struct Case
    {
        const char* digits;
        size_t count;
        size_t size;
    } bad[] = {{"12345", 5, 3}, {"12a45", 5, 4}, {hundred.c_str(), 100, sizeof(large)}};
    for (const Case& c : bad)
    {
        memset(large, 0xAA, sizeof(large));
        EXPECT_EQ(BcdFromString(c.digits, c.count, large, c.size), -1) << c.digits;
        // The count byte comes first, so finding it untouched shows that the input was checked
        // before writing began.
        EXPECT_EQ(large[0], 0xAA);
    }
    // The largest possible count: 99 digits take 50 bytes plus the count byte, and the count is
    // stored as 0x99.
    EXPECT_EQ(BcdFromString(hundred.c_str(), 99, large, sizeof(large)), 0);
    EXPECT_EQ(large[0], 0x99);
}

// The magnitude bytes of an INTEGER as openssl encodes it in DER.
std::string OpensslInteger(const std::string& decimal)
{
    std::string der =
        oracle::Run("openssl asn1parse -genstr 'INTEGER:" + decimal + "' -noout -out /dev/stdout");
    if (der.size() < 2 || der[0] != 0x02)
        return std::string();
    size_t at = 2;
    // In the long form of a DER length, the low seven bits tell how many length bytes follow. They
    // are skipped unread, since the content runs to the end of the output.
    if (static_cast<uint8_t>(der[1]) & 0x80)
        at += static_cast<uint8_t>(der[1]) & 0x7F;
    std::string content = der.substr(at);
    // DER puts a zero byte before a magnitude whose top bit is set, so 255 is 00 FF there but FF
    // when packed. One byte always stays, which keeps the number 0 as a single 00.
    while (content.size() > 1 && content[0] == 0)
        content.erase(0, 1);
    return content;
}

TEST(NumberParse, DecimalToPackedAgreesWithOpenssl)
{
    // The values sit on byte boundaries (255 and 256), carry leading zeros that must not produce
    // extra bytes, or exceed 64 bits: 18446744073709551616 is 2^64 and takes nine bytes.
    const char* numbers[] = {"0",
                             "1",
                             "255",
                             "256",
                             "65535",
                             "0000123",
                             "18446744073709551616",
                             "123456789012345678901234567890123456789012345678901234567890"};
    for (const char* number : numbers)
    {
        size_t length;
        std::unique_ptr<uint8_t, oracle::Freer> packed(DecimalToPacked(number, &length));
        ASSERT_TRUE(packed) << number;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(packed.get()), length), OpensslInteger(number))
            << number;
    }
    for (const char* bad : {"", "12a", "-5", " 1"})
    {
        // The start value of 99 shows that a refusal also sets the length to 0.
        size_t length = 99;
        EXPECT_EQ(DecimalToPacked(bad, &length), nullptr) << bad;
        EXPECT_EQ(length, 0u);
    }
}
} // namespace

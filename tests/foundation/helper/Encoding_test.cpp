/*
 * Checks the hex, Base64 and percent codecs, for the most part against xxd, coreutils and openssl
 * and otherwise against tables of small cases. Sizes around the group and line lengths are
 * encoded, compared with the tool's text and decoded back. The functions come in two kinds: some
 * fill a caller's buffer and return a count, or -1 when it is too small, and others hand out a
 * block that the caller has to free, which Text does here. The tables fix where decoding is
 * tolerant, where it is strict and what is left in the buffer after a refusal.
 */
#include "foundation/helper/Encoding.h"

#include "foundation/helper/ShellOracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
using Text = std::unique_ptr<char, oracle::Freer>;

// 0 to 4 cover the remainders of the three-byte Base64 group; 47 to 49 lie around the 48 bytes
// that fill a line of 64 characters.
const size_t kSizes[] = {0, 1, 2, 3, 4, 47, 48, 49, 255, 1000};

// Gives the encoder one byte more than the digits need and cuts it off afterwards, so the returned
// text holds just the digits.
std::string HexOf(const std::string& bytes)
{
    std::string out(2 * bytes.size() + 1, '\0');
    EXPECT_EQ(HexEncode(bytes.data(), bytes.size(), out.data(), out.size()),
              static_cast<int64_t>(2 * bytes.size()));
    out.resize(2 * bytes.size());
    return out;
}

std::string Base64DecodeText(const std::string& text)
{
    // Four characters give at most three bytes, so a buffer as long as the text is large enough.
    std::string out(text.size(), '\0');
    int64_t count = Base64Decode(out.data(), out.size(), text.data(), text.size());
    EXPECT_GE(count, 0);
    // A count of -1 cast to size_t would ask for a huge string, so a failure becomes an empty
    // result next to the failed check.
    out.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return out;
}

TEST(EncodingHex, EncodingAndDecodingAgreeWithXxd)
{
    for (size_t size : kSizes)
    {
        std::string bytes = oracle::Bytes(size, static_cast<uint32_t>(size));
        std::string upper = oracle::Run("xxd -p -u -c 0 | tr -d '\\n'", bytes);
        EXPECT_EQ(HexOf(bytes), upper) << size;
        // xxd's plain form is lower case in lines of 60 digits.
        std::string lower = oracle::Run("xxd -p", bytes);
        std::string decoded(size, '\0');
        // The line ends in xxd's output are skipped, and the output has exactly the room the bytes
        // need.
        EXPECT_EQ(HexDecode(lower.data(), lower.size(), decoded.data(), decoded.size()),
                  static_cast<int64_t>(size));
        EXPECT_EQ(decoded, bytes) << size;
        // Even for size 0 this has to be a block with an empty string, unlike
        // Base64EncodeToString, which gives null there.
        Text fresh(HexFromBytes(bytes.data(), bytes.size()));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(std::string(fresh.get()), upper);
    }
}

TEST(EncodingHex, SizeChecksAndTolerantDecoding)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    const uint8_t bytes[] = {0xAB, 0x01};
    EXPECT_EQ(HexEncode(bytes, 2, out, 3), -1);
    EXPECT_EQ(HexEncode(bytes, 2, out, 4), 4); // exact fit: no terminator
    EXPECT_EQ(std::string(out, 4), "AB01");

    // The tolerant decoder skips a 0x or 0X prefix and separators. With too little room it returns
    // -1 instead of a shortened result: "0x0a:1B" needs 2 bytes and is refused with 1. Text
    // without hex digits gives 0, which is no error.
    struct Case
    {
        const char* text;
        size_t size;
        int64_t result;
        const char* bytes;
    } cases[] = {
        {"0x0a:1B", 2, 2, "\x0a\x1b"},
        {"0x0a:1B", 1, -1, ""},
        {"0X0a1b", 2, 2, "\x0a\x1b"},
        {"0a 1b c", 2, 2, "\x0a\x1b"}, // odd last digit ignored
        {"0x", 2, 0, ""},
        {"zz", 2, 0, ""},
    };
    for (const Case& c : cases)
    {
        uint8_t decoded[8] = {};
        EXPECT_EQ(HexDecode(c.text, strlen(c.text), decoded, c.size), c.result) << c.text;
        // For -1 the cast to size_t would make memcmp read far past both buffers.
        if (c.result > 0)
        {
            EXPECT_EQ(memcmp(decoded, c.bytes, static_cast<size_t>(c.result)), 0) << c.text;
        }
    }
    EXPECT_EQ(HexPairToByte('e', 'F'), 0xEF);
}

TEST(EncodingHex, StrictDecodingRefusesWhatTheTolerantOneDrops)
{
    struct Case
    {
        const char* text;
        size_t size;
        int64_t result;
        // Count and room are checked before the first byte is written, so those refusals leave the
        // buffer as it was. A bad digit is met on the way: "0a1g2b" has already stored 0x0a when
        // it fails at 'g', so a caller must not use the buffer after -1.
        const char* written; // what stands in the buffer (of 'x') afterwards
    } cases[] = {
        {"0a1B", 2, 2, "\x0a\x1bxx"}, {"", 2, 0, "xxxx"},
        {"0a1", 2, -1, "xxxx"},       // odd count: nothing written
        {"0a1b", 1, -1, "xxxx"},      // no room: nothing written
        {"0a:1b", 4, -1, "xxxx"},     // odd count
        {"0a1g2b", 4, -1, "\x0axxx"}, // stops at the first bad digit
        {"0x0a", 4, -1, "xxxx"},      // no prefix is skipped
    };
    for (const Case& c : cases)
    {
        char decoded[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(HexDecodeStrict(c.text, strlen(c.text), decoded, c.size), c.result) << c.text;
        // The length is given because the comparison covers the untouched 'x' bytes as well, and
        // these are not followed by a terminator.
        EXPECT_EQ(std::string(decoded, 4), std::string(c.written, 4)) << c.text;
    }
}

TEST(EncodingBase64, EncodingAgreesWithCoreutils)
{
    for (size_t size : kSizes)
    {
        std::string bytes = oracle::Bytes(size, static_cast<uint32_t>(size) + 100);
        std::string expected = oracle::Run("base64 -w 0", bytes);
        Text plain(Base64EncodeToString(bytes.data(), bytes.size()));
        // Empty input gives null here, while Base64EncodeAlloc below gives an empty string, so
        // callers have to tell the two apart.
        if (size == 0)
            EXPECT_FALSE(plain);
        else
        {
            ASSERT_TRUE(plain);
            EXPECT_EQ(std::string(plain.get()), expected) << size;
        }
        char* block;
        ASSERT_EQ(Base64EncodeAlloc(&block, bytes.data(), bytes.size()),
                  static_cast<int64_t>(expected.size()));
        // The first block is owned from here on, so the next call may overwrite the pointer
        // without losing it.
        Text alloc(block);
        EXPECT_EQ(std::string(block), expected);

        // The encoder ends its lines with CR LF and coreutils with LF, so the expected text is
        // converted first.
        std::string lines = size ? oracle::ToCrLf(oracle::Run("base64 -w 64", bytes)) : std::string();
        ASSERT_EQ(Base64EncodeLines(&block, bytes.data(), bytes.size()), static_cast<int64_t>(lines.size()));
        Text lined(block);
        EXPECT_EQ(std::string(block), lines) << size;
        EXPECT_EQ(Base64DecodeText(lines), bytes) << size;
    }
}

TEST(EncodingBase64, LineBreaksFallAfterEvery64Characters)
{
    std::string bytes = oracle::Bytes(49, 7);
    char* block;
    // 48 bytes make 64 characters and a line end, 66 in all. One byte more adds a second line of 4
    // characters and its own line end, giving 72.
    for (size_t count : {48, 49})
    {
        int64_t length = Base64EncodeLines(&block, bytes.data(), count);
        Text owner(block);
        std::string text(block, static_cast<size_t>(length));
        EXPECT_EQ(text.substr(64, 2), "\r\n");
        EXPECT_EQ(text.size(), count == 48 ? 66u : 66u + 4 + 2);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }
}

TEST(EncodingBase64, EncodeRefusesAnOutputWithoutRoomForTheTerminator)
{
    char out[9];
    // Six bytes make 8 characters, and the terminator needs a ninth byte, though the returned
    // length leaves it out.
    EXPECT_EQ(Base64Encode(out, 8, "abcdef", 6), -1);
    EXPECT_EQ(Base64Encode(out, 9, "abcdef", 6), 8);
    EXPECT_STREQ(out, "YWJjZGVm");
}

TEST(EncodingBase64, DecodingPemGivesTheDerOfOpenssl)
{
    std::string pem =
        oracle::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
    // Stops the test when openssl gave no key; otherwise two empty results could compare equal.
    ASSERT_EQ(pem.rfind("-----BEGIN", 0), 0u);
    std::string der = oracle::Run("openssl asn1parse -noout -out /dev/stdout", pem);
    // The BEGIN and END lines consist largely of Base64 letters, so the decoder has to drop them
    // as whole lines instead of skipping single characters.
    EXPECT_EQ(Base64DecodeText(pem), der);
    EXPECT_EQ(Base64DecodeText(oracle::ToCrLf(pem)), der);
}

TEST(EncodingBase64, DecodingIsTolerantAndBounded)
{
    // Blanks, line ends and bytes above 127 are passed over, and missing padding is accepted:
    // "QUJDRA" has 36 bits and gives 4 bytes. An END line closes the data, so the "QUJD" after it
    // does not count. A BEGIN line without a line end leaves nothing to decode.
    struct Case
    {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"QUJD", "ABC"},
        {" Q U\r\nJ D ", "ABC"},
        {"QUI=", "AB"},
        {"QQ==\xff\x80", "A"},
        {"QUJDRA", "ABCD"}, // unpadded tail
        {"Q", ""},          // six bits give no byte
        {"-----BEGIN X-----\nQUJD\n-----END X-----\nQUJD", "ABC"},
        {"-----BEGIN X----- no line end", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Base64DecodeText(c.text), c.bytes) << c.text;

    char small[2];
    EXPECT_EQ(Base64Decode(small, sizeof(small), "QUJD", 4), -1);
    // The limit applies to the decoded bytes: "QUI=" gives two, and its padding needs no room.
    EXPECT_EQ(Base64Decode(small, sizeof(small), "QUI=", 4), 2);
}

TEST(EncodingBase64, DecodeStringTerminatesTheCallersBlock)
{
    const char text[] = "QUJD\r\n";
    // The caller supplies the block. At the size of the text with its terminator it holds the 3
    // decoded bytes and the zero after them.
    char* block = static_cast<char*>(malloc(sizeof(text)));
    EXPECT_EQ(Base64DecodeString(&block, text, strlen(text)), 3);
    Text owner(block);
    EXPECT_STREQ(block, "ABC");

    char* none = nullptr;
    // A null block is refused and none is allocated in its place.
    EXPECT_EQ(Base64DecodeString(&none, text, strlen(text)), -1);
    EXPECT_EQ(none, nullptr);
}

TEST(EncodingDecodeHexOrBase64, ChoosesByPrefix)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"0x0A1b", true, std::string("\x0a\x1b")},
        {"QUJD", true, "ABC"},
        {"0x", false, ""},
        {"", false, ""},
        {"0xzz", false, ""},
    };
    for (const Case& c : cases)
    {
        // Left uninitialised on purpose of the check below: on failure the function itself has to
        // set the pointer to null, which also lets the owner take it.
        uint8_t* out;
        size_t count;
        EXPECT_EQ(DecodeHexOrBase64(c.text, &out, &count), c.ok) << c.text;
        std::unique_ptr<uint8_t, oracle::Freer> owner(out);
        ASSERT_EQ(out != nullptr, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.bytes);
        // A zero follows the counted bytes, so decoded text can be used as a string.
        EXPECT_EQ(out[count], 0);
    }
}

TEST(EncodingPercent, EncodingTable)
{
    using namespace std::string_literals;
    // PercentEncode keeps letters, digits and '_' and escapes the other bytes shown, while
    // PercentEncodeHigh escapes just the bytes from 0x80 on. The latter can leave a zero byte in
    // its output, so the result is compared by its returned length.
    struct Case
    {
        std::string bytes;
        std::string all;
        std::string high;
    } cases[] = {
        {" ", "%20", " "},
        {"\xe9", "%E9", "%E9"},
        {"Az09_", "Az09_", "Az09_"},
        {"a-b.c~", "a%2Db%2Ec%7E", "a-b.c~"},
        {"\0\x7f\x80\xff"s, "%00%7F%80%FF", "\0\x7f%80%FF"s},
        {"", "", ""},
    };
    for (const Case& c : cases)
    {
        char* out;
        int64_t length = PercentEncode(&out, c.bytes.data(), c.bytes.size());
        Text all(out);
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(length)), c.all);
        length = PercentEncodeHigh(&out, c.bytes.data(), c.bytes.size());
        Text high(out);
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(length)), c.high);
    }
}

TEST(EncodingPercent, DecodingTable)
{
    // A '%' without two hex digits behind it stays as it is, and reading goes on with the next
    // character: "%%41" keeps the first '%' and turns the rest into 'A'. The '+' is replaced
    // before or apart from the escapes, so the plus from "%2B" is not turned into a blank.
    struct Case
    {
        const char* text;
        const char* decoded;
        const char* escapes; // PercentDecodeEscapes: '+' kept
    } cases[] = {
        {"a+b%41", "a bA", "a+bA"},
        {"%e9", "\xe9", "\xe9"},
        {"100%", "100%", "100%"},
        {"%4", "%4", "%4"},
        {"%zz%", "%zz%", "%zz%"},
        {"%%41", "%A", "%A"},
        {"", "", ""},
        {"+%2B+", " + ", "+++"},
    };
    for (const Case& c : cases)
    {
        char* out;
        ASSERT_EQ(PercentDecode(&out, c.text, nullptr), static_cast<int64_t>(strlen(c.decoded)));
        Text owner(out);
        EXPECT_STREQ(out, c.decoded) << c.text;
        char* escapes;
        ASSERT_EQ(PercentDecodeEscapes(&escapes, c.text), static_cast<int64_t>(strlen(c.escapes)));
        Text escapesOwner(escapes);
        EXPECT_STREQ(escapes, c.escapes) << c.text;

        char buffer[16];
        strcpy(buffer, c.text);
        // Works in the same buffer, as a decoded text is not longer than its source: an escape
        // shrinks from three characters to one.
        EXPECT_EQ(PercentDecodeInPlace(buffer, sizeof(buffer)), static_cast<int64_t>(strlen(c.decoded)));
        EXPECT_STREQ(buffer, c.decoded) << c.text;
    }
}

TEST(EncodingPercent, EncodeInPlaceNeedsRoomForTheWholeResult)
{
    char buffer[10] = "a b\xc3\xa9"; // encoded: a%20b%C3%A9, 11 characters
    // The 11 encoded characters and their terminator need 12 bytes. With 10 the call fails and the
    // text stays whole instead of half encoded.
    EXPECT_FALSE(PercentEncodeInPlace(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "a b\xc3\xa9");
    char larger[12] = "a b\xc3\xa9";
    EXPECT_TRUE(PercentEncodeInPlace(larger, sizeof(larger)));
    EXPECT_STREQ(larger, "a%20b%C3%A9");
}
} // namespace

/*
 * Checks helpers that turn PKCS#11 token data into display texts, counters, serial numbers and PIN
 * settings. Most tests walk a table of inputs and expected results, and many fill the output
 * beforehand so that an untouched or unterminated result shows up. Three tests also steer global
 * state that the helpers read: the language binding, the random function behind new serial
 * numbers, and the settings. The first two must be put back within the test, or later tests in the
 * same process would see them.
 */
#include "client/TokenTexts.h"

#include "client/ClientSettingRows.h"
#include "foundation/helper/DigitGroups.h"
#include "foundation/language/Language.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// A blank-padded field of length bytes.
std::vector<CK_UTF8CHAR> Field(const std::string& text, size_t length)
{
    // The field carries no terminator, as in PKCS#11 structures, and a text longer than the field
    // is cut, so the helpers have to work from the length.
    std::vector<CK_UTF8CHAR> field(length, ' ');
    std::memcpy(field.data(), text.data(), std::min(text.size(), length));
    return field;
}

TEST(TokenTextsTest, UpdateCounterInBothEncodings)
{
    // Length decides before content. The second row begins 02 04 but has six bytes, so it gives
    // 0xFF + 256 * 0 = 0xFF; the first gives 0x34 + 256 * 0x12 = 0x1234.
    const struct
    {
        std::vector<uint8_t> value;
        bool isCounter;
        uint64_t counter;
    } cases[] = {
        // Six bytes: byte 4 plus 256 times byte 5, whatever comes before.
        {{0x00, 0x00, 0x00, 0x00, 0x34, 0x12}, true, 0x1234},
        {{0x02, 0x04, 0xFF, 0xFF, 0xFF, 0x00}, true, 0xFF},
        // Longer than 11 bytes and beginning 02 04: the next four bytes,
        // big-endian.
        {{0x02, 0x04, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0}, true, 256},
        {{0x02, 0x04, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 0x12345678},
        {{0x02, 0x04, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0}, false, 0}, // 11 bytes
        {{0x02, 0x05, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0}, false, 0},
        {{0x04, 0x02, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0}, false, 0},
        // Anything else is no counter.
        {{0x00, 0x00, 0x00, 0x34, 0x12}, false, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value.size());
        // A refused value must leave the caller's number alone, which this marker proves.
        uint64_t counter = 0xDEAD;
        EXPECT_EQ(HelperUpdateCounterFromValue(c.value.data(), c.value.size(), &counter), c.isCounter);
        EXPECT_EQ(counter, c.isCounter ? c.counter : 0xDEAD);
    }
    // Six bytes are a valid length, so the two refusals below come from the null pointers alone.
    const uint8_t six[6] = {};
    EXPECT_FALSE(HelperUpdateCounterFromValue(six, sizeof six, nullptr));
    uint64_t counter = 0;
    EXPECT_FALSE(HelperUpdateCounterFromValue(nullptr, 6, &counter));
}

TEST(TokenTextsTest, ModelWithItsHardwareVersion)
{
    // A model beginning with cardos or gemxpr, in upper or lower case, gets major and two-digit
    // minor: 4 and 3 give 4.03. For others the minor is split into tens and units: 25 gives 2.5
    // and 255 gives 25.5. The model's share of the buffer includes a terminator: with size 12 it
    // is 4 bytes, so ABC remains before the version.
    const struct
    {
        const char* model;
        CK_BYTE major;
        CK_BYTE minor;
        size_t size;
        const char* text;
    } cases[] = {
        {"CardOS V4.3B", 4, 3, 64, "CardOS V4.3B 4.03"},
        {"cardos", 5, 10, 64, "cardos 5.10"},
        {"GemXpresso", 1, 5, 64, "GemXpresso 1.05"},
        {"GEMXPR", 2, 0, 64, "GEMXPR 2.00"},
        // Anything else has three parts.
        {"Model X", 1, 25, 64, "Model X 1.2.5"},
        {"GemXp", 1, 25, 64, "GemXp 1.2.5"},
        {"Card OS", 4, 3, 64, "Card OS 4.0.3"},
        {"", 0, 0, 64, " 0.0.0"},
        {"PKCS#15 token 16", 255, 255, 64, "PKCS#15 token 16 255.25.5"},
        // The model gets at most size - 8 bytes; the version what is left.
        {"ABCDEFGHIJKLMNOP", 1, 25, 12, "ABC 1.2.5"},
        {"CardOS M4", 4, 3, 16, "CardOS  4.03"},
        {"Model", 1, 25, 8, " 1.2.5"},
        {"Model", 1, 25, 5, " 1.2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.size);
        const std::vector<CK_UTF8CHAR> field = Field(c.model, 16);
        char out[64];
        // With the buffer full of x, a text written without its terminator would run on and fail
        // the comparison.
        std::memset(out, 'x', sizeof out);
        HelperPkcs11ModelText(field.data(), field.size(), CK_VERSION{c.major, c.minor}, out, c.size);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(TokenTextsTest, PaddedFieldsAndSerialNumbers)
{
    char out[40];
    HelperPkcs11PaddedText(Field("My token", 32).data(), 32, out);
    EXPECT_STREQ(out, "My token");
    HelperPkcs11PaddedText(Field("", 32).data(), 32, out);
    EXPECT_STREQ(out, "");
    // A text that fills its field has no blank to stop at, so the length must end it.
    HelperPkcs11PaddedText(Field("0123456789abcdef", 16).data(), 16, out);
    EXPECT_STREQ(out, "0123456789abcdef");

    // A serial ends at the first blank, so "12 34" gives 12. One cut to the buffer still counts as
    // found: size 5 leaves four characters and the terminator. A blank field answers false and
    // empties the buffer.
    const struct
    {
        const char* field;
        size_t size;
        const char* serial;
    } serials[] = {
        {"1234567890", 40, "1234567890"}, {"12 34", 40, "12"}, {"0123456789ABCDEF", 40, "0123456789ABCDEF"},
        {"0123456789ABCDEF", 5, "0123"},  {"", 40, ""},
    };
    for (const auto& c : serials)
    {
        char buffer[40] = "stale";
        EXPECT_EQ(HelperPkcs11TokenSerial(Field(c.field, 16).data(), buffer, c.size), c.serial[0] != 0)
            << c.field;
        EXPECT_STREQ(buffer, c.serial) << c.field;
    }

    // The rows sit on the borders: 100 to 199 have no such object, while the slots on either side
    // do.
    const struct
    {
        CK_SLOT_ID slot;
        bool card;
    } slots[] = {{0, true}, {1, true}, {99, true}, {100, false}, {150, false}, {199, false}, {200, true}};
    for (const auto& c : slots)
        EXPECT_EQ(HelperSlotHasCardSerialObject(c.slot), c.card) << c.slot;
}

TEST(TokenTextsTest, ValueTextsMustFitWithTheirTerminator)
{
    char buffer[4] = "xyz";
    EXPECT_EQ(HelperPkcs11CopyValueText("ACS", 3, buffer, sizeof buffer), CKR_OK);
    EXPECT_STREQ(buffer, "ACS");
    // Four characters need five bytes. Unlike the serial above, the value is refused rather than
    // cut, and the buffer is left empty.
    EXPECT_EQ(HelperPkcs11CopyValueText("1234", 4, buffer, sizeof buffer), CKR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(HelperPkcs11CopyValueText("", 0, buffer, sizeof buffer), CKR_OK);
    EXPECT_STREQ(buffer, "");
    // Not requested.
    EXPECT_EQ(HelperPkcs11CopyValueText("1234", 4, nullptr, 0), CKR_OK);
    // Size 0 means "not requested" only together with a null buffer; with a real buffer it is too
    // small.
    EXPECT_EQ(HelperPkcs11CopyValueText("1", 1, buffer, 0), CKR_BUFFER_TOO_SMALL);

    // A text for the token is cut to the buffer, never inside a character.
    const char umlauts[] = "Gr\xC3\xBC\xC3\x9F"
                           "e ";
    // The text is 8 bytes long, with two-byte characters at offsets 2 and 4. Size 6 leaves room
    // for 5 bytes, which would split the second one, so only 4 are kept. The literals break before
    // the e because a hex escape would take it as a further digit.
    const struct
    {
        size_t size;
        const char* text;
    } cases[] = {{16, "Gr\xC3\xBC\xC3\x9F"
                      "e "},
                 {8, "Gr\xC3\xBC\xC3\x9F"
                     "e"},
                 {6, "Gr\xC3\xBC"},
                 {5, "Gr\xC3\xBC"},
                 {4, "Gr"},
                 {1, ""}};
    for (const auto& c : cases)
    {
        char text[16] = "stale";
        HelperPkcs11ApplicationText(umlauts, text, c.size);
        EXPECT_STREQ(text, c.text) << c.size;
    }
    char text[8] = "stale";
    HelperPkcs11ApplicationText(nullptr, text, sizeof text);
    EXPECT_STREQ(text, "");
}

// The language module's dynamic strings, as a fixed table.
char* NamedString(const char* name, char* buffer, size_t size)
{
    // The comparison is exact, so a padded field finds its string only if the helper strips the
    // blanks before asking.
    const char* text = std::strcmp(name, "Soft Slot") == 0 ? "Soft token"
                       : std::strcmp(name, "Blank") == 0   ? "   "
                                                           : "";
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}

TEST(TokenTextsTest, LabelTextsTakeTheLanguageString)
{
    LanguageBinding* binding = LanguageGetBinding();
    // A copy by value, written back at the end. The checks between are EXPECT, not ASSERT, so a
    // failing one does not skip the restore.
    const LanguageBinding saved = *binding;
    binding->initialised = true;
    binding->getStringByName = NamedString;
    const struct
    {
        const char* field;
        size_t size;
        const char* text;
    } cases[] = {
        {"Soft Slot", 64, "Soft token"},
        {"Other label", 64, "Other label"},
        // A name without a string, or with a blank one, keeps the field.
        {"Blank", 64, "Blank"},
        {"", 64, ""},
        {"Other label", 6, "Other"},
    };
    for (const auto& c : cases)
    {
        char out[64] = "stale";
        HelperPkcs11TokenLabelText(Field(c.field, 32).data(), 32, out, c.size);
        EXPECT_STREQ(out, c.text) << c.field << " " << c.size;
    }
    char out[64];
    // The model goes through the same lookup as the label, and the version is then added to the
    // replaced text.
    HelperPkcs11ModelText(Field("Soft Slot", 16).data(), 16, CK_VERSION{1, 25}, out, sizeof out);
    EXPECT_STREQ(out, "Soft token 1.2.5");
    *binding = saved;
}

// Luhn's check computed here: from the right, every second digit of the
// number without its check digit is doubled (less 9 above 9).
char LuhnDigit(const std::string& digits)
{
    int sum = 0;
    // The missing check digit would stand to the right, so the last digit given is the first to be
    // doubled.
    bool doubled = true;
    for (auto c = digits.rbegin(); c != digits.rend(); ++c, doubled = !doubled)
    {
        int d = *c - '0';
        if (doubled && (d *= 2) > 9)
            d -= 9;
        sum += d;
    }
    // The outer remainder turns 10 into 0 when the sum is a multiple of ten, as with the sum of 60
    // for 792453816079245 below.
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Digits among other bytes, going on from call to call: only the digits
// are taken.
size_t g_randomPosition = 0;
bool FixedRandom(uint8_t* out, size_t length)
{
    static const char kBytes[] = "7x9y2z4A5B3C8D1E6F0G";
    // Digits and other bytes alternate, ten of each, and the terminator is left out of the cycle.
    // Fifteen digits therefore take 29 bytes, and the eleventh digit is 7 again.
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(kBytes[g_randomPosition++ % (sizeof kBytes - 1)]);
    return true;
}

bool FailingRandom(uint8_t*, size_t)
{
    return false;
}

TEST(TokenTextsTest, NewCardSerialNumbersCarryTheirLuhnDigit)
{
    EXPECT_EQ(LuhnDigit("7992739871"), '3'); // the check of the test itself

    // The expected number holds only when the sequence starts at its first byte.
    g_randomPosition = 0;
    HelperSetLuhnRandomFunction(FixedRandom);
    char digits[kHelperCardSerialDigits + 1] = {};
    ASSERT_TRUE(HelperNewCardSerialNumber(digits));
    EXPECT_EQ(std::string(digits, 15), "792453816079245");
    EXPECT_EQ(digits[15], LuhnDigit("792453816079245"));
    HelperSetLuhnRandomFunction(FailingRandom);
    EXPECT_FALSE(HelperNewCardSerialNumber(digits));
    // Takes the failing source away again; the rounds below need one that works.
    HelperSetLuhnRandomFunction(nullptr);

    for (int round = 0; round < 50; ++round)
    {
        char number[kHelperCardSerialDigits + 1] = {};
        ASSERT_TRUE(HelperNewCardSerialNumber(number));
        const std::string text(number, kHelperCardSerialDigits);
        // Stops the test here on a non-digit, since LuhnDigit subtracts '0' from each character
        // unchecked.
        ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        EXPECT_EQ(text[15], LuhnDigit(text.substr(0, 15))) << text;
    }
    EXPECT_FALSE(HelperNewCardSerialNumber(nullptr));
}

TEST(TokenTextsTest, PinSettingsBySlotKind)
{
    GlobalSettings settings;
    settings.Install();
    settings["SmartCard/PinPolicy"] = "5";
    settings["SoftToken/PinType"] = "0x80000001";
    settings["SoftToken/PinPolicy"] = "-1";
    settings["Other/PinType"] = "9";
    // SmartCard/PinType is not set, so slots 1 and 99 get 0xFFFFFFFF. The text -1 gives the same
    // 32-bit value, even where CK_ULONG is wider. Slot 250 still reads the SoftToken keys,
    // although slot 200 counts as a card in the serial object test.
    const struct
    {
        CK_SLOT_ID slot;
        CK_ULONG pinType;
        CK_ULONG pinPolicy;
    } cases[] = {
        {1, 0xFFFFFFFF, 5},
        {99, 0xFFFFFFFF, 5},
        {100, 0x80000001, 0xFFFFFFFF},
        {250, 0x80000001, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
    {
        CK_ULONG pinType = 0;
        CK_ULONG pinPolicy = 0;
        HelperPkcs11PinSettings(c.slot, &pinType, &pinPolicy);
        EXPECT_EQ(pinType, c.pinType) << c.slot;
        EXPECT_EQ(pinPolicy, c.pinPolicy) << c.slot;
    }
    CK_ULONG pinPolicy = 0;
    // A caller may leave out the type and still get the policy.
    HelperPkcs11PinSettings(1, nullptr, &pinPolicy);
    EXPECT_EQ(pinPolicy, 5u);

    // With none of the keys set, neither is.
    settings.clear();
    CK_ULONG pinType = 0;
    // pinPolicy still holds 5 from the call before, so the default has to be written over it.
    HelperPkcs11PinSettings(1, &pinType, &pinPolicy);
    EXPECT_EQ(pinType, 0xFFFFFFFFu);
    EXPECT_EQ(pinPolicy, 0xFFFFFFFFu);
}

} // namespace

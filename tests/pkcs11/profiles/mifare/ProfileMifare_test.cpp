// The MIFARE profile's own pieces without a card: the card type names by
// the ATR, the decoding of the values the library hands back, and an
// initialisation without the MIFARE library or without a PC/SC reader.
#include "pkcs11/profiles/mifare/CProfileMifare.h"

#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace profile_test
{
namespace
{

TEST(MifareCardTypeName, ByAtrByteFourteen)
{
    struct Row
    {
        uint8_t code;
        size_t length;
        const char* name;
    } rows[] = {
        {0x01, 20, "MIFARE Standard 1K"},
        {0x02, 20, "MIFARE Standard 4K"},
        {0x03, 15, "MIFARE Ultralight"},
        {0x26, 20, "MIFARE Mini"},
        {0x44, 20, "MIFARE"},
        // Byte 14 is only there in an ATR of at least 15 bytes.
        {0x02, 14, "MIFARE"},
    };
    for (const Row& row : rows)
    {
        uint8_t atr[20] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C,
                           0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00};
        atr[14] = row.code;
        EXPECT_STREQ(MifareCardTypeName(atr, row.length), row.name) << int(row.code) << " " << row.length;
    }
}

TEST(MifareDecodeValue, HexadecimalAfterThePrefixOnly)
{
    struct Row
    {
        const char* read;
        std::string decoded;
    } rows[] = {
        {"0x414243", "ABC"},
        {"0x61", "a"},
        // Decoding ends at the first pair that is not two digits, and at a
        // zero byte.
        {"0x4142G3", "AB"},
        {"0x41424", "AB"},
        {"0x41004243", "A"},
        {"0x", ""},
        // Text without the prefix stays as it is.
        {"414243", "414243"},
        {"0X41", "0X41"},
    };
    for (const Row& row : rows)
    {
        char value[MIFARE_VALUE_ROOM + 1] = {};
        std::strcpy(value, row.read);
        MifareDecodeValue(value, sizeof value);
        EXPECT_EQ(std::string(value), row.decoded) << row.read;
    }
    // A full buffer without a terminator is cut at its last byte, never
    // read past.
    char full[8];
    std::memset(full, '4', sizeof full);
    full[0] = '0';
    full[1] = 'x';
    MifareDecodeValue(full, sizeof full);
    EXPECT_EQ(std::string(full), "DD");
}

TEST(ProfileMifare, InitialisationNeedsAPcscReaderAndTheLibrary)
{
    static const uint8_t kAtr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                   0x03, 0x06, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x68};
    for (bool pcsc : {false, true})
    {
        FakeReader reader("Test Reader 0", pcsc);
        CCard card(&reader);
        card.Initialize(kAtr, sizeof kAtr);
        card.typeCode = CARD_TYPE_MIFARE;
        CCache cache;
        CProfileMifare profile(&card, &cache);
        // No uvnxmifare.so beside the test program nor in the install folder.
        EXPECT_EQ(profile.Initialize(), CKR_FUNCTION_FAILED) << pcsc;
        char label[32];
        ASSERT_EQ(profile.GetTokenLabel(CARD_PIN_USER1, label, sizeof label, true), CKR_OK);
        EXPECT_EQ(std::string(label, sizeof label), "MIFARE Standard 4K              ");
        EXPECT_EQ(CreateProfileMifare(&card, &cache), nullptr);
    }
}

} // namespace
} // namespace profile_test

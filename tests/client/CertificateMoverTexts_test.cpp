// The console tool's label and key-id texts.
#include "client/CertificateMoverTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Feeds fixed inputs to the label trimming and to the id formatting and compares both the text
// left in the caller's buffer and the returned flag. Trimming works in place and is true when some
// text remains. Formatting is true when the id was written in full.
TEST(CertificateMoverTexts, LabelsLoseTheirTrailingBlanksAndWithTheFlagTheirGroup)
{
    struct Case
    {
        const char* label;
        bool cutGroup;
        const char* expected;
    };
    const Case cases[] = {
        {"Card 1   ", false, "Card 1"},
        {"Card (PIN 1)  ", false, "Card (PIN 1)"},
        {"Card  (PIN 1)  ", true, "Card"},
        {"Card (a) (b)", true, "Card (a)"},
        {"(PIN 1)", true, ""},
        // A ')' without any '(' is never read before the text's start.
        {"Card)", true, "Card)"},
        {")", true, ")"},
        {"   ", true, ""},
    };
    for (const Case& c : cases)
    {
        // Trimming changes the text it is given, so each row is copied from its literal into a
        // writable buffer.
        char label[64];
        std::strcpy(label, c.label);
        EXPECT_EQ(CertificateMoverTrimLabel(label, c.cutGroup), *c.expected != '\0') << c.label;
        EXPECT_STREQ(label, c.expected) << c.label;
    }
}

TEST(CertificateMoverTexts, IdsArePrintableTextInQuotesElseHexadecimal)
{
    char text[256];
    const unsigned char single[] = {'E'};
    EXPECT_TRUE(CertificateMoverFormatId(single, 1, text, sizeof text));
    // One byte comes out as hexadecimal even though it is printable: 'E' is 0x45.
    EXPECT_STREQ(text, "45");
    EXPECT_TRUE(CertificateMoverFormatId(reinterpret_cast<const unsigned char*>("AB"), 2, text, sizeof text));
    EXPECT_STREQ(text, "'AB'");
    const unsigned char binary[] = {0x01, 0xAB, 0x20};
    EXPECT_TRUE(CertificateMoverFormatId(binary, 3, text, sizeof text));
    // A single unprintable byte switches the whole id to hexadecimal, so the blank comes out as
    // 20.
    EXPECT_STREQ(text, "01AB20");
    // Too long for either form: empty, nothing written past the room.
    unsigned char control[200];
    std::memset(control, 'x', sizeof control);
    // The control byte rules out quotes, and 200 bytes would need 400 digits in a buffer of 256.
    control[7] = 0x05;
    EXPECT_FALSE(CertificateMoverFormatId(control, sizeof control, text, sizeof text));
    EXPECT_STREQ(text, "");
    // 253 printable bytes still fit in quotes, 254 do not.
    unsigned char printable[254];
    std::memset(printable, 'p', sizeof printable);
    // 253 bytes, two quotes and the terminator make exactly 256.
    EXPECT_TRUE(CertificateMoverFormatId(printable, 253, text, sizeof text));
    EXPECT_EQ(std::strlen(text), 255u);
    EXPECT_FALSE(CertificateMoverFormatId(printable, 254, text, sizeof text));
    EXPECT_FALSE(CertificateMoverFormatId(nullptr, 0, text, sizeof text));
}

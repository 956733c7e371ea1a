/*
 * Checks the texts a CCard builds with no reader attached: the label joined from maker and model,
 * blank-padded names, the ATR in hex and the traced version. Two helpers serve the label cases,
 * one filling a 32-byte field, the other padding the expected text to that width. The remaining
 * checks share one card whose ATR and version change step by step, so their order matters.
 */
#include "pkcs11/cards/CCard.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string Label(const char* manufacturer, const char* model)
{
    CCard card(nullptr);
    card.manufacturer = manufacturer;
    card.model = model;
    char field[33];
    // The 33rd byte is a guard: a terminator or an overrun by one would change it.
    field[32] = '#';
    card.GetLabelText(field);
    EXPECT_EQ(field[32], '#') << "no terminator is written";
    return std::string(field, 32);
}

std::string Padded(const std::string& text)
{
    // The text may have at most 32 characters; a longer one would wrap the unsigned subtraction.
    return text + std::string(32 - text.size(), ' ');
}

TEST(CardBaseHelpers, LabelTextJoinsManufacturerAndModel)
{
    EXPECT_EQ(Label("Gemalto", "GemXpresso"), Padded("Gemalto GemXpresso"));
    EXPECT_EQ(Label("Gemalto", "IDPrime SIS"), Padded("Gemalto IDPrime SIS"));
    EXPECT_EQ(Label("Gemalto", "Gemalto IDPrime"), Padded("Gemalto IDPrime"))
        << "the model begins like the maker";
    EXPECT_EQ(Label("Gemalto", "Gem"), Padded("Gemalto Gem")) << "a model shorter than half the maker";
    // 7 + 1 + 24 characters make 32, one more than the joined form may have, so the model stands
    // alone.
    EXPECT_EQ(Label("Gemalto", "ABCDEFGHIJKLMNOPQRSTUVWX"), Padded("ABCDEFGHIJKLMNOPQRSTUVWX"))
        << "32 needed";
    EXPECT_EQ(Label("Gemalto", "ABCDEFGHIJKLMNOPQRSTUVW"), Padded("Gemalto ABCDEFGHIJKLMNOPQRSTUVW"))
        << "31 needed";
    EXPECT_EQ(Label("Atos", "0123456789012345678901234567890123456789"), "01234567890123456789012345678901");
    EXPECT_EQ(Label("<Unknown>", "<Unknown>"), Padded("<Unknown>"));
}

TEST(CardBaseHelpers, PaddedTextsAtrAndVersion)
{
    CCard card(nullptr);
    EXPECT_STREQ(card.manufacturer, "<Unknown>");
    card.model = "IDPrime MD";
    char field[8];
    EXPECT_EQ(card.GetModelPadded(field, sizeof field), CKR_OK);
    // The last blank is the model's own eighth character: ten characters are cut to eight, not
    // padded.
    EXPECT_EQ(std::string(field, sizeof field), "IDPrime ");
    char wide[12];
    EXPECT_EQ(card.GetManufacturerPadded(wide, sizeof wide), CKR_OK);
    EXPECT_EQ(std::string(wide, sizeof wide), "<Unknown>   ");

    char hex[64];
    EXPECT_EQ(card.GetAtrHex(hex), CKR_FUNCTION_FAILED);
    const uint8_t atr[] = {0x3B, 0x8A, 0x80, 0x01, 0x00};
    ASSERT_EQ(card.Initialize(atr, sizeof atr), CKR_OK);
    ASSERT_EQ(card.GetAtrHex(hex), CKR_OK);
    EXPECT_STREQ(hex, "3B8A800100");
    uint8_t longAtr[32] = {0x3B};
    // 31 bytes need 62 digits and a terminator, 63 of the 64 places; 32 bytes would need 65.
    ASSERT_EQ(card.Initialize(longAtr, 31), CKR_OK);
    ASSERT_EQ(card.GetAtrHex(hex), CKR_OK);
    EXPECT_EQ(std::strlen(hex), 62u);
    ASSERT_EQ(card.Initialize(longAtr, 32), CKR_OK);
    EXPECT_EQ(card.GetAtrHex(hex), CKR_BUFFER_TOO_SMALL);

    TraceCapture trace;
    card.SetVersion(3, 40);
    EXPECT_TRUE(trace.Contains("Card - Updated version 3.4.0"));
    EXPECT_EQ(card.versionMajor, 3);
    EXPECT_EQ(card.versionMinor, 40);
    TraceCapture quiet;
    card.SetVersion(3, 40);
    EXPECT_FALSE(quiet.Contains("Updated version")) << "unchanged: no trace";
}

} // namespace

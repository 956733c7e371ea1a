// The results that the card base and each driver give for a status word.
// Every one of the 65536 words goes through CheckStatusWord of a plain card,
// both CardOS drivers, the three PIV drivers, the Gemplus family, the .NET cards, EstEID and Buypass; the
// expected result is the first row of the driver's list below that matches the word (word & mask), else the
// driver's result for any other word.  The lists are those of the drivers' documented tables, first match
// wins.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/cards/piv/CCardPIV.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{

struct Row
{
    uint16_t word;
    uint16_t mask;
    CK_RV result;
};

struct DriverMap
{
    const char* name;
    std::function<std::unique_ptr<CCard>()> make;
    std::vector<Row> rows;
    CK_RV otherwise;
};

constexpr CK_RV kObjectExists = CKR_VENDOR_DEFINED + 0x6661;

const std::vector<Row> kCardOs = {
    {0x9000, 0xFFFF, CKR_OK},
    {0x6100, 0xFF00, CKR_OK},
    {0x9F00, 0xFF00, CKR_OK},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT},
    {0x6981, 0xFFFF, kObjectExists},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY},
};

const std::vector<Row> kPiv = {
    {0x9000, 0xFFFF, CKR_OK},
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x6A89, 0xFFFF, kObjectExists},
    {0x6100, 0xFF00, CKR_OK},
    {0x6C00, 0xFF00, CKR_OK},
    {0x9F00, 0xFF00, CKR_OK},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT},
};

// The Gemplus family: exact words, then by the first status byte, then the
// 9x00 and 9x04 words of the older command set.
const std::vector<Row> kGemplus = {
    {0x9000, 0xFFFF, CKR_OK},
    {0x6981, 0xFFFF, kObjectExists},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9400, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9402, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9404, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9408, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9802, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9804, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9808, 0xFFFF, CKR_DEVICE_ERROR},
    {0x9810, 0xFFFF, CKR_DEVICE_ERROR},
    {0x6100, 0xFF00, CKR_OK},
    {0x6C00, 0xFF00, CKR_OK},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT},
    {0x6700, 0xFF00, CKR_DEVICE_ERROR},
    {0x6900, 0xFF00, CKR_DEVICE_ERROR},
    {0x6A00, 0xFF00, CKR_DEVICE_ERROR},
    {0x6B00, 0xFF00, CKR_DEVICE_ERROR},
    {0x6D00, 0xFF00, CKR_DEVICE_ERROR},
    {0x6E00, 0xFF00, CKR_DEVICE_ERROR},
    {0x6F00, 0xFF00, CKR_DEVICE_ERROR},
    {0x9000, 0xF0FF, CKR_OK},
    {0x9004, 0xF0FF, CKR_PIN_INCORRECT},
};

// The .NET cards: the ISO words, but 9Fxx is no answer of the card service.
const std::vector<Row> kDotNet = {
    {0x9000, 0xFFFF, CKR_OK},
    {0x6100, 0xFF00, CKR_OK},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY},
};

const std::vector<Row> kEstEid = {
    {0x9000, 0xFFFF, CKR_OK},
    {0x6100, 0xFF00, CKR_OK},
    {0x9F00, 0xFF00, CKR_OK},
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY},
    {0x6981, 0xFFFF, kObjectExists},
};

template <typename Card> std::function<std::unique_ptr<CCard>()> Maker()
{
    return [] { return std::unique_ptr<CCard>(new Card(nullptr, nullptr, 0)); };
}

CK_RV Expected(const DriverMap& map, uint16_t word)
{
    for (const Row& row : map.rows)
        if ((word & row.mask) == row.word)
            return row.result;
    return map.otherwise;
}

TEST(CardStatusWords, EveryWordKeepsTheResultOfItsDriver)
{
    const DriverMap maps[] = {
        {"plain card", [] { return std::make_unique<CCard>(nullptr); }, {}, CKR_FUNCTION_FAILED},
        {"CardOS 4", Maker<CCardSiemens>(), kCardOs, CKR_DEVICE_ERROR},
        {"CardOS 5", Maker<CCardSiemens50>(), kCardOs, CKR_DEVICE_ERROR},
        {"PIV", Maker<CCardPIV>(), kPiv, CKR_DEVICE_ERROR},
        {"YubiKey", Maker<CCardYubiKey>(), kPiv, CKR_DEVICE_ERROR},
        {"Feitian", Maker<CCardFeitian>(), kPiv, CKR_DEVICE_ERROR},
        {"Gemplus", Maker<CCardGemXpresso>(), kGemplus, CKR_DEVICE_ERROR},
        {"GPK", Maker<CCardGemplusGPK>(), kGemplus, CKR_DEVICE_ERROR},
        {".NET", Maker<CCardDotNet>(), kDotNet, CKR_DEVICE_ERROR},
        {"EstEID", Maker<CCardEstEID>(), kEstEid, CKR_DEVICE_ERROR},
        // The Buypass table has the rows of EstEID's.
        {"Buypass", [] { return std::unique_ptr<CCard>(new CCardBuypass(nullptr)); }, kEstEid,
         CKR_DEVICE_ERROR},
    };
    for (const DriverMap& map : maps)
    {
        const std::unique_ptr<CCard> card = map.make();
        int wrong = 0;
        for (uint32_t word = 0; word <= 0xFFFF && wrong < 8; ++word)
        {
            const uint16_t sw = static_cast<uint16_t>(word);
            const CK_RV got = card->CheckStatusWord(sw);
            if (got == Expected(map, sw))
                continue;
            ++wrong;
            ADD_FAILURE() << map.name << std::hex << ": status word 0x" << word << " gives 0x" << got
                          << ", expected 0x" << Expected(map, sw);
        }
    }
}

// A driver's rows are tried before the base table, and the text is that of
// the row that gives the result.  The base rows never overlap, so their
// order decides nothing.
TEST(CardStatusWords, DriverRowsComeBeforeTheBaseTable)
{
    const CardStatusWordRow differences[] = {
        {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "no tries left"},
        {0x6D00, 0xFF00, CKR_FUNCTION_NOT_SUPPORTED, "instruction not supported"},
    };
    EXPECT_EQ(CardMapStatusWord(differences, 0x63C0), CKR_PIN_LOCKED);
    EXPECT_STREQ(CardStatusWordText(differences, 0x63C0), "no tries left");
    EXPECT_EQ(CardMapStatusWord(differences, 0x63C1), CKR_PIN_INCORRECT);
    EXPECT_EQ(CardStatusWordText(differences, 0x63C1), CardStatusWordText({}, 0x63C1));
    EXPECT_EQ(CardMapStatusWord(differences, 0x6D12), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(CardMapStatusWord({}, 0x6D00), CKR_DEVICE_ERROR);
    EXPECT_EQ(CardFindStatusWord({}, 0x6D00), nullptr);
    EXPECT_STREQ(CardStatusWordText({}, 0x6D00), "Unknown status word");

    const auto base = CardIsoStatusWords();
    for (size_t i = 0; i < base.size(); ++i)
    {
        EXPECT_EQ(base[i].word & ~base[i].mask, 0) << std::hex << base[i].word;
        EXPECT_NE(base[i].text, nullptr);
        for (size_t j = i + 1; j < base.size(); ++j)
            EXPECT_NE((base[i].word ^ base[j].word) & base[i].mask & base[j].mask, 0)
                << std::hex << base[i].word << " and " << base[j].word << " overlap";
    }
}

} // namespace

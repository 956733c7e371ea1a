// The passport driver against the simulated passport chip in process
// (tests/cardsim/passport, the files of tests/data/epassport): the BAC
// worked example of ICAO Doc 9303 (key seed, keys, the EXTERNAL
// AUTHENTICATE data, session keys, SSC), the retail MAC against OpenSSL's,
// the protected SELECT as the chip sees it, whole files read in blocks, and
// the refusals: wrong MRZ, a refused authentication, a spoiled answer MAC,
// a failure within a file, a file longer than the output.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/passport/CCardPassport.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/passport/PassportCard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace passport_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace pp = cardsim::passport;

// The worked example's values.
const Bytes kRndIc = FromHex("4608F91988702212");
const Bytes kRndIfd = FromHex("781723860C06C226");
const Bytes kKIfd = FromHex("0B795240CB7049B01C19B33E32804F0B");
const Bytes kKIc = FromHex("0B4F80323EB3191CB04970CB4052790B");

// The chip (change may alter it first), its reader and the driver the
// factory builds for its ATR.
struct Bench
{
    explicit Bench(const std::function<void(cardsim::PassportPersonality&)>& change = nullptr)
    {
        cardsim::PassportPersonality personality = cardsim::PassportCard();
        state = personality.state;
        if (change)
            change(personality);
        std::string error;
        card = cardsim::MakePassportCard(personality, "epassport/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCard(reader.get());
        driver.reset(dynamic_cast<CCardPassport*>(made.release()));
        EXPECT_NE(driver, nullptr) << "the factory builds the passport driver for the chip's ATR";
        card->ClearLog();
    }
    CK_RV Bac(const std::string& mrz = pp::kSpecimenMrz)
    {
        PinRecord pin = SoPin(mrz);
        return driver->VerifyPin(&pin);
    }
    static PinRecord SoPin(const std::string& mrz)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_SO;
        pin.SetValue(reinterpret_cast<const uint8_t*>(mrz.data()), mrz.size());
        return pin;
    }
    CK_RV Read(uint16_t fid, Bytes* out, size_t capacity = 65536)
    {
        CardPath path;
        const uint8_t id[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
        path.SetPath(id, sizeof id);
        out->assign(capacity, 0xEE);
        CardSpan span{capacity, out->data()};
        PinRecord pin = SoPin("");
        const CK_RV rv = driver->ReadFile(&path, &span, &pin, 0);
        EXPECT_LE(span.length, capacity);
        out->resize(span.length);
        return rv;
    }
    std::vector<Bytes> SentWith(uint8_t ins) const
    {
        std::vector<Bytes> sent;
        for (const cardsim::Exchange& e : card->Log())
            if (e.command.size() > 1 && e.command[1] == ins)
                sent.push_back(e.command);
        return sent;
    }
    cardsim::File& File(uint16_t fid) { return *cardsim::PassportApplication(*card)->Child(fid); }
    std::shared_ptr<pp::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardPassport> driver;
};

Bytes Of(const uint8_t* data, size_t length)
{
    return Bytes(data, data + length);
}

// The key bytes without their DES parity bits.
Bytes NoParity(Bytes key)
{
    for (uint8_t& b : key)
        b &= 0xFE;
    return key;
}

void WorkedExample(cardsim::PassportPersonality& p)
{
    p.state->fixedRndIc = kRndIc;
    p.state->fixedKIc = kKIc;
}

TEST(CardPassport, WorkedExampleKeysAuthenticationAndSession)
{
    Bench bench(WorkedExample);
    ASSERT_NE(bench.driver, nullptr);
    const std::string mrz = pp::kSpecimenMrz;
    uint8_t seed[16], kEnc[16], kMac[16];
    ASSERT_EQ(bench.driver->ComputeKeySeed(reinterpret_cast<const uint8_t*>(mrz.data()), mrz.size(), seed),
              CKR_OK);
    EXPECT_EQ(ToHex(Of(seed, 16)), "239AB9CB282DAF66231DC5A4DF6BFBAE");
    ASSERT_EQ(bench.driver->DeriveKeys(seed, kEnc, kMac), CKR_OK);
    // The document prints its keys with DES parity set; the driver leaves
    // the parity bits (which DES ignores) as SHA-1 gave them.
    EXPECT_EQ(ToHex(NoParity(Of(kEnc, 16))), ToHex(NoParity(FromHex("AB94FDECF2674FDFB9B391F85D7F76F2"))));
    EXPECT_EQ(ToHex(NoParity(Of(kMac, 16))), ToHex(NoParity(FromHex("7962D9ECE03D1ACD4C76089DCE131543"))));

    ASSERT_EQ(bench.driver->Authenticate(reinterpret_cast<const uint8_t*>(mrz.data()), mrz.size(),
                                         kRndIfd.data(), kKIfd.data()),
              CKR_OK);
    const std::vector<Bytes> sent = bench.SentWith(0x82);
    ASSERT_EQ(sent.size(), 1u);
    // 00 82 00 00 28 E.IFD M.IFD 28
    EXPECT_EQ(ToHex(sent[0]), "0082000028"
                              "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"
                              "5F1448EEA8AD90A7"
                              "28");
    EXPECT_EQ(ToHex(NoParity(Of(bench.driver->ksEnc, 16))),
              ToHex(NoParity(FromHex("979EC13B1CBFE9DCD01AB0FED307EAE5"))));
    EXPECT_EQ(ToHex(NoParity(Of(bench.driver->ksMac, 16))),
              ToHex(NoParity(FromHex("F1CB1F1FB5ADF208806B89DC579DC1F8"))));
    EXPECT_EQ(ToHex(Of(bench.driver->ssc, 8)), "887022120C06C226");
    // The chip came to the same session.
    EXPECT_EQ(bench.state->ksEnc, Of(bench.driver->ksEnc, 16));
    EXPECT_EQ(bench.state->ksMac, Of(bench.driver->ksMac, 16));
}

TEST(CardPassport, MacMatchesOpenSslRetailMacOverEveryTailLength)
{
    Bench bench;
    ASSERT_NE(bench.driver, nullptr);
    const Bytes key = FromHex("7962D9ECE03D1ACD4C76089DCE131543");
    Bytes data;
    for (size_t n = 0; n <= 33; ++n)
    {
        uint8_t mac[8];
        bench.driver->ComputeMac(nullptr, key.data(), data.data(), data.size(), mac);
        EXPECT_EQ(ToHex(Of(mac, 8)), ToHex(pp::RetailMac(key, data))) << n << " bytes";
        data.push_back(static_cast<uint8_t>(n * 29 + 3));
    }
    // With a counter: incremented first (with carry), then the first chaining value.
    uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
    Bytes simCounter = Of(counter, 8);
    uint8_t mac[8];
    bench.driver->ComputeMac(counter, key.data(), data.data(), data.size(), mac);
    EXPECT_EQ(ToHex(Of(mac, 8)), ToHex(pp::RetailMac(key, data, &simCounter)));
    EXPECT_EQ(ToHex(Of(counter, 8)), "0000000000000100");
}

TEST(CardPassport, UserPinAndOtherPinTypesSendNothing)
{
    Bench bench;
    ASSERT_NE(bench.driver, nullptr);
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    EXPECT_EQ(bench.driver->VerifyPin(&user), CKR_OK);
    EXPECT_TRUE(bench.card->Log().empty());
    // Without a session nothing is selected or read.
    Bytes out;
    EXPECT_EQ(bench.Read(0x0101, &out), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(bench.card->Log().empty());
    CardPath path;
    CardSpan span{0, nullptr};
    EXPECT_EQ(bench.driver->ReadFile(&path, &span, &user, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(bench.driver->ChangePin(&user, &user), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bench.driver->UnlockPin(&user, &user), CKR_FUNCTION_NOT_SUPPORTED);
    CK_ULONG count = 5;
    EXPECT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_MECHANISM_INFO info;
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_SHA_1, &info), CKR_MECHANISM_INVALID);
}

TEST(CardPassport, SelectOfEfComIsProtectedAsTheChipExpects)
{
    Bench bench(WorkedExample);
    ASSERT_NE(bench.driver, nullptr);
    const std::string mrz = pp::kSpecimenMrz;
    ASSERT_EQ(bench.driver->Authenticate(reinterpret_cast<const uint8_t*>(mrz.data()), mrz.size(),
                                         kRndIfd.data(), kKIfd.data()),
              CKR_OK);
    bench.card->ClearLog();
    CardPath path;
    const uint8_t com[] = {0x01, 0x1E};
    path.SetPath(com, sizeof com);
    ASSERT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
    const std::vector<Bytes> sent = bench.SentWith(0xA4);
    ASSERT_EQ(sent.size(), 1u);
    // 0C A4 02 00 15 | 87 09 01 <8 bytes> 8E 08 <MAC> | 00; the 8 bytes are
    // 01 1E 80 00 .. under KS_enc as the worked example has them.
    const Bytes& c = sent[0];
    ASSERT_EQ(c.size(), 5u + 21u + 1u);
    EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 8)), "0CA4020015870901");
    EXPECT_EQ(ToHex(Bytes(c.begin() + 8, c.begin() + 16)), "6375432908C044F6");
    EXPECT_EQ(ToHex(pp::Crypt3Des(bench.state->ksEnc, Bytes(c.begin() + 8, c.begin() + 16), false)),
              "011E800000000000");
    EXPECT_EQ(ToHex(Bytes(c.begin() + 16, c.begin() + 18)), "8E08");
    Bytes ssc = FromHex("887022120C06C226");
    const Bytes macInput = cardsim::Concat(FromHex("0CA4020080000000"), Bytes(c.begin() + 5, c.begin() + 16));
    EXPECT_EQ(ToHex(Bytes(c.begin() + 18, c.begin() + 26)),
              ToHex(pp::RetailMac(bench.state->ksMac, macInput, &ssc)));
    // Command and answer each advanced the counter.
    EXPECT_EQ(ToHex(Of(bench.driver->ssc, 8)), "887022120C06C228");
}

TEST(CardPassport, WholeFilesAreReadInBlocksToTheirDerLength)
{
    Bench bench;
    ASSERT_NE(bench.driver, nullptr);
    // 04 82 12 34 and 0x1234 content bytes, then bytes past the element.
    Bytes big = FromHex("04821234");
    for (size_t i = 0; i < 0x1234; ++i)
        big.push_back(static_cast<uint8_t>(i * 7));
    cardsim::PassportApplication(*bench.card)->AddTransparent(0x0110, cardsim::Concat(big, Bytes(300, 0x55)));
    ASSERT_EQ(bench.Bac(), CKR_OK);
    bench.card->ClearLog();
    Bytes out;
    ASSERT_EQ(bench.Read(0x0110, &out), CKR_OK);
    EXPECT_EQ(out.size(), 4664u);
    EXPECT_EQ(out, big);
    // Each block as much as the chip's protected answer carries (231 bytes
    // of data in 256), until the DER length is held.
    const std::vector<Bytes> reads = bench.SentWith(0xB0);
    EXPECT_EQ(reads.size(), (4664u + 230u) / 231u);
    EXPECT_EQ(ToHex(Bytes(reads[1].begin() + 2, reads[1].begin() + 4)), "00E7");
    // The image's files come back whole as well (DG1 as its element).
    ASSERT_EQ(bench.Read(0x0101, &out), CKR_OK);
    EXPECT_EQ(out, bench.File(0x0101).content);
    ASSERT_EQ(bench.Read(0x0102, &out), CKR_OK);
    EXPECT_EQ(out, bench.File(0x0102).content);
    EXPECT_GT(out.size(), 256u);
}

TEST(CardPassport, RefusedAuthenticationMapsTheChipsWord)
{
    {
        Bench wrongMrz;
        ASSERT_NE(wrongMrz.driver, nullptr);
        EXPECT_EQ(wrongMrz.Bac("L898902C<369080619406237"), CKR_PIN_INCORRECT);
        EXPECT_FALSE(wrongMrz.driver->HasSession());
    }
    {
        Bench refused(
            [](cardsim::PassportPersonality& p)
            {
                p.personality.handlers[0x82] = [](cardsim::Card&, const cardsim::CommandApdu&)
                { return cardsim::ResponseApdu(0x6982); };
            });
        ASSERT_NE(refused.driver, nullptr);
        EXPECT_EQ(refused.Bac(), CKR_DEVICE_ERROR);
    }
    {
        // An answer whose MAC does not verify.
        Bench forged(
            [](cardsim::PassportPersonality& p)
            {
                p.personality.handlers[0x82] = [](cardsim::Card&, const cardsim::CommandApdu&)
                { return cardsim::ResponseApdu(Bytes(40, 0x11)); };
            });
        ASSERT_NE(forged.driver, nullptr);
        EXPECT_EQ(forged.Bac(), CKR_DEVICE_ERROR);
        EXPECT_FALSE(forged.driver->HasSession());
    }
}

TEST(CardPassport, SpoiledAnswerMacAndLateFailuresGiveErrorsAndNoBytes)
{
    {
        Bench spoiled;
        ASSERT_NE(spoiled.driver, nullptr);
        ASSERT_EQ(spoiled.Bac(), CKR_OK);
        spoiled.state->spoilAnswerMac = true;
        Bytes out;
        EXPECT_EQ(spoiled.Read(0x011E, &out), CKR_DEVICE_ERROR);
        EXPECT_TRUE(out.empty());
    }
    {
        // The third READ BINARY fails: the error, never the part read.
        Bench late([](cardsim::PassportPersonality& p) { p.state->failReadAfter = 2; });
        ASSERT_NE(late.driver, nullptr);
        ASSERT_EQ(late.Bac(), CKR_OK);
        Bytes out;
        EXPECT_EQ(late.Read(0x0102, &out), CKR_DEVICE_ERROR);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(late.SentWith(0xB0).size(), 3u);
    }
}

TEST(CardPassport, FileLongerThanTheOutputNeverOverrunsIt)
{
    Bench bench;
    ASSERT_NE(bench.driver, nullptr);
    ASSERT_EQ(bench.Bac(), CKR_OK);
    // DG2 is longer than 300 bytes: the read stops, nothing past 300 written.
    std::vector<uint8_t> buffer(400, 0xEE);
    CardPath path;
    const uint8_t dg2[] = {0x01, 0x02};
    path.SetPath(dg2, sizeof dg2);
    CardSpan span{300, buffer.data()};
    PinRecord pin = Bench::SoPin("");
    EXPECT_EQ(bench.driver->ReadFile(&path, &span, &pin, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(span.length, 0u);
    for (size_t i = 300; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xEE) << i;
}

TEST(CardPassport, StatusWords)
{
    Bench bench;
    ASSERT_NE(bench.driver, nullptr);
    const struct
    {
        uint16_t word;
        CK_RV result;
    } rows[] = {
        {0x9000, CKR_OK},
        {0x6981, CKR_VENDOR_DEFINED + 0x6661},
        {0x6983, CKR_PIN_LOCKED},
        {0x6984, CKR_PIN_LOCKED},
        {0x9840, CKR_PIN_LOCKED},
        {0x9880, CKR_PIN_LOCKED},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x9240, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x6110, CKR_OK},
        {0x9F20, CKR_OK},
        {0x6300, CKR_PIN_INCORRECT},
        {0x63C2, CKR_PIN_INCORRECT},
        {0x6982, CKR_DEVICE_ERROR},
        {0x6A82, CKR_DEVICE_ERROR},
    };
    for (const auto& row : rows)
        EXPECT_EQ(bench.driver->CheckStatusWord(row.word), row.result) << std::hex << row.word;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_PASSPORT);
}

} // namespace
} // namespace passport_card_test

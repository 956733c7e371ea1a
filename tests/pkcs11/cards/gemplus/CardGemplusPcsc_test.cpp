// The Gemplus family through the real PC/SC stack (private pcscd and vpcd):
// our driver over a CReaderPCSC reads the files of the simulated IDPrime MD,
// GemXpresso and GPK cards and verifies their PIN; the module lists each as
// a token with its model and serial (pkcs11-tool -L); and OpenSC's drivers
// of the family, as independent clients, meet the same cards.
//
// What the peers sent that the cards, written from the family's description
// and ISO 7816-4, do not give (recorded, not changed on the cards):
// - OpenSC 0.23's idprime driver selects the application by the first 11
//   bytes of its AID (P2 0C), which the card takes; then a file 0101 by path
//   and GET DATA 9F7F in class 00.  The card has no file 0101 (6A82)
//   (the IDPrime MD applet answers the CPLC in class 00 as well as in the
//   GlobalPlatform class 80), so the driver gives the card up ("Invalid
//   data") before reading a file or verifying a PIN.
// - OpenSC 0.23's gemsafeV1 driver selects its applet as A0 00 00 00 18 0A
//   00 00 01 63 42 00; the family's type-14 application is A0 00 00 00 18 0C
//   00 00 01 63 42 00, so the card answers 6A82 and the driver gives up.
// - Neither driver claims either card by its ATR alone: opensc-tool -n says
//   "Unsupported card".  OpenSC 0.23 has no GPK driver at all.
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/Tool.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscGroup.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

namespace cardsim::test
{
namespace
{

namespace gp = cardsim::gemplus;

class CardGemplusThroughPcsc : public gemplus_bench::GemplusPcscGroup
{
};

TEST_F(CardGemplusThroughPcsc, OurDriverReadsTheFilesAndVerifiesThePin)
{
    struct Case
    {
        std::function<GemplusPersonality()> make;
        uint32_t type;
        size_t freeLength;
    } cases[] = {
        {[] { return IdPrimeMdCard(); }, CARD_TYPE_IDPRIME_MD, 1000},
        // GemXpresso ends the read at its zero-filled part.
        {[] { return GemXpressoCard(); }, CARD_TYPE_GEMXPRESSO, 756},
        {[] { return GpkCard(0x09); }, CARD_TYPE_GEMPLUS_GPK_09, 1024},
    };
    for (const Case& c : cases)
    {
        Insert(c.make());
        CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(reader.Initialize());
        ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
        ASSERT_TRUE(reader.BeginSession());
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardGemplus(&reader, atr, atrLength);
        auto* driver = dynamic_cast<CCardGemplus*>(made.get());
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->typeCode, c.type);
        ASSERT_EQ(driver->SelectApplet(nullptr), CKR_OK) << Exchanges();

        CardPath file;
        const Bytes freePath = FromHex("3F0050154401");
        file.SetPath(freePath.data(), freePath.size());
        Bytes read(1024);
        CardSpan span{read.size(), read.data()};
        PinRecord none;
        ASSERT_EQ(driver->ReadFile(&file, &span, &none, 0), CKR_OK) << Exchanges();
        EXPECT_EQ(span.length, c.freeLength);
        EXPECT_EQ(Bytes(read.begin(), read.begin() + 300), gp::FreeFileContent());

        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = gp::kPin;
        pin.SetValue(reinterpret_cast<const uint8_t*>(gp::kPinValue), 4);
        CardPath protectedFile;
        const Bytes pinPath = FromHex("3F0050154402");
        protectedFile.SetPath(pinPath.data(), pinPath.size());
        span = {read.size(), read.data()};
        ASSERT_EQ(driver->ReadFile(&protectedFile, &span, &pin, 0), CKR_OK) << Exchanges();
        // A GPK's file is 4096 bytes, of which the buffer takes 1024.
        EXPECT_EQ(span.length, c.type == CARD_TYPE_GEMPLUS_GPK_09 ? 1024u : 11u);
        EXPECT_EQ(std::string(read.begin(), read.begin() + 11), "PIN-protect");
        EXPECT_TRUE(m_card->PinState(gp::kPin).verified);
        made.reset();
        reader.EndSession();
    }
}

TEST_F(CardGemplusThroughPcsc, OpenscDriversOfTheFamilyMeetTheSameCards)
{
    if (!ToolInstalled("opensc-tool"))
        GTEST_SKIP() << "opensc is not installed";
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);

    Insert(IdPrimeMdCard());
    ASSERT_TRUE(WaitFor([&] { return m_card->Powered(); })) << s_pcscd->Log();
    auto [code, output] = Opensc({"-n"});
    EXPECT_NE(output.find("Unsupported card"), std::string::npos) << output;
    m_card->ClearLog();
    std::tie(code, output) = Opensc({"-c", "idprime", "-n"});
    EXPECT_NE(code, 0) << output;
    // The application is found by its AID; the peer stops at its index file
    // (see the top of this file).
    EXPECT_EQ(AnswerTo("00A4040C0BA000000018800000000662"), "9000") << Exchanges();
    EXPECT_EQ(AnswerTo("00A408000201"), "6A82") << Exchanges();
    const std::string cplcAnswer = AnswerTo("00CA9F7F");
    EXPECT_TRUE(cplcAnswer.empty() || cplcAnswer.rfind("9F7F2A", 0) == 0) << Exchanges();
    // In class 80 the card gives its CPLC, as our driver asks it.
    const auto [cplcCode, cplc] = Opensc({"-s", "80 CA 9F 7F 2D"});
    EXPECT_EQ(cplcCode, 0) << cplc;
    EXPECT_NE(cplc.find("SW1=0x90, SW2=0x00"), std::string::npos) << cplc;

    Insert(GemXpressoCard());
    ASSERT_TRUE(WaitFor([&] { return m_card->Powered(); })) << s_pcscd->Log();
    m_card->ClearLog();
    std::tie(code, output) = Opensc({"-c", "gemsafeV1", "-n"});
    EXPECT_NE(code, 0) << output;
    EXPECT_EQ(AnswerTo("00A404000CA0000000180A000001634200"), "6A82") << Exchanges();
    // The family's application answers under its own AID.
    const auto [selectCode, select] = Opensc({"-s", "00 A4 04 00 0C A0 00 00 00 18 0C 00 00 01 63 42 00"});
    EXPECT_EQ(selectCode, 0) << select;
    EXPECT_NE(select.find("SW1=0x90, SW2=0x00"), std::string::npos) << select;
    // VERIFY of the PIN as a peer sends it, with the card's own answer.
    const auto [verifyCode, verify] = Opensc(
        {"-s", "00 A4 04 00 0C A0 00 00 00 18 0C 00 00 01 63 42 00", "-s", "00 20 00 11 04 31 32 33 34"});
    EXPECT_EQ(verifyCode, 0) << verify;
    EXPECT_EQ(AnswerTo("002000110431323334"), "9000") << Exchanges();
}

// The module over the same cards: each is a token with its recognised
// model and serial (the plain profile; IDPrime MD the PrimeMD profile,
// which on a card without its control files names the token by the
// product name EF 0025 gives).
class CardGemplusModule : public PcscModuleGroup
{
protected:
    void SetUp() override { StartModuleTest(); }
};

TEST_F(CardGemplusModule, PkcsToolListsTheTokenWithModelAndSerial)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case
    {
        std::function<GemplusPersonality()> make;
        const char* label;
        const char* model;
        std::string serial;
    } cases[] = {
        // IDPrime MD: the last 8 bytes of EF 0201.
        {[] { return IdPrimeMdCard(); }, "Gemalto IDPrime 940", "IDPrime 940", "4944500000960102"},
        {[] { return GemXpressoCard(); }, "Gemalto GemXpresso", "GemXpresso", ""},
        {[] { return IdPrimeSisCard(); }, "Gemalto IDPrime SIS", "IDPrime SIS", ""},
        {[] { return GpkCard(0x09); }, "Gemalto GPK", "GPK", "47504B0012345678"},
    };
    for (Case& c : cases)
    {
        const GemplusPersonality personality = c.make();
        auto card = MakeGemplusCard(personality);
        if (c.serial.empty())
            // The chip's identity in the CPLC (value bytes 10 to 17).
            c.serial =
                ToHex(Bytes(personality.state->cplc.begin() + 13, personality.state->cplc.begin() + 21));
        InsertCard(*card);
        const auto [code, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L", "-v"});
        EXPECT_EQ(code, 0) << listing;
        EXPECT_NE(listing.find(std::string("token label        : ") + c.label), std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string("token model        : ") + c.model), std::string::npos) << listing;
        EXPECT_NE(listing.find("serial num         : " + c.serial), std::string::npos) << listing;
        m_bridge.reset();
        WaitFor(
            []
            {
                CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                return !(probe.Initialize() && probe.IsCardPresent());
            });
    }
}

} // namespace
} // namespace cardsim::test

// The Cryptoflex driver against a Cryptoflex card nobody here wrote:
// vsmartcard's own emulation (vicc -t cryptoflex) behind vpcd and the
// private pcscd.  Its ATR is given to the factory as [ATR] Cryptoflex; the
// driver made for it selects, verifies CHV 1, reads and computes RSA as far
// as the emulation goes, and the module shows the card as a Cryptoflex
// card to pkcs11-tool.  The test prints what vicc answered.  vicc 0.8 of
// Debian 12 ends at its start (its Cryptoflex ATR is text where bytes are
// sent): the test then prints vicc's output and is skipped.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"

#include "cardsim/support/PcscModuleGroup.h"
#include "foundation/config/CConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

constexpr const char* kViccAtr = "3BE2000040204906";

class CardCryptoflexVicc : public PcscModuleGroup
{
protected:
    void SetUp() override { StartModuleTest(std::string("[ATR]\nCryptoflex=") + kViccAtr + "\n"); }
    void TearDown() override
    {
        CardLoadConfiguration(nullptr);
        PcscResetForTests();
        PcscModuleGroup::TearDown();
    }
    static std::string Word(const CCard& driver, CK_RV rv)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%04X (result 0x%lX)", driver.lastStatusWord,
                      static_cast<unsigned long>(rv));
        return text;
    }
};

TEST_F(CardCryptoflexVicc, TheDriverMeetsViccsCryptoflexCard)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string missing;
    const std::unique_ptr<Tool> vicc = StartVicc("vicc-cryptoflex.txt", &missing, "cryptoflex");
    if (!vicc)
        GTEST_SKIP() << missing;
    ASSERT_TRUE(vicc->Started());
    const auto present = []
    {
        CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
        return probe.Initialize() && probe.IsCardPresent();
    };
    const auto ended = [&] { return vicc->Output().find("Traceback") != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return present() || ended(); })) << vicc->Output();
    if (!present())
    {
        // vsmartcard 0.8 of Debian 12 sends its Cryptoflex ATR as text and
        // ends before the card reaches the reader: recorded, nothing to
        // talk to.
        std::printf("vicc -t cryptoflex ended before its card was inserted:\n%s", vicc->Output().c_str());
        GTEST_SKIP() << "vicc's Cryptoflex emulation ends at its start (its output is printed)";
    }
    std::string answers;
    {
        CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(reader.Initialize());
        ASSERT_EQ(reader.EnterSession(), CKR_OK);
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        reader.LeaveSession();
        ASSERT_EQ(ToHex(Bytes(atr, atr + atrLength)), kViccAtr);
        CConfig config;
        config.OpenGlobal(0);
        CardLoadConfiguration(&config);

        std::unique_ptr<CCard> made = CreateCard(&reader);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(made->typeCode, CARD_TYPE_CRYPTOFLEX);
        auto& driver = static_cast<CCardCryptoflex&>(*made);
        ASSERT_EQ(reader.EnterSession(), CKR_OK);

        // The master file, the usual place of the card's files.
        CardPath master;
        const uint8_t mf[] = {0x3F, 0x00};
        master.SetPath(mf, sizeof mf);
        const CK_RV selected = driver.SelectFile(&master, nullptr, nullptr);
        EXPECT_EQ(selected, CKR_OK) << vicc->Output();
        answers += "SELECT 3F00: " + Word(driver, selected) + "\n";

        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = 0x01;
        pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
        const CK_RV verified = driver.VerifyPin(&pin);
        answers += "VERIFY CHV 1 \"1234\": " + Word(driver, verified) + "\n";

        // The MF's serial-number file 0002 and the CHV 1 file 0000, when the
        // emulation has them.
        for (const uint8_t id : {0x02, 0x00})
        {
            CardPath file;
            const uint8_t path[] = {0x3F, 0x00, 0x00, id};
            file.SetPath(path, sizeof path);
            uint8_t out[64] = {};
            CardSpan read{sizeof out, out};
            PinRecord none;
            const CK_RV rv = driver.ReadFile(&file, &read, &none, 0);
            answers += "READ 3F00 00" + ToHex(Bytes{id}) + ": " + Word(driver, rv) + ", " +
                       std::to_string(read.length) + " bytes (file size " + std::to_string(driver.fileSize) +
                       ")\n";
        }

        CardPath key;
        const uint8_t keyFile[] = {0x3F, 0x00, 0x00, 0x12};
        key.SetPath(keyFile, sizeof keyFile);
        Bytes block(128, 0x5A);
        block[0] = 0x00;
        uint8_t out[256] = {};
        CardSpan input{block.size(), block.data()};
        CardSpan output{sizeof out, out};
        const CK_RV computed = driver.Decrypt(CKM_RSA_X_509, 0, &key, &pin, &input, &output);
        answers += "COMPUTE RSA with 3F00 0012: " + Word(driver, computed) + ", " +
                   std::to_string(output.length) + " bytes\n";
        reader.LeaveSession();
    }
    PcscResetForTests();

    // The module shows the card as a Cryptoflex card.
    const auto [code, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    EXPECT_EQ(code, 0) << listing;
    EXPECT_NE(listing.find("Slot 0 (0x1): " + s_pcscd->ReaderName(0)), std::string::npos) << listing;
    answers += "pkcs11-tool -L:\n" + listing;
    std::printf("vicc's Cryptoflex card answered:\n%s", answers.c_str());
    vicc->Stop();
}

} // namespace
} // namespace cardsim::test

// Cards served by the test card library through the real PC/SC stack (a
// private pcscd with vpcd): the built module, loaded by pkcs11-tool, shows
// the simulated ISO card as the library describes it; the library signs
// through a PC/SC reader of ours and OpenSSL verifies.  The peer card is
// vsmartcard's vicc ISO 7816 card, which nobody here wrote: the library's
// SELECT of the MF, VERIFY with vicc's default PIN and GET CHALLENGE reach it
// through our reader lock, and the module shows it as served by the library.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/library/LibraryCard.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"

#include "cardsim/support/PcscModuleGroup.h"
#include "foundation/config/CConfig.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

class CardLibraryPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        m_environment.Unset("UVNCARDLIB_FAIL");
        m_environment.Unset("UVNCARDLIB_ATRS");
        StartModuleTest("[SmartCard Libraries]\n1=" + TestLibrary("uvncardlib.so") + "\n");
    }
    void TearDown() override
    {
        CardLoadConfiguration(nullptr);
        PcscResetForTests();
        PcscModuleGroup::TearDown();
    }
    // The card layer's start over the global configuration, as the module
    // starts it.
    static void LoadConfiguration()
    {
        CConfig config;
        config.OpenGlobal(0);
        CardLoadConfiguration(&config);
    }
    // The module shows the card in the first reader as the test library
    // describes it.  pkcs11-tool shows a token present (a plain card would
    // be "not recognized"), without the texts of a token that the plain
    // profile does not call initialised; GnuTLS's p11tool lists every token
    // with its texts.  The p11tool listing.
    std::string ExpectServedByTheLibrary(std::vector<std::pair<std::string, std::string>> environment = {})
    {
        const auto [code, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"}, environment);
        EXPECT_EQ(code, 0) << listing;
        EXPECT_NE(
            listing.find("Slot 0 (0x1): " + s_pcscd->ReaderName(0) + "\n  token state:   uninitialized"),
            std::string::npos)
            << listing;
        if (!ToolInstalled("p11tool"))
            return "";
        for (const auto& entry : SanitizerEnvironment())
            environment.push_back(entry);
        const auto [listed, tokens] =
            Peer("p11tool", {"--provider", ModulePath(), "--list-tokens"}, environment);
        EXPECT_EQ(listed, 0) << tokens;
        for (const char* line : {"Label: UVN Card Library ISO test card", "Manufacturer: UVN Card Library",
                                 "Model: ISO test card"})
            EXPECT_NE(tokens.find(line), std::string::npos) << line << "\n" << tokens;
        return tokens;
    }

    ScopedEnvironment m_environment;
    // Outlives the bridge that the group's TearDown removes.
    std::unique_ptr<Card> m_card;
};

TEST_F(CardLibraryPcsc, TheModuleShowsTheLibrarysCardAndTheLibrarySignsForOpenssl)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    m_card = LibraryCard(1);
    InsertCard(*m_card);
    const std::string tokens = ExpectServedByTheLibrary();
    if (!tokens.empty())
    {
        EXPECT_NE(tokens.find("Serial: 123450001234567"), std::string::npos) << tokens;
    }
    // The mechanisms are the library's.
    const auto [code, mechanisms] = Peer("pkcs11-tool", {"--module", ModulePath(), "-M"});
    EXPECT_EQ(code, 0) << mechanisms;
    EXPECT_NE(mechanisms.find("RSA-X-509, keySize={1024,4096}, hw, decrypt, sign"), std::string::npos)
        << mechanisms;

    LoadConfiguration();
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    ASSERT_TRUE(reader.Initialize());
    std::unique_ptr<CCard> driver = CreateCard(&reader);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->typeCode, CARD_TYPE_LIBRARY);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = kLibraryCardPin;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    const std::string text = "signed through pcscd by the card library";
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), hash.data());
    Bytes info = FromHex("3031300D060960864801650304020105000420");
    info.insert(info.end(), hash.begin(), hash.end());
    CardPath key;
    key.reference = kLibraryCardKey;
    uint8_t signature[256];
    const CardSpan in{info.size(), info.data()};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(driver->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out), CKR_OK);
    EVP_PKEY* pair = LibraryCardKeyPair();
    EXPECT_TRUE(oracle::RsaSha256Verifies(pair, signature, out.length, hash));
    EVP_PKEY_free(pair);
}

TEST_F(CardLibraryPcsc, ViccsCardIsServedByTheLibrary)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string missing;
    const std::unique_ptr<Tool> started = StartVicc("vicc-library.txt", &missing);
    if (!started)
        GTEST_SKIP() << missing;
    Tool& vicc = *started;
    ASSERT_TRUE(vicc.Started());
    ASSERT_TRUE(WaitFor(
        []
        {
            CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
            return probe.Initialize() && probe.IsCardPresent();
        }))
        << vicc.Output();
    std::string atrText;
    {
        CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(reader.Initialize());
        // vicc's ATR, which the library's list does not name: the library
        // is told it.
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.EnterSession(), CKR_OK);
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        reader.LeaveSession();
        atrText = ToHex(Bytes(atr, atr + atrLength));
        m_environment.Set("UVNCARDLIB_ATRS", atrText + ";");
        LoadConfiguration();

        std::unique_ptr<CCard> driver = CreateCard(&reader);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->typeCode, CARD_TYPE_LIBRARY) << vicc.Output();
        EXPECT_EQ(driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("0000"), 4);
        EXPECT_EQ(driver->VerifyPin(&pin), CKR_PIN_INCORRECT);
        pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
        EXPECT_EQ(driver->VerifyPin(&pin), CKR_OK);
        uint8_t random[16] = {};
        CardSpan span{sizeof random, random};
        ASSERT_EQ(driver->GenerateRandom(0, &span), CKR_OK);
        EXPECT_EQ(span.length, sizeof random);
        EXPECT_NE(Bytes(random, random + sizeof random), Bytes(sizeof random, 0));
    }
    PcscResetForTests();

    ExpectServedByTheLibrary({{"UVNCARDLIB_ATRS", atrText + ";"}});
    vicc.Stop();
}

} // namespace
} // namespace cardsim::test

// The CardOS 5.x driver through the real PC/SC stack: a private pcscd with
// vpcd and the CardOS 5.0 personality behind the vpcd bridge, driven through
// a CReaderPCSC.  The card gives a file's bytes and signs with a key path;
// OpenSSL verifies the RSA PKCS#1 and ECDSA P-256 signatures and derives the
// same ECDH secret.  OpenSC's own card recognition names the same card.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

class CardSiemensThroughPcsc : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The key pairs are made once for the group.
        static EVP_PKEY* rsa = EVP_RSA_gen(2048);
        static EVP_PKEY* ec = EVP_EC_gen("prime256v1");
        m_rsa = rsa;
        m_ec = ec;
        ASSERT_NE(m_rsa, nullptr);
        ASSERT_NE(m_ec, nullptr);
        Insert(5);
    }
    // A CardOS card of that version with an application DF, a user PIN and
    // keys 01 (RSA) and 02 (EC), put into the reader.
    void Insert(int version)
    {
        m_bridge.reset();
        m_card = std::make_unique<Card>(CardOsCard(version));
        File& app = m_card->Files().Mf().AddDf(0x5015, FromHex("A000000063504B43532D3135"));
        m_content.resize(700);
        for (size_t i = 0; i < m_content.size(); ++i)
            m_content[i] = static_cast<uint8_t>(i * 7);
        app.AddTransparent(0x4401, m_content);
        m_card->AddPin(0x81, "123456");
        EVP_PKEY_up_ref(m_rsa);
        m_card->AddKey(std::make_unique<Key>(0x01, m_rsa, kUsageSign | kUsageDecipher, 0x81));
        EVP_PKEY_up_ref(m_ec);
        m_card->AddKey(std::make_unique<Key>(0x02, m_ec, kUsageSign | kUsageAgree, 0x81));
        m_card->PowerOff();
        m_bridge = std::make_unique<VpcdBridge>(*m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
    }
    // Runs an OpenSC tool with a configuration that gives the card (by its
    // ATR) to one OpenSC driver.
    std::pair<int, std::string> OpenscWith(const std::string& driver, const std::string& tool,
                                           const std::vector<std::string>& arguments)
    {
        std::string atr;
        for (uint8_t byte : m_card->Atr())
        {
            char part[4];
            std::snprintf(part, sizeof part, "%s%02x", atr.empty() ? "" : ":", byte);
            atr += part;
        }
        const std::string conf = s_pcscd->Folder() + "/opensc-" + driver + ".conf";
        std::ofstream(conf) << "app default {\n  debug = 0;\n  card_drivers = " << driver << ";\n  card_atr "
                            << atr << " {\n    driver = \"" << driver << "\";\n  }\n}\n";
        setenv("OPENSC_CONF", conf.c_str(), 1);
        return RunTool(tool, arguments);
    }
    void TearDown() override { Remove(); }
    void Remove()
    {
        m_bridge.reset();
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }

    EVP_PKEY* m_rsa = nullptr;
    EVP_PKEY* m_ec = nullptr;
    Bytes m_content;
    std::unique_ptr<Card> m_card;
    std::unique_ptr<VpcdBridge> m_bridge;
};

PinRecord UserPin()
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x01;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    return pin;
}

CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

TEST_F(CardSiemensThroughPcsc, ReadsSignsAndDerivesCheckedWithOpenSsl)
{
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    ASSERT_TRUE(reader.Initialize());
    ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    // The session connects to the card; Open gives its ATR.
    ASSERT_TRUE(reader.BeginSession());
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    ASSERT_EQ(Bytes(atr, atr + atrLength), m_card->Atr());
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    ASSERT_NE(dynamic_cast<CCardSiemens50*>(driver.get()), nullptr);
    ASSERT_EQ(driver->Initialize(atr, atrLength), CKR_OK);

    // The file's bytes, in several READ BINARY pieces.
    CardPath file = PathOf("3F0050154401");
    Bytes read(1024);
    CardSpan span{read.size(), read.data()};
    PinRecord none;
    ASSERT_EQ(driver->ReadFile(&file, &span, &none, 0), CKR_OK);
    read.resize(span.length);
    EXPECT_EQ(read, m_content);

    PinRecord pin = UserPin();
    const Bytes hash(32, 0xA5);
    uint8_t signature[512];

    // RSA PKCS#1 v1.5 of a SHA-256 DigestInfo.
    const Bytes digestInfo = Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    CardPath rsaKey = PathOf("3F005015", 0x01);
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan out{sizeof signature, signature};
    m_card->ClearLog();
    ASSERT_EQ(driver->Sign(CKM_RSA_PKCS, &rsaKey, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(m_card->Log().size(), 4u) << "SELECT, VERIFY, MSE, PSO";
    EXPECT_TRUE(oracle::RsaSha256Verifies(m_rsa, signature, out.length, hash));

    // ECDSA P-256.
    CardPath ecKey = PathOf("3F005015", 0x02);
    in = {hash.size(), const_cast<uint8_t*>(hash.data())};
    out = {sizeof signature, signature};
    ASSERT_EQ(driver->Sign(CKM_ECDSA, &ecKey, &pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 64u);
    EXPECT_TRUE(oracle::EcdsaVerifies(m_ec, signature, 32, hash));

    // ECDH with an OpenSSL peer.
    EVP_PKEY* peer = EVP_EC_gen("prime256v1");
    ASSERT_NE(peer, nullptr);
    uint8_t point[65];
    size_t pointLength = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength), 1);
    Bytes expected;
    const bool derivedByOpenSsl = oracle::EcdhSecret(peer, m_ec, &expected);
    EVP_PKEY_free(peer);
    ASSERT_TRUE(derivedByOpenSsl);
    uint8_t derived[64];
    CardSpan peerValue{pointLength - 1, point + 1};
    out = {sizeof derived, derived};
    ASSERT_EQ(driver->DeriveKey(CKM_ECDH1_DERIVE, &ecKey, &pin, &peerValue, &out), CKR_OK);
    EXPECT_EQ(Bytes(derived, derived + out.length), expected);

    // Deciphering a 2048-bit cryptogram: one command, extended.
    const Bytes secret = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Bytes cryptogram;
    ASSERT_TRUE(oracle::RsaEncrypt(m_rsa, secret, &cryptogram));
    ASSERT_EQ(cryptogram.size(), 256u);
    uint8_t plain[512];
    in = {cryptogram.size(), cryptogram.data()};
    out = {sizeof plain, plain};
    m_card->ClearLog();
    ASSERT_EQ(driver->Decrypt(CKM_RSA_PKCS, 0, &rsaKey, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + out.length), secret);
    const auto log = m_card->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(ToHex(Bytes(log[3].command.begin(), log[3].command.begin() + 7)), "002A8086000101");
    reader.EndSession();
}

// OpenSC's card recognition through the same daemon takes both simulated
// cards for CardOS cards: its cardos driver matches the ATR and speaks
// first with a CardOS GET DATA (01 8D, the maximum data field length, of a
// CardOS 5 card; 01 82, the operating-system version, of a CardOS 4 card),
// which the personality answers as CardOS cards do.
TEST_F(CardSiemensThroughPcsc, OpenscTakesTheCardsForCardOs)
{
    if (!ToolInstalled("opensc-tool"))
        GTEST_SKIP() << "opensc is not installed";
    struct Row
    {
        int version;
        const char* firstCommand;
    };
    for (const Row& row : {Row{5, "00CA018D02"}, Row{4, "00CA018200"}})
    {
        SCOPED_TRACE(row.version);
        if (row.version != 5)
        {
            Remove();
            Insert(row.version);
        }
        ASSERT_TRUE(WaitFor([&] { return m_card->Powered(); })) << s_pcscd->Log();
        m_card->ClearLog();
        // Only OpenSC's cardos driver is tried.
        auto [code, name] = OpenscWith("cardos", "opensc-tool", {"-r", "0", "--name"});
        const auto log = m_card->Log();
        std::string exchanges;
        for (const Exchange& e : log)
            exchanges += ToHex(e.command) + " -> " + ToHex(e.response) + "\n";
        ASSERT_FALSE(log.empty()) << name;
        EXPECT_EQ(ToHex(log[0].command), row.firstCommand) << exchanges;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // OpenSC connects and names a CardOS card.
        EXPECT_EQ(code, 0) << name << exchanges;
        EXPECT_NE(lower.find("cardos"), std::string::npos) << name << exchanges;
    }
}

} // namespace
} // namespace cardsim::test

// Token initialisation end to end: a factory CardOS 4.3 card behind a
// private pcscd and vpcd, initialised by pkcs11-tool --init-token through
// the built module from the profile configuration of tests/data/cardos-init.
// What the card holds afterwards (start key, files, PIN objects, the
// TokenInfo as openssl decodes it) is checked on the simulated card; then
// pkcs11-tool lists the new token and logs in with its PIN, and OpenSC's
// pkcs15-tool reads the same card, as far as it takes it.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
using cardsim::test::PcscModuleGroup;

const char kSoKey[] = "0123456789ABCDEF";

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ProfileInitCardOs : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest(ReadText(cardsim::TestDataPath("cardos-init/profile.cfg")));
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsFactoryCard(4, &m_state));
        InsertCard(*m_card);
    }
    const cardsim::File* Find(const std::string& path)
    {
        return m_card->Files().FindPath(&m_card->Files().Mf(), FromHex(path));
    }

    std::shared_ptr<cardsim::cardos::State> m_state;
    std::unique_ptr<cardsim::Card> m_card;
};

TEST_F(ProfileInitCardOs, PkcsToolInitialisesTheFactoryCardAsAPkcs15Token)
{
    const auto [initCode, init] =
        Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--init-token", "--label",
                             "CardOS Test", "--so-pin", kSoKey});
    ASSERT_EQ(initCode, 0) << init;

    // The card: the SO's start key, the MF with EF(DIR) and the application.
    EXPECT_FALSE(m_state->factoryKey);
    EXPECT_EQ(m_state->startKey, Bytes(kSoKey, kSoKey + 16));
    EXPECT_TRUE(m_state->mfPresent);
    EXPECT_EQ(m_state->refusedSecured, 0);
    for (const char* path : {"2F00", "5015", "50155031", "50155032", "50154401"})
        EXPECT_NE(Find(path), nullptr) << path;
    ASSERT_NE(Find("5015"), nullptr);
    EXPECT_EQ(ToHex(Find("5015")->dfName), "A000000063504B43532D3135");
    // The PIN objects of the application: the user PIN padded to 8 bytes
    // and unblocked by the PUK, the PUK of the configuration, the SO object
    // from the start key.
    const cardsim::Pin user = m_card->PinState(0x81);
    EXPECT_EQ(user.value, FromHex("3132333435360000"));
    EXPECT_EQ(user.unblockReference, 0xC0);
    EXPECT_EQ(m_card->PinState(0xC0).value, Bytes({'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(m_card->PinState(0xCF).value, Bytes(kSoKey, kSoKey + 8));
    // The TokenInfo as openssl reads it: label, manufacturer and number of
    // the section.
    ASSERT_NE(Find("50155032"), nullptr);
    const Bytes tokenInfo = Find("50155032")->content;
    ASSERT_EQ(tokenInfo.size(), 128u);
    const std::string der = m_config->Path("tokeninfo.der");
    std::ofstream(der, std::ios::binary)
        .write(reinterpret_cast<const char*>(tokenInfo.data()),
               static_cast<std::streamsize>(tokenInfo[1] + 2));
    const auto [parseCode, parsed] = Peer("openssl", {"asn1parse", "-inform", "DER", "-in", der});
    ASSERT_EQ(parseCode, 0) << parsed;
    EXPECT_NE(parsed.find("UTF8STRING        :Vexlo"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("[HEX DUMP]:164711000000000001"), std::string::npos) << parsed;
    EXPECT_NE(ToHex(tokenInfo).find(ToHex(Bytes{'C', 'a', 'r', 'd', 'O', 'S', ' ', 'i', 'n', 'i', 't'})),
              std::string::npos);

    // The module lists the new token and logs in with its PIN.
    const auto [listCode, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("CardOS init token"), std::string::npos) << listing;
    EXPECT_NE(listing.find("4711000000000001"), std::string::npos) << listing;
    const auto [loginCode, login] =
        Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "123456", "-O"});
    EXPECT_EQ(loginCode, 0) << login;
    const auto [wrongCode, wrong] =
        Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "654321", "-O"});
    EXPECT_NE(wrongCode, 0) << wrong;
    EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;

    // OpenSC reads the card the initialisation built, with its cardos
    // driver and with its default (ISO) driver, and logs in with each.
    // What each gives is recorded, not tuned away.
    if (!cardsim::ToolInstalled("pkcs15-tool"))
        return;
    bool defaultRead = false;
    bool cardosRead = false;
    for (const char* driver : {"cardos", "default"})
    {
        const std::string conf = m_config->Path(std::string("opensc-") + driver + ".conf");
        const std::string log = m_config->Path(std::string("opensc-") + driver + ".log");
        // The driver is named for the card's ATR as well, so OpenSC uses it
        // (its default driver only so, and only when enabled).
        std::string atr;
        for (uint8_t byte : m_card->Atr())
        {
            char part[4];
            std::snprintf(part, sizeof part, "%s%02x", atr.empty() ? "" : ":", byte);
            atr += part;
        }
        std::ofstream(conf) << "app default {\n  debug = 3;\n  enable_default_driver = true;\n  debug_file = "
                            << log << ";\n  card_drivers = " << driver << ";\n  card_atr " << atr
                            << " {\n    driver = \"" << driver << "\";\n  }\n}\n";
        const auto [dumpCode, dump] = Peer("pkcs15-tool", {"--dump"}, {{"OPENSC_CONF", conf}});
        const bool read = dumpCode == 0 && dump.find("User PIN") != std::string::npos;
        RecordProperty(std::string("opensc-") + driver, read ? "dump" : "no dump");
        if (std::string(driver) == "default")
            defaultRead = read;
        else
            cardosRead = read;
        std::printf("pkcs15-tool --dump with OpenSC's %s driver (exit %d):\n%s\n", driver, dumpCode,
                    dump.c_str());
        if (!read)
        {
            // Why the driver gave up: its own lines and those of the
            // connection.
            std::istringstream lines(ReadText(log));
            for (std::string line; std::getline(lines, line);)
                if (line.find("card-cardos.c") != std::string::npos ||
                    line.find("sc_connect_card") != std::string::npos ||
                    line.find("sc_single_transmit: CLA") != std::string::npos)
                    std::printf("%s\n", line.c_str());
            continue;
        }
        // What OpenSC reads must be what the configuration describes.
        for (const char* text : {"PKCS#15 Card [CardOS init token]", "Manufacturer ID: Vexlo",
                                 "Serial number  : 164711000000000001", "PIN [User PIN]", "PIN [PUK]",
                                 "PIN [SO PIN]", "Reference      : 129 (0x81)", "Path           : 3f005015"})
            EXPECT_NE(dump.find(text), std::string::npos) << driver << ": " << text << "\n" << dump;
        // And it logs in with the user PIN the card was given.
        const auto [verifyCode, verify] = Peer(
            "pkcs15-tool", {"--verify-pin", "--auth-id", "01", "--pin", "123456"}, {{"OPENSC_CONF", conf}});
        EXPECT_EQ(verifyCode, 0) << verify;
    }
    EXPECT_TRUE(defaultRead);
    EXPECT_TRUE(cardosRead);
}

} // namespace

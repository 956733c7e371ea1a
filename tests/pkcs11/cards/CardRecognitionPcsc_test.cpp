// Card recognition through the real PC/SC stack: cards known by their ATR
// alone behind vpcd in a private pcscd.  The factory reads each ATR through
// the PC/SC reader, picks the family and writes the ATR back, and
// opensc-tool, as an independent client of the same reader, prints the
// same ATR.  The module's TestCard replays a script against a card there,
// and opensc-tool sends the same script and gets the answers TestCard
// traced.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"

#include "cardsim/AtrOnlyCards.h"
#include "cardsim/support/CardScript.h"
#include "cardsim/support/PcscGroup.h"
#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cardsim::test
{
namespace
{

// "3b:85:01:..." as opensc-tool prints an ATR.
std::string ColonHex(const Bytes& bytes)
{
    std::string out = ToHex(bytes, true);
    for (char& c : out)
        c = c == ' ' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Builds a card named after the family it was built for, as the family's
// driver would be built.
std::unique_ptr<CCard> FamilyBuilder(const char* name, CReader* reader, const uint8_t*, uint64_t)
{
    auto card = std::make_unique<CCard>(reader);
    card->model = name;
    return card;
}

class CardRecognitionPcsc : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_config.emplace();
        m_config->Local("");
    }
    void TearDown() override
    {
        CardSetBuilderForTests(nullptr);
        m_bridge.reset();
        PcscResetForTests();
        m_config.reset();
    }

    // Puts the card in the reader and waits until pcscd sees it.
    void Insert(Card& card)
    {
        card.PowerOff();
        m_bridge = std::make_unique<VpcdBridge>(card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(WaitFor([] { return CardSeen(); })) << s_pcscd->Log();
    }
    void Remove()
    {
        m_bridge.reset();
        ASSERT_TRUE(WaitFor([] { return !CardSeen(); }));
    }
    static bool CardSeen()
    {
        CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
        return probe.Initialize() && probe.IsCardPresent();
    }
    std::string Local(const char* key) const
    {
        CConfig config;
        char value[300] = "";
        if (config.Open(0, m_config->Path("local.cfg").c_str()) != CKR_OK ||
            config.GetValueFrom(true, "ATR", key, value, sizeof value, false) != CKR_OK)
            return "<missing>";
        return value;
    }

    std::optional<PrivateConfiguration> m_config;
    std::unique_ptr<VpcdBridge> m_bridge;
};

TEST_F(CardRecognitionPcsc, AtrOnlyCardsAreRecognisedAndWrittenBackAsOpenscReadsThem)
{
    CardSetBuilderForTests(&FamilyBuilder);
    const bool peer = ToolInstalled("opensc-tool");
    // A few families of T=0 and T=1 ATRs, the card of two masks and an
    // unknown card; the in-process tests take every sample.
    const std::vector<std::string> chosen = {"eGate", "CardOS", "YubiKey", ".NET Smart Card", ""};
    for (const AtrSample& sample : RecognitionSamples())
    {
        if (std::find(chosen.begin(), chosen.end(), sample.family) == chosen.end())
            continue;
        SCOPED_TRACE(sample.family + " " + sample.atrHex);
        Card card(AtrOnlyCard(sample.family, sample.atrHex));
        Insert(card);
        {
            CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
            ASSERT_TRUE(reader.Initialize());
            std::unique_ptr<CCard> driver(CreateCard(&reader));
            ASSERT_NE(driver, nullptr);
            if (sample.family.empty())
            {
                EXPECT_EQ(Local("LastUnknownAtr"), sample.atrHex);
                EXPECT_EQ(Local("LastCard"), "");
            }
            else
            {
                EXPECT_STREQ(driver->model, sample.family.c_str());
                EXPECT_EQ(Local("LastAtr"), sample.atrHex);
                EXPECT_EQ(Local("LastCard"), sample.family + " 0.0.0");
            }
            EXPECT_EQ(Bytes(driver->atr.data, driver->atr.data + driver->atr.length), card.Atr());
        }
        PcscResetForTests();
        if (peer)
        {
            const auto [code, printed] = Opensc({"-r", "0", "-a"});
            EXPECT_EQ(code, 0) << printed;
            EXPECT_NE(printed.find(ColonHex(FromHex(sample.atrHex))), std::string::npos) << printed;
        }
        Remove();
    }
    if (!peer)
        GTEST_SKIP() << "recognised through pcscd; opensc is not installed for the peer check";
}

TEST_F(CardRecognitionPcsc, TheModulesTestCardReplaysAScriptThatOpenscSendsAlike)
{
    LoadedModule module;
    ASSERT_TRUE(module.IsLoaded()) << dlerror();
    auto testCard = module.Symbol<CK_TestCard>("TestCard");
    ASSERT_NE(testCard, nullptr);

    const std::vector<std::string> script = {"00A4000C023F00", "00A40000022F00", "00B0000010"};
    const std::string commands = m_config->Path("script.txt");
    {
        std::ofstream file(commands);
        file << "; the master file, EF 2F00 and its content\n";
        for (const std::string& command : script)
            file << command << "\n";
    }
    const std::string trace = m_config->Path("trace.txt");
    const std::string report = m_config->Path("report.txt");
    auto card = SampleCard(1);
    Insert(*card);
    card->ClearLog();
    const std::string line = "-trace \"" + trace + "\" -file \"" + commands + "\" -loop 2 -reader \"" +
                             s_pcscd->ReaderName(0) + "\" -report \"" + report + "\"";
    ASSERT_EQ(testCard(nullptr, nullptr, line.c_str(), 0), CKR_OK);

    const auto log = card->Log();
    ASSERT_EQ(log.size(), 2 * script.size());
    std::ifstream traced(trace);
    const std::string traceText((std::istreambuf_iterator<char>(traced)), {});
    EXPECT_NE(traceText.find("Card - ATR " + ToHex(card->Atr())), std::string::npos) << traceText;
    for (size_t i = 0; i < log.size(); ++i)
    {
        EXPECT_EQ(ToHex(log[i].command), script[i % script.size()]);
        // SELECT answers are traced whole, other answers by their status.
        const Bytes& answer = log[i].response;
        const std::string shown = script[i % script.size()].rfind("00A4", 0) == 0
                                      ? ToHex(answer)
                                      : ToHex(Bytes(answer.end() - 2, answer.end()));
        EXPECT_NE(traceText.find("-> " + shown + " "), std::string::npos) << shown;
    }
    std::ifstream reported(report);
    std::string reportLine;
    std::getline(reported, reportLine);
    EXPECT_EQ(reportLine.rfind("Execute ", 0), 0u) << reportLine;

    if (!ToolInstalled("opensc-tool"))
    {
        Remove();
        GTEST_SKIP() << "opensc is not installed for the peer check";
    }
    card->ClearLog();
    std::vector<std::string> arguments = {"-r", "0"};
    for (const std::string& command : script)
    {
        arguments.push_back("-s");
        arguments.push_back(command);
    }
    const auto [code, sent] = Opensc(arguments);
    EXPECT_EQ(code, 0) << sent;
    // opensc-tool's exchanges of the script (the last ones; it may select
    // the master file itself when it connects) got the answers TestCard
    // got.
    const auto all = card->Log();
    ASSERT_GE(all.size(), script.size()) << sent;
    const std::vector<Exchange> peerLog(all.end() - static_cast<std::ptrdiff_t>(script.size()), all.end());
    for (size_t i = 0; i < script.size(); ++i)
    {
        EXPECT_EQ(ToHex(peerLog[i].command), script[i]);
        EXPECT_EQ(peerLog[i].response, log[i].response) << script[i];
        const Bytes& answer = log[i].response;
        // After 61xx opensc-tool fetches the rest itself and prints the
        // answer of its GET RESPONSE; TestCard sends the script as it is.
        if (answer[answer.size() - 2] == 0x61)
            continue;
        char status[40];
        std::snprintf(status, sizeof status, "Received (SW1=0x%02X, SW2=0x%02X", answer[answer.size() - 2],
                      answer.back());
        EXPECT_NE(sent.find(status), std::string::npos) << status << " in " << sent;
        if (answer.size() > 2)
        {
            EXPECT_NE(sent.find(ToHex(Bytes(answer.begin(), answer.end() - 2), true)), std::string::npos)
                << sent;
        }
    }
    Remove();
}

} // namespace
} // namespace cardsim::test

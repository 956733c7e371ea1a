// The card test harness over an in-process reader: each pass builds a
// fresh reader and card, sends the commands in one held session and
// releases it; the report line is appended after a run without failure.
#include "pkcs11/cards/TestCard.h"

#include "cardsim/AtrOnlyCards.h"
#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

using cardsim::Card;
using cardsim::SimReader;

// The events of every reader the harness makes: "R" a new reader, "B" a
// session begun, "E" ended, "T" an exchange.
std::string g_events;
Card* g_card = nullptr;
// An exchange that fails: its 1-based number, 0 for none.
int g_failAt = 0;
int g_exchanges = 0;

class RecordingReader : public SimReader
{
public:
    explicit RecordingReader(cardsim::Card* card) : SimReader(card, "UVN Harness Reader") { g_events += "R"; }
    bool BeginSession() override
    {
        g_events += "B";
        return SimReader::BeginSession();
    }
    bool EndSession() override
    {
        g_events += "E";
        return SimReader::EndSession();
    }
    CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                   uint64_t* responseLength, uint32_t timeout) override
    {
        g_events += "T";
        if (++g_exchanges == g_failAt)
            return CKR_DEVICE_ERROR;
        return SimReader::Transmit(command, commandLength, response, responseLength, timeout);
    }
};

CReader* MakeReader(const char* name)
{
    return name && std::string(name) == "UVN Harness Reader" ? new RecordingReader(g_card) : nullptr;
}

class CardTestRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_events.clear();
        g_failAt = 0;
        g_exchanges = 0;
        g_card = &m_card;
        ReaderSetFactory(&MakeReader);
        m_config.Local("");
    }
    void TearDown() override
    {
        ReaderSetFactory(nullptr);
        g_card = nullptr;
        ReaderResetSettings();
    }
    std::string Report() const
    {
        std::ifstream in(m_config.Path("cmds.txt.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    CK_RV Run(const std::string& options)
    {
        std::ofstream(m_config.Path("cmds.txt")) << "; three commands\n"
                                                    "00 A4 00 0C 02 3F 00\n"
                                                    "  00a4000c023f00\r\n"
                                                    "not a command\n"
                                                    "00B0000004\n";
        const std::string line =
            "-file \"" + m_config.Path("cmds.txt") + "\" -reader \"UVN Harness Reader\" " + options;
        return TestCard(nullptr, nullptr, line.c_str(), 0);
    }

    PrivateConfiguration m_config;
    Card m_card{cardsim::AtrOnlyCard("plain", "3B8C800150D1F2A3B4C5D6E7F8091A2B45")};
};

TEST_F(CardTestRunTest, EveryPassSendsTheCommandsInOneHeldSessionOfAFreshReader)
{
    ASSERT_EQ(Run("-loop 3"), CKR_OK);
    const auto log = m_card.Log();
    ASSERT_EQ(log.size(), 9u);
    for (size_t i = 0; i < log.size(); i += 3)
    {
        EXPECT_EQ(cardsim::ToHex(log[i].command), "00A4000C023F00");
        EXPECT_EQ(cardsim::ToHex(log[i + 1].command), "00A4000C023F00");
        EXPECT_EQ(cardsim::ToHex(log[i + 2].command), "00B0000004");
    }
    // Per pass: a new reader, the ATR read in a session of its own, the
    // three commands in one session, the card closed in another.
    std::string pass = "R"
                       "BE"
                       "BTTTE"
                       "BE";
    EXPECT_EQ(g_events, pass + pass + pass);
    const std::string report = Report();
    EXPECT_EQ(report.rfind("Execute ", 0), 0u) << report;
    EXPECT_EQ(report.find(" seconds\n"), report.size() - 9) << "one line: " << report;

    // A second run appends its line.
    g_events.clear();
    ASSERT_EQ(Run(""), CKR_OK);
    EXPECT_EQ(g_events, pass);
    const std::string twice = Report();
    EXPECT_EQ(twice.rfind(report, 0), 0u);
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2);
}

TEST_F(CardTestRunTest, AFailingExchangeEndsAllPassesWithoutAReportLine)
{
    g_failAt = 5;
    EXPECT_EQ(Run("-loop 3"), CKR_DEVICE_ERROR);
    EXPECT_EQ(g_events, std::string("R"
                                    "BE"
                                    "BTTTE"
                                    "BE") +
                            "R"
                            "BE"
                            "BTTE"
                            "BE")
        << "the second pass stops at its second command; no third pass";
    EXPECT_EQ(m_card.Log().size(), 4u);
    EXPECT_EQ(Report(), "");
}

TEST_F(CardTestRunTest, ADelayedReleaseKeepsTheSessionPastThePass)
{
    m_config.Global("[SmartCardReader]\nLockDelay=5\n");
    ASSERT_EQ(Run("-loop 1"), CKR_OK);
    EXPECT_EQ(ReaderGlobalSettings().lockDelay.load(), 5u);
    // The delay starts instead of the end of the session: the card is
    // closed next, in a session of its own.
    EXPECT_EQ(g_events.rfind("RBEBTTTB", 0), 0u) << g_events;
    EXPECT_EQ(m_card.Log().size(), 3u);
}

TEST_F(CardTestRunTest, AReaderWithoutCardGivesEmptyPassesAndAReport)
{
    g_card = nullptr;
    EXPECT_EQ(Run("-loop 2"), CKR_OK);
    EXPECT_EQ(g_events, "RBRB") << "the session for the ATR does not begin; no command";
    EXPECT_EQ(Report().rfind("Execute ", 0), 0u);
    // A reader name nobody serves: no reader, no error.
    EXPECT_EQ(CardTestRun("No Such Reader", {{0x00, 0xA4, 0x00, 0x00}}, 2, nullptr), CKR_OK);
}

} // namespace

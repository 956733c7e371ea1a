// The command path of a plain card through the real PC/SC stack: a private
// pcscd with vpcd, the simulator behind the vpcd bridge in its T=0 and T=1
// personalities; SELECT, chained and extended UPDATE BINARY and READ BINARY
// reach the card as encoded and their answers parse as the card gave them.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/readers/PcscService.h"

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"
#include "cardsim/Tool.h"
#include "cardsim/support/CardScript.h"
#include "cardsim/support/PcscClientGroup.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

// A reader whose exchanges go to a card handle of our PC/SC layer.
class PcscHandleReader : public CReader
{
public:
    PcscHandleReader(SCARDHANDLE card, DWORD protocol) : m_card(card), m_protocol(protocol)
    {
        SetSendCallback(&PcscHandleReader::Send, this, protocol == SCARD_PROTOCOL_T1 ? 1 : 0, 255);
        Initialize();
    }

private:
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        auto* reader = static_cast<PcscHandleReader*>(self);
        const SCARD_IO_REQUEST pci{reader->m_protocol, sizeof(SCARD_IO_REQUEST)};
        return PcscCardTransmit(reader->m_card, &pci, command, commandLength, response, responseLength) ==
                       SCARD_S_SUCCESS
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    }
    SCARDHANDLE m_card;
    DWORD m_protocol;
};

class CardPathThroughPcsc : public PcscClientGroup
{
protected:
    void SetUp() override
    {
        PcscClientGroup::SetUp();
        CardGlobalSettings().commandChaining.store(255);
    }
    bool Connect() { return PcscClientGroup::Connect(s_pcscd->ReaderName(0)); }
};

TEST_F(CardPathThroughPcsc, SelectAndChainedCommandsReachTheCardAsEncoded)
{
    for (int protocol : {0, 1})
    {
        Card card(GenericIsoCard(protocol));
        card.PowerOff();
        VpcdBridge bridge(card, s_pcscd->Port(0));
        ASSERT_TRUE(bridge.Insert());
        ASSERT_TRUE(Connect()) << s_pcscd->Log();
        EXPECT_EQ(m_protocol, protocol == 1 ? static_cast<DWORD>(SCARD_PROTOCOL_T1)
                                            : static_cast<DWORD>(SCARD_PROTOCOL_T0));
        {
            PcscHandleReader reader(m_card, m_protocol);
            CCard plain(&reader);
            card.ClearLog();
            uint16_t sw = 0;
            const Bytes mf = FromHex("3F00");
            ASSERT_EQ(
                plain.SendCommand(0x00, 0xA4, 0x00, 0x0C, mf.data(), mf.size(), nullptr, nullptr, &sw, 500),
                CKR_OK);
            EXPECT_EQ(sw, 0x9000);

            const Bytes data(600, 0x5A);
            uint8_t out[8];
            uint64_t outLength = 4;
            ASSERT_EQ(plain.SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), data.size(), out, &outLength,
                                        &sw, 500),
                      CKR_OK);
            const auto log = card.Log();
            ASSERT_EQ(log.size(), 4u);
            EXPECT_EQ(ToHex(Bytes(log[1].command.begin(), log[1].command.begin() + 5)), "10D60000FF");
            EXPECT_EQ(log[1].command.size(), 260u);
            EXPECT_EQ(ToHex(Bytes(log[2].command.begin(), log[2].command.begin() + 5)), "10D60000FF");
            EXPECT_EQ(ToHex(Bytes(log[3].command.begin(), log[3].command.begin() + 5)), "00D600005A");
            EXPECT_EQ(log[3].command.size(), protocol == 1 ? 96u : 95u) << "Le only on T=1";
            const Bytes& last = log[3].response;
            EXPECT_EQ(sw, last[last.size() - 2] << 8 | last.back()) << "parsed as the card answered";

            // With chaining off the data goes as one extended APDU; on T=1
            // with a two-byte Le.
            card.ClearLog();
            plain.noChaining = 1;
            outLength = 4;
            ASSERT_EQ(plain.SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), data.size(), out, &outLength,
                                        &sw, 500),
                      CKR_OK);
            plain.noChaining = 0;
            ASSERT_EQ(card.Log().size(), 1u);
            const Bytes extended = card.Log()[0].command;
            EXPECT_EQ(ToHex(Bytes(extended.begin(), extended.begin() + 7)), "00D60000000258");
            EXPECT_EQ(extended.size(), protocol == 1 ? 609u : 607u);
            if (protocol == 1)
            {
                EXPECT_EQ(ToHex(Bytes(extended.end() - 2, extended.end())), "0004");
            }

            // READ BINARY without data: Le 256 goes as 00 on both protocols.
            card.ClearLog();
            uint8_t file[256];
            uint64_t fileLength = sizeof file;
            ASSERT_EQ(plain.SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, file, &fileLength, &sw, 500),
                      CKR_OK);
            ASSERT_EQ(card.Log().size(), 1u);
            EXPECT_EQ(ToHex(card.Log()[0].command), "00B0000000");
            const Bytes answer = card.Log()[0].response;
            EXPECT_EQ(sw, answer[answer.size() - 2] << 8 | answer.back());
            EXPECT_EQ(fileLength, answer.size() - 2);
        }
        PcscCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        bridge.Remove();
        // pcscd has seen the card leave before the next one comes.
        ASSERT_TRUE(WaitFor([&] { return !CardPresent(s_pcscd->ReaderName(0)); }));
    }
}

// What a READ BINARY of a 16-byte EF with Le 00 and with Le 4 gives through
// the command path: data length and status word of each.
std::string ReadTwice(CCard& card)
{
    std::string result;
    for (uint64_t le : {256u, 4u})
    {
        uint8_t out[256];
        uint64_t length = le;
        uint16_t sw = 0;
        if (card.SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, out, &length, &sw, 500) != CKR_OK)
            return "transport error";
        char text[32];
        std::snprintf(text, sizeof text, "%u:%04X ", static_cast<unsigned>(length), sw);
        result += text;
    }
    return result;
}

TEST_F(CardPathThroughPcsc, ViccAnswersParseAsTheSimulatorsDo)
{
    std::string missing;
    const std::unique_ptr<Tool> started = StartVicc("vicc.txt", &missing);
    if (!started)
        GTEST_SKIP() << missing;
    Tool& vicc = *started;
    ASSERT_TRUE(vicc.Started());
    ASSERT_TRUE(Connect()) << vicc.Output();
    std::string theirs;
    {
        PcscHandleReader reader(m_card, m_protocol);
        CCard plain(&reader);
        uint16_t sw = 0;
        const Bytes mf = FromHex("3F00");
        ASSERT_EQ(plain.SendCommand(0x00, 0xA4, 0x00, 0x0C, mf.data(), mf.size(), nullptr, nullptr, &sw, 500),
                  CKR_OK);
        EXPECT_EQ(sw, 0x9000);
        const Bytes missing = FromHex("1234");
        ASSERT_EQ(plain.SendCommand(0x00, 0xA4, 0x00, 0x0C, missing.data(), missing.size(), nullptr, nullptr,
                                    &sw, 500),
                  CKR_OK);
        EXPECT_EQ(sw, 0x6A82);
        // vicc's ISO card starts empty: a transparent EF 1234 of 16 bytes
        // (CREATE FILE of ISO 7816-9).
        const Bytes fcp = FromHex("620B8201018302123480020010");
        ASSERT_EQ(
            plain.SendCommand(0x00, 0xE0, 0x00, 0x00, fcp.data(), fcp.size(), nullptr, nullptr, &sw, 500),
            CKR_OK);
        EXPECT_EQ(sw, 0x9000);
        ASSERT_EQ(plain.SendCommand(0x00, 0xA4, 0x00, 0x0C, missing.data(), missing.size(), nullptr, nullptr,
                                    &sw, 500),
                  CKR_OK);
        EXPECT_EQ(sw, 0x9000);
        theirs = ReadTwice(plain);
    }
    PcscCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;
    vicc.Stop();
    EXPECT_TRUE(WaitFor([&] { return !CardPresent(s_pcscd->ReaderName(0)); }));

    // The simulator's 16-byte EF 2F00 read the same way.
    auto card = SampleCard(1);
    SimReader reader(card.get());
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    CCard ours(&reader);
    ASSERT_EQ(ours.SendHexCommand("00A4000C2F00"), CKR_FUNCTION_FAILED) << "the base maps no word";
    EXPECT_EQ(ours.lastStatusWord, 0x9000);
    EXPECT_EQ(ReadTwice(ours), theirs);
    EXPECT_EQ(theirs, "16:6282 4:9000 ");
}

} // namespace
} // namespace cardsim::test

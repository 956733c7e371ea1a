// Our PC/SC layer through a private pcscd: with the vicc card emulator of
// vsmartcard (a card we did not write), and with the simulator behind the
// vpcd bridge (T=0 with GET RESPONSE, reset, removal).
#include "cardsim/support/CardScript.h"
#include "cardsim/support/PcscClientGroup.h"
#include "pkcs11/readers/PcscService.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

class CardSimPcscLayer : public PcscClientGroup
{
protected:
    // One APDU; the response in hex, or "rv <code>" when the call failed.
    std::string Transmit(const std::string& hex)
    {
        const Bytes command = FromHex(hex);
        const SCARD_IO_REQUEST pci{m_protocol, sizeof(SCARD_IO_REQUEST)};
        uint8_t response[300];
        uint64_t length = sizeof response;
        const LONG rv = PcscCardTransmit(m_card, &pci, command.data(), command.size(), response, &length);
        if (rv != SCARD_S_SUCCESS)
        {
            char text[32];
            std::snprintf(text, sizeof text, "rv %08lX", static_cast<unsigned long>(rv));
            return text;
        }
        return ToHex(Bytes(response, response + length));
    }
};

TEST_F(CardSimPcscLayer, ExchangesWithTheViccEmulator)
{
    std::string missing;
    const std::unique_ptr<Tool> started = StartVicc("vicc.txt", &missing);
    if (!started)
        GTEST_SKIP() << missing;
    Tool& vicc = *started;
    ASSERT_TRUE(vicc.Started());
    ASSERT_TRUE(Connect(s_pcscd->ReaderName(0))) << vicc.Output();
    EXPECT_EQ(m_protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    // vicc's ISO card starts with an empty MF.  The SELECTs ask for no
    // response data (P2 0C): vicc 0.8 under Python 3.11 fails on building an
    // FCI, and on UPDATE BINARY without Le, so neither is sent.
    EXPECT_EQ(Transmit("00A4000C023F00"), "9000");
    EXPECT_EQ(Transmit("00A4000C021234"), "6A82");
    EXPECT_EQ(Transmit("00B0000010"), "6986"); // no current EF
    // CREATE FILE (ISO 7816-9) of a transparent EF 1234 of 16 bytes.
    EXPECT_EQ(Transmit("00E000000D620B8201018302123480020010"), "9000");
    EXPECT_EQ(Transmit("00A4000C021234"), "9000");
    EXPECT_EQ(Transmit("00B0000004"), "000000009000");
    // Le 00: all 16 bytes and 6282, as our simulator answers under T=1.
    EXPECT_EQ(Transmit("00B0000000"), "00000000000000000000000000000000"
                                      "6282");
    EXPECT_TRUE(vicc.Running()) << vicc.Output();
    PcscCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;
    vicc.Stop();
    // The next test of the group finds the reader empty.
    EXPECT_TRUE(WaitFor([&] { return !CardPresent(s_pcscd->ReaderName(0)); }));
}

TEST_F(CardSimPcscLayer, BridgeServesTheSimulator)
{
    auto card = SampleCard(0);
    card->PowerOff();
    VpcdBridge bridge(*card, s_pcscd->Port(0));
    ASSERT_TRUE(bridge.Insert());
    ASSERT_TRUE(Connect(s_pcscd->ReaderName(0)));
    // pcscd chose T=0 from the ATR; the GET RESPONSE is ours to send.
    EXPECT_EQ(m_protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(Transmit("00A40804045000500100"), "6113");
    EXPECT_EQ(Transmit("00C0000013"), "62118002012C82010183025001880108"
                                      "8A01059000");
    EXPECT_EQ(Transmit("002000810431323334"), "9000");

    // A reset (vpcd sends control 2) ends the PIN's state.
    DWORD protocol = 0;
    ASSERT_EQ(PcscCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit("00200081"), "63C3");
    const auto controls = bridge.Controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), 2), controls.end())
        << ToHex(Bytes(controls.begin(), controls.end()));

    // Each command reached the card as it was sent.
    bool sawVerify = false;
    for (const Exchange& exchange : card->Log())
        sawVerify = sawVerify || ToHex(exchange.command) == "002000810431323334";
    EXPECT_TRUE(sawVerify);

    // Taken out: the handle no longer reaches a card.
    bridge.Remove();
    EXPECT_TRUE(WaitFor([&] { return Transmit("00A4000C023F00").rfind("rv ", 0) == 0; }));
}

} // namespace
} // namespace cardsim::test

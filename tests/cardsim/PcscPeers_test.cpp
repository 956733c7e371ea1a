// Peers that check the simulator without our code: pcsc_scan and
// opensc-tool (OpenSC) see the simulated card's reader, ATR, insertion and
// removal through a private pcscd and vpcd, and opensc-tool sends it APDUs
// as an independent client.
#include "cardsim/support/CardScript.h"
#include "cardsim/support/PcscGroup.h"

#include <gtest/gtest.h>

#include <cctype>

namespace cardsim::test
{
namespace
{

class CardSimPeers : public PcscGroup
{
};

// "3b:85:01:..." as opensc-tool prints an ATR.
std::string ColonHex(const Bytes& bytes)
{
    std::string out = ToHex(bytes, true);
    for (char& c : out)
        c = c == ' ' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

TEST_F(CardSimPeers, PcscScanSeesInsertionAndRemoval)
{
    if (!ToolInstalled("pcsc_scan"))
        GTEST_SKIP() << "pcsc-tools is not installed";
    auto card = SampleCard();
    card->PowerOff();
    VpcdBridge bridge(*card, s_pcscd->Port(0));
    const std::string output = s_pcscd->Folder() + "/pcsc_scan.txt";
    // Each step waits for pcsc_scan to print the one before, so a slow start
    // or a busy machine cannot let it miss the card: it lists the empty
    // reader, then the insertion, then the removal.  stdbuf makes it write
    // its lines as they come (its output is a file); -n: no ATR analysis.
    Tool scan("stdbuf", {"-oL", "pcsc_scan", "-n"}, output);
    ASSERT_TRUE(scan.Started());
    const auto printed = [&](const std::string& what, size_t from = 0)
    { return WaitFor([&] { return scan.Output().find(what, from) != std::string::npos; }); };
    ASSERT_TRUE(printed("Card removed")) << scan.Output();
    const size_t emptyAt = scan.Output().find("Card removed");
    ASSERT_TRUE(bridge.Insert());
    // pcscd powers a card it has found.
    ASSERT_TRUE(WaitFor([&] { return card->Powered(); })) << s_pcscd->Log();
    ASSERT_TRUE(printed("Card inserted", emptyAt)) << scan.Output();
    bridge.Remove();
    EXPECT_TRUE(printed("Card removed", scan.Output().find("Card inserted", emptyAt))) << scan.Output();
    scan.Stop();
    const std::string text = scan.Output();
    EXPECT_NE(text.find(s_pcscd->ReaderName(0)), std::string::npos) << text;
    EXPECT_NE(text.find(ToHex(card->Atr(), true), text.find("Card inserted", emptyAt)), std::string::npos)
        << text;
    // vpcd asked for the ATR and powered the card on.
    const auto controls = bridge.Controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), 4), controls.end());
    EXPECT_NE(std::find(controls.begin(), controls.end(), 1), controls.end());
}

TEST_F(CardSimPeers, OpenscToolListsReaderAtrAndSendsApdus)
{
    if (!ToolInstalled("opensc-tool"))
        GTEST_SKIP() << "opensc is not installed";
    auto card = SampleCard();
    card->PowerOff();
    const std::string readerName = s_pcscd->ReaderName(0);
    // A line of "opensc-tool -l": number, card Yes/No, features, name.
    auto cardShown = [&](const std::string& listing) -> std::string
    {
        const size_t at = listing.find(readerName);
        if (at == std::string::npos)
            return "?";
        const size_t begin = listing.rfind('\n', at);
        const std::string line = listing.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        return line.find("Yes") != std::string::npos  ? "Yes"
               : line.find("No") != std::string::npos ? "No"
                                                      : "?";
    };
    auto [code, listing] = Opensc({"-l"});
    ASSERT_EQ(code, 0) << listing;
    EXPECT_EQ(cardShown(listing), "No") << listing;

    VpcdBridge bridge(*card, s_pcscd->Port(0));
    ASSERT_TRUE(bridge.Insert());
    EXPECT_TRUE(WaitFor([&] { return cardShown(Opensc({"-l"}).second) == "Yes"; }));
    auto [atrCode, atr] = Opensc({"-r", "0", "-a"});
    EXPECT_EQ(atrCode, 0) << atr;
    EXPECT_NE(atr.find(ColonHex(card->Atr())), std::string::npos) << atr;

    // APDUs of opensc-tool: SELECT the MF, SELECT 2F00, READ BINARY.
    card->ClearLog();
    auto [sendCode, sent] =
        Opensc({"-r", "0", "-s", "00A4000C023F00", "-s", "00A4000C022F00", "-s", "00B0000010"});
    EXPECT_EQ(sendCode, 0) << sent;
    EXPECT_NE(sent.find("Received (SW1=0x90, SW2=0x00)"), std::string::npos) << sent;
    EXPECT_NE(sent.find("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), std::string::npos) << sent;
    bool sawRead = false;
    for (const Exchange& exchange : card->Log())
        sawRead = sawRead || (ToHex(exchange.command) == "00B0000010" &&
                              ToHex(exchange.response) == "000102030405060708090A0B0C0D0E0F9000");
    EXPECT_TRUE(sawRead);

    bridge.Remove();
    EXPECT_TRUE(WaitFor([&] { return cardShown(Opensc({"-l"}).second) == "No"; }));
}

} // namespace
} // namespace cardsim::test

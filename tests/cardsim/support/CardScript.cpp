/*
 * Builds a card with a fixed set of files and PINs and plays hex commands against it. RunScript
 * passes each step through Send, which returns the card's raw answer, and compares that with the
 * expected bytes.
 */
#include "cardsim/support/CardScript.h"

namespace cardsim::test
{

std::unique_ptr<Card> SampleCard(int protocol)
{
    auto card = std::make_unique<Card>(GenericIsoCard(protocol));
    File& mf = card->Files().Mf();
    Bytes dir(16);
    for (size_t i = 0; i < dir.size(); ++i)
        dir[i] = static_cast<uint8_t>(i);
    mf.AddTransparent(0x2F00, dir);
    File& df = mf.AddDf(0x5000, FromHex("A0 00 00 00 01 02 03"));
    // The values wrap after 255: byte 256 is 00 and the last, byte 299, is 2B.
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    df.AddTransparent(0x5001, big, 1).updateAccess = 0x81;
    df.AddRecords(0x5002, FileKind::LinearFixed, 4,
                  {FromHex("11111111"), FromHex("22222222"), FromHex("33333333")}, 2);
    df.AddTransparent(0x5003, Bytes{'s', 'e', 'c', 'r', 'e', 't'}).readAccess = 0x81;
    df.AddRecords(0x5004, FileKind::LinearVariable, 8, {Bytes{'A'}, Bytes{'B', 'B', 'B'}}, 4);
    card->AddPin(0x81, "1234").unblockReference = 0x82;
    card->AddPin(0x82, "12345678").maxLength = 8;
    card->AddPin(0x83, "1234", 3, 8, 0xFF);
    card->PowerOn();
    return card;
}

Bytes Send(Card& card, const std::string& hex)
{
    return card.Transmit(FromHex(hex));
}

void RunScript(Card& card, const std::vector<Step>& steps)
{
    // The expected text is also turned into bytes and back, so its spelling in hex does not
    // matter. EXPECT_EQ lets the later steps run after a mismatch.
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(ToHex(Send(card, steps[i].command)), ToHex(FromHex(steps[i].response)))
            << "step " << i + 1 << ": " << steps[i].command;
}

} // namespace cardsim::test

// The simulated card behind the reader interface: in process through the
// send callback, and replayed from a recorded session.
#include "cardsim/ReplayReader.h"
#include "cardsim/SimReader.h"
#include "cardsim/support/CardScript.h"

#include <gtest/gtest.h>

namespace cardsim::test
{
namespace
{

// One APDU through the reader's calling convention; the response in hex,
// "" when the exchange failed (rv holds the result).
std::string Transfer(CReader& reader, const std::string& hex, CK_RV& rv)
{
    const Bytes command = FromHex(hex);
    uint8_t response[258];
    uint64_t length = sizeof response;
    rv = reader.SessionTransmit(command.data(), command.size(), response, &length, 500);
    return rv == CKR_OK ? ToHex(Bytes(response, response + length)) : std::string();
}

TEST(CardSimReader, ServesTheCardInProcess)
{
    auto card = SampleCard(0);
    card->PowerOff();
    SimReader reader(card.get());
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = 2;
    EXPECT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(atrLength, card->Atr().size());
    atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(atr, atr + atrLength)), ToHex(card->Atr()));
    EXPECT_EQ(reader.protocol, 0u);

    // T=0 through the reader: the driver's GET RESPONSE fetches the data.
    CK_RV rv = 0;
    EXPECT_EQ(Transfer(reader, "00A40804045000500100", rv), "6113");
    EXPECT_EQ(Transfer(reader, "00C0000013", rv), "62118002012C8201018302500188010"
                                                  "88A01059000");
    // Every command was a session of its own (the handler does not hold the reader).
    EXPECT_EQ(reader.sessionsBegun, 2);
    EXPECT_EQ(reader.sessionsEnded, 2);
    EXPECT_EQ(ToHex(reader.sendBuffer.data
                        ? Bytes(reader.sendBuffer.data, reader.sendBuffer.data + reader.sendBuffer.length)
                        : Bytes{}),
              "00C0000013");

    // Taken out: no session, the token is gone.
    reader.Remove();
    EXPECT_FALSE(reader.IsCardPresent());
    EXPECT_EQ(Transfer(reader, "00A4000C023F00", rv), "");
    EXPECT_EQ(rv, CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(card->Powered());
}

TEST(CardSimReader, FoundByName)
{
    auto card = SampleCard();
    InProcessReaders::Add("UVN Test Reader 1", card.get());
    CReader* reader = ReaderCreate("UVN Test Reader 1");
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(reader->Name(), "UVN Test Reader 1");
    ASSERT_TRUE(reader->Initialize());
    CK_RV rv = 0;
    EXPECT_EQ(Transfer(*reader, "00A4000C023F00", rv), "9000");
    delete reader;
    InProcessReaders::Clear();
    // Without the kit's factory the name is no reader of ours.
    CReader* other = ReaderCreate("UVN Test Reader 1");
    EXPECT_TRUE(other == nullptr || dynamic_cast<SimReader*>(other) == nullptr);
    delete other;
}

TEST(CardSimReader, RecordedSessionReplays)
{
    auto card = SampleCard();
    card->ClearLog();
    const std::vector<std::string> commands = {"00A4080C0450005001", "00B0000004", "00200081", "0084000008"};
    std::vector<Bytes> answers;
    for (const std::string& c : commands)
        answers.push_back(Send(*card, c));
    const std::string recording = card->Recording();
    // The text form: the ATR, each command and its response.
    EXPECT_EQ(recording.substr(0, 6), "# ATR ");
    EXPECT_NE(recording.find("\n00 A4 08 0C 04 50 00 50 01\n< 90 00\n"), std::string::npos) << recording;

    ReplayReader replay(recording);
    ASSERT_TRUE(replay.Loaded());
    ASSERT_TRUE(replay.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(replay.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(atr, atr + atrLength)), ToHex(card->Atr()));
    CK_RV rv = 0;
    for (size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(Transfer(replay, commands[i], rv), ToHex(answers[i])) << commands[i];
    EXPECT_TRUE(replay.Finished());
    EXPECT_EQ(replay.Mismatch(), "");
    // Past the end: an error, noted.
    EXPECT_EQ(Transfer(replay, "00A4000C023F00", rv), "");
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_NE(replay.Mismatch().find("past the recording"), std::string::npos);

    // A command other than the recorded one fails and names both.
    ReplayReader wrong(recording);
    ASSERT_TRUE(wrong.Initialize());
    EXPECT_EQ(Transfer(wrong, "00A4080C0450005002", rv), "");
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_EQ(wrong.Mismatch(), "command 1: sent 00A4080C0450005002, recorded 00A4080C0450005001");
    EXPECT_EQ(wrong.Played(), 0u);
}

TEST(CardSimReader, SessionFormatEdges)
{
    Bytes atr;
    std::vector<Exchange> exchanges;
    // Comments, blanks and hex with separators; a response without a command is refused.
    ASSERT_TRUE(
        ReadSession("# ATR 3B:00\n; a comment\n  00 a4 00 0c 02 3f 00\r\n<90 00\n\nzz\n", atr, exchanges));
    EXPECT_EQ(ToHex(atr), "3B00");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(ToHex(exchanges[0].command), "00A4000C023F00");
    EXPECT_EQ(ToHex(exchanges[0].response), "9000");
    EXPECT_FALSE(ReadSession("# ATR 3B00\n< 9000\n", atr, exchanges));
    ReplayReader none("no session here");
    EXPECT_FALSE(none.Loaded());
}

} // namespace
} // namespace cardsim::test

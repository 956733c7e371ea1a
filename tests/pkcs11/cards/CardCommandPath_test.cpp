// The command path of the card base: APDU encoding against the simulated
// card in process, chaining, the trace lines and the time counter.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardCommandTime.h"
#include "pkcs11/cards/CardSettings.h"

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"
#include "pkcs11/cards/SimulatedCard.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Restores the card-layer settings that the tests change.
class CardPathSettings : public ::testing::Test
{
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Runs before and after each test, because the settings are process-wide and a test that stops
    // at a failed ASSERT would otherwise leave its values to the next one. The threshold of 255 is
    // what splits 600 bytes into pieces of 255, 255 and 90 in the chaining test.
    static void Reset()
    {
        CardSettings& s = CardGlobalSettings();
        s.commandChaining.store(255);
        s.calculateUsedTime.store(false);
        s.traceApduData.store(false);
    }
};

// A reader whose answers a test scripts: every command goes to the function.
class ScriptedReader : public CReader
{
public:
    using Answer = std::function<CK_RV(const Bytes& command, uint8_t* response, uint64_t* length)>;
    // The reader hands its own address to the callback as the context, so the object has to stay
    // where it was built while a card uses it. The callback is set before Initialize; m_answer and
    // sent are already constructed when this body runs.
    explicit ScriptedReader(Answer answer, uint8_t protocol = 1) : m_answer(std::move(answer))
    {
        SetSendCallback(&ScriptedReader::Send, this, protocol, 255);
        Initialize();
    }
    // Counts the commands that reached the reader, including those the script answers with an
    // error, since it is raised before the script runs.
    int sent = 0;

private:
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        // The context pointer is the one given to SetSendCallback in the constructor, which makes
        // this cast valid. The command is copied into a vector, so a script may keep or compare it
        // without caring about the caller's buffer.
        auto* reader = static_cast<ScriptedReader*>(self);
        ++reader->sent;
        return reader->m_answer(Bytes(command, command + commandLength), response, responseLength);
    }
    Answer m_answer;
};

// Builds a script that gives the same answer to every command. The text is captured by value, so
// the script outlives the argument. On entry the length is the room in the response buffer, on
// return the size of the answer; when the room is too small, neither the buffer nor the length is
// changed.
ScriptedReader::Answer Respond(const std::string& hex)
{
    return [hex](const Bytes&, uint8_t* response, uint64_t* length)
    {
        const Bytes bytes = FromHex(hex);
        if (*length < bytes.size())
            return static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL);
        std::copy(bytes.begin(), bytes.end(), response);
        *length = bytes.size();
        return static_cast<CK_RV>(CKR_OK);
    };
}

// A command line shown without data ends after the header and is followed
// by the answer line.
#define NEXT_LINE "\n     -> "

// Expected hex text for a run of equal bytes, two digits per byte: Filled(2) gives 5A5A. The
// default matches the fill byte of the test data below.
std::string Filled(size_t count, uint8_t byte = 0x5A)
{
    return ToHex(Bytes(count, byte));
}

using CardCommandPath = CardPathSettings;

// Calls BuildAndTransmit directly, because SendCommand would split the 256-byte and 300-byte cases
// into chained pieces at the threshold of 255 and the extended form would not be seen.
TEST_F(CardCommandPath, EncodesLcAndLeByLengthAndProtocol)
{
    struct Case
    {
        const char* name;
        int protocol;
        size_t dataLength;
        bool output;
        // Serves both as the size of the output buffer and as the expected length passed in; it
        // has no effect when output is false, since null pointers are passed then.
        uint64_t le;
        std::string sent;
    };
    // Lengths up to 255 take one byte. From 256 on, Lc is a 00 followed by two bytes, high byte
    // first: 256 is 00 01 00 and 300 is 00 01 2C. Le follows the form of Lc, so 20 is 14 after a
    // short Lc, while 300 is 012C after an extended one. Some literals are split in the middle of
    // a number; the compiler joins them again.
    const Case cases[] = {
        {"Lc 255 is one byte", 1, 255, false, 0, "00D60000FF" + Filled(255)},
        {"Lc 256 is extended", 1, 256, false, 0,
         "00D6000000010"
         "0" +
             Filled(256)},
        {"Le 256 without data is 00", 1, 0, true, 256, "00B0000000"},
        {"Le 20 without data", 0, 0, true, 20, "00B0000014"},
        {"T=1 with data carries Le", 1, 5, true, 20, "00D6000005" + Filled(5) + "14"},
        {"T=0 with data has no Le", 0, 5, true, 20, "00D6000005" + Filled(5)},
        {"two-byte Le after an extended Lc", 1, 300, true, 300,
         "00D600000001"
         "2C" +
             Filled(300) + "012C"},
        {"T=0 extended without Le", 0, 300, true, 300,
         "00D600000001"
         "2C" +
             Filled(300)},
        {"no data and no output", 1, 0, false, 0, "00D60000"},
    };
    for (const Case& c : cases)
    {
        SimulatedCard sim(c.protocol);
        CCard card(&sim.reader);
        const Bytes data(c.dataLength, 0x5A);
        Bytes output(c.le);
        uint64_t outputLength = c.le;
        uint16_t sw = 0;
        // Reading without data uses B0 and everything else D6, so the case with neither data nor
        // output is sent as D6 with the bare four-byte header.
        const uint8_t ins = c.dataLength == 0 && c.output ? 0xB0 : 0xD6;
        ASSERT_EQ(card.BuildAndTransmit(0x00, ins, 0x00, 0x00, c.dataLength ? data.data() : nullptr,
                                        c.dataLength, c.output ? output.data() : nullptr,
                                        c.output ? &outputLength : nullptr, &sw, 500),
                  CKR_OK)
            << c.name;
        ASSERT_EQ(sim.Sent().size(), 1u) << c.name;
        EXPECT_EQ(sim.Sent()[0], c.sent) << c.name;
        const Bytes answer = sim.card->Log()[0].response;
        // Guards the index below: with fewer than two bytes, size() - 2 would wrap around, as the
        // size is unsigned.
        ASSERT_GE(answer.size(), 2u);
        // The status word is the last two bytes of the answer, high byte first: 90 00 becomes
        // 0x9000. The simulator's own log is the reference, so the test does not depend on which
        // status the simulated card chooses for each command.
        EXPECT_EQ(sw, answer[answer.size() - 2] << 8 | answer.back()) << c.name;
        EXPECT_EQ(card.lastStatusWord, sw) << c.name;
    }
}

TEST_F(CardCommandPath, ResponseDataIsCutToTheExpectedLength)
{
    // A selected file of the simulator read through T=1: the data comes
    // back, the status word apart.
    SimulatedCard sim(1);
    CCard card(&sim.reader);
    uint16_t sw = 0;
    const Bytes mf = FromHex("3F00");
    ASSERT_EQ(card.SendCommand(0x00, 0xA4, 0x00, 0x0C, mf.data(), mf.size(), nullptr, nullptr, &sw, 500),
              CKR_OK);
    EXPECT_EQ(sw, 0x9000);

    // Fewer bytes than expected: the length says how many came.
    ScriptedReader reader(Respond("01026282"));
    CCard scripted(&reader);
    // Prefilled with EE so that the check below can tell untouched bytes from written ones: two
    // data bytes arrive and the last two must still be EE.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint64_t outLength = sizeof out;
    ASSERT_EQ(scripted.BuildAndTransmit(0x00, 0xB0, 0, 0, nullptr, 0, out, &outLength, &sw, 500), CKR_OK);
    EXPECT_EQ(outLength, 2u);
    EXPECT_EQ(ToHex(Bytes(out, out + 4)), "0102EEEE");
    EXPECT_EQ(sw, 0x6282);
    // The room offered to the reader is Le + 2: a longer answer is the
    // reader's error, not an overrun.
    ScriptedReader longer(Respond("01020304059000"));
    CCard overrun(&longer);
    // The previous call lowered the length to 2, so it is set back to 4. The room is then 4 + 2 =
    // 6 bytes, one less than the seven-byte answer.
    outLength = sizeof out;
    EXPECT_EQ(overrun.BuildAndTransmit(0x00, 0xB0, 0, 0, nullptr, 0, out, &outLength, &sw, 500),
              CKR_BUFFER_TOO_SMALL);
}

TEST_F(CardCommandPath, LongDataIsChainedUnlessChainingIsOff)
{
    const Bytes data(600, 0x5A);
    // Both protocols are run because they differ in the last piece: T=1 appends Le there, T=0
    // leaves it out.
    for (int protocol : {0, 1})
    {
        SimulatedCard sim(protocol);
        CCard card(&sim.reader);
        uint8_t out[16];
        uint64_t outLength = 10;
        uint16_t sw = 0;
        ASSERT_EQ(
            card.SendCommand(0x00, 0xD6, 0x01, 0x02, data.data(), data.size(), out, &outLength, &sw, 500),
            CKR_OK);
        // 600 bytes make 255 + 255 + 90. Class bit 10 marks a piece that has more to follow, so
        // the last one goes back to 00. P1 and P2 are repeated in each piece. The length of the
        // last piece, 90, is 5A in hex and merely looks like the fill byte. Le is 0A, from
        // outLength, and appears in the final piece alone.
        const std::vector<std::string> expected = {"10D60102FF" + Filled(255), "10D60102FF" + Filled(255),
                                                   "00D601025A" + Filled(90) + (protocol == 1 ? "0A" : "")};
        EXPECT_EQ(sim.Sent(), expected) << "T=" << protocol;
        const Bytes last = sim.card->Log().back().response;
        EXPECT_EQ(sw, last[last.size() - 2] << 8 | last.back()) << "the status word of the last piece";
    }

    // noChaining: one extended APDU.
    SimulatedCard sim(1);
    CCard card(&sim.reader);
    card.noChaining = 1;
    uint8_t out[16];
    uint64_t outLength = 10;
    uint16_t sw = 0;
    ASSERT_EQ(card.SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), data.size(), out, &outLength, &sw, 500),
              CKR_OK);
    // 600 is 0x0258, so Lc is 00 02 58 and, the form being extended, the Le of 10 takes two bytes,
    // 00 0A.
    EXPECT_EQ(sim.Sent(), std::vector<std::string>{"00D6000000025"
                                                   "8" +
                                                   Filled(600) + "000A"});

    // A threshold of 0 chains nothing either.
    card.noChaining = 0;
    CardGlobalSettings().commandChaining.store(0);
    sim.card->ClearLog();
    ASSERT_EQ(card.SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), data.size(), nullptr, nullptr, &sw, 500),
              CKR_OK);
    EXPECT_EQ(sim.Sent().size(), 1u);

    // Beyond 0xFFFF bytes nothing is sent.
    std::vector<uint8_t> huge(0x10000);
    card.noChaining = 1;
    // Emptying the log makes the check for an empty Sent() below speak of this call alone.
    sim.card->ClearLog();
    TraceCapture trace;
    EXPECT_EQ(card.SendCommand(0x00, 0xD6, 0, 0, huge.data(), huge.size(), nullptr, nullptr, &sw, 500),
              CKR_DEVICE_ERROR);
    EXPECT_TRUE(sim.Sent().empty());
    EXPECT_TRUE(trace.Contains("Card - Too much data (65536 bytes)"));
}

// The 600 bytes would need three pieces. The second fails, so a count of two shows that the third
// was not attempted, and the reader's error code must come back unchanged.
TEST_F(CardCommandPath, ATransportErrorEndsTheChain)
{
    int calls = 0;
    ScriptedReader reader(
        [&calls](const Bytes&, uint8_t* response, uint64_t* length) -> CK_RV
        {
            if (++calls == 2)
                return CKR_DEVICE_REMOVED;
            response[0] = 0x90;
            response[1] = 0x00;
            *length = 2;
            return CKR_OK;
        });
    CCard card(&reader);
    const Bytes data(600, 1);
    uint16_t sw = 0;
    EXPECT_EQ(card.SendCommand(0x00, 0xD6, 0, 0, data.data(), data.size(), nullptr, nullptr, &sw, 500),
              CKR_DEVICE_REMOVED);
    EXPECT_EQ(reader.sent, 2);
}

TEST_F(CardCommandPath, ShortAnswersAndReaderFailures)
{
    TraceCapture trace;
    // A single byte cannot hold a status word, so the exchange fails although the reader itself
    // reported success, and the card's last status word reads 0.
    ScriptedReader oneByte(Respond("90"));
    CCard card(&oneByte);
    uint16_t sw = 0xFFFF;
    EXPECT_EQ(card.SendCommand(0x00, 0xA4, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("Card - Illegal response from card"));
    EXPECT_EQ(card.lastStatusWord, 0);

    ScriptedReader failing([](const Bytes&, uint8_t*, uint64_t*) -> CK_RV { return CKR_DEVICE_ERROR; });
    CCard failed(&failing);
    EXPECT_EQ(failed.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("     -> reader error (0 ms)"));

    // No card: the session cannot begin.
    SimulatedCard sim(1);
    // The card is taken out before the command is sent, so the failure comes from starting the
    // session, with a code of its own, and not from the transport.
    sim.reader.Remove();
    CCard gone(&sim.reader);
    EXPECT_EQ(gone.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(trace.Contains("Reader - Failed to lock"));
}

TEST_F(CardCommandPath, TraceShowsDataOnlyOfTraceableCommands)
{
    // Six data bytes and the status word 9000. The data starts with a pattern that none of the
    // commands contains, so finding C0FFEE in the trace can only mean that answer data was shown.
    ScriptedReader reader(Respond("C0FFEE0011229000"));
    CCard card(&reader);
    struct Case
    {
        const char* command;
        bool detailed;
        // A piece of the expected trace: five header bytes, Lc included, set apart by spaces, then
        // the data run together. Where it ends in NEXT_LINE, the answer must follow directly,
        // which proves that nothing was printed after the header.
        const char* commandLine;
        const char* hiddenCommandData; // null: the data is shown
        // Judged apart from the command data: a decipher command may show what was sent while its
        // answer stays hidden.
        bool answerData;
    };
    // The instruction byte alone does not decide. 2A with 9E 9A shows its answer, 2A with 80 86
    // does not, and 22 changes with the class byte between 00 and 80. A new rule for what is
    // traced needs a row for both settings of detailed.
    const Case cases[] = {
        // PIN commands: five header bytes, also with detailed tracing.
        {"00200081083132333435363738", false, "   00 20 00 81 08 " NEXT_LINE, "3132", false},
        {"00200081083132333435363738", true, "   00 20 00 81 08 " NEXT_LINE, "3132", false},
        {"00240081083132333435363738", true, "   00 24 00 81 08 ", "3132", false},
        {"002C0081083132333435363738", true, "   00 2C 00 81 08 ", "3132", false},
        // SELECT shows its data; ISO-class MSE and PSO theirs, proprietary
        // class only with detailed tracing.
        {"00A4000C023F00", false, "   00 A4 00 0C 02 3F00", nullptr, true},
        {"002241B606800102840181", false, "   00 22 41 B6 06 800102840181", nullptr, true},
        {"802241B606800102840181", false, "   80 22 41 B6 06 " NEXT_LINE, "800102", false},
        {"802241B606800102840181", true, "   80 22 41 B6 06 800102840181", nullptr, true},
        {"002A9E9A03AABBCC", false, "   00 2A 9E 9A 03 AABBCC", nullptr, true},
        // File contents only with detailed tracing.
        {"00D6000003010203", false, "   00 D6 00 00 03 " NEXT_LINE, "010203", false},
        {"00D6000003010203", true, "   00 D6 00 00 03 010203", nullptr, true},
        {"00B0000000", false, "   00 B0 00 00 00 ", nullptr, false},
        {"00B0000000", true, "   00 B0 00 00 00 ", nullptr, true},
        // The plain text of a decipher never reaches the trace.
        {"002A80860381AABB", false, "   00 2A 80 86 03 81AABB", nullptr, false},
        {"002A80860381AABB", true, "   00 2A 80 86 03 81AABB", nullptr, false},
    };
    for (const Case& c : cases)
    {
        CardGlobalSettings().traceApduData.store(c.detailed);
        // A fresh capture for each row, since the checks for absent text would otherwise trip over
        // data rightly shown by an earlier row.
        TraceCapture trace;
        uint8_t response[64];
        uint64_t length = sizeof response;
        const Bytes command = FromHex(c.command);
        ASSERT_EQ(card.Transmit(command.data(), command.size(), response, &length, 500), CKR_OK);
        const std::string all = trace.All();
        EXPECT_NE(all.find(c.commandLine), std::string::npos)
            << c.command << " detailed " << c.detailed << "\n"
            << all;
        if (c.hiddenCommandData)
        {
            EXPECT_EQ(all.find(c.hiddenCommandData), std::string::npos) << c.command << "\n" << all;
        }
        // The length in brackets counts the whole answer even when its data is hidden: 0x08 stands
        // beside a lone 9000 too.
        const char* answer =
            c.answerData ? "     -> C0FFEE0011229000 (0x08) (0 ms)" : "     -> 9000 (0x08) (0 ms)";
        EXPECT_NE(all.find(answer), std::string::npos) << c.command << " detailed " << c.detailed << "\n"
                                                       << all;
        // The other form must be missing as well: no shortened line when the data is shown, and no
        // trace of the data when it is hidden.
        EXPECT_EQ(all.find(c.answerData ? "     -> 9000 " : "C0FFEE"), std::string::npos) << c.command;
    }

    // A command the driver marks as carrying key parts (or answering with a
    // secret) shows neither its data nor its answer's, detailed or not.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    // The mark is a state of the card object that the test sets before the exchange and clears
    // itself afterwards. Detailed tracing is on here, so the mark has to win over the setting.
    card.sensitiveCommand = 1;
    const Bytes keyParts = FromHex("00DA01020411223344");
    uint8_t response[64];
    uint64_t length = sizeof response;
    ASSERT_EQ(card.Transmit(keyParts.data(), keyParts.size(), response, &length, 500), CKR_OK);
    card.sensitiveCommand = 0;
    EXPECT_NE(trace.All().find("   00 DA 01 02 04 " NEXT_LINE), std::string::npos) << trace.All();
    EXPECT_FALSE(trace.Contains("11223344"));
    EXPECT_FALSE(trace.Contains("C0FFEE"));
    EXPECT_TRUE(trace.Contains("     -> 9000 (0x08)"));
}

TEST_F(CardCommandPath, LongCommandsAreTracedUpTo272Bytes)
{
    CardGlobalSettings().traceApduData.store(true);
    ScriptedReader reader(Respond("9000"));
    CCard card(&reader);
    Bytes command = FromHex("00D6000000012C");
    // Four header bytes, three bytes of extended Lc (00 01 2C, which is 300) and 300 data bytes,
    // 307 in all and so past the limit.
    command.resize(7 + 300, 0xAB);
    TraceCapture trace;
    uint8_t response[8];
    uint64_t length = sizeof response;
    ASSERT_EQ(card.Transmit(command.data(), command.size(), response, &length, 500), CKR_OK);
    // The trace sets five bytes apart as the header, so the fifth is the leading 00 of the
    // extended Lc, and its other two bytes, 01 2C, open the data part. Bytes 5 to 271 follow, 267
    // of them, which makes 272 with the header.
    const std::string line = "   00 D6 00 00 00 " + ToHex(Bytes(command.begin() + 5, command.begin() + 272));
    EXPECT_TRUE(trace.Contains(line));
    // The next byte of the command is AB, so one more AB in the trace would mean that the cut came
    // too late.
    EXPECT_FALSE(trace.Contains(line + "AB"));
}

TEST_F(CardCommandPath, TimingAddsToTheCardTimeCounter)
{
    ScriptedReader reader(
        [](const Bytes&, uint8_t* response, uint64_t* length) -> CK_RV
        {
            // A sleep lasts at least the time asked for, which is why the counter is checked
            // against a lower bound of 3 and not an exact value.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            response[0] = 0x90;
            response[1] = 0x00;
            *length = 2;
            return CKR_OK;
        });
    CCard card(&reader);
    uint16_t sw = 0;
    // The counter is shared by the whole process, so earlier tests may have added to it.
    CardCommandTimeReset();
    ASSERT_EQ(card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_OK);
    EXPECT_EQ(CardCommandTimeGet(), 0u) << "timing off";
    CardGlobalSettings().calculateUsedTime.store(true);
    ASSERT_EQ(card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_OK);
    EXPECT_GE(CardCommandTimeGet(), 3u);

    // The counter is 64-bit: it does not wrap at 2^32 milliseconds.
    CardCommandTimeReset();
    // 0xFFFFFFFF + 2 is 0x100000001; a 32-bit counter would show 1.
    CardCommandTimeAdd(0xFFFFFFFFull);
    CardCommandTimeAdd(2);
    EXPECT_EQ(CardCommandTimeGet(), 0x100000001ull);
    CardCommandTimeReset();

    // Every exchange ends the validity of a fetched challenge.
    card.SetChallengeValid(true);
    ASSERT_EQ(card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_OK);
    EXPECT_FALSE(card.IsChallengeValid());
}

// A driver's table: 9000 is success.
class MappingCard : public CCard
{
public:
    using CCard::CCard;
    // SendHexCommand returns what this mapping makes of the status word. The base class turns even
    // 9000 into a failure, so success can be seen only through an override like this one.
    CK_RV CheckStatusWord(uint16_t sw) override { return sw == 0x9000 ? CKR_OK : CKR_DEVICE_ERROR; }
};

TEST_F(CardCommandPath, HexCommandsGoDownTheSamePath)
{
    SimulatedCard sim(1);
    MappingCard card(&sim.reader);
    // Spaces and tabs are skipped, and the text holds no Lc: the bytes after the four-byte header
    // are counted and the length is put in, so 3F 00 goes out as 02 3F 00.
    EXPECT_EQ(card.SendHexCommand(" 00 A4 00 0C\t3F 00 "), CKR_OK);
    EXPECT_EQ(card.SendHexCommand("00A4000C1234"), CKR_DEVICE_ERROR) << "file not found, mapped";
    // Four bytes alone are sent as a bare header, without Lc or Le. The expected result is derived
    // from the simulator's logged answer, so either outcome is accepted as long as the mapping
    // agrees.
    const CK_RV headerOnly = card.SendHexCommand("00B00000");
    const Bytes answer = sim.card->Log().back().response;
    EXPECT_EQ(headerOnly, answer == FromHex("9000") ? CKR_OK : CKR_DEVICE_ERROR);
    EXPECT_EQ(sim.Sent(), (std::vector<std::string>{"00A4000C023F00", "00A4000C021234", "00B00000"}));
    sim.card->ClearLog();
    // In turn: a header of three bytes, a character that is no hex digit, an odd number of digits,
    // empty text, and a 0x prefix. Each is refused before anything reaches the card.
    for (const char* bad : {"00A400", "00A4000Z", "00A4000C0", "", "0xA4000C"})
        EXPECT_EQ(card.SendHexCommand(bad), CKR_FUNCTION_FAILED) << bad;
    EXPECT_TRUE(sim.Sent().empty());

    // The base maps every status word to a failure.
    CCard plain(&sim.reader);
    // The command does go out, as the count below shows; the failure comes from mapping the
    // answer, unlike the malformed texts above.
    EXPECT_EQ(plain.SendHexCommand("00A4000C3F00"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(sim.Sent().size(), 1u);
}

} // namespace

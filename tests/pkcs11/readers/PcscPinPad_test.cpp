// PIN pads behind the PC/SC reader: the features answer, the structures of
// the verify and modify calls (set against pcsc-lite's own definitions in
// reader.h), the start/finish exchange with its key polling and progress,
// and the status words of the pad.
#include "pkcs11/readers/CReaderPCSC.h"

#include "foundation/helper/TempState.h"
#include "pkcs11/readers/ReaderPcscFixture.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <reader.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace readertest;
using Bytes = std::vector<uint8_t>;

// Control codes the fake reader offers, one per feature.
constexpr uint32_t kCode[8] = {0,          0x42330001, 0x42330002, 0x42330003,
                               0x42330004, 0x42330005, 0x42330006, 0x42330007};

// One entry of the features answer: tag, length and the control code with its highest byte first,
// so tag 6 gives 06 04 42 33 00 06. The length byte can be set wrong on purpose; four code bytes
// follow in any case.
Bytes Feature(uint8_t tag, uint32_t code, uint8_t length = 4)
{
    return {tag,
            length,
            static_cast<uint8_t>(code >> 24),
            static_cast<uint8_t>(code >> 16),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code)};
}

Bytes Features(std::initializer_list<uint8_t> tags)
{
    Bytes all;
    for (uint8_t tag : tags)
    {
        // kCode ends at 7, so higher tags get a computed code, for example 0x4233000C for tag 12.
        const Bytes entry = Feature(tag, tag < 8 ? kCode[tag] : 0x42330000u + tag);
        all.insert(all.end(), entry.begin(), entry.end());
    }
    return all;
}

// Builds the bytes the pad should receive from pcsc-lite's own structure, which makes that header,
// and not the reader's code, the measure.
template <typename T> Bytes StructBytes(const T& s, const Bytes& apdu)
{
    // abData is an open array at the end: the APDU follows the fixed part.
    Bytes out(reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + sizeof s);
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
}

// A trace text followed by a PC/SC code as the traces write it.
std::string Hex(const char* text, unsigned long code)
{
    // "%.8lX" pads to eight digits, giving "0x" and the digits as the trace writes them.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%.8lX", code);
    return text + std::string(hex);
}

// The progress value that each key poll found in the local configuration
// ([Temp] ProgressDigits; -1 when the key is missing).
std::vector<int64_t> g_progress;
// Takes the place of the pause between key polls. It keeps the test from really waiting and uses
// the moment to note which progress another process would read from the configuration.
void RecordProgress(uint32_t milliseconds)
{
    EXPECT_EQ(milliseconds, 333u);
    int64_t digits = -1;
    HelperGetProgressDigits(&digits);
    g_progress.push_back(digits);
}

// Adds a private temporary folder to the PC/SC reader fixture. The progress is published through
// the local configuration file, so that file has to be one the test owns.
class ReaderPinPadTest : public ReaderPcscTest
{
protected:
    void SetUp() override
    {
        ReaderPcscTest::SetUp();
        ASSERT_FALSE(m_dir.Path().empty());
        m_env.Set("TEMP", m_dir.Path());
        // Points the local configuration into the folder, so the progress key is written there and
        // not into the file of the user running the tests.
        m_env.Set("uvnconfiglocal", m_dir / "local.cfg");
        ReaderGlobalSettings().checkPinPad = true;
        // Loaded() does not look at this entry, and most tests here depend on it.
        ASSERT_NE(m_fake.pushControl, nullptr);
        g_progress.clear();
    }

    // A connected reader whose features answer is the given bytes.
    void Connect(const Bytes& features, const std::string& lines = "[Language]\r\nID=0x0407\r\n")
    {
        // Set before the reader is opened, because the features are asked for on the way through
        // this method, and the outcome is kept in the reader.
        m_fake.setControl(CM_IOCTL_GET_FEATURE_REQUEST, features.data(), features.size());
        Make(false, kReader, lines);
        ASSERT_TRUE(m_reader->BeginSession());
        uint8_t atr[64];
        uint64_t length = sizeof atr;
        ASSERT_EQ(m_reader->Open(atr, &length, nullptr, 0), CKR_OK);
    }

    // Returns the bytes last sent with a control code and, on request, how often that code was
    // called. The fake keeps counting across table rows, so callers compare two readings and do
    // not expect absolute numbers.
    Bytes Input(uint32_t code, unsigned* calls = nullptr)
    {
        Bytes input(512);
        size_t length = input.size();
        const unsigned n = m_fake.controlInput(code, input.data(), &length);
        if (calls)
            *calls = n;
        input.resize(length);
        return input;
    }

    // The progress key as stored now, -1 when missing.
    static int64_t Progress()
    {
        int64_t digits = -1;
        CConfig config;
        // A configuration that cannot be opened gives -2, to keep it apart from the -1 of a
        // missing key, which is what the tests expect after an exchange.
        if (config.OpenLocal(0, false) != CKR_OK)
            return -2;
        char text[32];
        if (config.GetString("Temp", "ProgressDigits", text, sizeof text, false) != CKR_OK)
            return -1;
        HelperGetProgressDigits(&digits);
        return digits;
    }

    // Declared ahead of m_env, so the folder outlives the object that pointed the variables into
    // it.
    ScopedTempFolder m_dir;
    ScopedEnvironment m_env;
};

// A pad counts as present if it offers the direct verify (6), or start, finish and key polling (1,
// 2 and 5) together. The table also covers malformed answers, which leave the reader usable but
// without a pad.
TEST_F(ReaderPinPadTest, FeaturesAnswer)
{
    // Six bytes in total, so the answer passes the check on multiples of 6 and fails on its length
    // byte of 5 instead of 4.
    Bytes longEntry = Feature(6, kCode[6], 5);
    // Two good entries of 6 bytes and a stray one: 13 bytes, and the whole answer is rejected, the
    // good entries included.
    Bytes thirteen = Features({6, 1});
    thirteen.push_back(0);
    Bytes firstWins = Feature(6, 0x11111111);
    const Bytes laterDirect = Feature(6, 0x22222222);
    firstWins.insert(firstWins.end(), laterDirect.begin(), laterDirect.end());
    struct Row
    {
        const char* what;
        Bytes answer;
        bool pinPad;
        uint32_t direct;
        const char* trace;
    };
    const Row rows[] = {
        {"direct only", Features({6}), true, kCode[6], "PCSC - Check pin pad ... TRUE"},
        {"start, finish and keys", Features({1, 2, 5}), true, 0,
         "PCSC - Verify commands: 42330001 42330002 00000000"},
        {"all seven", Features({1, 2, 3, 4, 5, 6, 7}), true, kCode[6],
         "PCSC - Modify commands: 42330003 42330004 42330007"},
        {"no key polling", Features({1, 2, 7}), false, 0, "PCSC - Check pin pad ... FALSE"},
        {"wrong entry length ignored", longEntry, false, 0, "PCSC - Check pin pad ... FALSE"},
        {"unknown tags ignored", Features({8, 12}), false, 0, "PCSC - Check pin pad ... FALSE"},
        {"13 bytes", thirteen, false, 0, "PCSC - Bad features returned (13 not multiple of 6 bytes)"},
        {"empty", Bytes{}, false, 0, "PCSC - No features response"},
        {"the first entry of a tag counts", firstWins, true, 0x11111111, "PCSC - Check pin pad ... TRUE"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        TraceCapture trace;
        Connect(row.answer);
        EXPECT_EQ(m_reader->pinPadPresent, row.pinPad ? 1 : 0);
        // A feature that was not offered has the control code 0.
        EXPECT_EQ(m_reader->PinPadControl(6), row.direct);
        EXPECT_TRUE(trace.Contains(row.trace)) << trace.All();
        m_reader->EndSession();
        m_reader.reset();
        // The next row needs a new connection, because the features are asked for while
        // connecting.
        PcscResetForTests();
    }

    // A failing request, and the setting switched off (no request at all).
    m_fake.pushResult("SCardControl", static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE));
    {
        TraceCapture trace;
        Connect(Features({6}));
        EXPECT_EQ(m_reader->pinPadPresent, 0);
        EXPECT_TRUE(trace.Contains(Hex("PCSC - No features '", SCARD_E_UNSUPPORTED_FEATURE))) << trace.All();
        m_reader->EndSession();
        m_reader.reset();
        PcscResetForTests();
    }
    ReaderGlobalSettings().checkPinPad = false;
    unsigned before = 0;
    unsigned after = 0;
    // Earlier rows have already raised this counter, so it is read before and after. Equal values
    // show that no request was sent although the fake would have answered it.
    Input(CM_IOCTL_GET_FEATURE_REQUEST, &before);
    Connect(Features({6}));
    Input(CM_IOCTL_GET_FEATURE_REQUEST, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(m_reader->pinPadPresent, 0);
    EXPECT_EQ(m_reader->PinPadControl(6), 0u);
}

// Sends verify and modify commands through the direct features and compares every byte the fake
// received with a structure filled in from pcsc-lite's header, followed by the APDU.
TEST_F(ReaderPinPadTest, StructuresMatchPcscLiteDefinitions)
{
    struct Row
    {
        bool modify;
        bool format2;
        uint16_t pinBlock;
        uint16_t pinDigits;
        size_t apduLength;
        // Expected fields.
        uint8_t blockString;
        uint8_t lengthFormat; // verify only
        uint8_t newOffset;    // modify only
        uint16_t maxExtra;
    };
    // The last column derives from pinDigits: the high byte is kept and the low byte is held to at
    // most 8, so 0x040E becomes 0x0408 and 0x0C0F becomes 0x0C08, while 0x0106 stays. Zero stands
    // for 0x0408. The block size is likewise held to 8 when taken from the APDU: 25 - 5 would be
    // 20. An explicit pinBlock of 0x0310 gives block size 0x10 and length format 3.
    const Row rows[] = {
        // ASCII, block from the APDU: 13 - 5 = 8 bytes, new PIN at 4.
        {false, false, 0, 0x040E, 13, 8, 0, 0, 0x0408},
        {true, false, 0, 0x040E, 13, 8, 0, 4, 0x0408},
        // Format 2: 14 - 6 = 8, with the length nibble.
        {false, true, 0, 0, 14, 0x48, 4, 0, 0x0408},
        {true, true, 0, 0x0608, 21, 8, 0, 7, 0x0608},
        // A longer APDU still asks for at most an 8-byte block.
        {false, false, 0, 0x0106, 25, 8, 0, 0, 0x0106},
        // The card's block size: low byte block, high byte length format.
        {false, false, 0x0310, 0x0C0F, 21, 0x10, 3, 0, 0x0C08},
        {true, false, 0x0310, 0, 21, 0x10, 0, 0, 0x0408},
    };
    // The fixed parts must contain no padding and no room for the data array, otherwise the APDU
    // would not follow directly in the expected bytes.
    static_assert(sizeof(PIN_VERIFY_STRUCTURE) == 19 && sizeof(PIN_MODIFY_STRUCTURE) == 24);
    Connect(Features({6, 7}));
    const uint16_t language = PcscGetSettings().pinPadLanguage;
    EXPECT_EQ(language, 0x0407);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << (row.modify ? "modify" : "verify") << (row.format2 ? " format 2" : "") << " block "
                     << row.pinBlock << " apdu " << row.apduLength);
        Bytes apdu(row.apduLength);
        // Every byte differs from its neighbours, so a shifted or shortened APDU cannot compare
        // equal.
        for (size_t i = 0; i < apdu.size(); ++i)
            apdu[i] = static_cast<uint8_t>(0xA0 + i);
        const uint8_t ok[] = {0x90, 0x00};
        // The answer is queued for the one code the command should use: 7 for a modify, 6 for a
        // verify.
        m_fake.pushControl(kCode[row.modify ? 7 : 6], ok, sizeof ok);
        m_reader->pinBlock = row.pinBlock;
        m_reader->pinDigits = row.pinDigits;
        m_reader->pinPadFlags =
            static_cast<uint8_t>((row.modify ? READER_PINPAD_CHANGE : READER_PINPAD_VERIFY) |
                                 (row.format2 ? READER_PINPAD_FORMAT2 : 0));
        uint8_t response[16];
        uint64_t length = sizeof response;
        ASSERT_EQ(m_reader->Transmit(apdu.data(), apdu.size(), response, &length, 0), CKR_OK);

        Bytes expected;
        if (!row.modify)
        {
            PIN_VERIFY_STRUCTURE s;
            // Fields not set below are thereby expected to be zero in what the reader sends.
            std::memset(&s, 0, sizeof s);
            s.bmFormatString = row.format2 ? 0x89 : 0x82;
            s.bmPINBlockString = row.blockString;
            s.bmPINLengthFormat = row.lengthFormat;
            s.wPINMaxExtraDigit = row.maxExtra;
            s.bEntryValidationCondition = 2;
            s.bNumberMessage = 0xFF;
            s.wLangId = language;
            // Counts the APDU alone, without the 19 bytes in front of it.
            s.ulDataLength = static_cast<uint32_t>(apdu.size());
            expected = StructBytes(s, apdu);
        }
        else
        {
            PIN_MODIFY_STRUCTURE s;
            std::memset(&s, 0, sizeof s);
            s.bmFormatString = row.format2 ? 0x01 : 0x02;
            s.bmPINBlockString = row.blockString;
            s.bInsertionOffsetNew = row.newOffset;
            s.wPINMaxExtraDigit = row.maxExtra;
            s.bConfirmPIN = 3;
            s.bEntryValidationCondition = 2;
            s.bNumberMessage = 3;
            s.wLangId = language;
            s.ulDataLength = static_cast<uint32_t>(apdu.size());
            expected = StructBytes(s, apdu);
        }
        EXPECT_EQ(Input(kCode[row.modify ? 7 : 6]), expected);
    }
}

// Runs the exchange made of START, key polls and FINISH. Each row scripts the pad's keys and
// states the progress visible before each poll, the final status and the code the caller gets.
TEST_F(ReaderPinPadTest, StartFinishPollsKeysAndPublishesProgress)
{
    CReaderPCSC::SetSleepForTests(&RecordProgress);
    struct Row
    {
        bool modify;
        std::vector<Bytes> keys; // one GET_KEY_PRESSED answer per poll
        Bytes finish;
        CK_RV result;
        // ProgressDigits at each poll.
        std::vector<int64_t> progress;
    };
    // Progress is noted before each poll, so a value shows the keys of the polls before it. Row
    // one: 0, one digit gives 1, three more 4, backspace 3, clear 0. In a modify each finished
    // entry adds 256 and starts the digits again at 0: 0x0D ends the first entry (256), 0x0E the
    // second (512), the empty answer changes nothing, and the last 0x0D completes the third. 0x1B
    // and 0x40 end the polling at once.
    const Row rows[] = {
        // Digits, backspace, clear, then enter: one entry completes a verify.
        {false,
         {{0x2B}, {0x2B, 0x2B, 0x2B}, {0x08}, {0x0A}, {0x2B, 0x2B, 0x0D}},
         {0x90, 0x00},
         CKR_OK,
         {0, 1, 4, 3, 0}},
        // A modify has three entries (old, new, confirmation).
        {true, {{0x2B, 0x0D}, {0x2B, 0x2B, 0x0E}, {}, {0x0D}}, {0x90, 0x00}, CKR_OK, {0, 256, 512, 512}},
        // Cancel and time-out end the exchange early; the pad says why.
        {false, {{0x2B}, {0x1B, 0x2B}}, {0x64, 0x01}, CKR_CANCEL, {0, 1}},
        {true, {{0x2B, 0x0D, 0x40}}, {0x64, 0x00}, CKR_CANCEL, {0}},
        // Backspace without a digit changes nothing.
        {false, {{0x08, 0x2B}, {0x0D}}, {0x63, 0xC1}, CKR_PIN_INCORRECT, {0, 1}},
    };
    // DIRECT is offered too: start/finish is preferred.
    Connect(Features({1, 2, 3, 4, 5, 6, 7}));
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << (row.modify ? "modify" : "verify") << " " << row.keys.size() << " polls");
        g_progress.clear();
        const unsigned tagStart = row.modify ? 3 : 1;
        const unsigned tagFinish = row.modify ? 4 : 2;
        // One queued answer per poll; the reader must stop asking after the last one.
        for (const Bytes& keys : row.keys)
            m_fake.pushControl(kCode[5], keys.data(), keys.size());
        const uint8_t started[] = {0x00};
        // START answers with no data: the length is 0 and the array merely supplies a valid
        // pointer.
        m_fake.pushControl(kCode[tagStart], started, 0);
        m_fake.pushControl(kCode[tagFinish], row.finish.data(), row.finish.size());
        unsigned starts = 0;
        unsigned finishes = 0;
        unsigned directs = 0;
        Input(kCode[tagStart], &starts);
        Input(kCode[tagFinish], &finishes);
        // The direct feature is on offer as well, and its counter must not move.
        Input(kCode[row.modify ? 7 : 6], &directs);
        unsigned polls = 0;
        Input(kCode[5], &polls);

        const uint8_t apdu[13] = {0x00, 0x20, 0x00, 0x81, 0x08};
        uint8_t response[8] = {};
        uint64_t length = sizeof response;
        m_reader->pinPadFlags = row.modify ? READER_PINPAD_CHANGE : READER_PINPAD_VERIFY;
        EXPECT_EQ(m_reader->Transmit(apdu, sizeof apdu, response, &length, 0), row.result);
        // For the other results the caller gets the translated code, and the contents of the
        // buffer are not checked.
        if (row.result == CKR_OK)
        {
            EXPECT_EQ(Bytes(response, response + length), row.finish);
        }
        EXPECT_EQ(g_progress, row.progress);
        unsigned now = 0;
        // START carries the same structure as the direct call: 19 + 13 = 32 bytes for a verify, 24
        // + 13 = 37 for a modify.
        EXPECT_EQ(Input(kCode[tagStart], &now).size(), (row.modify ? 24u : 19u) + sizeof apdu);
        EXPECT_EQ(now, starts + 1);
        Input(kCode[tagFinish], &now);
        EXPECT_EQ(now, finishes + 1);
        EXPECT_TRUE(Input(kCode[tagFinish]).empty()) << "FINISH takes no input";
        Input(kCode[row.modify ? 7 : 6], &now);
        EXPECT_EQ(now, directs);
        Input(kCode[5], &now);
        EXPECT_EQ(now, polls + row.keys.size());
        // The progress is closed afterwards.
        EXPECT_EQ(Progress(), -1);
    }

    // A failing poll ends the exchange without FINISH.
    unsigned finishes = 0;
    Input(kCode[2], &finishes);
    m_fake.pushResult("SCardControl", SCARD_S_SUCCESS); // START
    // The queue is used up in order: START takes the success, and the first key poll meets the
    // removed card.
    m_fake.pushResult("SCardControl", static_cast<LONG>(SCARD_E_NO_SMARTCARD));
    const uint8_t apdu[13] = {0x00, 0x20, 0x00, 0x81, 0x08};
    uint8_t response[8];
    uint64_t length = sizeof response;
    m_reader->pinPadFlags = READER_PINPAD_VERIFY;
    TraceCapture trace;
    EXPECT_EQ(m_reader->Transmit(apdu, sizeof apdu, response, &length, 0), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains(Hex("PCSC - Failed to call pin pad: '", SCARD_E_NO_SMARTCARD))) << trace.All();
    unsigned now = 0;
    Input(kCode[2], &now);
    // After a failed poll the exchange is given up without FINISH, yet the progress key must still
    // be removed, as checked next.
    EXPECT_EQ(now, finishes);
    EXPECT_EQ(Progress(), -1);
}

// The published number is the entry times 256 plus the digits typed. A reader of the key can
// therefore split it again, as long as the digits stay within one byte.
TEST_F(ReaderPinPadTest, ProgressValues)
{
    CReaderPCSC::ReportPinPadProgress(2, 5);
    EXPECT_EQ(Progress(), 2 * 256 + 5);
    CReaderPCSC::ReportPinPadProgress(1, 0x1FF); // digits take the low byte
    EXPECT_EQ(Progress(), 256 + 0xFF);
    // The highest entry value is the signal to remove the key, not a progress of its own.
    CReaderPCSC::ReportPinPadProgress(0xFFFFFFFFu, 0);
    EXPECT_EQ(Progress(), -1);
}

// Pad errors arrive as status words in an otherwise successful control call. The table shows which
// of them become PKCS #11 errors and which are handed to the caller unchanged.
TEST_F(ReaderPinPadTest, PadStatusWords)
{
    struct Row
    {
        Bytes answer;
        CK_RV result;
        const char* trace;
    };
    // 63 C0 means locked, while 63 C2 is an ordinary wrong PIN; 63 00 is no retry counter and
    // passes through. An unlisted 64 xx counts as a cancel, with its number in the trace. An
    // answer of fewer than two bytes cannot hold a status word and fails.
    const Row rows[] = {
        {{0x63, 0xC0}, CKR_PIN_LOCKED, "'PIN INCORRECT'"},
        {{0x63, 0xC2}, CKR_PIN_INCORRECT, "'PIN INCORRECT'"},
        {{0x64, 0x00}, CKR_CANCEL, "'TIMEOUT'"},
        {{0x64, 0x01}, CKR_CANCEL, "'CANCEL'"},
        {{0x64, 0x02}, CKR_PIN_INVALID, "'NOT EQUAL'"},
        {{0x64, 0x03}, CKR_PIN_LEN_RANGE, "'BAD LENGTH'"},
        {{0x64, 0x7F}, CKR_CANCEL, "pin pad: 0x7F"},
        {{0x69, 0x83}, CKR_PIN_LOCKED, "'PIN LOCKED'"},
        {{0x6B, 0x80}, CKR_DEVICE_ERROR, "'BAD PARAMETER'"},
        {{0x90, 0x00}, CKR_OK, nullptr},
        {{0x63, 0x00}, CKR_OK, nullptr},
        {{0x61, 0x10, 0x90, 0x00}, CKR_OK, nullptr},
        {{0x90}, CKR_FUNCTION_FAILED, "PCSC - Bad pin pad response"},
        {{}, CKR_FUNCTION_FAILED, "PCSC - Bad pin pad response"},
    };
    Connect(Features({6}));
    const uint8_t apdu[13] = {0x00, 0x20, 0x00, 0x81, 0x08};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.answer.size() << " bytes, result " << std::hex << row.result);
        m_fake.pushControl(kCode[6], row.answer.data(), row.answer.size());
        uint8_t response[8] = {};
        uint64_t length = sizeof response;
        TraceCapture trace;
        m_reader->pinPadFlags = READER_PINPAD_VERIFY;
        EXPECT_EQ(m_reader->Transmit(apdu, sizeof apdu, response, &length, 0), row.result);
        if (row.trace)
        {
            EXPECT_TRUE(trace.Contains(row.trace)) << trace.All();
        }
        if (row.result == CKR_OK)
        {
            // On success the caller receives the complete answer, with any data in front of the
            // status word.
            EXPECT_EQ(Bytes(response, response + length), row.answer);
        }
    }
    // A longer answer is cut to the caller's room.
    const uint8_t longer[] = {1, 2, 3, 4, 5, 0x90, 0x00};
    m_fake.pushControl(kCode[6], longer, sizeof longer);
    uint8_t response[3];
    uint64_t length = sizeof response;
    m_reader->pinPadFlags = READER_PINPAD_VERIFY;
    ASSERT_EQ(m_reader->Transmit(apdu, sizeof apdu, response, &length, 0), CKR_OK);
    // Seven bytes arrive but there is room for three: the call succeeds, and the length comes back
    // as 3.
    EXPECT_EQ(Bytes(response, response + length), Bytes({1, 2, 3}));
    // Modify with only a verify feature: nothing to call.
    m_reader->pinPadFlags = READER_PINPAD_CHANGE;
    length = sizeof response;
    TraceCapture trace;
    // The pad offers feature 6 alone, and a PIN change is not sent through the verify code
    // instead. It fails with the same trace text as a pad call that the driver refuses.
    EXPECT_EQ(m_reader->Transmit(apdu, sizeof apdu, response, &length, 0), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains(Hex("PCSC - Failed to call pin pad: '", SCARD_E_UNSUPPORTED_FEATURE)))
        << trace.All();
}

} // namespace

// The CT-API reader against the test driver of tests/ctapi (a terminal with
// a keypad over a simulated CardOS card, written from the CT-BCS terminal
// commands), loaded by path as a configured entry names it.
#include "pkcs11/readers/CReaderCTAPI.h"

#include "cardsim/Bytes.h"
#include "cardsim/cardos/CardOsCard.h"
#include "foundation/config/CConfig.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "support/TraceCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

const std::string kDriver = CTAPI_TEST_DRIVER;

class ReaderCtapiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"UVN_TEST_CTAPI_IMAGE", "UVN_TEST_CTAPI_INFO", "UVN_TEST_CTAPI_UNITS",
                                 "UVN_TEST_CTAPI_REQUEST", "UVN_TEST_CTAPI_KEYS", "CTAPI_DEBUG"})
            unsetenv(name);
        ReaderResetSettings();
        ReaderGlobalSettings().checkPinPad = true;
        // The driver stays loaded across the test so that its log is one.
        m_driver = dlopen(kDriver.c_str(), RTLD_NOW);
        ASSERT_NE(m_driver, nullptr) << dlerror();
        Log();
    }
    void TearDown() override
    {
        m_reader.reset();
        CtapiFreeConfiguration();
        ReaderResetSettings();
        if (m_driver)
            dlclose(m_driver);
    }

    // The commands the terminal got since the last call, one hex line each
    // ("01:" terminal commands, "00:" card APDUs).
    std::string Log()
    {
        auto log = reinterpret_cast<std::string* (*)()>(dlsym(m_driver, "UvnTestCtapiLog"));
        return log ? *log() : "no log";
    }

    CReaderCTAPI& Make(const std::string& entry = "1,2," + kDriver)
    {
        m_reader = std::make_unique<CReaderCTAPI>(entry.c_str());
        return *m_reader;
    }

    // A keypad command for the APDU; the terminal command as the log has it.
    std::string Keypad(bool modify, const std::string& apdu, uint8_t flags, CK_RV* rv, cardsim::Bytes* answer)
    {
        CReaderCTAPI& reader = *m_reader;
        Log();
        const cardsim::Bytes command = cardsim::FromHex(apdu);
        uint8_t response[16];
        uint64_t length = sizeof response;
        reader.pinPadFlags =
            static_cast<uint8_t>(flags | (modify ? READER_PINPAD_CHANGE : READER_PINPAD_VERIFY));
        *rv = reader.Transmit(command.data(), command.size(), response, &length, 0);
        EXPECT_EQ(reader.pinPadFlags, 0);
        answer->assign(response, response + length);
        const std::string log = Log();
        return log.substr(0, log.find('\n'));
    }

    void* m_driver = nullptr;
    std::unique_ptr<CReaderCTAPI> m_reader;
};

std::vector<std::string> Names()
{
    uint64_t size = 0;
    std::vector<std::string> names;
    if (ReaderListNames(nullptr, &size) != CKR_OK)
        return names;
    std::vector<char> buffer(size);
    if (ReaderListNames(buffer.data(), &size) != CKR_OK)
        return names;
    for (const char* name = buffer.data(); *name; name += std::strlen(name) + 1)
        names.emplace_back(name);
    return names;
}

TEST_F(ReaderCtapiTest, ConfiguredEntriesUpToTheFirstMissingOneAreListed)
{
    struct Case
    {
        const char* settings;
        std::vector<std::string> listed;
    } cases[] = {
        {"[SmartCardReader CTAPI]\r\n1=1,1,a.so\r\n2=2,1,b.so\r\n4=4,1,d.so\r\n", {"1,1,a.so", "2,1,b.so"}},
        {"[SmartCardReader CTAPI]\r\nEnable=0\r\n1=1,1,a.so\r\n", {}},
        {"[SmartCardReader CTAPI]\r\n2=2,1,b.so\r\n", {}},
    };
    for (const Case& c : cases)
    {
        const std::string text = std::string("[SmartCardReader PCSC]\r\nEnable=0\r\n") + c.settings;
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text.data(), text.size()), CKR_OK);
        TraceCapture trace;
        CtapiLoadConfiguration(&config);
        EXPECT_EQ(Names(), c.listed) << c.settings;
        EXPECT_EQ(trace.Contains("CTAPI - Configured: '4,1,d.so'"), false);
    }
    // Debug switches the exchange trace on for the readers made later.
    EXPECT_EQ(std::getenv("CTAPI_DEBUG"), nullptr);
    const std::string debug = "[SmartCardReader PCSC]\r\nEnable=0\r\n[SmartCardReader CTAPI]\r\nDebug=1\r\n";
    CConfig config;
    ASSERT_EQ(config.OpenMemory(debug.data(), debug.size()), CKR_OK);
    CtapiLoadConfiguration(&config);
    ASSERT_NE(std::getenv("CTAPI_DEBUG"), nullptr);
    EXPECT_STREQ(std::getenv("CTAPI_DEBUG"), "1");
    unsetenv("CTAPI_DEBUG");
    PcscResetForTests();
}

TEST_F(ReaderCtapiTest, EntriesNameTerminalPortAndLibrary)
{
    char library[260] = {};
    uint16_t terminal = 0;
    uint16_t port = 0;
    EXPECT_TRUE(CtapiParseReaderEntry("1,2,/lib/x.so", library, sizeof library, &terminal, &port));
    EXPECT_EQ(terminal, 1);
    EXPECT_EQ(port, 2);
    EXPECT_STREQ(library, "/lib/x.so");
    EXPECT_FALSE(CtapiParseReaderEntry("1,/lib/x.so", library, sizeof library, &terminal, &port));
    // A library too long for the buffer is not copied, cut or otherwise.
    char small[4] = "old";
    EXPECT_TRUE(CtapiParseReaderEntry("3,4,/lib/x.so", small, sizeof small, nullptr, nullptr));
    EXPECT_STREQ(small, "old");

    // The result names go into the caller's buffers: one text never
    // changes under another reader's call.
    char first[48];
    char second[48];
    CtapiErrorName(-8, first, sizeof first);
    CtapiErrorName(-128, second, sizeof second);
    EXPECT_STREQ(first, "-8, CT_ERR_CT");
    EXPECT_STREQ(second, "-128, CT_ERR_HTSI");
    EXPECT_STREQ(CtapiErrorName(-5, first, sizeof first), "-5");
}

TEST_F(ReaderCtapiTest, NamesAndVersionComeFromTheManufacturerObject)
{
    struct Case
    {
        const char* info;
        const char* name;
        const char* manufacturer;
        unsigned major;
        unsigned minor;
    } cases[] = {
        // "ABCD " "XYZ  " "V1.23"
        {"460F414243442058595A202056312E32339000", "ABCD  XYZ 2", "ABCD ", 1, 23},
        // "UVNSM" "PAD10" "X1.23", then "1.2.3"
        {"460F55564E534D504144313058312E32339000", "UVNSM PAD10 2", "UVNSM", 0, 0},
        {"460F55564E534D5041443130312E322E339000", "UVNSM PAD10 2", "UVNSM", 1, 23},
        // A length byte that does not match, a short answer: the dummy.
        {"461055564E534D504144313056312E32339000", "KRUVN DUMMY 2", "KRUVN", 1, 0},
        {"460455564E539000", "KRUVN DUMMY 2", "KRUVN", 1, 0},
    };
    for (const Case& c : cases)
    {
        setenv("UVN_TEST_CTAPI_INFO", c.info, 1);
        CReaderCTAPI& reader = Make();
        ASSERT_TRUE(reader.Initialize()) << c.info;
        EXPECT_STREQ(reader.Name(), c.name);
        EXPECT_STREQ(reader.Manufacturer(), c.manufacturer);
        EXPECT_EQ(reader.versionMajor, c.major) << c.info;
        EXPECT_EQ(reader.versionMinor, c.minor) << c.info;
        EXPECT_TRUE(reader.pinPadPresent);
        m_reader.reset();
    }
    // Initialisation reset the terminal, then asked for the two objects;
    // the driver's own log was switched off.
    Make().Initialize();
    const std::string log = Log();
    EXPECT_NE(log.find("logs off\n01:2011000000\n01:2013004600\n01:2013008100\n"), std::string::npos) << log;
}

TEST_F(ReaderCtapiTest, InitialisationFailures)
{
    TraceCapture trace;
    EXPECT_FALSE(Make("1,2,/nonexistent/libct.so").Initialize());
    EXPECT_TRUE(trace.Contains("CTAPI - Failed to load library '/nonexistent/libct.so'"));
    // Port 7 is refused by the driver's CT_init.
    EXPECT_FALSE(Make("1,7," + kDriver).Initialize());
    EXPECT_TRUE(trace.Contains("CTAPI - Function CT_init failed (-10, CT_ERR_TRANS)"));
    EXPECT_FALSE(m_reader->Ready());
    // Functional units without 90 00.
    setenv("UVN_TEST_CTAPI_UNITS", "810101", 1);
    EXPECT_FALSE(Make().Initialize());
    EXPECT_TRUE(trace.Contains("CTAPI - Bad data status response"));
    // The failed reader closed its terminal: a new one opens it again.
    unsetenv("UVN_TEST_CTAPI_UNITS");
    EXPECT_TRUE(Make().Initialize());
    // Without CheckPinPad the keypad is not used.
    ReaderGlobalSettings().checkPinPad = false;
    m_reader.reset();
    EXPECT_TRUE(Make().Initialize());
    EXPECT_FALSE(m_reader->pinPadPresent);
}

TEST_F(ReaderCtapiTest, OpenPresenceAndTransmit)
{
    struct Case
    {
        const char* request;
        const char* resetLine;
    } cases[] = {{"", nullptr}, {"status", "01:2011010100"}};
    for (const Case& c : cases)
    {
        setenv("UVN_TEST_CTAPI_REQUEST", c.request, 1);
        CReaderCTAPI& reader = Make();
        ASSERT_TRUE(reader.Initialize());
        Log();
        EXPECT_TRUE(reader.IsCardPresent());
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        // The card's answer-to-reset, without the terminal's status bytes.
        EXPECT_EQ(cardsim::Bytes(atr, atr + atrLength), cardsim::CardOsCard(5).atr);
        const std::string log = Log();
        EXPECT_EQ(log.find("2011010100") != std::string::npos, c.resetLine != nullptr) << log;
        EXPECT_TRUE(reader.IsCardPresent());

        // SELECT of the MF by the card; a response buffer too small for the
        // answer is never written past.
        const cardsim::Bytes select = cardsim::FromHex("00A40000023F00");
        uint8_t response[258];
        uint64_t length = sizeof response;
        ASSERT_EQ(reader.Transmit(select.data(), select.size(), response, &length, 0), CKR_OK);
        // The card's own answer: the FCI waits for GET RESPONSE.
        ASSERT_EQ(length, 2u);
        EXPECT_EQ(response[0], 0x61);
        auto small = std::make_unique<uint8_t[]>(1);
        uint64_t smallLength = 1;
        EXPECT_EQ(reader.Transmit(select.data(), select.size(), small.get(), &smallLength, 0),
                  CKR_DEVICE_ERROR);
        EXPECT_EQ(smallLength, 0u);
        // An ATR buffer too small: refused, not cut.
        uint8_t shortAtr[4];
        uint64_t shortLength = sizeof shortAtr;
        TraceCapture trace;
        EXPECT_EQ(reader.Open(shortAtr, &shortLength, nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_TRUE(trace.Contains("CTAPI - Buffer too small"));
        EXPECT_EQ(reader.UnlockPinPad(), CKR_FUNCTION_NOT_SUPPORTED);
        m_reader.reset();
    }
}

TEST_F(ReaderCtapiTest, EmptySlotHasNoCardToOpen)
{
    setenv("UVN_TEST_CTAPI_REQUEST", "empty", 1);
    CReaderCTAPI& reader = Make();
    ASSERT_TRUE(reader.Initialize());
    EXPECT_FALSE(reader.IsCardPresent());
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    TraceCapture trace;
    EXPECT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(atrLength, 0u);
    EXPECT_TRUE(trace.Contains("CTAPI - No answer-to-reset (2 bytes)"));
    // A reader that never initialised does nothing.
    CReaderCTAPI unused(("1,2," + kDriver).c_str());
    EXPECT_EQ(unused.Open(atr, &atrLength, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(unused.IsCardPresent());
}

TEST_F(ReaderCtapiTest, KeypadCommandsCarryTheTemplate)
{
    // The card's PIN 81 is 123456 (cardos-pkcs15/image.txt).
    setenv("UVN_TEST_CTAPI_IMAGE", "cardos-pkcs15/image.txt", 1);
    setenv("UVN_TEST_CTAPI_KEYS", "999999;999999;123456;cancel;timeout;123456/1234", 1);
    CReaderCTAPI& reader = Make();
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    const std::string format2 = "0020008108"
                                "24FFFFFFFFFFFFFF";
    const std::string plain = "0020008108"
                              "FFFFFFFFFFFFFFFF";
    struct Case
    {
        bool modify;
        std::string apdu;
        uint8_t flags;
        std::string command;
        CK_RV rv;
        std::string answer;
    } cases[] = {
        // 13 bytes starting 24 FF: length nibble 4, position 7; a wrong
        // PIN comes back as the card's word with result 0.
        {false, format2, READER_PINPAD_FORMAT2,
         "01:201801001452"
         "0F"
         "4007" +
             format2 + "80010A",
         CKR_OK, "63C2"},
        {false, format2, 0,
         "01:201801001452"
         "0F"
         "4107" +
             format2 + "80010A",
         CKR_OK, "63C1"},
        // FF FF: no length field, position 6; the right PIN as typed.
        {false, "0020008106FFFFFFFFFFFF", 0,
         "01:201801001252"
         "0D"
         "0106"
         "0020008106FFFFFFFFFFFF80010A",
         CKR_OK, "9000"},
        {false, plain, 0,
         "01:201801001452"
         "0F"
         "0106" +
             plain + "80010A",
         CKR_CANCEL, "6401"},
        {false, plain, READER_PINPAD_FORMAT2,
         "01:201801001452"
         "0F"
         "0006" +
             plain + "80010A",
         CKR_CANCEL, "6400"},
    };
    for (const Case& c : cases)
    {
        CK_RV rv = 0;
        cardsim::Bytes answer;
        EXPECT_EQ(Keypad(c.modify, c.apdu, c.flags, &rv, &answer), c.command);
        EXPECT_EQ(rv, c.rv) << c.command;
        EXPECT_EQ(cardsim::ToHex(answer), c.answer) << c.command;
    }
    // A change of 21 bytes: the new PIN's block begins 8 data bytes after
    // the old one's, past the 2L byte in format 2.
    struct Change
    {
        std::string apdu;
        std::string positions;
    } changes[] = {{"0024008110"
                    "24FFFFFFFFFFFFFF"
                    "24FFFFFFFFFFFFFF",
                    "40070F"},
                   {"0024008110"
                    "FFFFFFFFFFFFFFFF"
                    "FFFFFFFFFFFFFFFF",
                    "00060E"}};
    for (const Change& c : changes)
    {
        CK_RV rv = 0;
        cardsim::Bytes answer;
        const std::string command = Keypad(true, c.apdu, READER_PINPAD_FORMAT2, &rv, &answer);
        EXPECT_EQ(command, "01:201901001D52"
                           "18" +
                               c.positions + c.apdu + "80010A");
        EXPECT_EQ(answer.size(), 2u);
    }
}

TEST_F(ReaderCtapiTest, DebugTraceHidesPins)
{
    setenv("CTAPI_DEBUG", "3", 1);
    CReaderCTAPI& reader = Make();
    ASSERT_TRUE(reader.Initialize());
    EXPECT_NE(Log().find("logs on"), std::string::npos);
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    TraceCapture trace;
    const cardsim::Bytes verify = cardsim::FromHex("0020008106313233343536");
    uint8_t response[8];
    uint64_t length = sizeof response;
    ASSERT_EQ(reader.Transmit(verify.data(), verify.size(), response, &length, 0), CKR_OK);
    EXPECT_TRUE(trace.Contains("CTAPI - Send: 01 00 02  0020008106 ...")) << trace.All();
    EXPECT_FALSE(trace.Contains("313233343536"));
    EXPECT_TRUE(trace.Contains("CTAPI - Receive: "));
}

} // namespace

/*
 * Runs the logon and logoff notification helpers against loadable test libraries and compares what
 * arrived there with what was passed in. A recording library writes its arguments to the file
 * named in LOGON_RECORD_FILE, and the tests read that file back as text. The second fixture adds a
 * cached card server process, so that user, PIN and domain come from items stored under a card
 * number, and a push makes the server do the call. Captured trace output shows how each call ended
 * and that the password text stays out of it.
 */
#include "client/CardLogon.h"
#include "der/crypto/CachedCardClient.h"
#include "platform/support/TestEnvironment.h"
#include "support/CachedCardServer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace
{

const std::string kRecording = std::string(CLIENT_MODULES_DIR) + "/logonrecord.so";
const std::string kThrowing = std::string(CLIENT_MODULES_DIR) + "/logonthrow.so";

// UTF-16LE bytes of a text in hex, as the recording library writes them.
std::string Utf16Hex(const std::u16string& text)
{
    std::string hex;
    char pair[5];
    for (char16_t unit : text)
    {
        std::snprintf(pair, sizeof pair, "%02x%02x", unit & 0xFF, unit >> 8);
        hex += pair;
    }
    return hex;
}

std::string Counted(const char* name, const std::u16string& text)
{
    // Both numbers are the size in bytes without a terminator: "CORP" as domain gives "domain 8 8
    // 43004f0052005000", an empty text "domain 0 0 NULL".
    const size_t bytes = text.size() * 2;
    return std::string(name) + " " + std::to_string(bytes) + " " + std::to_string(bytes) + " " +
           (text.empty() ? "NULL" : Utf16Hex(text));
}

class CardLogon : public ::testing::Test
{
protected:
    CardLogon() { m_environment.Set("LOGON_RECORD_FILE", m_record); }

    std::string Record(bool wait = false) const
    {
        // With wait, polls up to 200 times with 10 ms between, about two seconds, until the file
        // has text. Without it a single read decides, and a missing file reads as empty.
        for (int i = 0; i < (wait ? 200 : 1); ++i)
        {
            std::ifstream in(m_record);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (!text.empty() || !wait)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    ScopedTempFolder m_folder;
    // Built from m_folder, so it has to stay declared after it.
    const std::string m_record = m_folder / "record.txt";
    ScopedEnvironment m_environment;
};

TEST_F(CardLogon, TheLibraryGetsCountedUtf16TextsAndTheNumbers)
{
    // A null and an empty domain must arrive alike, and numbers left out of the parameters count
    // as 0: "5" becomes "5 0 0".
    const struct
    {
        const char* domain;
        const char* user;
        const char* password;
        std::u16string domain16, user16, password16;
        const char* parameters;
        const char* numbers;
    } cases[] = {
        {"CORP", "alice", "1234", u"CORP", u"alice", u"1234", "1,2,300", "1 2 300"},
        {nullptr, "b\xc3\xbc", "p\xe2\x82\xac", u"", u"b\u00fc", u"p\u20ac", "5", "5 0 0"},
        {"", "u", "p", u"", u"u", u"p", nullptr, "0 0 0"},
    };
    for (const auto& c : cases)
    {
        TraceCapture trace;
        ASSERT_EQ(
            HelperSendLogonInfo(c.domain, c.user, c.password, kRecording.c_str(), "Notify", c.parameters),
            0u);
        // The whole file is compared, so a record of the row before must have been replaced, not
        // appended to.
        EXPECT_EQ(Record(), "type 2\n" + Counted("domain", c.domain16) + "\n" + Counted("user", c.user16) +
                                "\n" + Counted("password", c.password16) + "\nnumbers " + c.numbers + "\n");
        // The trace counts the bytes of the narrow text: "1234" is 4 here but 8 in the record.
        EXPECT_TRUE(
            trace.Contains("Helper - Password: " + std::to_string(std::strlen(c.password)) + " bytes"));
        // Searched with its quotes, because a password as short as "p" also occurs in ordinary
        // trace words.
        EXPECT_EQ(trace.All().find(std::string("'") + c.password + "'"), std::string::npos);
        EXPECT_TRUE(trace.Contains("Helper - Send logon information ... OK"));
    }
}

TEST_F(CardLogon, FailuresAreReportedAndAThrowingLibraryLeavesTheProcess)
{
    {
        TraceCapture trace;
        // The exception has to end inside the helper and become a return code; if it escaped, the
        // test would fail here.
        EXPECT_EQ(HelperSendLogonInfo("d", "u", "p", kThrowing.c_str(), "Notify", nullptr),
                  LOGON_NOTIFY_FAILED);
        EXPECT_TRUE(trace.Contains("Helper - Exception"));
        EXPECT_TRUE(trace.Contains("Helper - Send logon information ... FAILED"));
    }
    {
        TraceCapture trace;
        EXPECT_EQ(HelperSendLogonInfo("d", "u", "p", (m_folder / "none.so").c_str(), "Notify", nullptr),
                  LOGON_NOTIFY_FAILED);
        EXPECT_TRUE(trace.Contains("Helper - Failed to load"));
    }
    {
        TraceCapture trace;
        // This library does load, so the failure comes from the function lookup alone.
        EXPECT_EQ(HelperSendLogoffInfo(kRecording.c_str(), "Missing", nullptr), LOGON_NOTIFY_FAILED);
        EXPECT_TRUE(trace.Contains("Helper - Failed to get function"));
    }
    {
        m_environment.Set("LOGON_RECORD_RESULT", "0x1234");
        TraceCapture trace;
        // A code returned by the library itself reaches the caller unchanged instead of becoming
        // LOGON_NOTIFY_FAILED.
        EXPECT_EQ(HelperSendLogonInfo("d", "u", "p", kRecording.c_str(), "Notify", nullptr), 0x1234u);
        EXPECT_TRUE(trace.Contains("Helper - Failed to call logon notify (0x1234)"));
    }
    // The library name may hold environment strings.
    m_environment.Set("LOGON_RECORD_RESULT", "0");
    m_environment.Set("LOGON_TEST_DIR", CLIENT_MODULES_DIR);
    EXPECT_TRUE(HelperSendCommand("-send logoff -library %LOGON_TEST_DIR%/logonrecord.so -function Logoff"));
    EXPECT_EQ(Record(), "logoff 0 0\n");
    EXPECT_FALSE(HelperSendCommand("-send logoff -function Logoff"));
}

class CardLogonServer : public CardLogon
{
protected:
    // Declared before the server, so the settings are in place when its process starts and outlast
    // it.
    CachedCardSettings m_settings;
    CachedCardServerProcess m_server;

    static std::string Item(const char* number, uint32_t item)
    {
        char text[100];
        // The marker keeps an item that is not stored apart from one stored as empty text.
        return HelperCachedCardGetText(number, item, text, sizeof text) ? text : "<none>";
    }
};

TEST_F(CardLogonServer, SetStoresOnlyTheGivenItemsAndSendUsesThem)
{
    ASSERT_TRUE(m_server.Running());
    TraceCapture trace;
    EXPECT_TRUE(HelperSetLogonCommand("-set logon -number 123 -user u"));
    EXPECT_EQ(Item("123", CACHED_CARD_USER), "u");
    EXPECT_EQ(Item("123", CACHED_CARD_PIN), "<none>");
    EXPECT_EQ(Item("123", CACHED_CARD_DOMAIN), "<none>");
    // Without a cached PIN nothing is called.
    EXPECT_FALSE(
        HelperSendCommand(("-send logon -library " + kRecording + " -function Notify -number 123").c_str()));
    // The folder is new for each test, so an empty record proves that the library was not called.
    EXPECT_EQ(Record(), "");
    EXPECT_FALSE(HelperSetLogonCommand("-set logon -user u"));

    EXPECT_TRUE(HelperSetLogonCommand("-set logon -number 123 -domain D -user u -password s3cr3t"));
    // The upper-case LOGON checks that the command word is matched without regard to case.
    EXPECT_TRUE(HelperSendCommand(
        ("-send LOGON -library " + kRecording + " -function Notify -number 123 -parameters 1,0,30").c_str()));
    EXPECT_EQ(Record(), "type 2\n" + Counted("domain", u"D") + "\n" + Counted("user", u"u") + "\n" +
                            Counted("password", u"s3cr3t") + "\nnumbers 1 0 30\n");
    EXPECT_EQ(trace.All().find("s3cr3t"), std::string::npos) << trace.All();
}

TEST_F(CardLogonServer, PushMakesTheServerCallTheLibrary)
{
    ASSERT_TRUE(m_server.Running());
    ASSERT_TRUE(HelperSetCardInformation("77", nullptr, "pushed", "9876"));
    ASSERT_TRUE(HelperPushLogonCommand(
        ("-push logon -number 77 -library " + kRecording + " -function Notify -parameters 0,1,5").c_str()));
    // The server process wrote the record with its cached items.
    EXPECT_EQ(Record(true), "type 2\n" + Counted("domain", u"") + "\n" + Counted("user", u"pushed") + "\n" +
                                Counted("password", u"9876") + "\nnumbers 0 1 5\n");
    EXPECT_TRUE(HelperDumpCachedCards());
}

} // namespace

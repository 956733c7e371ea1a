// PIN failure events: the mapping of result codes to event ids, types and
// insertion strings, read back from the event log's record file, the user's
// SID, the report command and its route through the administration
// dispatcher, and the registration of the event source.
#include "foundation/helper/EventLog.h"

#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperTestFolder.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/UserNames.h"
#include "platform/EventLog.h"
#include "platform/Security.h"
#include "platform/support/RegistryValues.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// One line of the record file, its fields unescaped.
struct EventRecord
{
    // In the order of the line, where the number of strings stands between the SID and the
    // strings, and the message comes last.
    std::string source, type, category, id, sid;
    std::vector<std::string> strings;
    std::string message;
};

// Turns \t and \n into the characters they stand for and gives another escaped character as
// itself, so a doubled backslash becomes one. A single backslash at the very end has nothing to
// escape and is kept.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] == '\\' && i + 1 < field.size())
        {
            const char next = field[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        }
        else
            out += field[i];
    }
    return out;
}

// Splits a line at its tabs before unescaping the fields. In the other order a tab inside a text
// would look like a field border. With three strings a line has ten fields: the strings are 6 to 8
// and the message is 9.
std::vector<EventRecord> ReadRecords(const std::string& path)
{
    std::vector<EventRecord> records;
    std::istringstream lines(ReadWholeFile(path));
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(Unescape(line.substr(start, tab - start)));
        fields.push_back(Unescape(line.substr(start)));
        EXPECT_GE(fields.size(), 7u) << line;
        // The fixed fields are read by index, so a short line is reported and left out.
        if (fields.size() < 7)
            continue;
        EventRecord record{fields[0], fields[1], fields[2], fields[3], fields[4], {}, fields.back()};
        const size_t count = std::stoul(fields[5]);
        EXPECT_EQ(fields.size(), 7 + count) << line;
        // Taken by position between the count and the message, so the strings are still filled
        // when the count disagrees and the check above has failed.
        record.strings.assign(fields.begin() + 6, fields.end() - 1);
        records.push_back(record);
    }
    return records;
}

// Knows slot 3 and fails for others, which gives the tests both outcomes of a serial number
// lookup.
bool SerialOfSlot(uint32_t slot, char* buffer, size_t size)
{
    return slot == 3 && CopyAnswer("CARD-0003", buffer, size);
}

// Answers with the name of an account that is meant not to exist, so that the search for its SID
// fails.
bool UnknownPrincipal(char* buffer, size_t size)
{
    return CopyAnswer("no-such-account-uvn@EXAMPLE.ORG", buffer, size);
}

class EventLogTest : public HelperFolderTest
{
protected:
    // Sends the event records and the registry to paths under m_dir, so the tests read back what
    // they wrote themselves.
    void SetUp() override
    {
        HelperFolderTest::SetUp();
        m_events = m_dir + "/events.txt";
        SetVariable(EVENTLOG_FILE_VARIABLE, m_events);
        SetVariable("UVN_REGISTRY", m_dir + "/registry");
    }
    void TearDown() override
    {
        // Both functions are set for the whole process and would still answer in the tests that
        // follow.
        EventLogSetSerialNumberSource(nullptr);
        HelperSetPrincipalNameFunction(nullptr);
        HelperFolderTest::TearDown();
    }
    std::vector<EventRecord> Events() const { return ReadRecords(m_events); }

    std::string m_events;
};

TEST_F(EventLogTest, ResultCodesChooseTheEventAndItsMessage)
{
    // The event ids do not follow the order of the results: 160, 164, 161 and 162 give 1 to 4.
    // Without -result the event is information, while -result 0 has the same id but the type
    // error. For that id the message begins with the -info text in place of a fixed sentence.
    const struct
    {
        const char* command;
        const char* type;
        const char* id;
        const char* firstLine;
    } cases[] = {
        {"-result 160", "error", "C0000001", "Password is incorrect. (E6)"},
        {"-result 164", "error", "C0000002", "Password is locked. (E9)"},
        {"-result 161", "error", "C0000003", "Password is invalid. (E7)"},
        {"-result 162", "error", "C0000004", "Password too short or too long. (E8)"},
        {"", "information", "40000005", "note"},
        {"-result 0", "error", "40000005", "note"},
    };
    for (const auto& c : cases)
    {
        // The log is appended to, so the records of the row before have to go for the count of one
        // to hold.
        std::remove(m_events.c_str());
        EventLogReportCommand(
            (std::string("-report -eventlog ") + c.command + " -app firefox-bin -number 0815 -info note")
                .c_str());
        const auto events = Events();
        ASSERT_EQ(events.size(), 1u) << c.command;
        const EventRecord& event = events[0];
        EXPECT_EQ(event.source, ProductIdentityAgentName());
        EXPECT_EQ(event.type, c.type) << c.command;
        EXPECT_EQ(event.id, c.id) << c.command;
        EXPECT_EQ(event.category, "0");
        // The note is among the strings even where the message does not show it.
        EXPECT_EQ(event.strings, (std::vector<std::string>{"firefox-bin", "0815", "note"})) << c.command;
        EXPECT_EQ(event.message,
                  std::string(c.firstLine) + "\nApplication: firefox-bin\nCard serial number: 0815")
            << c.command;
        EXPECT_EQ(event.sid, SecurityCurrentUserSid());
    }
}

TEST_F(EventLogTest, OtherResultsWriteNothingAndAbsentTextsAreEmpty)
{
    // 163 lies between results that do have an event, so the choice goes by single values and not
    // by a range.
    for (const char* command : {"-result 5", "-result 1", "-result 163", "-result \"-2\""})
        EventLogReportCommand(command);
    EventLogReport(0x30, "app", "1", "x");
    EXPECT_TRUE(Events().empty());

    EventLogReportCommand("-info \"Card removed, reader 2\"");
    // 0xA0 is the 160 of the commands. Null texts become empty strings and keep their places, so
    // the count stays at three.
    EventLogReport(0xA0, nullptr, nullptr, nullptr);
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, "40000005");
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"", "", "Card removed, reader 2"}));
    EXPECT_EQ(events[0].message, "Card removed, reader 2\nApplication: \nCard serial number: ");
    EXPECT_EQ(events[1].strings, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(events[1].message, "Password is incorrect. (E6)\nApplication: \nCard serial number: ");
}

TEST_F(EventLogTest, TextsStayTheirOwnStringsAndAreCut)
{
    const std::string longApp(400, 'a');
    // The application name is cut to 259 characters. The tab and the backslash have to come back
    // unchanged, which also covers the escaping in the record file.
    EventLogReportCommand(
        ("-result 160 -app \"" + longApp + "\" -number \"12 34\tx\" -info \"a\\b\"").c_str());
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].strings.size(), 3u);
    EXPECT_EQ(events[0].strings[0], std::string(259, 'a'));
    EXPECT_EQ(events[0].strings[1], "12 34\tx");
    EXPECT_EQ(events[0].strings[2], "a\\b");
}

TEST_F(EventLogTest, TheSlotGivesTheSerialNumber)
{
    // No source is set yet: the slot still takes precedence, so the serial number stays empty and
    // 999 is not used instead.
    EventLogReportCommand("-result 164 -slot 3 -number 999");
    {
        TraceCapture trace;
        EventLogSetSerialNumberSource(SerialOfSlot);
        EventLogReportCommand("-result 164 -slot 3 -number 999");
        EventLogReportCommand("-result 164 -slot 4");
        EXPECT_TRUE(trace.Contains("EventLog - Failed to get serial number of slot 4"));
    }
    const auto events = Events();
    // A slot without a serial number is traced, but its event is written all the same.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].strings[1], "") << "no source: no serial number";
    EXPECT_EQ(events[1].strings[1], "CARD-0003");
    EXPECT_EQ(events[2].strings[1], "");
}

TEST_F(EventLogTest, WithoutTheUsersAccountTheEventHasNoSid)
{
    // The user's SID is found by way of the principal name, so an unknown name takes away the SID
    // while the rest of the event remains.
    HelperSetPrincipalNameFunction(UnknownPrincipal);
    TraceCapture trace;
    EventLogReport(0xA1, "app", "1", nullptr);
    EXPECT_TRUE(trace.Contains("EventLog - Failed to get user sid"));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sid, "");
    EXPECT_EQ(events[0].id, "C0000003");
}

TEST_F(EventLogTest, AFailedReportIsTraced)
{
    // The folder does not exist, so the record file cannot be opened and the report has to fail.
    SetVariable(EVENTLOG_FILE_VARIABLE, m_dir + "/missing-folder/events.txt");
    TraceCapture trace;
    EventLogReport(0xA0, "app", "1", nullptr);
    EXPECT_TRUE(trace.Contains("EventLog - Failed to report ("));
}

TEST_F(EventLogTest, TheAdministrationCommandReachesTheReport)
{
    // The same command as in the direct calls, with its -report word in front, has to pass through
    // the dispatcher and return 0.
    EXPECT_EQ(AdminDispatch("-report -eventlog -result 162 -app admin", ADMIN_SOURCE_INTERNAL), 0);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "C0000004");
    EXPECT_EQ(events[0].strings[0], "admin");
}

TEST_F(EventLogTest, RegisteringSetsTheSourceAndUnregisteringTwiceSucceeds)
{
    std::ofstream(m_global) << "[Install]\nDirectory=/opt/vexlo\n";
    // The install folder is cached, so the entry just written is not sure to be seen until the
    // cache is cleared.
    HelperResetFolderCaches();
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
                            ProductIdentityAgentName();
    ASSERT_TRUE(EventLogRegister(true));
    const auto file = RegistryRawValue(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile");
    EXPECT_EQ(file.first, REG_SZ);
    // The raw value includes the terminator of the string, hence the added zero character.
    EXPECT_EQ(file.second, std::string("/opt/vexlo/") + ProductIdentityName(PRODUCT_MAIN_LIBRARY) + '\0');
    const auto types = RegistryRawValue(HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported");
    EXPECT_EQ(types.first, REG_DWORD);
    // The DWORD 1 as its four bytes, lowest first.
    EXPECT_EQ(types.second, std::string("\x01\x00\x00\x00", 4));

    EXPECT_TRUE(EventLogRegister(false));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key.c_str()));
    // The key is gone by now, and removing it again still counts as success.
    EXPECT_TRUE(EventLogRegister(false));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key.c_str()));
    // Drops the folder read from this test's configuration before other tests ask for it.
    HelperResetFolderCaches();
}

} // namespace

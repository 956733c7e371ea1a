// The event log layer: sources, argument checks and the record line of each
// event with its escaped fields and the formatted message.
#include "platform/EventLog.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

// Copies the raw bytes, so tabs and line ends reach the comparison unchanged. A file that cannot
// be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Knows just one source and event; false means there is no message, and the record's last field
// stays empty. The line break in the message is there to be escaped.
bool Formatter(const char* source, uint32_t eventId, const char** strings, size_t count, std::string& message)
{
    if (std::string(source) != "layer test" || eventId != 7)
        return false;
    message = "first " + std::string(count ? strings[0] : "") + "\nsecond";
    return true;
}

TEST(EventLogLayer, SourcesAndArgumentsAreChecked)
{
    EXPECT_EQ(RegisterEventSourceA("otherhost", "x"), nullptr);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
    EXPECT_FALSE(DeregisterEventSource(nullptr));
    EXPECT_FALSE(ReportEventA(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EventSourceHandle source = RegisterEventSourceA("", "layer test");
    ASSERT_NE(source, nullptr);
    // Two strings are announced but the array is null.
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
}

TEST(EventLogLayer, EachEventIsOneEscapedRecordLine)
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    const std::string path = folder / "events.txt";
    environment.Set(EVENTLOG_FILE_VARIABLE, path);
    EventLogSetMessageFormatter(Formatter);
    EventSourceHandle source = RegisterEventSourceA(nullptr, "layer test");
    ASSERT_NE(source, nullptr);
    // Covers a tab, a null entry, which becomes an empty field, and a backslash with a line break.
    const char* strings[] = {"a\tb", nullptr, "c\\d\ne"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 3, 7, "S-1-22-1-1000", 3, 0, strings, nullptr));
    ASSERT_TRUE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0xC0000001u, nullptr, 1, 0, strings, nullptr));
    // With no formatter set, event 7 is still recorded, but without a message.
    EventLogSetMessageFormatter(nullptr);
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    // Tabs separate the fields: source, type, category, event id as eight hexadecimal digits,
    // user, string count, the strings, message. Real tabs, line breaks and backslashes inside a
    // field are escaped, so a record stays on one line. A null user leaves its field empty, which
    // shows as two tabs in a row.
    EXPECT_EQ(ReadAll(path),
              "layer test\terror\t3\t00000007\tS-1-22-1-1000\t3\ta\\tb\t\tc\\\\d\\ne\tfirst a\\tb\\nsecond\n"
              "layer test\tinformation\t0\tC0000001\t\t1\ta\\tb\t\n"
              "layer test\twarning\t0\t00000007\t\t0\t\n");

    // A record file that cannot be written fails the report.
    environment.Set(EVENTLOG_FILE_VARIABLE, folder / "no/such/folder");
    source = RegisterEventSourceA(nullptr, "layer test");
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);
}

} // namespace

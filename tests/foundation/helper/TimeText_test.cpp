/*
 * Checks the conversions between time texts and time_t, the short date display, and the stamps
 * made relative to the current time. The fixture pins the local zone, because most expected values
 * depend on its offset and on daylight-saving time. Utc supplies those values independently of
 * that zone. The zone and the time locale hook are process-wide, so both are put back after each
 * test.
 */
#include "foundation/helper/TimeText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Pins local time to Central European time for every test here.
class TimeTextTest : public ::testing::Test
{
protected:
    // Remembers whether TZ was set at all, since an unset variable must be removed again later
    // rather than restored as an empty one.
    void SetUp() override
    {
        const char* saved = std::getenv("TZ");
        m_hadZone = saved != nullptr;
        if (saved)
            m_savedZone = saved;
        // Without the zone database a POSIX rule describes the same zone. Its sign is reversed, so
        // "CET-1" means UTC+1; summer time runs from the last Sunday in March to the last Sunday
        // in October, ending at 03:00.
        const bool haveZoneInfo = access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
        setenv("TZ", haveZoneInfo ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes libc take over the changed TZ; the variable alone need not affect conversions
        // already set up.
        tzset();
    }
    void TearDown() override
    {
        HelperSetTimeLocaleHook(nullptr);
        if (m_hadZone)
            setenv("TZ", m_savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_savedZone;
};

// Seconds since 1970 of a UTC date and time (libc's own conversion).
time_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0, while timegm takes the fields as UTC
    // whatever TZ says.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

constexpr time_t kHour = 3600;

TEST_F(TimeTextTest, ParseTime)
{
    // The digits count as local standard time (UTC+1 here); one hour more
    // when daylight-saving time is in effect, except for plain dates.
    struct
    {
        // Two-digit years turn at 50: "49" is 2049 and "50" is 1950. In July the hour taken off
        // for the zone is added back for summer time, so 12:00 stays 12:00 UTC. A written offset
        // is added to the result: "+0130" makes it 5400 seconds later. Fractions of a second are
        // dropped.
        const char* text;
        // A plain date stands for 11:59:59 standard time, which is 10:59:59 UTC in January and
        // July alike.
        time_t expected;
    } cases[] = {
        {"490115120000Z", Utc(2049, 1, 15, 12, 0, 0) - kHour},
        {"500115120000Z", Utc(1950, 1, 15, 12, 0, 0) - kHour},
        {"20240115120000Z", Utc(2024, 1, 15, 12, 0, 0) - kHour},
        {"20240715120000Z", Utc(2024, 7, 15, 12, 0, 0)},
        {"20240115120000", Utc(2024, 1, 15, 12, 0, 0) - kHour},
        {"20240115120000+0130", Utc(2024, 1, 15, 12, 0, 0) - kHour + 5400},
        {"20240115120000-0130", Utc(2024, 1, 15, 12, 0, 0) - kHour - 5400},
        {"20240115120000.123Z", Utc(2024, 1, 15, 12, 0, 0) - kHour},
        {"20240115120000.5+0100", Utc(2024, 1, 15, 12, 0, 0)},
        {"2024-01-15", Utc(2024, 1, 15, 11, 59, 59) - kHour},
        {"2024-07-15", Utc(2024, 7, 15, 11, 59, 59) - kHour},
        {"2024-01-15 12:00:00", Utc(2024, 1, 15, 12, 0, 0) - kHour},
    };
    for (const auto& c : cases)
    {
        time_t value = 0;
        EXPECT_TRUE(HelperParseTime(c.text, &value)) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
    }

    // An offset needs exactly four digits and no colon. "19700101010000" is well formed, but 01:00
    // at UTC+1 is second 0, which counts as a failure.
    const char* invalid[] = {"2024011512000Z",
                             "20240115120000X",
                             "20240115120000+013",
                             "20240115120000+01300",
                             "20240115120000Z1",
                             "",
                             "abc",
                             "2024-01-1",
                             "202401151200001",
                             "19700101010000",
                             "20240115120000+01:30"};
    for (const char* text : invalid)
    {
        // Starts at 1 so that the reset to 0 on failure can be seen.
        time_t value = 1;
        EXPECT_FALSE(HelperParseTime(text, &value)) << text;
        EXPECT_EQ(value, 0) << text;
    }
    time_t value = 0;
    EXPECT_FALSE(HelperParseTime(nullptr, &value));
}

TEST_F(TimeTextTest, FormatTimePlain)
{
    struct
    {
        // The two-digit year turns at 60 here, not at 50 as in parsing: "59" is 2059 and "60" is
        // 1960.
        const char* text;
        const char* date;
    } cases[] = {
        {"590101000000Z", "2059-01-01"},
        {"600101000000Z", "1960-01-01"},
        {"991231235959Z", "1999-12-31"},
        {"20240715120000Z", "2024-07-15"},
    };
    for (const auto& c : cases)
    {
        char buffer[11];
        EXPECT_TRUE(HelperFormatTime(c.text, false, buffer, sizeof(buffer))) << c.text;
        EXPECT_STREQ(buffer, c.date);
        // Without a time locale the local form falls back to the plain one.
        EXPECT_TRUE(HelperFormatTime(c.text, true, buffer, sizeof(buffer))) << c.text;
        EXPECT_STREQ(buffer, c.date);
    }

    // Source and target may be the same buffer.
    char inPlace[32] = "20240715120000Z";
    EXPECT_TRUE(HelperFormatTime(inPlace, false, inPlace, sizeof(inPlace)));
    EXPECT_STREQ(inPlace, "2024-07-15");

    // A text of another shape still returns true but leaves the buffer as it was; false is the
    // answer when the date does not fit, as with the 10 bytes below.
    char buffer[11] = "keep";
    for (const char* text :
         {"20240715120000", "2407151200Z", "2024071512000Z", "ab0715120000Z", "2024ab15120000Z"})
    {
        EXPECT_TRUE(HelperFormatTime(text, false, buffer, sizeof(buffer))) << text;
        EXPECT_STREQ(buffer, "keep") << text;
    }
    char small[10] = "";
    EXPECT_FALSE(HelperFormatTime("20240715120000Z", false, small, sizeof(small)));
    EXPECT_STREQ(small, "");
}

TEST_F(TimeTextTest, FormatTimeWithLocale)
{
    // The hook selects the locale and reports whether that worked. In "C" a date reads
    // month/day/year, taken in local time: 23:30 on July 15 is already 01:30 on July 16.
    HelperSetTimeLocaleHook([] { return std::setlocale(LC_TIME, "C") != nullptr; });
    struct
    {
        const char* text;
        const char* date;
    } cases[] = {
        {"20240715120000Z", "07/15/24"},
        {"20240715233000Z", "07/16/24"},
        {"2024-01-15", "01/15/24"},
    };
    for (const auto& c : cases)
    {
        char buffer[16];
        EXPECT_TRUE(HelperFormatTime(c.text, true, buffer, sizeof(buffer))) << c.text;
        EXPECT_STREQ(buffer, c.date) << c.text;
    }
    HelperSetTimeLocaleHook([] { return false; });
    char buffer[16];
    EXPECT_TRUE(HelperFormatTime("20240715120000Z", true, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "2024-07-15");
}

TEST_F(TimeTextTest, TimeStampEndings)
{
    struct
    {
        time_t target;
        bool utc;
        const char* minutes; // first 12 characters
        char ending;
    } cases[] = {
        {Utc(2030, 7, 1, 12, 0, 0), false, "203007011400", 's'},
        {Utc(2030, 1, 15, 12, 0, 0), false, "203001151300", 'w'},
        {Utc(2030, 7, 1, 12, 0, 0), true, "203007011200", 'Z'},
    };
    for (const auto& c : cases)
    {
        char stamp[16];
        // The stamp takes seconds from now, so the target is passed as a difference. The clock may
        // tick in between, so the seconds digits are left out of the comparison.
        ASSERT_TRUE(HelperTimeStamp(stamp, c.target - std::time(nullptr), c.utc));
        EXPECT_EQ(std::strlen(stamp), 15u);
        EXPECT_EQ(std::string(stamp, 12), c.minutes) << stamp;
        EXPECT_EQ(stamp[14], c.ending) << stamp;
    }
    // A stamp has 15 characters and needs 16 bytes; one byte less fails without writing.
    char tooSmall[15] = "unchanged";
    EXPECT_FALSE(HelperTimeStamp(tooSmall, sizeof(tooSmall), 0, true));
    EXPECT_STREQ(tooSmall, "unchanged");
}

// On 2030-10-27, 00:30 UTC is 02:30 in summer time and 01:30 UTC is 02:30 in winter time, so only
// the ending differs. The two seconds of tolerance allow for clock ticks between the calls.
TEST_F(TimeTextTest, LocalStampsRoundTrip)
{
    // The two 02:30 of the night summer time ends are told apart by "s" and "w".
    for (time_t target : {Utc(2030, 7, 1, 12, 0, 0), Utc(2030, 1, 15, 12, 0, 0), Utc(2030, 10, 27, 0, 30, 0),
                          Utc(2030, 10, 27, 1, 30, 0)})
    {
        char stamp[16];
        ASSERT_TRUE(HelperTimeStamp(stamp, target - std::time(nullptr), false));
        time_t value = 0;
        ASSERT_TRUE(HelperParseGeneralizedTime(stamp, &value)) << stamp;
        EXPECT_GE(value, target) << stamp;
        EXPECT_LE(value, target + 2) << stamp;
    }
}

TEST_F(TimeTextTest, ParseGeneralizedTime)
{
    struct
    {
        // "s" takes off two hours, "w" and "Z" one, whatever the season. July 12:00 with "Z" is
        // therefore 11:00 UTC here, but 12:00 UTC in HelperParseTime.
        const char* stamp;
        time_t expected;
    } cases[] = {
        {"20240715120000s", Utc(2024, 7, 15, 12, 0, 0) - 2 * kHour},
        {"20240715120000w", Utc(2024, 7, 15, 12, 0, 0) - kHour},
        {"20240715120000Z", Utc(2024, 7, 15, 12, 0, 0) - kHour},
        {"20240115120000w", Utc(2024, 1, 15, 12, 0, 0) - kHour},
    };
    for (const auto& c : cases)
    {
        time_t value = 0;
        EXPECT_TRUE(HelperParseGeneralizedTime(c.stamp, &value)) << c.stamp;
        EXPECT_EQ(value, c.expected) << c.stamp;
    }
    for (const char* stamp : {"20240715120000", "20240715120000ZZ", "2024071512000xZ", "", "19700101010000w"})
    {
        time_t value = 1;
        EXPECT_FALSE(HelperParseGeneralizedTime(stamp, &value)) << stamp;
        EXPECT_EQ(value, 0) << stamp;
    }
}

} // namespace

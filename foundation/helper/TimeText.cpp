/*
 * Converts time texts to time_t or to a date for display, and writes time stamps. HelperParseTime
 * first has Normalise bring the text into a run of 12 or 14 digits, then reads the fields and an
 * optional offset. HelperFormatTime tries the locale's date through LocalDate, which parses with
 * HelperParseTime, and falls back to PlainDate, which only rearranges digits. The parsers build
 * their values with mktime, so the process's time zone takes part in the result. The locale hook
 * is the only state the code itself keeps.
 */
#include "foundation/helper/TimeText.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

constexpr size_t kTimeTextSize = 64;
TimeLocaleHook g_timeLocaleHook = nullptr;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads what follows the digits: nothing, "Z" or a sign and four digits hhmm.
bool ReadOffset(const char* p, long* offset)
{
    *offset = 0;
    if (*p == 0 || (p[0] == 'Z' && p[1] == 0))
        return true;
    // The digit check comes before p[5] is read, so that byte is known to lie within the text.
    if ((*p != '+' && *p != '-') || !AllDecimalDigits(p + 1, 4) || p[5] != 0)
        return false;
    // "+0130" gives 1 * 3600 + 30 * 60 = 5400 seconds, "-0130" gives -5400.
    const long seconds = DecimalDigitsValue(p + 1, 2) * 3600L + DecimalDigitsValue(p + 3, 2) * 60L;
    *offset = *p == '-' ? -seconds : seconds;
    return true;
}

// Brings a time text into the digit form: a date gets its time of day, a
// text with blanks loses its separators.  False when it does not fit.
bool Normalise(const char* text, char* work, size_t size, bool* dateOnly)
{
    const size_t length = strnlen(text, size);
    if (length >= size)
        return false;
    std::memcpy(work, text, length + 1);
    *dateOnly = length == 10;
    // Ten characters are taken as a date: "2024-02-29" becomes "20240229115959", the 14 digits
    // HelperParseTime expects.
    if (*dateOnly)
    {
        StrRemoveChars(work, "-");
        return StrAppend(work, size, "115959");
    }
    // Separators go only when a blank shows the spaced form, as in "2024-02-29 10:30:00". Without
    // one, a "-" may be the sign of an offset and has to stay.
    if (std::strchr(work, ' '))
        StrRemoveChars(work, "-: ");
    return true;
}

bool PlainDate(const char* text, char* buffer, size_t size)
{
    const size_t length = std::strlen(text);
    char date[11];
    if (length == 13 && text[12] == 'Z' && AllDecimalDigits(text, 6))
        std::snprintf(date, sizeof(date), "%s%.2s-%.2s-%.2s", text[0] > '5' ? "19" : "20", text, text + 2,
                      text + 4);
    else if (length == 15 && text[14] == 'Z' && AllDecimalDigits(text, 8))
        std::snprintf(date, sizeof(date), "%.4s-%.2s-%.2s", text, text + 4, text + 6);
    else
        return false;
    if (size < sizeof(date))
        return false;
    std::memcpy(buffer, date, sizeof(date));
    return true;
}

bool LocalDate(const char* text, char* buffer, size_t size)
{
    time_t value = 0;
    // Without a hook, or when the hook returns false, no locale date is made and HelperFormatTime
    // turns to PlainDate.
    if (!HelperParseTime(text, &value) || !g_timeLocaleHook || !g_timeLocaleHook())
        return false;
    struct tm local;
    if (!localtime_r(&value, &local))
        return false;
    char date[128];
    const size_t length = std::strftime(date, sizeof(date), "%x", &local);
    if (length == 0 || length >= size)
        return false;
    std::memcpy(buffer, date, length + 1);
    return true;
}

} // namespace

bool HelperParseTime(const char* text, time_t* value)
{
    if (value)
        *value = 0;
    if (!text || !value)
        return false;
    char work[kTimeTextSize];
    bool dateOnly = false;
    if (!Normalise(text, work, sizeof(work), &dateOnly))
        return false;

    size_t digits = 0;
    while (IsDigit(work[digits]))
        ++digits;
    // 14 digits carry a four-digit year and 12 a two-digit one; other counts are refused.
    if (digits != 14 && digits != 12)
        return false;
    const char* p = work + digits;
    // A fraction is skipped up to the sign of an offset or the end, which also passes over a
    // closing "Z".
    if (*p == '.')
        while (*p && *p != '+' && *p != '-')
            ++p;
    long offset = 0;
    if (!ReadOffset(p, &offset))
        return false;

    struct tm fields = {};
    const char* d = work;
    if (digits == 14)
    {
        fields.tm_year = DecimalDigitsValue(d, 4) - 1900;
        d += 4;
    }
    else
    {
        const int year = DecimalDigitsValue(d, 2);
        // tm_year counts from 1900: 49 becomes 149, the year 2049, while 50 stays 50, the year
        // 1950.
        fields.tm_year = year < 50 ? year + 100 : year;
        d += 2;
    }
    fields.tm_mon = DecimalDigitsValue(d, 2) - 1;
    fields.tm_mday = DecimalDigitsValue(d + 2, 2);
    fields.tm_hour = DecimalDigitsValue(d + 4, 2);
    fields.tm_min = DecimalDigitsValue(d + 6, 2);
    fields.tm_sec = DecimalDigitsValue(d + 8, 2);
    fields.tm_isdst = 0;
    time_t result = std::mktime(&fields);
    if (result == static_cast<time_t>(-1))
        return false;
    result += offset;
    if (!dateOnly)
    {
        struct tm local;
        if (localtime_r(&result, &local) && local.tm_isdst > 0)
            result += 3600;
    }
    *value = result;
    // The moment 0 reports false, since 0 is also what *value holds after a failed parse.
    return result != 0;
}

bool HelperFormatTime(const char* text, bool localDate, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    // Read the text into a copy first: callers convert in place.
    char input[kTimeTextSize];
    if (text && strnlen(text, sizeof(input)) < sizeof(input))
    {
        StrCopyN(input, text, sizeof(input) - 1);
        if (!(localDate && LocalDate(input, buffer, size)))
            PlainDate(input, buffer, size);
    }
    // LocalDate and PlainDate write only when they succeed. Otherwise the buffer keeps its old
    // content, so it must hold a text before the call, and true means only that it is not empty.
    return buffer[0] != 0;
}

void HelperSetTimeLocaleHook(TimeLocaleHook hook)
{
    g_timeLocaleHook = hook;
}

bool HelperTimeStamp(char* buffer, size_t size, int64_t offset, bool utc)
{
    if (!buffer || size < 16)
        return false;
    const time_t when = std::time(nullptr) + static_cast<time_t>(offset);
    struct tm fields;
    if (!(utc ? gmtime_r(&when, &fields) : localtime_r(&when, &fields)))
        return false;
    char stamp[32];
    const int length =
        std::snprintf(stamp, sizeof(stamp), "%.4u%.2u%.2u%.2u%.2u%.2uZ",
                      static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                      static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                      static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec));
    if (length != 15)
        return false; // a year beyond four digits
    // Local stamps end in "s" for summer time or "w" otherwise, in place of the "Z".
    // HelperParseGeneralizedTime reads the "s" back, which tells the two passes of the repeated
    // autumn hour apart.
    if (!utc)
        stamp[14] = fields.tm_isdst > 0 ? 's' : 'w';
    std::memcpy(buffer, stamp, 16);
    return true;
}

bool HelperParseGeneralizedTime(const char* stamp, time_t* value)
{
    if (value)
        *value = 0;
    if (!stamp || !value || strnlen(stamp, 16) != 15 || !AllDecimalDigits(stamp, 14))
        return false;
    struct tm fields = {};
    fields.tm_year = DecimalDigitsValue(stamp, 4) - 1900;
    fields.tm_mon = DecimalDigitsValue(stamp + 4, 2) - 1;
    fields.tm_mday = DecimalDigitsValue(stamp + 6, 2);
    fields.tm_hour = DecimalDigitsValue(stamp + 8, 2);
    fields.tm_min = DecimalDigitsValue(stamp + 10, 2);
    fields.tm_sec = DecimalDigitsValue(stamp + 12, 2);
    fields.tm_isdst = stamp[14] == 's' ? 1 : 0;
    const time_t result = std::mktime(&fields);
    // Covers mktime's failure value -1 and also refuses 1970-01-01 00:00:00 UTC and earlier.
    if (result <= 0)
        return false;
    *value = result;
    return true;
}

// Works by length, so the text needs no terminating zero; 0 is the failure result.
time_t HelperParseTime14(const char* text, size_t length)
{
    if (text == nullptr || length < 14)
        return 0;
    for (size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    const auto field = [text](size_t at, size_t count)
    {
        int value = 0;
        for (size_t i = 0; i < count; ++i)
            value = value * 10 + (text[at + i] - '0');
        return value;
    };
    const int year = field(0, 4);
    const int month = field(4, 2);
    const int day = field(6, 2);
    const int hour = field(8, 2);
    const int minute = field(10, 2);
    const int second = field(12, 2);
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return 0;
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // Leaves it to mktime to decide whether summer time applies at that date.
    fields.tm_isdst = -1;
    time_t value = std::mktime(&fields);
    if (value == static_cast<time_t>(-1))
        return 0;
    // At least 19 characters put the sign at index 14 or later, behind the date digits. If four
    // digits do not follow it, the value is returned without an offset.
    if (length > 18 && (text[length - 5] == '+' || text[length - 5] == '-'))
    {
        const char* offset = text + length - 4;
        for (int i = 0; i < 4; ++i)
            if (offset[i] < '0' || offset[i] > '9')
                return value;
        const long seconds = ((offset[0] - '0') * 10 + (offset[1] - '0')) * 3600L +
                             ((offset[2] - '0') * 10 + (offset[3] - '0')) * 60L;
        value += text[length - 5] == '+' ? seconds : -seconds;
    }
    return value;
}

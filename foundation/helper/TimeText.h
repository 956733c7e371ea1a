// Time texts: ASN.1 UTCTime and GeneralizedTime values, dates, and the
// system's own 15-character time stamps (YYYYMMDDhhmmss and "Z" for UTC, "s"
// for local daylight-saving time, "w" for local standard time).
//
// Time values are seconds since 1970 as time_t; local time is the process's
// time zone (TZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Reads a time text: 14 digits YYYYMMDDhhmmss or 12 digits YYMMDDhhmmss
// (years below 50 lie in 2000-2049, else 1950-1999), an optional fraction
// after "." that is dropped, then nothing, "Z" or an offset +hhmm / -hhmm
// that is added.  A text of 10 characters is a date YYYY-MM-DD at 11:59:59;
// a text holding a blank loses every "-", ":" and blank first.  The digits
// are taken as local standard time; unless the text was a date, one hour is
// added when daylight-saving time is in effect at that moment.  True when a
// non-zero time value resulted (value is 0 otherwise).
bool HelperParseTime(const char* text, time_t* value);

// Reads the first 14 characters of a text of the given length as
// YYYYMMDDhhmmss in local time (year 1900-2100, month 1-12, day 1-31, hour
// 0-23, minute and second 0-59).  A text longer than 18 characters whose
// fifth character from the end is '+' or '-' ends in an offset hhmm that
// is added or subtracted.  The time value, 0 when the text is not valid.
time_t HelperParseTime14(const char* text, size_t length);

// Turns a time text into a date text.  With localDate, and when the time
// locale of the current language can be applied, the local date in that
// locale's short form ("%x").  Otherwise a UTCTime (13 characters ending in
// "Z"; years 60-99 are 19xx, else 20xx) or a GeneralizedTime (15 characters
// ending in "Z") gives YYYY-MM-DD; other texts, or a buffer too small,
// leave the buffer unchanged.  text and buffer may be the same.  True when
// the buffer is not empty afterwards.
bool HelperFormatTime(const char* text, bool localDate, char* buffer, size_t size);

// Applies the current language's time-format locale before a local date is
// formatted; true when it was applied.  Until a hook is installed no locale
// is applied and HelperFormatTime writes the plain YYYY-MM-DD form.
typedef bool (*TimeLocaleHook)();
void HelperSetTimeLocaleHook(TimeLocaleHook hook);

// Writes the stamp of now plus offset seconds: UTC ending in "Z", or local
// time ending in "s" (daylight-saving time) or "w".  Needs 16 bytes; false
// (buffer unchanged) when size is smaller.
bool HelperTimeStamp(char* buffer, size_t size, int64_t offset, bool utc);

// The same into an array, whose size is checked when compiling.
template <size_t N> inline bool HelperTimeStamp(char (&buffer)[N], int64_t offset, bool utc)
{
    static_assert(N >= 16, "a time stamp needs 16 bytes");
    return HelperTimeStamp(buffer, N, offset, utc);
}

// Reads a 15-character stamp of HelperTimeStamp as local time: "s" at the end
// means daylight-saving time, anything else standard time (so a "Z" stamp is
// read as local standard time).  True when valid and the value is above 0.
bool HelperParseGeneralizedTime(const char* stamp, time_t* value);

// One setting of a component, as its settings table lists it: section, key,
// kind, default and bounds.  A component keeps its rows in one constexpr
// table and reads them through CSettingsReader, so the literal section, key
// and default of a setting are written once, in that table.  Keys that no
// table names are never looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

enum class SettingKind : uint8_t
{
    // A number (decimal or "0x" hex, CConfig::GetInt), clamped into
    // [minimum, maximum].
    Number,
    // A number taken as on (not 0) or off.
    Switch,
    // A text read into room bytes, as stored (UTF-8, which is also the ANSI
    // code page here); a text shorter than minimum or longer
    // than maximum characters gives the default.
    Text,
    // A ";"-list of programs: on when the calling program is listed
    // (HelperMatchProcessList).  A missing key takes the default list; an
    // empty value is off.
    Programs,
    // "1" is on, "0", an empty value or a missing key off, any other text a
    // program list as above.
    ProgramSwitch,
};

struct SettingRow
{
    const char* section;
    const char* key;
    SettingKind kind;
    // Default of Number and Switch rows.
    int64_t number;
    // Default of Text and Programs rows.
    const char* text;
    // Number: the bounds the value is clamped into.  Text: the shortest and
    // the longest text taken (minimum 1: an empty value gives the default).
    int64_t minimum;
    int64_t maximum;
    // Text, Programs and ProgramSwitch: the room the value is read into,
    // terminator included (a longer stored value is cut as CConfig cuts it).
    size_t room;
};

constexpr int64_t kSettingNoMinimum = std::numeric_limits<int64_t>::min();
constexpr int64_t kSettingNoMaximum = std::numeric_limits<int64_t>::max();
constexpr size_t kSettingListRoom = 260;
// The room of a value read whole (CONFIG_VALUE_SIZE).
constexpr size_t kSettingValueRoom = 0x28100;

constexpr SettingRow SettingNumber(const char* section, const char* key, int64_t fallback,
                                   int64_t minimum = kSettingNoMinimum, int64_t maximum = kSettingNoMaximum)
{
    return {section, key, SettingKind::Number, fallback, "", minimum, maximum, 0};
}

constexpr SettingRow SettingSwitch(const char* section, const char* key, bool fallback)
{
    return {section, key, SettingKind::Switch, fallback ? 1 : 0, "", 0, 1, 0};
}

constexpr SettingRow SettingText(const char* section, const char* key, const char* fallback, size_t room,
                                 int64_t longest = kSettingNoMaximum, int64_t shortest = 0)
{
    return {section, key, SettingKind::Text, 0, fallback, shortest, longest, room};
}

constexpr SettingRow SettingPrograms(const char* section, const char* key, const char* fallback,
                                     size_t room = kSettingListRoom)
{
    return {section, key, SettingKind::Programs, 0, fallback, 0, 0, room};
}

constexpr SettingRow SettingProgramSwitch(const char* section, const char* key,
                                          size_t room = kSettingListRoom)
{
    return {section, key, SettingKind::ProgramSwitch, 0, "", 0, 0, room};
}

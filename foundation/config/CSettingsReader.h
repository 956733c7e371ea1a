// Answers a component's settings by row (SettingRow): the configured value
// of the row's section and key, within the row's bounds, or the row's
// default.  It reads through a view the caller opened and keeps open (so
// one view serves a whole table), or without one answers every row with its
// default.  No operation throws.
#pragma once

#include "foundation/config/SettingRow.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CConfig;

class CSettingsReader
{
public:
    // The view must outlive the reader; null answers the defaults.
    explicit CSettingsReader(CConfig* config) : m_config(config) {}

    // Number rows: the value clamped into the bounds, else the default.  A
    // Switch row answers 1 or 0.
    int64_t Number(const SettingRow& row) const;
    // Switch rows: the number is not 0; Programs and ProgramSwitch rows: the
    // calling program is listed; Text rows: the text is not empty.
    bool Switch(const SettingRow& row) const;
    // Text rows: the value (or the default) into out, cut to size - 1
    // characters; true when the configured value was taken.
    bool Text(const SettingRow& row, char* out, size_t size) const;
    std::string Text(const SettingRow& row) const;

private:
    // The stored text of the row read into room bytes; false when the key is
    // missing (or there is no view or no memory).
    bool Stored(const SettingRow& row, std::string& value) const;
    // The stored text when it is within the row's bounds.
    bool Taken(const SettingRow& row, std::string& value) const;

    CConfig* m_config;
};

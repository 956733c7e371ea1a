/*
 * Answers typed questions about a settings row by combining the stored value, the row's bounds and
 * its default. Stored fetches the raw text, Taken adds the length check for text rows, and both
 * forms of Text fall back to the row's default when Taken refuses. Number and Switch hand each
 * other the kinds they do not handle themselves.
 */
#include "foundation/config/CSettingsReader.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigInternal.h"
#include "foundation/helper/Pattern.h"

#include <cstring>

using config_internal::Scratch;

static_assert(kSettingValueRoom == CONFIG_VALUE_SIZE, "a whole value has the view's room");

bool CSettingsReader::Stored(const SettingRow& row, std::string& value) const
{
    if (!m_config || row.room == 0)
        return false;
    Scratch text(row.room);
    if (!text || m_config->GetString(row.section, row.key, text.get(), row.room, false) != CKR_OK)
        return false;
    try
    {
        value = text.get();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

int64_t CSettingsReader::Number(const SettingRow& row) const
{
    // Switch calls back only for the two kinds excluded here, so the mutual calls end after one
    // step.
    if (row.kind != SettingKind::Number && row.kind != SettingKind::Switch)
        return Switch(row) ? 1 : 0;
    int64_t value = row.number;
    if (m_config && m_config->GetInt(row.section, row.key, &value) != CKR_OK)
        value = row.number;
    if (row.kind == SettingKind::Switch)
        return value != 0 ? 1 : 0;
    if (value < row.minimum)
        return row.minimum;
    if (value > row.maximum)
        return row.maximum;
    return value;
}

bool CSettingsReader::Switch(const SettingRow& row) const
{
    std::string value;
    switch (row.kind)
    {
    case SettingKind::Number:
    case SettingKind::Switch:
        return Number(row) != 0;
    case SettingKind::Text:
        return !Text(row).empty();
    case SettingKind::Programs:
        // A missing key falls back to the row's list, but a stored empty value matches no program
        // and so switches the default list off.
        if (!Stored(row, value))
            return row.text && row.text[0] && HelperMatchProcessList(nullptr, row.text);
        return !value.empty() && HelperMatchProcessList(nullptr, value.c_str());
    case SettingKind::ProgramSwitch:
        if (!Stored(row, value) || value.empty() || value == "0")
            return false;
        return value == "1" || HelperMatchProcessList(nullptr, value.c_str());
    }
    return false;
}

bool CSettingsReader::Taken(const SettingRow& row, std::string& value) const
{
    if (!Stored(row, value))
        return false;
    // Only text rows carry bounds of length.
    if (row.kind != SettingKind::Text)
        return true;
    const uint64_t length = value.size();
    // With bounds 4 and 8, texts of 3 or 9 characters are refused. The sign tests come first
    // because a negative bound would become a huge unsigned number.
    return (row.minimum <= 0 || length >= static_cast<uint64_t>(row.minimum)) &&
           (row.maximum >= 0 && length <= static_cast<uint64_t>(row.maximum));
}

bool CSettingsReader::Text(const SettingRow& row, char* out, size_t size) const
{
    std::string value;
    const bool configured = Taken(row, value);
    const char* chosen = configured ? value.c_str() : (row.text ? row.text : "");
    if (out && size)
    {
        const size_t length = std::strlen(chosen);
        // Leaves a byte for the terminator: "abcdef" with size 5 becomes "abcd".
        const size_t copied = length < size ? length : size - 1;
        std::memcpy(out, chosen, copied);
        out[copied] = 0;
    }
    return configured;
}

std::string CSettingsReader::Text(const SettingRow& row) const
{
    try
    {
        std::string value;
        return Taken(row, value) ? value : std::string(row.text ? row.text : "");
    }
    catch (...)
    {
        return std::string();
    }
}

// The settings of the language component.
#pragma once

#include "foundation/config/SettingRow.h"

namespace language_settings
{

// The language at start: a language name, "auto" (the user's locale) or
// empty (English).
inline constexpr SettingRow kCurrent = SettingText("Language", "Current", "", 256);
// The languages that may be set; empty: all.
inline constexpr SettingRow kAllowed = SettingText("Language", "Allowed", "", 256);
// Reports strings missing in the current language.
inline constexpr SettingRow kCheck = SettingSwitch("Language", "Check", false);
// Strings of the configuration replace the built-in ones.
inline constexpr SettingRow kDynamicStrings = SettingSwitch("DynamicStrings", "Enable", false);

// The section of the per-locale keys ("Locale-<name>") and that of the
// strings of the configuration (keys named by the strings).
inline constexpr const char* kSection = kCurrent.section;
inline constexpr const char* kDynamicStringsSection = kDynamicStrings.section;

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kCurrent, &kAllowed, &kCheck, &kDynamicStrings};

} // namespace language_settings

// The [SmartCardReader PCSC] settings of the PC/SC reader layer (and the
// [SmartCardReader] scope of its contexts).  Every reading starts from the
// defaults below, so a view changes only the settings it holds.
#pragma once

#include "foundation/config/SettingRow.h"

namespace pcsc_settings
{

inline constexpr const char* kSection = "SmartCardReader PCSC";

// Bit 0: one card-access lock around every PC/SC call of the process; bit
// 2: the per-reader atomic lock across processes.
inline constexpr SettingRow kUseCritical = SettingNumber(kSection, "UseCritical", 0, 0);
// PC/SC readers are used at all (the module waits for the service only
// while they are).
inline constexpr SettingRow kEnable = SettingSwitch(kSection, "Enable", true);
// The library is unloaded when its last user leaves.
inline constexpr SettingRow kUnload = SettingSwitch(kSection, "Unload", true);
// Every PC/SC call is traced.
inline constexpr SettingRow kCallTrace = SettingSwitch(kSection, "CallTrace", false);
// A reader state SCARD_STATE_UNAVAILABLE counts as a card present.
inline constexpr SettingRow kUnknownStatePresent = SettingSwitch(kSection, "UnknownStatePresent", false);
// Every n-th report of a present card is checked by a test connection.
inline constexpr SettingRow kValidateState = SettingNumber(kSection, "ValidateState", 0, 0);
// Programs in which the terminal-services session id is watched.
inline constexpr SettingRow kValidateSession = SettingText(kSection, "ValidateSession", "", 260, 259);
// The context used for listing readers is kept as the list context.
inline constexpr SettingRow kReuseList = SettingSwitch(kSection, "ReuseList", true);
// The PC/SC library loaded by name ("winscard" names the system's);
// an empty value keeps the default.
inline constexpr SettingRow kLibrary = SettingText(kSection, "Library", "winscard", 260, 259, 1);
// Minutes of the status waits; 0: no status thread per reader.
inline constexpr SettingRow kStateTimeout = SettingNumber(kSection, "StateTimeout", 0, 0);
// The plug-and-play notification thread runs; the reader gives the default
// (on when StateTimeout is set).
inline constexpr SettingRow kNotification = SettingSwitch(kSection, "Notification", false);
// The scope of the contexts (0 user, 2 system); the reader gives the
// default (system for the user SYSTEM).
inline constexpr SettingRow kScope = SettingNumber("SmartCardReader", "Scope", 0, 0);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kUseCritical,     &kEnable,    &kUnload,  &kCallTrace,    &kUnknownStatePresent, &kValidateState,
    &kValidateSession, &kReuseList, &kLibrary, &kStateTimeout, &kNotification,        &kScope};

} // namespace pcsc_settings

// The [SmartCardReader PCSC] settings of the PC/SC reader layer.  A view
// given to PcscLoadConfiguration changes only the settings it holds; the
// defaults below are those of a process that read none.
#pragma once

#include "foundation/config/SettingRow.h"

namespace pcsc_settings
{

// PC/SC readers are used at all (the module waits for the service only
// while they are).
inline constexpr SettingRow kEnable = SettingSwitch("SmartCardReader PCSC", "Enable", true);
// The library is unloaded when its last user leaves.
inline constexpr SettingRow kUnload = SettingSwitch("SmartCardReader PCSC", "Unload", true);
// The PC/SC library loaded by name; an empty value keeps the default.
inline constexpr SettingRow kLibrary =
    SettingText("SmartCardReader PCSC", "Library", "libpcsclite.so.1", 260, kSettingNoMaximum, 1);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kEnable, &kUnload, &kLibrary};

} // namespace pcsc_settings

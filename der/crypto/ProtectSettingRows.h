// The settings of the protection of configuration values: the salt and the
// name of the IV that enter every derived key, read from the global
// configuration once per process.  A value that is empty or longer than 63
// characters keeps the default.
#pragma once

#include "foundation/config/SettingRow.h"

namespace protect_settings
{

inline constexpr SettingRow kSalt = SettingText("Install", "ProtectSalt", "Vx", kSettingValueRoom, 63, 1);
inline constexpr SettingRow kIvName = SettingText("Install", "ProtectIvName", "Iv", kSettingValueRoom, 63, 1);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kSalt, &kIvName};

} // namespace protect_settings

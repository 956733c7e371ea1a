// The settings of the plug-in API binding, read from the global
// configuration.
#pragma once

#include "foundation/config/SettingRow.h"

namespace web_settings
{

// File name of the main library of older installations, looked for beside
// the own module when the current name (the product prefix + ".so") is not
// there; its exports carry "P_" in place of "Plg".  A bare file name: a value
// with a folder part is not taken.
inline constexpr SettingRow kLegacyLibrary = SettingText("Plugin", "LegacyLibrary", "vexlo.so", 260, 259, 1);

} // namespace web_settings

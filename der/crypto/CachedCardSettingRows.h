// The [SingleSignOn] settings of the cached-card client.
#pragma once

#include "foundation/config/SettingRow.h"

namespace cached_card_settings
{

// The client asks the cached-card server at all.
inline constexpr SettingRow kUseCache = SettingSwitch("SingleSignOn", "UseCache", true);
// Programs that never use the cached-card server (";"-list).
inline constexpr SettingRow kDisable = SettingPrograms("SingleSignOn", "Disable", "");

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kUseCache, &kDisable};

} // namespace cached_card_settings

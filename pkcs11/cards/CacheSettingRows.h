// The settings of the card-data cache (CCache).
#pragma once

#include "foundation/config/SettingRow.h"

namespace cache_settings
{

// Minutes a cached value stays valid; 0 switches the cache off.
inline constexpr SettingRow kValidity = SettingNumber("SmartCardReader", "CacheValidity", 1440, 0, 10080);
// Replaces CacheValidity in a process of the system account (root); -1
// keeps CacheValidity.
inline constexpr SettingRow kSystemValidity =
    SettingNumber("SmartCardReader", "SystemCacheValidity", -1, -1, 10080);
// Minutes a card of unknown status is still trusted (at most the validity).
inline constexpr SettingRow kAcceptUnknown =
    SettingNumber("SmartCardReader", "CacheAcceptUnknown", 0, 0, 10080);
// Private values may be cached (sealed with the user's key).
inline constexpr SettingRow kPrivate = SettingSwitch("SmartCardReader", "CachePrivate", false);
// The cache folder; empty: the user's own cache folder.
inline constexpr SettingRow kPath = SettingText("SmartCardReader", "CachePath", "", 260);
// The card's update counter is compared.
inline constexpr SettingRow kValidateCounter = SettingSwitch("SmartCardReader", "CacheValidateCounter", true);
// The cache uses the cached-card service.
inline constexpr SettingRow kUseService = SettingSwitch("SingleSignOn", "UseCache", false);
// Programs that never use the cached-card service.
inline constexpr SettingRow kServiceDisable = SettingPrograms("SingleSignOn", "Disable", "");
// "1", or a list of programs that holds the calling one: nothing on disk.
inline constexpr SettingRow kNoDiskCache = SettingProgramSwitch("SmartCard", "NoDiskCache");

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kValidity,   &kSystemValidity, &kAcceptUnknown,
                                               &kPrivate,    &kPath,           &kValidateCounter,
                                               &kUseService, &kServiceDisable, &kNoDiskCache};

} // namespace cache_settings

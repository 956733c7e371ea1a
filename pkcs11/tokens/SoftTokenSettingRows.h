// The [SoftToken] settings of the soft-token files, read from the global
// configuration.
#pragma once

#include "foundation/config/SettingRow.h"

namespace softtoken_settings
{

inline constexpr const char* kSection = "SoftToken";
// Earlier PINs that may not be reused; also makes a PIN change to the same
// PIN fail.
inline constexpr SettingRow kPinHistory = SettingNumber(kSection, "PinHistory", 0);
// Wrong-PIN rules: byte 0 the number of wrong PINs that blocks (0 never),
// byte 1 the block time in minutes, byte 3 the delay factor (each wrong PIN
// waits count x factor x 99 ms).
inline constexpr SettingRow kPinFailure = SettingNumber(kSection, "PinFailure", 0, 0, 0xFFFFFFFF);
// The PIN lengths and PIN type a new token-info object records.
inline constexpr SettingRow kPinMinLen = SettingNumber(kSection, "PinMinLen", 2, 2, 0xFF);
inline constexpr SettingRow kPinMaxLen = SettingNumber(kSection, "PinMaxLen", 32, 0, 64);
inline constexpr SettingRow kPinType = SettingNumber(kSection, "PinType", 0, 0, 0x7F);
// A token whose user PIN is this PIN is logged in when it is loaded, without
// asking for a PIN; an empty value switches that off.
inline constexpr SettingRow kDefaultPin = SettingText(kSection, "DefaultPin", "quintera", 65, 64);

} // namespace softtoken_settings

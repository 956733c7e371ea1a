// The [SmartCard] settings of the card layer and of the tokens above it.
#pragma once

#include "foundation/config/SettingRow.h"

namespace smartcard_settings
{

// Card families left out of the registered list (C_ListCards); local
// before global.
inline constexpr SettingRow kDenyRegister = SettingText("SmartCard", "DenyRegister", "", 256);
// Token models whose key ids are made automatically (prefixes); an empty
// value keeps the default list.
inline constexpr SettingRow kAutoKeyId =
    SettingText("SmartCard", "AutoKeyId", "YubiKey;BeIDu;BeIDt", 256, kSettingNoMaximum, 1);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kDenyRegister, &kAutoKeyId};

} // namespace smartcard_settings

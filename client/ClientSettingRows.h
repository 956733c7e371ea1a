// Settings that the card-management helpers read.
#pragma once

#include "foundation/config/SettingRow.h"

namespace client_settings
{

// The PIN type and PIN policy shown with a token's texts, of the global
// configuration: [SoftToken] for soft-token slots, [SmartCard] for all
// others.  Taken as 32-bit numbers; not set: 0xFFFFFFFF.
inline constexpr int64_t kPinSettingUnset = 0xFFFFFFFF;
inline constexpr SettingRow kSmartCardPinType = SettingNumber("SmartCard", "PinType", kPinSettingUnset);
inline constexpr SettingRow kSmartCardPinPolicy = SettingNumber("SmartCard", "PinPolicy", kPinSettingUnset);
inline constexpr SettingRow kSoftTokenPinType = SettingNumber("SoftToken", "PinType", kPinSettingUnset);
inline constexpr SettingRow kSoftTokenPinPolicy = SettingNumber("SoftToken", "PinPolicy", kPinSettingUnset);

inline constexpr const SettingRow* kAllRows[] = {
    &kSmartCardPinType,
    &kSmartCardPinPolicy,
    &kSoftTokenPinType,
    &kSoftTokenPinPolicy,
};

} // namespace client_settings

// The settings of the card profiles and the profile factory, read once at
// start (ProfileReadSettings).
#pragma once

#include "foundation/config/SettingRow.h"

namespace profile_settings
{

// The number of application indexes for which EF(DIR) is consulted; 0
// counts as 1.
inline constexpr SettingRow kMaxProfiles = SettingNumber("SmartCard", "MaxProfiles", 3, 0, 0xFFFF);
// Sort mode of each profile's object store: 0, 1 or 2; other values keep 2.
inline constexpr SettingRow kObjectSortMode = SettingNumber("SmartCard", "ObjectSortMode", 2);
// The application label of a profile is taken from its EF(DIR) record.
inline constexpr SettingRow kLabelFromEFDIR = SettingSwitch("SmartCard", "LabelFromEFDIR", false);
// EF(DIR) is never read: only the card type and SELECT probing decide.
inline constexpr SettingRow kIgnoreEFDIR = SettingSwitch("SmartCard", "IgnoreEFDIR", false);
// Days after which a PIN counts as expired: a number, or a ';'-list of
// "number,pattern" items matched against "<card model> <major>.<minor>".
inline constexpr SettingRow kPinExpire = SettingText("SmartCard", "PinExpire", "", 1024);
// A PIN length outside its bounds still passes while the slot stays logged
// in with the card locked.
inline constexpr SettingRow kKeepLoggedInLocked =
    SettingSwitch("SmartCardReader", "KeepLoggedInLocked", false);
// The 8-byte single-DES key (and chaining value) that reduces a PIN longer
// than its stored length on cards whose PIN description asks for it.  The
// value must be the one used when the cards were personalised; the default
// is a placeholder, so an installation with such cards sets its own.
// Never traced.
inline constexpr SettingRow kPinReductionKey =
    SettingText("SmartCard", "PinReductionKey", "UVN-PIN0", 9, 8, 8);

// A TokenInfo lastUpdate that names a file is the card's update mark.
inline constexpr SettingRow kUseLastUpdate = SettingSwitch("SmartCard", "UseLastUpdate", true);
// A login with the first user PIN writes a card update object onto a card
// that has none.
inline constexpr SettingRow kCreateUpdateCounter = SettingSwitch("SmartCard", "CreateUpdateCounter", true);

// Per-card settings of the PrimeMD profile (read through the card's
// configuration, CProfile::GetCardConfigNumber / GetCardConfigBool, not at
// start).  The PIN types (bits 1, 2, 4, 8) whose keys need the PIN for every
// use; 0 takes it from the card's credentials.
inline constexpr SettingRow kPrimeMdSingleUsePin =
    SettingNumber("SmartCard PrimeMD", "SingleUsePin", 0, 0, 0xFF);
// Object labels are kept in the labels file.
inline constexpr SettingRow kPrimeMdStoreLabel = SettingSwitch("SmartCard PrimeMD", "StoreLabel", true);
// Certificate and data file digits in decimal rather than hexadecimal.
inline constexpr SettingRow kPrimeMdDecimalKeyIndex =
    SettingSwitch("SmartCard PrimeMD", "UseBadDecimalKeyIndex", false);
// The older key references without the +1 of the container index.
inline constexpr SettingRow kPrimeMdBadContainerKeyMapping =
    SettingSwitch("SmartCard PrimeMD", "UseBadContainerKeyMapping", false);
// A PIN role is not given to a second credential of the same kind.
inline constexpr SettingRow kPrimeMdUniquePinPurpose =
    SettingSwitch("SmartCard PrimeMD", "RequireUniquePinPurpose", false);
// 1: an 8-character serial, more: a 16-character serial (an MD5 of the
// card's), 0 the card's own.
inline constexpr SettingRow kPrimeMdShortSerial =
    SettingNumber("SmartCard PrimeMD", "UseShortSerialNumber", 0, 0);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kMaxProfiles,     &kObjectSortMode, &kLabelFromEFDIR,
                                               &kIgnoreEFDIR,     &kPinExpire,      &kKeepLoggedInLocked,
                                               &kPinReductionKey, &kUseLastUpdate,  &kCreateUpdateCounter};

} // namespace profile_settings

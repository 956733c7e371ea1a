// The settings of the PKCS#11 client and the card-management helpers, read
// from the global configuration.
#pragma once

#include "foundation/config/SettingRow.h"

namespace client_settings
{

// File name or path of the PKCS#11 module; replaces the default name (the
// product prefix + "p11.so").
inline constexpr SettingRow kLibrary = SettingText("Pkcs11", "Library", "", 260, 259, 1);

// The PIN type and PIN policy shown with a token's texts: [SoftToken] for
// soft-token slots, [SmartCard] for all others.  Taken as 32-bit numbers;
// not set: 0xFFFFFFFF.
inline constexpr int64_t kPinSettingUnset = 0xFFFFFFFF;
inline constexpr SettingRow kSmartCardPinType = SettingNumber("SmartCard", "PinType", kPinSettingUnset);
inline constexpr SettingRow kSmartCardPinPolicy = SettingNumber("SmartCard", "PinPolicy", kPinSettingUnset);
inline constexpr SettingRow kSoftTokenPinType = SettingNumber("SoftToken", "PinType", kPinSettingUnset);
inline constexpr SettingRow kSoftTokenPinPolicy = SettingNumber("SoftToken", "PinPolicy", kPinSettingUnset);

// How the identifier texts of certificates on reader slots are shaped as
// container names: bit 1 the reader prefix in front, bit 2 the slot suffix
// cut off.
inline constexpr SettingRow kContainerNameMode = SettingNumber("CSP", "ContainerNameMode", 0);
// The stores searched after "MY" when certificates are collected, ';'
// between the names.
inline constexpr SettingRow kStoreList = SettingText("CSP", "StoreList", "addressbook;TrustedPeople", 260);

// Card families (";"-lists of prefixes of the card's CKA_APPLICATION) that
// write certificates under the slot of their key instead of the card's
// first slot, and that may create objects under the card's second slot;
// missing or empty: none, and every card.
inline constexpr SettingRow kNoWriteMapping = SettingText("SmartCard", "NoWriteMapping", "", 260);
inline constexpr SettingRow kMayCreateWithSecondaryPin =
    SettingText("SmartCard", "MayCreateWithSecondaryPIN", "", 260);
// Not 0: a written certificate replaces the older one of the same key.
inline constexpr SettingRow kReplaceCertificate = SettingNumber("CSP", "ReplaceCertificate", 0);
// "-file <path>": a line for every written certificate is appended there.
inline constexpr SettingRow kReportWrite = SettingText("Pkcs11", "ReportWrite", "", 257);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kLibrary,
    &kSmartCardPinType,
    &kSmartCardPinPolicy,
    &kSoftTokenPinType,
    &kSoftTokenPinPolicy,
    &kContainerNameMode,
    &kStoreList,
    &kNoWriteMapping,
    &kMayCreateWithSecondaryPin,
    &kReplaceCertificate,
    &kReportWrite,
};

} // namespace client_settings

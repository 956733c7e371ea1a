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

// Command data longer than this many bytes goes as chained commands; 0
// sends every command as one APDU.
inline constexpr SettingRow kCommandChaining = SettingNumber("SmartCard", "CommandChaining", 255, 0, 0xFFFF);
// The duration of every card command is measured and summed.
inline constexpr SettingRow kCalculateUsedTime = SettingSwitch("SmartCard", "CalculateUsedTime", true);
// The data of every command that carries no PIN or key material is traced,
// not only that of SELECT and the security-environment commands.
inline constexpr SettingRow kTraceApduData = SettingSwitch("SmartCard", "TraceApduData", false);
// Compressed card objects are read, but nothing is written compressed.
inline constexpr SettingRow kUncompressOnly = SettingSwitch("SmartCard Compress", "UncompressOnly", false);

// Key-size limits of the card's RSA and EC mechanisms: the minimum in bits
// 0-15, the maximum in bits 16-31; 0 = no limit.
inline constexpr SettingRow kKeySizeRSA = SettingNumber("SmartCard", "KeySizeRSA", 0, 0, 0xFFFFFFFF);
inline constexpr SettingRow kKeySizeECC = SettingNumber("SmartCard", "KeySizeECC", 0, 0, 0xFFFFFFFF);
// The card-resident update counter tells the data cache of card changes.
inline constexpr SettingRow kUseInternalUpdate = SettingSwitch("SmartCard", "UseInternalUpdate", true);
// A value beginning '1' copies every card exchange into the call-trace file.
inline constexpr SettingRow kCallTrace = SettingText("SmartCard", "CallTrace", "", 16);
// The call-trace file: Pkcs11, else MiniDriver, else "card.txt".
inline constexpr SettingRow kCallTracePkcs11 = SettingText("Trace Call", "Pkcs11", "", 260);
inline constexpr SettingRow kCallTraceMiniDriver = SettingText("Trace Call", "MiniDriver", "", 260);

// Read by the .NET card driver and profile: operations the card lacks are
// simulated.
inline constexpr SettingRow kSimulateUnsupported = SettingSwitch("SmartCard", "SimulateUnsupported", false);
// The RSA key sizes the .NET card driver offers; 0 asks the card.  A
// maximum below the minimum counts as the minimum.
inline constexpr SettingRow kMiniDriverMinKeySize = SettingNumber("MiniDriver", "MinKeySize", 0, 0, 0xFFFF);
inline constexpr SettingRow kMiniDriverMaxKeySize = SettingNumber("MiniDriver", "MaxKeySize", 0, 0, 0xFFFF);
// Read by the drivers that could offer raw RSA: they leave it out.
inline constexpr SettingRow kBlockRawAlgorithm = SettingSwitch("SmartCard", "BlockRawAlgorithm", true);
// The keys that secure messaging uses for a card whose key information is
// the word TEST: 16 characters each, taken as their bytes.  The defaults are
// the well-known test keys of the test cards; an installation that has such
// cards in use sets its own.  Never traced.
inline constexpr SettingRow kTestEncryptionKey =
    SettingText("SmartCard", "SecureMessagingTestKey", "ZK-LOCAL-CIPH-01", 17, 16, 16);
inline constexpr SettingRow kTestMacKey =
    SettingText("SmartCard", "SecureMessagingTestMacKey", "ZK-LOCAL-AUTH-02", 17, 16, 16);

// The ActivIdentity cards: the PIN their factory gives the card (8 digits;
// a security officer who gives the factory SO value logs in with it), and
// that factory SO value as 32 hex digits (16 bytes), which has no built-in
// value: empty, no SO value counts as the factory's.  Never traced.
inline constexpr SettingRow kActivIdInitialPin =
    SettingText("SmartCard", "ActivIdInitialPin", "58203917", 17, 16, 1);
inline constexpr SettingRow kActivIdFactorySoKey =
    SettingText("SmartCard", "ActivIdFactorySoKey", "", 33, 32);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kDenyRegister,         &kAutoKeyId,           &kCommandChaining,   &kCalculateUsedTime,
    &kTraceApduData,        &kUncompressOnly,      &kKeySizeRSA,        &kKeySizeECC,
    &kUseInternalUpdate,    &kCallTrace,           &kCallTracePkcs11,   &kCallTraceMiniDriver,
    &kSimulateUnsupported,  &kBlockRawAlgorithm,   &kTestEncryptionKey, &kTestMacKey,
    &kMiniDriverMinKeySize, &kMiniDriverMaxKeySize, &kActivIdInitialPin, &kActivIdFactorySoKey};

// Sections whose value names are not fixed: the external card libraries
// (any name, the value a path), the secure-messaging key information per
// card (the name an ATR mask list) and the configured card types (the name
// a card type, the value an ATR mask).
inline constexpr const char* kLibrariesSection = "SmartCard Libraries";
inline constexpr const char* kKeysSection = "SmartCard Keys";
inline constexpr const char* kAtrSection = "ATR";

} // namespace smartcard_settings

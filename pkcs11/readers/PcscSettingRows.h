// The [SmartCardReader PCSC] settings of the PC/SC reader layer, the
// [SmartCardReader] scope of its contexts and the [SmartCardReader] settings
// of the readers themselves.  Every reading starts from the
// defaults below, so a view changes only the settings it holds.
#pragma once

#include "foundation/config/SettingRow.h"

namespace pcsc_settings
{

inline constexpr const char* kSection = "SmartCardReader PCSC";

// Bit 0: one card-access lock around every PC/SC call of the process; bit
// 2: the per-reader atomic lock across processes.
inline constexpr SettingRow kUseCritical = SettingNumber(kSection, "UseCritical", 0, 0);
// PC/SC readers are used at all (the module waits for the service only
// while they are).
inline constexpr SettingRow kEnable = SettingSwitch(kSection, "Enable", true);
// The library is unloaded when its last user leaves.
inline constexpr SettingRow kUnload = SettingSwitch(kSection, "Unload", true);
// Every PC/SC call is traced.
inline constexpr SettingRow kCallTrace = SettingSwitch(kSection, "CallTrace", false);
// A reader state SCARD_STATE_UNAVAILABLE counts as a card present.
inline constexpr SettingRow kUnknownStatePresent = SettingSwitch(kSection, "UnknownStatePresent", false);
// Every n-th report of a present card is checked by a test connection.
inline constexpr SettingRow kValidateState = SettingNumber(kSection, "ValidateState", 0, 0);
// Programs in which the terminal-services session id is watched.
inline constexpr SettingRow kValidateSession = SettingText(kSection, "ValidateSession", "", 260, 259);
// The context used for listing readers is kept as the list context.
inline constexpr SettingRow kReuseList = SettingSwitch(kSection, "ReuseList", true);
// The PC/SC library loaded by name ("winscard" names the system's);
// an empty value keeps the default.
inline constexpr SettingRow kLibrary = SettingText(kSection, "Library", "winscard", 260, 259, 1);
// Minutes of the status waits; 0: no status thread per reader.
inline constexpr SettingRow kStateTimeout = SettingNumber(kSection, "StateTimeout", 0, 0);
// The plug-and-play notification thread runs; the reader gives the default
// (on when StateTimeout is set).
inline constexpr SettingRow kNotification = SettingSwitch(kSection, "Notification", false);
// The scope of the contexts (0 user, 2 system); the reader gives the
// default (system for the user SYSTEM).
inline constexpr SettingRow kScope = SettingNumber("SmartCardReader", "Scope", 0, 0);

// ---- [SmartCardReader]: the reader settings that the Supervisor reads at
// initialisation (ReaderLoadSettings) and stores in ReaderGlobalSettings.

inline constexpr const char* kReaderSection = "SmartCardReader";

// Bit 0: shared connection with a transaction per session, else exclusive;
// bit 1: the card stays connected after a session.
inline constexpr SettingRow kMode = SettingNumber(kReaderSection, "Mode", 1, 0, 0xFFFFFFFF);
// Connection attempts after a sharing violation.
inline constexpr SettingRow kLockTimeout = SettingNumber(kReaderSection, "LockTimeout", 60, 0);
// Seconds a card session is kept after its last use.
inline constexpr SettingRow kLockDelay = SettingNumber(kReaderSection, "LockDelay", 0, 0, 600);
// APDU size limit of new readers.
inline constexpr SettingRow kMaxTransfer = SettingNumber(kReaderSection, "MaxTransfer", 255, 64, 255);
// 0 T=0, 1 T=1, anything else either.
inline constexpr SettingRow kProtocol = SettingNumber(kReaderSection, "Protocol", 0xFFFFFFFF, 0, 0xFFFFFFFF);
// What a failed card access recovers: 0 nothing but the reader's contexts,
// 1 the contexts after a reader check, 2 also the library, 3 a reader check.
inline constexpr SettingRow kReloadOnError = SettingNumber(kReaderSection, "ReloadOnError", 0, 0, 3);
// The smart-card service is restarted when it stopped.
inline constexpr SettingRow kRestartService = SettingSwitch(kReaderSection, "RestartService", false);
// 1: one context per reader; 2: one context for the process.
inline constexpr SettingRow kSingleConnection = SettingNumber(kReaderSection, "SingleConnection", 0, 0, 2);
// PIN pads are looked for at every card connection.
inline constexpr SettingRow kCheckPinPad = SettingSwitch(kReaderSection, "CheckPinPad", false);
// The reader attributes are read once, at the first connection.
inline constexpr SettingRow kCheckInformation = SettingSwitch(kReaderSection, "CheckInformation", false);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kUseCritical,   &kEnable,          &kUnload,        &kCallTrace,      &kUnknownStatePresent,
    &kValidateState, &kValidateSession, &kReuseList,     &kLibrary,        &kStateTimeout,
    &kNotification,  &kScope,           &kMode,          &kLockTimeout,    &kLockDelay,
    &kMaxTransfer,   &kProtocol,        &kReloadOnError, &kRestartService, &kSingleConnection,
    &kCheckPinPad,   &kCheckInformation};

} // namespace pcsc_settings

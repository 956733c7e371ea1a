// The settings the module reads at its first C_Initialize: the module's own
// ([Pkcs11] and the readers it waits for, read from the local and global
// configuration by Pkcs11ReadConfiguration) and CryptoKi's ([Pkcs11],
// [SoftToken] and [SmartCard], read from the global configuration by
// CryptoKi::Initialize).  Every key, default and bound of these settings is
// written here and nowhere else.
#pragma once

#include "foundation/config/SettingRow.h"
#include "pkcs11/readers/PcscSettingRows.h"

namespace pkcs11_settings
{

// ---- Pkcs11ReadConfiguration --------------------------------------------------

inline constexpr SettingRow kEnableExternalMutex = SettingSwitch("Pkcs11", "EnableExternalMutex", false);
// The wait for the smart-card service runs only while both are on.
inline constexpr SettingRow kReaderDetect = SettingSwitch("SmartCardReader", "Detect", true);
inline constexpr const SettingRow& kPcscEnable = pcsc_settings::kEnable;
// Rounds of about one second; 0 or less waits not at all.
inline constexpr SettingRow kWaitForSmartCardService =
    SettingNumber("Pkcs11", "WaitForSmartCardService", 10, 0);
// Seconds after each C_Login until the login expires; 0 = none.
inline constexpr SettingRow kLoginTimeout = SettingNumber("Pkcs11", "LoginTimeout", 0);
inline constexpr SettingRow kAlwaysLoginForSsl = SettingSwitch("Pkcs11", "AlwaysLoginForSSL", false);
inline constexpr SettingRow kPinMinDigits = SettingNumber("Pkcs11", "PinMinDigits", 0);
inline constexpr SettingRow kPinMaxDigits = SettingNumber("Pkcs11", "PinMaxDigits", 0);
// Appended to the report program of a failed login; a text longer than 255
// characters is not taken.
inline constexpr SettingRow kPinReportError = SettingText("Pkcs11", "PinReportError", "", 1024, 255);
inline constexpr SettingRow kRandomDisabled = SettingSwitch("Pkcs11", "RandomDisabled", false);
inline constexpr SettingRow kDisableNonRep = SettingPrograms("Pkcs11", "DisableNonRep", "", 1024);
inline constexpr SettingRow kDisableDuplicate = SettingPrograms("Pkcs11", "DisableDuplicate", "", 1024);
// Programs whose logons come over the network (SSL sessions).
inline constexpr SettingRow kNetLogonApplications =
    SettingPrograms("NetControl", "LogonApplications", "", 16385); // up to 16,384 characters
inline constexpr SettingRow kResetTempFiles = SettingSwitch("Pkcs11", "ResetTempFiles", false);
inline constexpr SettingRow kTraceExecuteTime = SettingSwitch("Pkcs11", "TraceExecuteTime", false);

// ---- CryptoKi::Initialize ---------------------------------------------------------

inline constexpr SettingRow kVerifyAlgorithms = SettingSwitch("Pkcs11", "VerifyAlgorithms", false);
// Filler ids of each kind, at most 16.
inline constexpr SettingRow kInsertEmptySlots = SettingNumber("Pkcs11", "InsertEmptySlots", 0, 0, 16);
inline constexpr SettingRow kDetectNewSlots = SettingSwitch("Pkcs11", "DetectNewSlots", true);
inline constexpr SettingRow kUpdateSlotsForEvent = SettingSwitch("Pkcs11", "UpdateSlotsForEvent", false);
inline constexpr SettingRow kLogoutAtLastSession = SettingPrograms("Pkcs11", "LogoutAtLastSession", "");
inline constexpr SettingRow kSeparateThreadSearch = SettingSwitch("Pkcs11", "SeparateThreadSearch", false);
inline constexpr SettingRow kFriendlyName = SettingText("Pkcs11", "FriendlyName", "", 256);
inline constexpr SettingRow kLogonApplication =
    SettingPrograms("Pkcs11", "LogonApplication", "lsass.exe;winlogon.exe");
// The mechanism policy: ";"-lists of mechanism names and "*"-patterns.
inline constexpr SettingRow kMechanismAllow = SettingText("PKCS11", "MechanismAllow", "", 256);
inline constexpr SettingRow kMechanismDeny = SettingText("PKCS11", "MechanismDeny", "", 256);
inline constexpr SettingRow kSinglePin = SettingProgramSwitch("Pkcs11", "SinglePin");
inline constexpr SettingRow kSessionToken = SettingProgramSwitch("Pkcs11", "SessionToken");
// Bit 0: C_WaitForSlotEvent checks the soft tokens; bit 1: C_GetSlotList.
inline constexpr SettingRow kSoftTokenEvents = SettingNumber("SoftToken", "Events", 0);
inline constexpr SettingRow kSoftTokenAutoRepair = SettingSwitch("SoftToken", "AutoRepair", false);
inline constexpr SettingRow kSoftTokenIgnore = SettingPrograms("SoftToken", "Ignore", "");
inline constexpr SettingRow kSoftTokenDefault = SettingSwitch("SoftToken", "Default", false);
inline constexpr SettingRow kSoftTokenSystemUseAll = SettingSwitch("SoftToken", "SystemUseAll", true);
inline constexpr SettingRow kSmartCardIgnore = SettingPrograms("SmartCard", "Ignore", "");

// ---- The module's state ------------------------------------------------------------

// Seconds since 1970 of the last reset of the temporary files, written to
// the local configuration.
inline constexpr SettingRow kLastReset = SettingText("Pkcs11", "LastReset", "", 32);
// Set by setup when the installation awaits an upgrade (local configuration).
inline constexpr SettingRow kUpgradeRequired = SettingSwitch("Temp", "UpgradeRequired", false);
// The section of the soft tokens' own settings (single sign-on).
inline constexpr const char* kSoftTokenSection = kSoftTokenEvents.section;
// Keys of a token's own section ([SoftToken], or a card's): the programs
// whose logon the token shares ("1": all) and those it never shares with.
inline constexpr const char* kSingleSignOnEnableKey = "SingleSignOnEnable";
inline constexpr const char* kSingleSignOnDisableKey = "SingleSignOnDisable";
// The soft tokens loaded by position: keys "1", "2" ...
inline constexpr const char* kLoadedTokenSection = "LoadedToken";

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kEnableExternalMutex,  &kReaderDetect,      &kPcscEnable,          &kWaitForSmartCardService,
    &kLoginTimeout,         &kAlwaysLoginForSsl, &kPinMinDigits,        &kPinMaxDigits,
    &kPinReportError,       &kRandomDisabled,    &kDisableNonRep,       &kDisableDuplicate,
    &kNetLogonApplications, &kResetTempFiles,    &kTraceExecuteTime,    &kVerifyAlgorithms,
    &kInsertEmptySlots,     &kDetectNewSlots,    &kUpdateSlotsForEvent, &kLogoutAtLastSession,
    &kSeparateThreadSearch, &kFriendlyName,      &kLogonApplication,    &kMechanismAllow,
    &kMechanismDeny,        &kSinglePin,         &kSessionToken,        &kSoftTokenEvents,
    &kSoftTokenAutoRepair,  &kSoftTokenIgnore,   &kSoftTokenDefault,    &kSoftTokenSystemUseAll,
    &kSmartCardIgnore,      &kLastReset,         &kUpgradeRequired,
};

} // namespace pkcs11_settings

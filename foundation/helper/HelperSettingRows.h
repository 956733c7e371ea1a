// Settings that the helpers share with the layers above them.
#pragma once

#include "foundation/config/SettingRow.h"

namespace helper_settings
{

// The OpenSSL library that the RSA peer loads and the system report names
// (local before global); an empty value keeps the default.
inline constexpr SettingRow kOpenSslLibrary =
    SettingText("Pkcs11", "OpenSSL", "libcrypto.so.3", 260, kSettingNoMaximum, 1);

// The installation's folder and package build, written by setup; an empty
// value counts as missing.
inline constexpr SettingRow kInstallDirectory =
    SettingText("Install", "Directory", "", 260, kSettingNoMaximum, 1);
inline constexpr SettingRow kInstallBuild = SettingText("Install", "Build", "", 256, kSettingNoMaximum, 1);
// The static configuration's connected configuration (also the target of
// its mirrored writes) and the version that setup stamps into it.
inline constexpr SettingRow kInstallConfiguration =
    SettingText("Install", "Configuration", "", 260, kSettingNoMaximum, 1);
inline constexpr SettingRow kInstallVersion = SettingText("Install", "Version", "", 256);

// The product id that names the soft-token section ("SoftToken <id>") and
// the extension of soft-token files (at most 15 characters with its dot), of
// the global configuration.
inline constexpr SettingRow kProductId = SettingText("Install", "ProductID", "", kSettingValueRoom);
inline constexpr SettingRow kSoftTokenExtension =
    SettingText("SoftToken", "FileExtension", ".tkn", kSettingValueRoom, 15, 1);
// Product names refined by the global configuration (an empty value counts
// as missing): another MIME type, the product type after the agent name and
// the name of the configuration file.
inline constexpr SettingRow kPluginMimeType =
    SettingText("Plugin", "MimeType", "", kSettingValueRoom, kSettingNoMaximum, 1);
inline constexpr SettingRow kProductType =
    SettingText("Install", "ProductType", "", kSettingValueRoom, kSettingNoMaximum, 1);
inline constexpr SettingRow kConfigId =
    SettingText("Install", "ConfigID", "", kSettingValueRoom, kSettingNoMaximum, 1);
// Bits of the protected-mode file moves: 1 merges the copies, 2 deletes
// them; not configured: all bits.
inline constexpr SettingRow kSandBoxMode = SettingNumber("General", "SandBoxMode", 255);

// The text between a shortcut's folder and its name; empty: the default.
inline constexpr SettingRow kShortcutSeparator =
    SettingText("Install Shortcuts", "Separator", " ", 64, kSettingNoMaximum, 1);
// Extensions and schemes that the viewer opens (a key naming a program
// gives that program its own list), and those that have a viewer at all.
inline constexpr SettingRow kViewFileExtension =
    SettingText("View", "FileExtension", ".txt;.html;.htm;.cer;.crt;http;https", 1024);
inline constexpr SettingRow kViewHasViewer = SettingText("View", "HasViewer", ".txt;.html;.cer", 256);
// The address of a mailed trace file.
inline constexpr SettingRow kMailAddress = SettingText("Links", "Mail", "", 256);
// The resources a dialog may show; empty: any.
inline constexpr SettingRow kAllowedResource = SettingText("Dialog", "AllowedResource", "", 1025);
// Programs that show no user interface; empty: the default list.
inline constexpr SettingRow kNoUserInterface =
    SettingPrograms("Dialog", "NoUserInterface", "lsass.exe;iexplore.exe;firefox.exe;chrome.exe;", 256);
// "1" skips the certificate refresh for every program, a program list for
// the programs listed.
inline constexpr SettingRow kCspSkipRefresh = SettingProgramSwitch("CSP", "SkipRefresh", 1024);

// The local configuration's [Temp] state: the progress of a long task, the
// mover state (1 active, 2 idle) and the workstation status.
inline constexpr SettingRow kProgressText = SettingText("Temp", "ProgressText", "", kSettingValueRoom);
inline constexpr SettingRow kProgressDigits = SettingNumber("Temp", "ProgressDigits", 0);
inline constexpr SettingRow kMoverState = SettingNumber("Temp", "MoverActive", 1);
inline constexpr SettingRow kWorkstationStatus = SettingNumber("Temp", "WorkstationStatus", 0);

// The PEM file of CA certificates that the network transfers trust beside
// the system's store (foundation/helper/Net.h).
inline constexpr SettingRow kNetCaFile = SettingText("NetControl", "CaFile", "", 1024, 1023, 1);

// Sections whose keys are built at run time: the last folder per file
// dialog, the device id per product, the helper program per name, the
// viewer list per program and the SSL session list per slot.
inline constexpr const char* kLastPathSection = "LastPath";
inline constexpr const char* kDeviceIdSection = "DeviceID";
inline constexpr const char* kUtilitySection = "Utility";
inline constexpr const char* kViewSection = kViewFileExtension.section;
inline constexpr const char* kSslSessionsSection = "SSL Sessions";

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {
    &kOpenSslLibrary,  &kInstallConfiguration, &kInstallVersion,    &kInstallDirectory, &kInstallBuild,
    &kProductId,       &kSoftTokenExtension,   &kPluginMimeType,    &kProductType,      &kConfigId,
    &kSandBoxMode,     &kShortcutSeparator,    &kViewFileExtension, &kViewHasViewer,    &kMailAddress,
    &kAllowedResource, &kNoUserInterface,      &kCspSkipRefresh,    &kProgressText,     &kProgressDigits,
    &kMoverState,      &kWorkstationStatus,    &kNetCaFile};

} // namespace helper_settings

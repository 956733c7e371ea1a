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

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kOpenSslLibrary, &kInstallDirectory, &kInstallBuild};

} // namespace helper_settings

// Settings that the helpers share with the layers above them.
#pragma once

#include "foundation/config/SettingRow.h"

namespace helper_settings
{

// The OpenSSL library that the RSA peer loads and the system report names
// (local before global); an empty value keeps the default.
inline constexpr SettingRow kOpenSslLibrary =
    SettingText("Pkcs11", "OpenSSL", "libcrypto.so.3", 260, kSettingNoMaximum, 1);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kOpenSslLibrary};

} // namespace helper_settings

// The settings of the PKCS#11 client, read from the global configuration.
#pragma once

#include "foundation/config/SettingRow.h"

namespace client_settings
{

// File name or path of the PKCS#11 module; replaces the default name (the
// product prefix + "p11.so").
inline constexpr SettingRow kLibrary = SettingText("Pkcs11", "Library", "", 260, 259, 1);

// The whole table, for the walk of its test.
inline constexpr const SettingRow* kTable[] = {&kLibrary};

} // namespace client_settings

// Where the configuration view finds the local and the global configuration,
// the static configuration built into a program file, and the operating
// system version that versioned keys ("_v100") name.
//
// The view asks through a replaceable provider.  The built-in one answers as
// an installation without registered paths and without static
// configuration:
//   local:  the variable <prefix>configlocal when set (not empty, shorter
//           than 260 characters), else the product's user data folder
//           (~/.config/uvn/) + the configuration file name; "%NAME%"
//           references are expanded;
//   global: the variable UVN_CONFIG_GLOBAL when set (installations and tests
//           that keep the global configuration elsewhere), else the install
//           folder + the configuration file name when that file exists, else
//           the own module's folder + that name.
// Paths go into caller buffers (usually 260 bytes); results are 0, or 48
// when no path results.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// Result of the path functions when no path results.
#define CONFIG_NO_PATH 0x30UL

// Variable that overrides the global configuration path.
#define CONFIG_GLOBAL_VARIABLE "UVN_CONFIG_GLOBAL"

struct ConfigLocationProvider
{
    // The local or global configuration path into out (size bytes): 0, or
    // non-zero when there is none.
    CK_RV (*localPath)(char* out, size_t size);
    CK_RV (*globalPath)(char* out, size_t size);
    // The static configuration text as a new malloc block (free()) with its
    // length, or null when the program carries none.  May be null itself.
    char* (*readStatic)(size_t* length);
};

// Installs a provider (copied; a null member keeps the built-in answer for
// that question); null restores the built-in provider.
void ConfigSetLocationProvider(const ConfigLocationProvider* provider);

// The answers of the installed provider.
CK_RV ConfigLocationLocalPath(char* out, size_t size);
CK_RV ConfigLocationGlobalPath(char* out, size_t size);
char* ConfigLocationReadStatic(size_t* length);

// The built-in answers, for providers that refine them.
CK_RV ConfigDefaultLocalPath(char* out, size_t size);
CK_RV ConfigDefaultGlobalPath(char* out, size_t size);

// Operating-system version for versioned keys: major and minor number.  The
// built-in answer is the newest Windows branch, 10.0; tests set others.  A
// major number of 0 means the version cannot be read (no suffix is used).
void ConfigSetOsVersion(uint32_t major, uint32_t minor);
void ConfigGetOsVersion(uint32_t* major, uint32_t* minor);

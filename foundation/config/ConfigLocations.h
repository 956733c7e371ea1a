// Where the local and the global configuration live.
//
// Local configuration (per user):
//   1. the environment variable <prefix>configlocal, when set, not empty and
//      shorter than 260 characters;
//   2. else the path registered as "ConfigurationLocal" under the product's
//      uninstall key (CONFIG_UNINSTALL_KEY + prefix below HKLM);
//   3. else the product's user data folder + the configuration file name;
//   "%NAME%" environment references in the result are expanded.
// Global configuration (per installation):
//   1. "static" when the program carries a static configuration;
//   2. else the variable UVN_CONFIG_GLOBAL, when set (installations and tests
//      that keep the global configuration elsewhere);
//   3. else the path registered as "Configuration" under the uninstall key;
//   4. else the install folder + the configuration file name, when it exists;
//   5. else the registry configuration key of the product, when it exists;
//   6. else the own module's folder + the configuration file name.
// A path may be a file path or a registry path beginning with "HK".
//
// ConfigLocationsInstall makes these the answers of the configuration view.
// Paths go into caller buffers (normally 260 bytes); the path functions
// return 0, or 48 when no path results.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>

// The global path of a static configuration.
#define CONFIG_STATIC_PATH "static"
// Key below HKEY_LOCAL_MACHINE that, followed by the prefix, holds the
// registered paths.
#define CONFIG_UNINSTALL_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"

// Installs the locations below (and the static configuration) as the
// configuration view's location provider.
void ConfigLocationsInstall();

// The local and global paths the configuration view uses (the installed
// location provider's answers).
CK_RV ConfigGetLocalPath(char* out, size_t size);
CK_RV ConfigGetGlobalPath(char* out, size_t size);
// The paths as found by the rules above.
CK_RV ConfigFindLocalPath(char* out, size_t size);
CK_RV ConfigFindGlobalPath(char* out, size_t size);

// Sets the local path variable of this process (inherited by the processes
// it starts); null or empty removes it.  True on success.
bool ConfigSetLocalPath(const char* path);
// The registered "ConfigurationLocal" (local) or "Configuration" path; true
// when found, not empty and it fits.
bool ConfigGetRegisteredPath(bool local, char* out, size_t size);
// Registers the path as the global configuration ("Configuration"); true on
// success.
bool ConfigRegisterUninstall(const char* path);
// Deletes a configuration: a registry path deletes that key and each parent
// that becomes empty; a file is deleted (a missing file counts as deleted),
// for the local configuration its folder too when that is then empty.  The
// static configuration cannot be deleted.  True on success.
bool ConfigDeleteFile(bool local, const char* path);
// ConfigDeleteFile of the local or the global path; false when there is none.
bool ConfigDelete(bool local);

// Checksums of an installation and the global configuration embedded in the
// launcher program.
//
// An administrator runs "-loadconfig": checksums of the product's libraries
// and of the global configuration are written to the configuration's
// [Components] section ("1", "2", ... = "<checksum>;<file name>", the
// configuration itself last), and the configuration file is embedded in the
// launcher as binary resource 123.  HelperValidateInstallation checks the
// installed files, the installed configuration and the embedded copy
// against these entries; "-extractconfig" restores the embedded copy.
//
// A checksum is 16 upper-case hex digits: the first 8 bytes of an
// HMAC-SHA-256 under the checksum key, [Install] ChecksumKey of the
// configuration at hand (default CHECKSUM_KEY_DEFAULT).  The checksums detect
// damaged or accidentally changed files, not tampering: whoever can change a
// file can also change the configuration that holds its checksum and the
// key.
#pragma once

#include <cstddef>
#include <string>

class CConfig;

// The checksum key setting and its default (11 ASCII characters, the same in
// every deliverable).
#define CHECKSUM_KEY_SECTION "Install"
#define CHECKSUM_KEY_NAME "ChecksumKey"
#define CHECKSUM_KEY_DEFAULT "uvnChecksum"
// Length of a checksum text, without terminator.
#define CHECKSUM_TEXT_LENGTH 16
// Longest [Components] value.
#define COMPONENT_ENTRY_MAX 63
// The resource id of the embedded configuration.
#define GLOBAL_CONFIG_RESOURCE 123

// The checksum key of a configuration file (null: the global configuration):
// its [Install] ChecksumKey, else the default.
std::string HelperChecksumKey(const char* configPath);

// The checksum of a whole file under the key (null: the global
// configuration's); false when it cannot be read or is empty.  out holds at
// least 17 characters.
bool HelperFileChecksum(const char* path, char* out, const char* key = nullptr);

// The checksum of a configuration file's values: SHA-1 over every value as
// stored, in enumeration order, leaving out the entries the product changes
// at run time ([Trace], [Trace Call], [Install*], the configuration's own
// [Components] entry, [CSP] WinlogonUser, [GINA] Last*, NumLockSet*,
// OldGinaDll*, PasswordExpired*, [Language] Current); then the HMAC of the
// digest and 12 zero bytes.  The key defaults to the file's own.  False when
// the configuration cannot be opened.
bool HelperConfigChecksum(const char* path, char* out, const char* key = nullptr);

// True when the checksum of the file (of its values with isConfig) equals the
// expected text, letter case ignored.  Traces "Helper - Failed to create
// checksum for <path>" when it cannot be computed.
bool HelperVerifyChecksum(const char* path, bool isConfig, const char* expected, const char* key = nullptr);

// Writes [Components] <number> = "<checksum>;<file name>" (the name after the
// last "/" or "\") when the value stays within COMPONENT_ENTRY_MAX.
bool HelperWriteComponentEntry(CConfig& config, unsigned number, const char* path, const char* checksum);

// Writes the entries of the libraries listed in the package description file
// (prefix + "setup.sed" beside the configuration; its [Strings] FILE* values)
// and then the configuration's own entry.
bool HelperWriteComponentChecksums(const char* configPath);

// "-loadconfig" with a program path, or with null the launcher in the
// current folder: writes the checksums into the configuration beside it and
// embeds the configuration in the program.
bool HelperLoadConfigCommand(const char* programPath);

// Writes the configuration embedded in the program (null: the launcher found
// beside the own module or in the install directory) to the target (null:
// the global configuration path).
bool HelperExtractGlobalConfig(const char* programPath, const char* targetPath);

// Checks every [Components] entry of the global configuration against the
// files of the install directory; 0 when all match, -1 otherwise.  count (if
// given) gets the number of entries verified.
int HelperValidateInstallation(int* count = nullptr);

// Adds "-loadconfig" and "-extractconfig" to the administration commands.
void InstallationRegisterCommands();

// The administration commands that edit configurations from a command line.
// Each command takes the words of its command line, every option followed
// by its value (a word or a quoted text):
//   "-setconfig"    -file <path> -section <name> -entry <key> -value <text>
//   "-delconfig"    [-file <path>] [-section <name>] [-entry <key>]
//   "-sortconfig"   -file <path> [-mode <word>]
//   "-mergeconfig"  -write <target path> -read <source> [-sections <filter>]
//   "-staticconfig" -config <source path> -file <program file> [-version <text>]
// A path may be a file path or a registry path beginning with "HK"; a source
// may also be "global" or "local".  Paths are at most 259 characters, the
// mode and the version 15, the section filter 511; a longer value is refused
// rather than cut, so that a command never acts on another file than the one
// named.
//
// The commands return 0 on success, -1 for an empty command line or when
// memory runs out, and 1 when the command is incomplete or fails.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

// "-setconfig", "-delconfig", "-sortconfig", "-mergeconfig", "-staticconfig".
int ConfigWriteCommand(const char* commandLine);
int ConfigDeleteCommand(const char* commandLine);
int ConfigModeCommand(const char* commandLine);
int ConfigCopyCommand(const char* commandLine);
int ConfigStaticCommand(const char* commandLine);

// Sets section/key of the configuration at path: a value beginning with
// "0x" is hex for the bytes of the value text, any other value is taken in
// the ANSI code page.  The first error of opening, setting and writing, or 0.
CK_RV ConfigWriteValue(const char* path, const char* section, const char* key, const char* value);
// With a section or a key deletes it (an empty key deletes the section;
// names with "*" are patterns); with neither deletes the whole
// configuration.  No path: 0, nothing done.
CK_RV ConfigDeleteValue(const char* path, const char* section, const char* key);
// Saves the file with legacy sections upgraded and sections sorted; the modes
// "unix", "linux" and "macos" also drop the Windows-only sections and the
// Windows-version variants of keys ("_v61") and end the lines with LF, any
// other mode with CR LF.  True when the file was written.
bool ConfigModeApply(const char* path, const char* mode);
// Merges the source ("global", "local" or a path) into the target (created
// when missing), only the sections that begin with an entry of the
// ";"-filter (null or empty: all), sorts and writes it.  True when the merge
// succeeded and the target was written.
bool ConfigMergeFile(const char* target, const char* source, const char* filter);

// Stand-in for the version resource of Windows modules.  Each module that
// links this library carries one version record as data in its own ELF
// section ".uvn_version", so that the version of the running module and of
// any other module file on disk can be read the same way.
//
// The record is a row of NUL-terminated texts: the mark "UVNVERSION1", then
// name and value pairs, ended by an empty name.  Names beginning with "\"
// hold the fixed part ("\FileVersion" and "\ProductVersion" as four dotted
// numbers, "\Translation" as eight hex digits: language in the high and code
// page in the low 16 bits); the other names are the string values of that
// translation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The product version compiled into our modules.
#define UVN_VERSION_MAJOR 6
#define UVN_VERSION_MINOR 9
#define UVN_VERSION_PATCH 0
#define UVN_VERSION_BUILD 0
// Marks a special build in the version texts; empty for a normal build.
#define UVN_VERSION_SPECIAL_BUILD ""
#define UVN_VERSION_COMPANY "Mavrosk AB"
#define UVN_VERSION_PRODUCT "Vexlo"
// US English, Unicode: the translation of the string values.
#define UVN_VERSION_TRANSLATION "040904b0"

struct VersionInfo
{
    // Fixed information: the four parts as two 32-bit words, the first part
    // in the high word of the most significant half.
    uint32_t fileVersionMS = 0;
    uint32_t fileVersionLS = 0;
    uint32_t productVersionMS = 0;
    uint32_t productVersionLS = 0;
    bool hasTranslation = false;
    uint32_t translation = 0; // language << 16 | code page
    std::vector<std::pair<std::string, std::string>> strings;
};

// The record compiled into the calling module.
bool VersionInfoOfOwnModule(VersionInfo& info);
// The record of a module file (an ELF file with a ".uvn_version" section);
// false for a file without one, a damaged file or a damaged record.
bool VersionInfoOfFile(const char* path, VersionInfo& info);
// Parses a record as it lies in the section; false when it is not one.
bool VersionInfoParse(const char* data, size_t size, VersionInfo& info);
// A string value addressed as "\StringFileInfo\<translation as 8 hex digits>\<name>"
// (hex digits in any letter case); false when there is none.
bool VersionInfoQueryString(const VersionInfo& info, const char* subBlock, std::string& value);

// Version texts of our module files, read from the version record that each
// module carries (platform/VersionInfo.h).
#pragma once

#include <cstddef>

// The string value of that name in the first translation of the file's
// version record (null or empty file: the own module); copied when it fits.
// True when found, not empty and copied.
bool HelperGetVersionValue(const char* file, const char* name, char* buffer, size_t size);
// The file version (with productVersion the product version) of the file
// (null or empty: the own module) as up to four parts, each taken modulo
// 100: "%.2u" each without dots (1.2.3.4 gives 01020304); with dots "%u"
// joined by "." and trailing ".0" parts dropped while the text is longer than
// 4 characters (6.9.0.0 gives 6.9).  With specialBuild, " (" + SpecialBuild +
// ")" is appended when that value is not empty.  A file without version
// information gives an empty text; so does a text that does not fit.
// Always 1.
int HelperGetFileVersion(const char* file, int parts, bool productVersion, bool dotted, bool specialBuild,
                         char* buffer, size_t size);
// Traces the calling program's path (kept in buffer when given), the own
// module's path, its version and the installed package build.
void HelperLogVersion(char* buffer, size_t size);
// Forgets the package build read once per process (tests only).
void HelperResetVersionCache();

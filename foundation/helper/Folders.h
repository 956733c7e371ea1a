// The folders the system finds its files in: the operating system's special
// folders, the install folder and directory, the user's data folder of the
// product, the own module's folder and the temp folder.  Folders are
// returned in caller buffers (usually 260 bytes), copied only when they fit,
// and, except for OsGetFolder and OsGetKnownFolder, end in "/".
//
// The install folder, the user data folder, the system folder, the Internet
// cache folder and the configured install directory are found once per
// process and kept; threads racing on first use all get the same text.
#pragma once

#include "platform/KnownFolders.h"

#include <cstddef>

// The special folder of a CSIDL number, without a trailing "/"; traces it.
// 0 when found, -1 otherwise.
int OsGetFolder(int csidl, char* out, size_t size);
// The known folder of an id; true when found and it fits.
bool OsGetKnownFolder(const KnownFolderId& id, char* out, size_t size);
// The known folder InternetCache with "/"; kept once found (up to 519
// characters).  True when found and it fits.
bool OsGetInternetCacheFolder(char* out, size_t size);
// The install folder: the registered install location, else the Program
// Files folder of the product when it exists, else the own module's folder.
// Returns the length, 0 when it does not fit.
size_t OsGetInstallFolder(char* out, size_t size);
// The user's application-data folder of the product (created owner-only when
// missing); kept once found.  True when found and it fits.
bool OsGetUserDataFolder(char* out, size_t size);
// The install directory: [Install] Directory of the global configuration
// (environment strings expanded; kept for the process); otherwise decided by
// the buffer's own content: "%SYSTEM%" (any letter case) gives the system
// folder, a text with "%" its expanded form, anything else the Program Files
// folder of the product.  A "/" is appended when there is room.  True when
// the result is not empty and fits.
bool GetInstallDirectory(char* buffer, size_t size);
// The folder of the own module; returns the length, 0 when unknown or it
// does not fit.
size_t OsGetModuleFolder(char* out, size_t size);
// The system folder (CSIDL 37) with "/"; kept when under 260 characters.
bool OsGetSystemFolder(char* out, size_t size);
// The Windows folder (CSIDL 36) with "/".
bool OsGetWindowsFolder(char* out, size_t size);

// The temp folder with a trailing "/": $TEMP, else $TMP (set, not empty and
// shorter than the buffer), else the system's temp folder ($TMPDIR, else
// /tmp), which must exist.  Returns its length, 0 when there is none.
size_t HelperGetTempPath(char* buffer, size_t size);
// The temp folder + "~" + product prefix + name + process id (at least four
// digits) + ".txt", when it stays under 260 characters and fits.  A name
// that holds a "/" is refused, so the file stays in the temp folder.
bool HelperTempFileName(const char* name, char* buffer, size_t size);

// Forgets every kept folder (tests only).
void HelperResetFolderCaches();

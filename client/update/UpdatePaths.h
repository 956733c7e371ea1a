// Where updates are kept and how their mode reads: the update folder, the
// path of a described package, and the update mode "a/b/c[/d]" (days
// between checks, minutes of random delay, days of postponement, flags).
//
// The update folder is the user's private folder (foundation/helper/
// PrivateFolder.h), never the shared temporary folder: a package written
// there is started, and another user must not be able to plant or swap it.
//
// Trace lines use the component word "Update".
#pragma once

#include "client/update/UpdateDescription.h"

#include <cstddef>
#include <cstdint>

// Room of a package path, terminator included.
constexpr size_t kUpdatePathSize = 260;
// The flag of the mode's fourth field: the downloaded files are removed
// once the package was started.
constexpr uint32_t kUpdateModeResetDownloaded = 0x10;

// The update folder with a trailing "/"; false when there is none or it
// does not fit.
bool UpdateGetFolder(char* buffer, size_t size);
// The update folder and the record's FileName into buffer (kUpdatePathSize
// bytes); false for an empty name, a name that is not a plain file name
// ("/", "." or ".."), or a path that does not fit.
bool UpdateGetPackagePath(const UpdateInfo* info, char* buffer);
// The record's Mode when it has one, else [Install Update] Mode of the
// local, then the global configuration; true when a mode exists.
bool UpdateGetMode(const UpdateInfo* info, char* buffer, size_t size);
// The fields of a mode text (each output optional); true for at least
// three decimal fields, the fourth 0 when absent.  The text is cut at its
// '/' in place.
bool UpdateParseMode(char* text, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);

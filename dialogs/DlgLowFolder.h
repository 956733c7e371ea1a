// The user's own folder for the small files the dialogs hand between
// processes and to viewers, and the writing of such files: the dialogs'
// names of the private folder of foundation/helper/PrivateFolder.h, which
// says which folder it is and why.
//
// Trace lines use the component word "Dlg".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The folder with a trailing "/" into buffer (size bytes); false, with the
// buffer empty, when no private folder of the user was found or it does not
// fit.
bool DlgGetLowFolder(char* buffer, size_t size);

// True when the path names a folder (not a link to one) that belongs to
// the effective user and that nobody else may write to.  With makePrivate
// a folder of the user that others may enter is made owner-only first.
bool DlgIsPrivateFolder(const char* path, bool makePrivate);

// Replaces the file with a new one of exactly these bytes, readable and
// writable by the owner alone (mode 0600).  An old file (or a link) of the
// name is removed first; the new file is created exclusively, so nothing
// that appears meanwhile is followed.  False when it could not be written
// completely (no file is left then).
bool DlgWriteOwnerOnlyFile(const std::string& path, const void* data, size_t length);

// The user's own folder for the small files that components hand between
// processes and to viewers (exchange files of helper processes, certificate
// files for a viewer), and the writing of such files.
//
// The folder is the one of the user's default trace file: the known folder
// LocalAppDataLow with a subfolder of the product prefix, else the user's
// application-data folder of the product.  It must be a real folder (no
// symbolic link) of the user; it is kept accessible to the owner alone
// (mode 0700).  The temporary folder is taken only when it already is such
// a private folder: a folder that other users can write to (such as /tmp)
// would let them plant or read the files, so it is never used.
#pragma once

#include <cstddef>
#include <string>

// The folder with a trailing "/" into buffer (size bytes); false, with the
// buffer empty, when no private folder of the user was found or it does not
// fit.
bool HelperGetPrivateFolder(char* buffer, size_t size);

// True when the path names a folder (not a link to one) that belongs to
// the effective user and that nobody else may write to.  With makePrivate
// a folder of the user that others may enter is made owner-only first.
bool HelperIsPrivateFolder(const char* path, bool makePrivate);

// Replaces the file with a new one of exactly these bytes, readable and
// writable by the owner alone (mode 0600).  An old file (or a link) of the
// name is removed first; the new file is created exclusively, so nothing
// that appears meanwhile is followed.  False when it could not be written
// completely (no file is left then).
bool HelperWriteOwnerOnlyFile(const std::string& path, const void* data, size_t length);

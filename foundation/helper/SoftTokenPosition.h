// Where soft-token files live and how a configuration registers them.
//
// The soft-token root is the folder "tokens/" beside a configuration file
// (the local configuration unless another is given); for the extension
// ".keychain" it is "Library/Keychains/" in the parent of the configuration's
// folder instead.  A soft-token file is root + name + extension.
//
// A configuration registers a user's soft-token files in its soft-token
// section ("SoftToken", or "SoftToken" + blank + product id), one file per
// numbered position ("1", "2", ... up to "999" as keys), used without gaps: a
// walk stops at the first position without a value.  A file under the
// configuration's soft-token root is stored as its bare file name (an
// entry), any other file with its full path; a bare name read back is
// completed with the same configuration's root, so a registration reads back
// as the path it was written with.
#pragma once

#include <cstddef>

class CConfig;

// The product id: the environment variable prefix + "productid" when it is
// not empty, shorter than 256 characters and made only of 0-9, a-z, A-Z and
// '.'; else [Install] ProductID of the global configuration (a value of 256
// characters or more counts as none).  Read once per process and kept.  An
// id of one character counts as none.  True, and the id in the buffer, when
// there is one that fits; false and an empty buffer otherwise.
bool HelperGetProductId(char* buffer, size_t size);
// Forgets the kept product id (tests start each case from a fresh process).
void HelperResetProductIdCache();

// The soft-token section name ("SoftToken" without a product id, else
// "SoftToken" + blank + product id) and the product-id part (the product id
// after its first ';', the whole id without one; empty without an id).
// Either buffer may be null.  False when the product id's length + 12 does
// not fit the section buffer, or the part does not fit its buffer.
bool HelperSoftTokenSection(char* section, size_t sectionSize, char* productId, size_t productIdSize);

// The extension of soft-token files: [SoftToken] FileExtension of the global
// configuration (the operating-system versioned key first), ".tkn" when not
// set, empty or longer than 15 characters; a value without a leading '.'
// gets one.  True when it fits the buffer (16 bytes hold any).
bool HelperGetSoftTokenExtension(char* buffer, size_t size);

// The soft-token root for files of the extension (null: the configured
// extension), with its trailing '/': the folder of the configuration's file
// (null: the local configuration) when that is an absolute path whose folder
// has 2 to 259 characters, followed by "tokens/", which is created (owner
// only) when missing; for ".keychain" (the first 9 characters, any case) the
// parent of that folder followed by "Library/Keychains/", not created.  True
// when found and it fits.
bool HelperGetSoftTokenRoot(CConfig* config, const char* extension, char* folder, size_t size);

// The file of a soft-token name: the root of the configured extension (of
// the configuration, or of the local one), the name and the extension,
// shorter than 260 characters.  False for an empty name and for a name with
// a folder part ('/' or '\', which would leave the root).
bool HelperGetSoftTokenPath(const char* name, char* path, size_t size);
bool HelperGetSoftTokenPath(CConfig& config, const char* name, char* path, size_t size);

// A path as a position stores it, in place: when the path lies directly in
// the configuration's root for its extension (compared byte for byte, no
// further folder below it), the bare file name; otherwise unchanged.
void HelperSoftTokenPathToEntry(CConfig* config, char* path);
// A stored entry as a path, in place (capacity bytes): an entry without '/'
// or '\' is prefixed with the configuration's root for its extension.  True
// when the text is a path afterwards; false, the entry unchanged, when the
// root is not known or the completed path does not fit.
bool HelperSoftTokenEntryToPath(CConfig* config, char* entry, size_t capacity);

// The file registered at a position (1 to 999), with environment strings
// expanded, "\" read as "/" and a bare file name completed.  True when the
// position holds a path that fits; false and an empty buffer otherwise.
bool HelperGetSoftTokenPosition(CConfig& config, int position, char* buffer, size_t size);
// Registers a file at a position (stored as an entry), or with null writes
// an empty value, in item 0 of the view (written when the view is closed).
// The result of the configuration write (0 on success); 7 for a position
// out of 1 to 999, 6 when the section name does not fit.
int HelperSetSoftTokenPosition(CConfig& config, int position, const char* path);
// True when some position, walked from 1 up to the first empty one,
// registers a file with the same file name (after the last '/' or '\', exact
// letters) as path; the registered path is left in the buffer (empty when
// none was found).
bool HelperFindSoftTokenPosition(CConfig& config, const char* path, char* buffer, size_t size);

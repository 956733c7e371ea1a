// The soft-token files a configuration registers: its soft-token section
// holds one file per numbered position ("1", "2", ... as keys), each a path or
// a bare file name in the soft-token folder beside the local configuration
// file.
#pragma once

#include <cstddef>

class CConfig;

// The soft-token section name ("SoftToken", or "SoftToken" + blank + product
// id text) and the product id (the part of the product id text after its
// first ";", the whole text without one).  The product id text is the
// environment variable prefix + "productid" when set, else [Install]
// ProductID of the global configuration.  Either buffer may be null.  False
// when the section name does not fit with 12 characters to spare or the
// product id does not fit.
bool HelperSoftTokenSection(char* section, size_t sectionSize, char* productId, size_t productIdSize);
// The soft-token folder of a configuration: "tokens/" beside its local
// configuration file.  True when known and it fits.
bool HelperGetSoftTokenRoot(CConfig& config, char* folder, size_t size);
// The extension of soft-token files: [SoftToken] FileExtension of the global
// configuration, ".tkn" when not set.  False when it does not fit.
bool HelperGetSoftTokenExtension(char* buffer, size_t size);
// The file of a soft-token name: the soft-token folder of the configuration,
// the name and the soft-token extension.  False for an empty name, a name
// holding a folder part ("/" or "\", which would leave the soft-token
// folder), and a path of kHelperMaxPath characters or more.
bool HelperGetSoftTokenPath(CConfig& config, const char* name, char* path, size_t size);
// The file registered at a position (from 1), with environment strings
// expanded, "\" read as "/" and a bare file name put in the soft-token
// folder.  True when one is registered and it fits.
bool HelperGetSoftTokenPosition(CConfig& config, int position, char* buffer, size_t size);
// Registers a file at a position, or with null clears it, in item 0 of the
// view (written when the view is closed); the result of the configuration
// write (0 on success).
int HelperSetSoftTokenPosition(CConfig& config, int position, const char* path);
// True when some position, scanned from 1 up to the first empty one,
// registers a file with the same file name (exact letters) as path; the
// found entry is left in the buffer (empty when none was found).
bool HelperFindSoftTokenPosition(CConfig& config, const char* path, char* buffer, size_t size);

// Validation of the files of a web dialog folder (pages, scripts, style
// sheets, images) against checksums an administrator keeps in the global
// configuration: a data entry named after the folder's last path component
// holds a ";"-list of checksum texts, each the first 8 bytes of the SHA-1 of
// one file as 16 upper-case hex digits.
//
// Lists are ";"-terminated items in new malloc texts (free()).
#pragma once

// Extensions of the files that are checksummed.
#define WEB_RESOURCE_EXTENSIONS ".html;.js;.css;.png;.gif"

// Every file below the folder (sub-folders walked, symbolic links to folders
// not followed), in name order within each folder, as full paths.  With an
// extension list, only files whose text from the last "." of the path occurs
// in the list (ASCII letter case ignored).  Null when the folder cannot be
// read.
char* HelperListFiles(const char* folder, const char* extensions);

// The checksum text of every readable file of the ";"-list; unreadable files
// add nothing.
char* HelperChecksumFiles(const char* files);

// Lists and checksums the web files of the folder.  With either out
// parameter the lists are handed to the caller (null for the one not asked
// for); otherwise the checksum list is written as a data entry named after
// the folder into "check.cfg" in the folder.  True when the checksums were
// made (and written).
bool HelperCreateCheckFile(const char* folder, char** files, char** checksums);

// Checks the web files of the folder against the entry of the global
// configuration.  No entry: valid, nothing traced.  Otherwise every current
// file whose checksum is not listed is traced and makes the folder invalid
// (changed and new files fail; removed files do not).  False when the global
// configuration cannot be opened.
bool HelperValidateResources(const char* folder);

// Adds "-validate create " and "-validate check " (a folder) to the
// administration commands; each ends with result 0.
void WebResourceRegisterCommands();

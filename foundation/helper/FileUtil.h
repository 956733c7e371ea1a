// File-system helpers: whole-file reading and writing, existence, size and
// time, file searches, creating and deleting folder trees, line-end
// conversion and the expansion of path placeholders.  Paths are native
// ("/" separates); missing files give 0, false or empty results and nothing
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Reads the whole file into a new malloc block that the caller releases with
// free(); the block holds one zero byte after the data, so text can be used
// as it is.  Returns the size read; 0 and a null block when the file cannot
// be opened (or is a folder).  An empty file gives 0 and a block.  When
// memory runs out the result is what was read so far.
size_t HelperReadFile(char** buffer, const char* path);
// Makes data the whole content of the file.  An existing file is replaced
// only once the new content is complete on disk: the data goes to a new file
// in the same folder, which is flushed and then renamed over the old one, so
// a failure at any point leaves the old file as it was (and no temporary
// file behind).  The replacement keeps the old file's permissions; a file
// that this process may not write is not replaced.  Returns 1 on success,
// else 0.
int HelperWriteFile(const void* data, size_t length, const char* path);
// True when the file was deleted.
bool HelperRemoveFile(const char* path);
// True when the path is not empty and names an existing file or folder.
bool HelperFileExists(const char* path);
// Size in bytes, 0 when the file cannot be opened.
uint64_t HelperGetFileSize(const char* path);
// Last modification in seconds since 1970, 0 when unknown.
uint32_t HelperGetFileModifiedTime(const char* path);
// Appends to the string list (StrListAdd) the full path of every entry of
// the folder whose name matches the pattern ("*" any run of characters, "?"
// one character, case-sensitive; "*.*" matches every name; "." and ".."
// match when the pattern matches them).  The pattern may hold a folder part.
// Returns the number of paths added.
size_t HelperFindFiles(const char* folder, const char* pattern, char*** list);
// Creates every missing folder of the path.  The part after the last "/" is
// a file name and is not created, so a folder path ends in "/".  Returns 1
// when every folder exists afterwards, 0 when one cannot be created.
int HelperCreatePath(const char* path);
// The same, with new folders accessible to the owner only.
int HelperCreatePrivatePath(const char* path);
// Deletes the folder with everything in it.  Symbolic links are removed as
// links: what they point to is never touched.  The root folder is never
// deleted.  Always 1.
int HelperDeletePath(const char* folder);
// Rewrites a text file, or every file below a folder, with each line ending
// in CR LF (or in LF alone with lineFeedOnly).  Symbolic links are skipped.
void HelperConvertLineEnds(const char* path, bool lineFeedOnly);
// Expands a path text in place (size bytes): "%Current%" (or "%CURRENT%")
// becomes the program's folder, "%InstallLocation%" (or
// "%INSTALLLOCATION%") the install directory; with addFolder a bare file name
// is put in the install directory; "\" becomes "/" and doubled "/" are
// reduced to one; environment strings ("%NAME%") are expanded.  Each step
// changes the text only when its result fits.  A URL (a text holding "://")
// is left as it is.  True when the text is not empty.
bool HelperExpandPath(char* text, size_t size, bool addFolder);

// Writes all the bytes to the descriptor (through the primitive below),
// going on after interruptions; false when a write fails.
bool HelperWriteAll(int fd, const void* data, size_t length);

// The primitive that HelperWriteFile writes with, as write(2).  Tests
// install one that fails part-way to check that a failed write leaves the
// old file intact; null restores write(2).
typedef ssize_t (*HelperFileWriteFunction)(int fd, const void* data, size_t size);
void HelperSetFileWriteFunction(HelperFileWriteFunction function);

// File services that the installer, the update, the agent and the dialogs
// share: replacing or deleting files that may be in use (deferred to the
// next restart), cleaning the product's leftover temp files, comparing file
// versions, the folder and file choosers with a remembered folder, sending
// a file by mail, the Windows version test, and mapping program paths
// between the 32-bit and 64-bit views of the file system.
//
// Paths are native ("/" separates).  Linux has one view of the file system
// for 32-bit and 64-bit programs: the path mappings keep their contracts
// (they swap the folder names of the two views and report whether the twin
// exists), which on a Linux installation simply finds no twin.
#pragma once

#include "foundation/helper/Pattern.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Windows version and administrator rights -------------------------------------

// The version in force as major << 16 | minor, read once per process; true
// when known (the NT platform).
bool HelperGetWindowsVersion(uint32_t* value);
// True when the version is known and at least major.minor; (0, 0) therefore
// asks whether the version is known.
bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor);
// True when the system is not a workstation product (known version only).
bool HelperIsServerSystem();
// True when HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion\"
// opens for full access; tested once per process.
bool HelperHasAdminRights();
// Forgets the kept version and rights answers (tests only).
void HelperResetFileServiceCaches();

// ---- Replacing and deleting files ----------------------------------------------------

// HelperRenameFile flags.
constexpr uint32_t kRenameReplaceExisting = 0x1;
constexpr uint32_t kRenameAtRestart = 0x4;

// Moves source onto target.  With kRenameAtRestart a file in use is dealt
// with at the next restart: with a target, the source is first copied to a
// numbered temp copy, the old target moved aside to a free ".N" name that is
// deleted at restart, and the copy put in place (or the move scheduled when
// the target cannot be moved aside); without a target the source is moved
// aside and deleted at restart.  True on success.
bool HelperRenameFile(const char* source, const char* target, uint32_t flags);
// Deletes a file (a missing one counts as deleted).  When it cannot be
// deleted now (in use), inUse is set, and the file is moved aside to a free
// ".N" name that is deleted at the next restart.  True when deleted or
// scheduled.
bool HelperDeleteFile(const char* path, bool* inUse);
// Copies the file into the temp folder under its name with a number (1 to
// 17) before its extension; path (size bytes) then names the last copy
// tried.  A name without an extension is not copied.  True when copied.
bool HelperCopyToTempNumbered(char* path, size_t size);
// Appends ".N" for the first N (from 0) whose file does not exist, when it
// fits.  True when appended.
bool HelperAppendFreeSuffix(char* path, size_t size);
// Removes a leading "\??\".
void StrStripNtPrefix(char* path);

// The primitive HelperDeleteFile deletes with, as unlink(2).  Tests install
// one that fails as for a file in use; null restores unlink(2).
typedef int (*HelperFileRemoveFunction)(const char* path);
void HelperSetFileRemoveFunction(HelperFileRemoveFunction function);

// ---- Versions and temp files ------------------------------------------------------------

// 0 when both files have the same 8-digit version text and size; the
// byte-wise comparison of the texts when they differ; -1 when either text is
// missing or shorter than 8 characters, or the sizes differ.
int HelperCompareFileVersions(const char* fileA, const char* fileB);
// Deletes every entry of the folder named "~" + product prefix + "*" that is
// not a folder.
void HelperDeleteTempFiles(const char* folder);
// HelperDeleteTempFiles on the user's temp folder and the Windows folder's
// "Temp" subfolder.
void HelperCleanTemp();

// ---- Mail ---------------------------------------------------------------------------------------

// Hands a mail with the attachment to the mail system (the user's mail
// dialog); with a recipient address it is addressed to it.  True when sent
// or cancelled by the user.
bool HelperSendMail(const char* recipient, const char* subject, const char* body, const char* attachment);

// ---- Choosers ------------------------------------------------------------------------------

// Shows the folder chooser with the title; true when a folder was chosen,
// whose path is then in path (260 bytes).
bool HelperBrowseForFolder(void* owner, const char* title, char* path);
// The chooser filter of a ','-separated list: each entry is shown as it is
// and filters by the text inside its last "(" and the next ")" ("*.*"
// without "("); display texts and patterns each end in NUL, the whole in a
// second NUL.
std::string HelperBuildFileFilter(const char* list);
// Shows the open or save file chooser.  It starts in the folder remembered
// under [LastPath] <name> (local, then global configuration), else in the
// user's home folder, proposing the file name part of file (260 bytes).  On
// confirmation file holds the chosen path, with "." + defaultExtension
// appended when the chosen name has no "."; with a name the chosen folder is
// remembered in the local configuration.  True when the user confirmed.
bool HelperFileDialog(void* owner, const char* name, bool open, const char* filterList,
                      const char* defaultExtension, char* file);

// ---- Program paths --------------------------------------------------------------------------

// True when the file is a 64-bit program (an ELF64 executable or shared
// object).
bool HelperGetBinaryType(const char* path);
// When the calling program's path contains " (x86)": that path with every
// " (x86)" removed, copied into buffer when it fits; true when that file
// exists.
bool HelperMapX86Path(char* buffer, size_t size);
// The path in the other view: the first of "/Program Files (x86)/",
// "/Program Files/", "/System32/", "/SysWOW64/" found (A-Z folded) is
// swapped for its twin, once.  target may be source.  False when the source
// length + 6 does not fit size or no pattern matches; else true when the
// mapped file exists.
bool HelperMapProgramPath(const char* source, char* target, size_t size);

// ---- Calling program -------------------------------------------------------------------------

// The calling program's full path as these services and the program
// helpers see it.  Default: HelperGetApplicationPath; tests install their
// own, null restores it.
bool HelperCallingProgramPath(char* buffer, size_t size);
void HelperSetCallingProgramFunction(HelperProgramPathFunction function);

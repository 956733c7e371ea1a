// Start-menu shortcuts, made by the installer and by the "-link" commands.
// Linux has no shell link objects: a link here is a small text file at the
// link path (lines Target=, Arguments=, Icon=, IconIndex=), which is all the
// link logic needs to see - where links go, their names, and whether one
// exists.
#pragma once

#include <cstddef>

// Creates the link unless it exists already (true then too); the link path
// first gets the Start-screen name (HelperPrefixLinkName).  A target that is
// not a 64-bit program is replaced by its twin in the other program-files
// view when that exists (HelperMapProgramPath).  True when the link exists
// afterwards.
bool HelperCreateShortcut(const char* target, const char* arguments, const char* iconFile, int iconIndex,
                          const char* linkPath);

// From Windows 6.2 on: the link file name gets the name of its folder and the
// [Install Shortcuts] Separator (a blank by default) in front, unless it
// holds the folder name already.  Unchanged when the folder name is longer
// than 63 characters or the result would not fit in size bytes.
void HelperPrefixLinkName(char* linkPath, size_t size);

// The all-users programs folder (the user's own when the Windows version
// cannot be read); true when found and it fits.
bool HelperGetProgramsFolder(char* buffer, size_t size);

// "-link create -name <folder>/<name> -app <program> [-cmd <arguments>]".
bool HelperLinkCreateCommand(const char* command);
// "-link delete -name <folder>/<name>": removes the link and, when empty,
// its folder; the result of the folder removal.
bool HelperLinkDeleteCommand(const char* command);

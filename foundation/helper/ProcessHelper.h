// Finding running processes and their windows: the first process whose
// program matches a name, the program path of a process id, a window of a
// process (also one hosted inside a window of another process of the same
// program, as multi-process browsers do), and windows by title and class.
#pragma once

#include "foundation/helper/OsVersion.h"
#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>

struct ProcessSearch
{
    // With a name: filled with the id of the first matching process.  With
    // an empty name and an id: filled with that process's program path.
    char name[260];
    uint32_t id;
};

// Walks the process list, testing each entry with HelperMatchProcessEntry
// until one matches.  1 when the list was walked; 0 on a platform other than
// NT (platform id 2) or when the process list cannot be read.
int HelperEnumProcesses(ProcessSearch* search, const OsVersionInfo& version);

// Tests one entry (path empty when the process could not be inspected); true
// when it matched and the search stops.  By id: the entry with the record's
// (non-zero) id, whose path is copied into the record when it fits.  By name:
// entries whose path has no folder are skipped; a match is a full path equal
// to the name, or a file name beginning with it, A-Z folded.
bool HelperMatchProcessEntry(ProcessSearch* search, uint32_t id, const char* path);

// The id of the first process whose program matches the name (or full
// path); 0 when none.
uint32_t HelperFindProcess(const char* name);

// The program path of a process; true when found and shorter than size.
bool HelperGetProcessPath(uint32_t id, char* buffer, size_t size);

// ---- Windows of a process ------------------------------------------------------------

// State of HelperFindProcessWindowProc over one walk.
struct ProcessWindowSearch
{
    uint32_t processId;      // the target process
    uint32_t otherProgramId; // last process found to run another program
    uint32_t sameProgramId;  // last process found to run the target's program
    const char* windowClass; // wanted class, or null
    char programPath[260];   // the target's program
    UiWindow found;
};

// A window of the process (0: the current one): without a class its first
// top-level window; with a class a window of that class (A-Z folded) with a
// title, among the top-level windows of the process and the windows below
// the top-level windows of the process and of other processes of the same
// program.  0 when there is none.
UiWindow HelperFindProcessWindow(uint32_t processId, const char* windowClass);
// The enumeration callback of HelperFindProcessWindow (parameter: a
// ProcessWindowSearch); false when the window was found.
bool HelperFindProcessWindowProc(UiWindow window, intptr_t parameter);

// State of HelperMatchWindowProc: title text to look for and window class
// (either may be null), the levels still to descend (1: top level only) and
// the window found.
struct WindowTitleSearch
{
    const char* title;
    const char* windowClass;
    int depth;
    UiWindow found;
};

// Window-enumeration callback (parameter: a WindowTitleSearch): the first
// window whose title contains the text and whose class equals the class
// (A-Z folded) is the result; below depth 1 the windows under each window
// are searched as well.  False once a window was found.
bool HelperMatchWindowProc(UiWindow window, intptr_t parameter);

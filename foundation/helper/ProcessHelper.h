// Finding running processes: the first process whose program matches a name,
// and the program path of a process id.
#pragma once

#include "foundation/helper/OsVersion.h"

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

// The drive letters of the system, for the callers written for a system
// that has them.  Stands in for GetLogicalDrives: Linux has no drive
// letters, so A, B and C (the floppy and system drives there) always count
// as present, and a letter counts as present while a source reports it: an
// encrypted-drive component reports the letters of the containers it has
// mounted.
#pragma once

#include <cstdint>

// Bit n set: the letter 'A' + n is present.
uint32_t GetLogicalDrives();

// A source of present letters (bit mask as above), asked at every
// GetLogicalDrives while it is registered; it runs on the asking thread
// and must not register or remove sources itself.
typedef uint32_t (*LogicalDriveSource)(void* context);
void LogicalDrivesAddSource(LogicalDriveSource source, void* context);
// Removes the source; once it returns, the source is not running and will
// not be asked again.
void LogicalDrivesRemoveSource(LogicalDriveSource source, void* context);

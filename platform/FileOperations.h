// File operations deferred to the next restart.  Stands in for MoveFileEx
// with MOVEFILE_DELAY_UNTIL_REBOOT (the session manager's pending file
// rename operations): each scheduled move or delete is appended to a pending
// operations file, and FileApplyPendingOperations carries them out, in the
// order they were scheduled, as the system would at start-up.  Nothing is
// done to the files until then.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The variable that names the pending operations file; without it the file
// is /var/lib/uvn/pending-file-operations.
#define FILE_PENDING_VARIABLE "UVN_PENDING_FILE_OPERATIONS"

// Schedules moving source onto target (replacing it) at the next restart,
// or with a null or empty target deleting source then.  True when recorded.
bool FileScheduleAtRestart(const char* source, const char* target);

// The scheduled operations in order: source and target (empty target:
// delete).  False when the file cannot be read (no file: true, none).
bool FileReadPendingOperations(std::vector<std::pair<std::string, std::string>>& operations);

// Carries out and forgets every scheduled operation; returns how many
// succeeded.  A move replaces an existing target; a delete removes a file
// or an empty folder.
size_t FileApplyPendingOperations();

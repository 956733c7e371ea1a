// Processes: start a program with an argument vector (posix_spawn, never a
// shell), wait for it with its exit code, and read the process list and the
// program path of a process from /proc.  Stands in for CreateProcess,
// WaitForSingleObject/GetExitCodeProcess and the process-status library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Starts path with the arguments (not counting the program itself) in the
// caller's environment; the process id, or -1 (errno set) when it could not
// be started.
pid_t ProcessStart(const char* path, const std::vector<std::string>& arguments);

// Starts path with the arguments as a grandchild that the caller never
// waits for: an intermediate child starts it and ends at once, so the
// program belongs to init and leaves no zombie behind in the caller.  True
// when the program was executed; false (errno set) when it could not be.
bool ProcessStartDetached(const char* path, const std::vector<std::string>& arguments);

// Waits for a started child: timeoutMilliseconds below 0 waits without limit.
// True with the exit code when the child ended normally in time; a child
// ended by a signal gives false with exitCode set to 128 + the signal.  A
// child still running at the time-out keeps running (wait again later).
bool ProcessWait(pid_t pid, int timeoutMilliseconds, int* exitCode);

// The ids of all running processes in ascending order; false when /proc
// cannot be read.
bool ProcessListIds(std::vector<pid_t>& ids);

// The program file of a process (the target of /proc/<id>/exe); false when
// the process is gone or may not be inspected (another user's process).
bool ProcessGetPath(pid_t pid, std::string& path);

// The id of the calling process.
pid_t ProcessCurrentId();

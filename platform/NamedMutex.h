// Named mutex shared between the processes of one user: the stand-in for a
// Windows named mutex (CreateMutex / WaitForSingleObject / ReleaseMutex /
// CloseHandle).  Each name is one object file of the user's object folder
// (mode 0600, see NamedObjectFile.h), holding a process-shared, robust,
// recursive pthread mutex.  Opening a name that some handle has open shares
// its mutex; the name goes with its last handle.  When the thread that holds
// the mutex ends without releasing it, the next waiter acquires it and is
// told that it was abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct NamedMutex;

enum class NamedMutexWaitResult
{
    Acquired,  // the caller now holds the mutex
    Abandoned, // the caller now holds it, but its last holder ended while holding it
    Failed     // not acquired
};

// Opens the mutex of that name, creating it when no process has it yet.
// Null when the name is null or empty, or the object cannot be created or
// opened (errno tells why; EPERM when an object of that name belongs to
// another user or is open to other users).
NamedMutex* NamedMutexOpen(const char* name);
// Waits without time limit; the owning thread may wait again (recursion).
NamedMutexWaitResult NamedMutexWait(NamedMutex* mutex);
// Waits at most timeoutMs milliseconds (measured on the monotonic clock);
// Failed when the mutex was not had by then.
NamedMutexWaitResult NamedMutexWaitTimed(NamedMutex* mutex, uint32_t timeoutMs);
// Releases one level of the calling thread's hold; false when the caller does
// not hold it or the handle is null.
bool NamedMutexRelease(NamedMutex* mutex);
// Closes this process's handle; the last handle of the name removes it.  A
// handle closed while its mutex is held through it stays open until the
// process ends, so that the mutex is handed on as abandoned when its holder
// ends.
void NamedMutexClose(NamedMutex* mutex);

// The pthread mutex behind a handle, for diagnostics and tests; null for a
// null handle.
pthread_mutex_t* NamedMutexNative(NamedMutex* mutex);

// The object name derived from a mutex name: the user id and
// the name with every byte outside [A-Za-z0-9_-] written as %XX.  False when
// the name is null or empty or the result does not fit.
bool NamedMutexObjectName(const char* name, char* out, size_t size);
// Removes the object of that name whether or not handles are open.  Only for
// callers that know no process uses the name any more (tests, uninstall); a
// process that still has it open keeps its own copy, and later openers get a
// new, separate mutex.
bool NamedMutexRemove(const char* name);

// Named shared memory of one user: the stand-in for a Windows file mapping
// backed by the paging file (CreateFileMapping / OpenFileMapping /
// MapViewOfFile / CloseHandle).  Each name is one object file of the user's folder,
// private to the user (mode 0600).  As on Windows, the memory exists while
// some handle to it is open, and a new one starts zeroed.  The whole block is
// mapped read/write for as long as the handle is open.
#pragma once

#include <cstddef>

struct SharedMemory;

// Creates the block of that name and size (zeroed), or opens it when a
// handle to it is open somewhere; an open block smaller than size fails
// (EINVAL).  Null also when the name is null, empty or too long, the size is
// 0, or the object cannot be made (errno; EPERM when an object of that name
// belongs to another user or is open to other users).
SharedMemory* SharedMemoryCreate(const char* name, size_t size);
// Opens an existing block with its whole size; null (errno ENOENT) when no
// handle to it is open.
SharedMemory* SharedMemoryOpen(const char* name);
void* SharedMemoryData(SharedMemory* memory);
size_t SharedMemorySize(const SharedMemory* memory);
void SharedMemoryClose(SharedMemory* memory);

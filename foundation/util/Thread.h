// Worker threads: start one, and poll for its end.
#pragma once

#include <cstdint>

typedef uint32_t (*ThreadRoutine)(void* parameter);
struct ThreadHandle;

// Starts a thread running routine(parameter) at once; null when it could not
// be started.  The caller owns the handle and gives it back through WaitThread.
ThreadHandle* StartThread(ThreadRoutine routine, void* parameter);
// True when the thread has ended (the handle is then closed and must not be
// used again); false, after sleeping 333 ms, while it still runs.  A null
// handle gives false at once.
bool WaitThread(ThreadHandle* thread);

// Id of the calling thread, unique among the live threads of the system
// (the kernel thread id); never 0.
uint64_t CurrentThreadId();

// Manual-reset or auto-reset event shared between the processes of one user: the stand-in
// for a Windows named event (CreateEvent with manual reset / OpenEvent /
// SetEvent / ResetEvent / WaitForSingleObject / CloseHandle).  Each name is
// one object file of the user's object folder (mode 0600), holding a
// process-shared robust mutex, a condition variable on the monotonic clock
// and the signalled state.  As on Windows, the event exists while some
// handle to it is open; a name whose last handle has closed is gone, and
// creating it again gives a new, unsignalled event.
#pragma once

#include <cstdint>

struct NamedEvent;

// Wait without time limit.
constexpr uint32_t kNamedEventInfinite = 0xFFFFFFFFu;

// Creates the event of that name (not signalled), or opens it when a handle
// to it is open somewhere.  Null when the name is null, empty or too long,
// or the object cannot be made (errno; EPERM when an object of that name
// belongs to another user or is open to other users).
NamedEvent* NamedEventCreate(const char* name);
// The same for an auto-reset event: a wait that finds it signalled returns
// true and clears it, so one set lets exactly one waiter through.  The kind
// is fixed by the handle that made the event; an opener of an existing
// event gets the kind it has.
NamedEvent* NamedEventCreateAutoReset(const char* name);
// Opens an existing event (of whichever kind); null (errno ENOENT) when no handle to it is open.
NamedEvent* NamedEventOpen(const char* name);
// Signals the event.  Manual reset: every waiter, and every later wait until
// the reset, returns at once.  Auto reset: one waiter (or the next wait)
// returns and the event is clear again.
bool NamedEventSet(NamedEvent* event);
bool NamedEventReset(NamedEvent* event);
// Waits up to timeoutMs milliseconds (0 tests without waiting,
// kNamedEventInfinite waits without limit); true when signalled (an
// auto-reset event is then clear again).
bool NamedEventWait(NamedEvent* event, uint32_t timeoutMs);
// Closes this handle.
void NamedEventClose(NamedEvent* event);

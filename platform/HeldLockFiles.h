// Lock files held through an open descriptor (flock).  A forked child gets a
// copy of every descriptor, and with it a share of each lock held at the
// fork: the holder's close then no longer releases the lock, which stays
// taken until the child closes its copy too, and the child's own next take
// of that lock waits for itself.  A holder names its descriptor here while
// it holds the lock, and a forked child closes its copies at once.
#pragma once

// After the descriptor is opened, before it is locked.
void HeldLockFileAdd(int fd);
// Before the descriptor is closed.
void HeldLockFileRemove(int fd);

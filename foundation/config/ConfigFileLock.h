// The advisory lock that a writable configuration file item holds from its
// open to its close.  The lock is an exclusive flock on the file itself;
// because a rewrite renames a new file over the old one, a waiter that gets
// the lock on a file that has meanwhile been replaced opens the path again.
// Nested writable opens of the same file by one thread do not wait for
// themselves (they would never return): they proceed without the lock.
#pragma once

// Opens (creating when missing, never truncating) the file for reading and
// writing and waits for its lock; a file it creates is readable by the owner
// alone with ownerOnly, else as the umask allows.  The descriptor, or -1
// when the file cannot be opened; *locked tells whether the lock is held.
int ConfigFileLockOpen(const char* path, bool* locked, bool ownerOnly = false);
// Closes the descriptor, which releases the lock.
void ConfigFileLockClose(int fd, bool locked);

// The lock that every process of the machine takes before it reads, changes
// and rewrites a soft-token file or the files kept beside it.
//
// A token file is replaced by a rename at every write, so the lock cannot
// live on the token file itself: it is an exclusive flock on "<token>.lock",
// a small owner-only file beside the token that is created on first need and
// never removed (removing it would let two writers lock two different files).
// The lock is released when the holder goes out of scope, and by the kernel
// when the holding process dies, so a killed writer never leaves it taken.
//
// A thread must not take the lock of the same token twice: the second take
// would wait for the first for ever.
#pragma once

class CTokenFileLock
{
public:
    // Waits for the lock of the token file at tokenPath.  A folder where the
    // lock file cannot be made (read-only folder or mount) gives a holder
    // that holds nothing: IsHeld() is false, and nothing can be written there
    // anyway.
    explicit CTokenFileLock(const char* tokenPath);
    ~CTokenFileLock();
    CTokenFileLock(const CTokenFileLock&) = delete;
    CTokenFileLock& operator=(const CTokenFileLock&) = delete;

    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The lock that every process of the machine takes before it reads, changes
// and rewrites a soft-token file or the files kept beside it.
//
// A token file is replaced by a rename at every write, so the lock cannot
// live on the token file itself: it is an exclusive flock on "<token>.lock",
// a small owner-only file beside the token that is created on first need and
// never removed (removing it would let two writers lock two different files).
// The lock is released when the last holder of the thread goes out of scope,
// and by the kernel when the holding process dies, so a killed writer never
// leaves it taken.
//
// A thread that already holds the lock of a token file and takes it again
// (a change that makes another change of the token's own objects) shares
// the lock it holds; the flock is given up with the outermost holder.  Two
// threads, like two processes, wait for each other.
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

    bool IsHeld() const { return m_entry != nullptr; }

    // The thread's record of one held lock (its lock file and its holders).
    struct Entry;

private:
    Entry* m_entry = nullptr;
};

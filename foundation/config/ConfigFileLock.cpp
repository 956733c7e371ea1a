/*
 * Opens a configuration file for writing under an exclusive flock and closes it again. A
 * per-thread table of device and inode pairs records the locks held, so a nested open is
 * recognised before it would block. The locked flag returned by the open must be passed to the
 * close, which uses it to decide whether to clear the table entry.
 */
#include "foundation/config/ConfigFileLock.h"

#include "foundation/trace/Trace.h"
#include "platform/HeldLockFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Device and inode identify the file itself, so two different paths to it are recognised as the
// same.
struct HeldFile
{
    dev_t device;
    ino_t inode;
};

// Files whose lock this thread holds.
constexpr int kMaxHeld = 16;
thread_local HeldFile t_held[kMaxHeld];
thread_local int t_heldCount = 0;

int FindHeld(const struct stat& status)
{
    for (int i = 0; i < t_heldCount; ++i)
        if (t_held[i].device == status.st_dev && t_held[i].inode == status.st_ino)
            return i;
    return -1;
}

void AddHeld(const struct stat& status)
{
    if (t_heldCount < kMaxHeld)
        t_held[t_heldCount++] = {status.st_dev, status.st_ino};
}

void RemoveHeld(int fd)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0)
        return;
    const int at = FindHeld(status);
    // The last entry fills the gap; the order of the table has no meaning.
    if (at >= 0)
        t_held[at] = t_held[--t_heldCount];
}

int OpenForWriting(const char* path, bool ownerOnly)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    return fd;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

int ConfigFileLockOpen(const char* path, bool* locked, bool ownerOnly)
{
    *locked = false;
    if (!path || !*path)
        return -1;
    // A few rounds suffice: each retry means another writer replaced the
    // file while this one waited, and that writer has finished.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const int fd = OpenForWriting(path, ownerOnly);
        if (fd < 0)
            return -1;
        HeldLockFileAdd(fd);
        struct stat opened
        {
        };
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        {
            HeldLockFileRemove(fd);
            close(fd);
            return -1;
        }
        // Must come before flock: a second descriptor from a separate open conflicts with the
        // first even within one thread.
        if (FindHeld(opened) >= 0)
        {
            TraceWrite("Config - WARNING: File '%s' already open for writing", path);
            return fd;
        }
        int rc;
        while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
        {
        }
        if (rc != 0)
        {
            // A file system without locks: the writer proceeds as before.
            TraceWrite("Config - WARNING: File '%s' cannot be locked", path);
            return fd;
        }
        struct stat current
        {
        };
        // The path may name a new file by now. A lock on the replaced one would protect nothing,
        // so it is dropped and the path opened again.
        if (stat(path, &current) == 0 && SameFile(current, opened))
        {
            AddHeld(opened);
            *locked = true;
            return fd;
        }
        HeldLockFileRemove(fd);
        close(fd);
    }
    return -1;
}

void ConfigFileLockClose(int fd, bool locked)
{
    if (fd < 0)
        return;
    // Before close, as fstat needs the open descriptor.
    if (locked)
        RemoveHeld(fd);
    HeldLockFileRemove(fd);
    close(fd);
}

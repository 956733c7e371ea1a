#include "pkcs11/tokens/CTokenFileLock.h"

#include "platform/HeldLockFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct CTokenFileLock::Entry
{
    std::string path;
    int fd;
    unsigned holders;
    Entry* next;
};

namespace
{

// The locks this thread holds.  A flock belongs to an open file, not to a
// thread: a second open and flock of the same lock file by the holding
// thread would wait for itself.  A plain pointer: a thread-local object
// with a destructor would keep the module from being unloaded.
thread_local CTokenFileLock::Entry* t_held = nullptr;

} // namespace

CTokenFileLock::CTokenFileLock(const char* tokenPath)
{
    if (!tokenPath || !*tokenPath)
        return;
    std::string path;
    try
    {
        path = std::string(tokenPath) + ".lock";
        for (Entry* entry = t_held; entry; entry = entry->next)
            if (entry->path == path)
            {
                ++entry->holders;
                m_entry = entry;
                return;
            }
    }
    catch (...)
    {
        return;
    }
    // No link is followed: the lock file of a token is a plain file of its
    // own, never a path somewhere else.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT)
    {
        // The soft-token folder of a new user, made as the first write of a
        // token file makes it.
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 &&
            (mkdir(path.substr(0, slash).c_str(), 0700) == 0 || errno == EEXIST))
            fd = open(path.c_str(), flags, 0600);
    }
    if (fd < 0)
        return;
    HeldLockFileAdd(fd);
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        HeldLockFileRemove(fd);
        close(fd);
        return;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    Entry* entry = rc == 0 ? new (std::nothrow) Entry{std::move(path), fd, 1, t_held} : nullptr;
    if (!entry)
    {
        HeldLockFileRemove(fd);
        close(fd);
        return;
    }
    t_held = entry;
    m_entry = entry;
}

CTokenFileLock::~CTokenFileLock()
{
    if (!m_entry || --m_entry->holders > 0)
        return;
    for (Entry** link = &t_held; *link; link = &(*link)->next)
        if (*link == m_entry)
        {
            *link = m_entry->next;
            break;
        }
    // Unlocked before the close: a child forked while the lock was held
    // shares the open file, and would otherwise keep the lock until it
    // exits or closes its copy.
    HeldLockFileRemove(m_entry->fd);
    flock(m_entry->fd, LOCK_UN);
    close(m_entry->fd);
    delete m_entry;
}

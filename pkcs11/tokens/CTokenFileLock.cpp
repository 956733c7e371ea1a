#include "pkcs11/tokens/CTokenFileLock.h"

#include "platform/HeldLockFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

CTokenFileLock::CTokenFileLock(const char* tokenPath)
{
    if (!tokenPath || !*tokenPath)
        return;
    std::string path;
    try
    {
        path = std::string(tokenPath) + ".lock";
    }
    catch (...)
    {
        return;
    }
    // No link is followed: the lock file of a token is a plain file of its
    // own, never a path somewhere else.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    if (rc != 0)
    {
        HeldLockFileRemove(fd);
        close(fd);
        return;
    }
    m_fd = fd;
}

CTokenFileLock::~CTokenFileLock()
{
    if (m_fd >= 0)
    {
        HeldLockFileRemove(m_fd);
        close(m_fd);
    }
}

// Files of named kernel objects; see NamedObjectFile.h.
#include "platform/NamedObjectFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr off_t kOpenerByte = 0;
constexpr off_t kHolderByte = 1;

bool PlainNameByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool ByteLock(int fd, off_t at, short type, bool wait)
{
    struct flock lock
    {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

bool NamedObjectCheckOwnership(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
    {
        errno = EPERM;
        return false;
    }
    if ((info.st_mode & 0600) != 0600 && fchmod(fd, 0600) != 0)
        return false;
    return true;
}

bool NamedObjectFileName(const char* kind, const char* name, char* out, size_t size)
{
    if (!kind || !name || !*name || !out || size == 0)
        return false;
    const int used = std::snprintf(out, size, "/uvn-%s.%u.", kind, static_cast<unsigned>(geteuid()));
    if (used < 0 || static_cast<size_t>(used) >= size)
        return false;
    size_t at = static_cast<size_t>(used);
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    {
        const size_t need = PlainNameByte(*p) ? 1 : 3;
        if (at + need >= size || at + need > NAME_MAX) // the leading '/' is not part of the file name
            return false;
        if (need == 1)
            out[at++] = static_cast<char>(*p);
        else
        {
            out[at++] = '%';
            out[at++] = kHex[*p >> 4];
            out[at++] = kHex[*p & 15];
        }
    }
    out[at] = 0;
    return true;
}

NamedObjectOpenResult NamedObjectFileOpen(const char* kind, const char* name, bool create, int* fd)
{
    *fd = -1;
    char object[NAME_MAX + 2];
    if (!NamedObjectFileName(kind, name, object, sizeof(object)))
    {
        errno = EINVAL;
        return NamedObjectOpenResult::Failed;
    }
    const int file = shm_open(object, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (file < 0)
        return NamedObjectOpenResult::Failed;
    NamedObjectOpenResult result = NamedObjectOpenResult::Failed;
    if (NamedObjectCheckOwnership(file) && ByteLock(file, kOpenerByte, F_WRLCK, true))
    {
        // Under the opener lock nobody takes or converts a holder lock, so
        // the test and the shared lock that follows see the same state.
        const bool unused = ByteLock(file, kHolderByte, F_WRLCK, false);
        if (!unused && errno != EAGAIN && errno != EACCES)
            result = NamedObjectOpenResult::Failed;
        else if (unused && !create)
            errno = ENOENT;
        else if (ByteLock(file, kHolderByte, F_RDLCK, true))
            result = unused ? NamedObjectOpenResult::Fresh : NamedObjectOpenResult::Existing;
        if (result == NamedObjectOpenResult::Failed)
        {
            const int saved = errno;
            ByteLock(file, kOpenerByte, F_UNLCK, false);
            errno = saved;
        }
    }
    if (result == NamedObjectOpenResult::Failed)
    {
        const int saved = errno;
        close(file);
        errno = saved;
        return result;
    }
    *fd = file;
    return result;
}

void NamedObjectFileOpened(int fd)
{
    const int saved = errno;
    ByteLock(fd, kOpenerByte, F_UNLCK, false);
    errno = saved;
}

void NamedObjectFileClose(int fd)
{
    if (fd < 0)
        return;
    const int saved = errno;
    if (ByteLock(fd, kOpenerByte, F_WRLCK, true))
    {
        // Under the opener lock: with our own shared lock turned exclusive,
        // no other handle is open.
        if (ByteLock(fd, kHolderByte, F_WRLCK, false))
            (void)ftruncate(fd, 0);
        ByteLock(fd, kOpenerByte, F_UNLCK, false);
    }
    close(fd);
    errno = saved;
}

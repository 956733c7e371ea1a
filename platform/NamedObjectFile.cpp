// Files of named kernel objects; see NamedObjectFile.h.
#include "platform/NamedObjectFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr off_t kOpenerByte = 0;
constexpr off_t kHolderByte = 1;
// Rounds an opener takes when the name keeps being removed under it.
constexpr int kOpenRounds = 100;

bool PlainNameByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Appends the escaped name at out[at]; false when it does not fit in size
// or makes the file name longer than the system allows.
bool AppendEscaped(const char* name, char* out, size_t size, size_t at)
{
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

// True when the path still names the open file (nobody removed it).
bool StillNamed(int fd, const char* path)
{
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 && lstat(path, &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A directory of this user, not a link; an own folder that others may open
// is narrowed first.
bool OwnFolder(const char* path)
{
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    return (info.st_mode & 077) == 0 || chmod(path, 0700) == 0;
}

// A runtime folder of the user: a directory of the user that nobody else
// may write (it is not narrowed: it is not ours to change).
bool RuntimeBase(const char* path)
{
    struct stat info;
    return path && path[0] == '/' && lstat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

bool MakeOwnFolder(const char* path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    return OwnFolder(path);
}

bool Fits(int used, size_t size)
{
    return used > 0 && static_cast<size_t>(used) < size;
}

// The cache folder of the user's home from the password database and the
// id of this boot.
bool HomeCacheFolder(char* out, size_t size)
{
    char buffer[4096];
    struct passwd entry, *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return false;
    char boot[64] = {};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, boot, sizeof boot - 1);
    close(fd);
    if (n <= 0)
        return false;
    boot[std::strcspn(boot, "\n")] = 0;
    for (const char* p = boot; *p; ++p)
        if (!PlainNameByte(static_cast<unsigned char>(*p)))
            return false;
    char cache[PATH_MAX];
    if (!Fits(std::snprintf(cache, sizeof cache, "%s/.cache", found->pw_dir), sizeof cache))
        return false;
    // The cache folder itself is the user's to arrange; only ours is checked.
    if (mkdir(cache, 0700) != 0 && errno != EEXIST)
        return false;
    return Fits(std::snprintf(out, size, "%s/uvn-objects.%s", cache, boot), size) && MakeOwnFolder(out);
}

} // namespace

bool NamedObjectFolder(char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = 0;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (RuntimeBase(runtime) && Fits(std::snprintf(out, size, "%s/uvn", runtime), size) && MakeOwnFolder(out))
        return true;
    char base[64];
    std::snprintf(base, sizeof base, "/run/user/%u", static_cast<unsigned>(geteuid()));
    if (RuntimeBase(base) && Fits(std::snprintf(out, size, "%s/uvn", base), size) && MakeOwnFolder(out))
        return true;
    if (Fits(std::snprintf(out, size, "/dev/shm/uvn-%u", static_cast<unsigned>(geteuid())), size) &&
        MakeOwnFolder(out))
        return true;
    if (HomeCacheFolder(out, size))
        return true;
    out[0] = 0;
    errno = EACCES;
    return false;
}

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
    return AppendEscaped(name, out, size, static_cast<size_t>(used));
}

bool NamedObjectFilePath(const char* object, char* out, size_t size)
{
    char folder[PATH_MAX];
    if (!object || object[0] != '/' || !NamedObjectFolder(folder, sizeof folder))
        return false;
    if (Fits(std::snprintf(out, size, "%s%s", folder, object), size))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

NamedObjectOpenResult NamedObjectFileOpen(const char* kind, const char* name, bool create,
                                          NamedObjectFile* file)
{
    file->fd = -1;
    char object[NAME_MAX + 2];
    if (!NamedObjectFileName(kind, name, object, sizeof(object)))
    {
        errno = EINVAL;
        return NamedObjectOpenResult::Failed;
    }
    if (!NamedObjectFilePath(object, file->path, sizeof file->path))
        return NamedObjectOpenResult::Failed; // errno: no folder, or a path too long

    for (int round = 0; round < kOpenRounds; ++round)
    {
        const int fd = open(file->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return NamedObjectOpenResult::Failed;
        NamedObjectOpenResult result = NamedObjectOpenResult::Failed;
        bool again = false;
        if (NamedObjectCheckOwnership(fd) && ByteLock(fd, kOpenerByte, F_WRLCK, true))
        {
            // Under the opener lock nobody takes or converts a holder lock
            // and nobody removes the name, so the tests and the shared lock
            // that follows see the same state.
            const bool named = StillNamed(fd, file->path);
            const bool unused = named && ByteLock(fd, kHolderByte, F_WRLCK, false);
            if (!named)
                again = true; // the last handle removed the name meanwhile
            else if (!unused && errno != EAGAIN && errno != EACCES)
                result = NamedObjectOpenResult::Failed;
            else if (unused && !create)
            {
                unlink(file->path); // stale: its last holder ended without closing
                errno = ENOENT;
            }
            else if (ByteLock(fd, kHolderByte, F_RDLCK, true))
                result = unused ? NamedObjectOpenResult::Fresh : NamedObjectOpenResult::Existing;
            if (result == NamedObjectOpenResult::Failed)
            {
                const int saved = errno;
                ByteLock(fd, kOpenerByte, F_UNLCK, false);
                errno = saved;
            }
        }
        if (result != NamedObjectOpenResult::Failed)
        {
            file->fd = fd;
            return result;
        }
        const int saved = errno;
        close(fd);
        errno = saved;
        if (!again)
            return result;
    }
    errno = EAGAIN;
    return NamedObjectOpenResult::Failed;
}

void NamedObjectFileOpened(const NamedObjectFile& file)
{
    const int saved = errno;
    ByteLock(file.fd, kOpenerByte, F_UNLCK, false);
    errno = saved;
}

void NamedObjectFileClose(NamedObjectFile& file)
{
    if (file.fd < 0)
        return;
    const int saved = errno;
    if (ByteLock(file.fd, kOpenerByte, F_WRLCK, true))
    {
        // Under the opener lock: with our own shared lock turned exclusive,
        // no other handle is open, and the name goes with this handle.
        if (ByteLock(file.fd, kHolderByte, F_WRLCK, false) && StillNamed(file.fd, file.path))
            unlink(file.path);
        ByteLock(file.fd, kOpenerByte, F_UNLCK, false);
    }
    close(file.fd);
    file.fd = -1;
    errno = saved;
}

size_t NamedObjectRemoveUnused(const char* namePrefix)
{
    char folder[PATH_MAX];
    if (!NamedObjectFolder(folder, sizeof folder))
        return 0;
    // Object names start "uvn-<kind>.<uid>."; the prefix is compared escaped.
    char escaped[NAME_MAX + 2] = {};
    if (namePrefix && *namePrefix && !AppendEscaped(namePrefix, escaped, sizeof escaped, 0))
        return 0;
    char uid[32];
    std::snprintf(uid, sizeof uid, ".%u.", static_cast<unsigned>(geteuid()));
    DIR* dir = opendir(folder);
    if (!dir)
        return 0;
    size_t removed = 0;
    while (const dirent* entry = readdir(dir))
    {
        const char* at =
            std::strncmp(entry->d_name, "uvn-", 4) == 0 ? std::strstr(entry->d_name, uid) : nullptr;
        if (!at || std::strncmp(at + std::strlen(uid), escaped, std::strlen(escaped)) != 0)
            continue;
        char path[PATH_MAX];
        if (!Fits(std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name), sizeof path))
            continue;
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (NamedObjectCheckOwnership(fd) && ByteLock(fd, kOpenerByte, F_WRLCK, true))
        {
            if (StillNamed(fd, path) && ByteLock(fd, kHolderByte, F_WRLCK, false) && unlink(path) == 0)
                ++removed;
            ByteLock(fd, kOpenerByte, F_UNLCK, false);
        }
        close(fd);
    }
    closedir(dir);
    return removed;
}

/*
 * Keeps small files in folders that belong to one user. Writers first make the folder, then take
 * an OwnerFolderLock and check Held(), since a failed lock shows only there, and then call
 * OwnerFileWrite. Reading and listing take no lock; they rely on the rename that ends each write.
 * Failures come back as errno values or false, and a folder that cannot be listed looks like an
 * empty one.
 */
#include "platform/OwnerFiles.h"

#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace
{

bool IsOwnFolder(const std::string& folder)
{
    struct stat info;
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

} // namespace

bool OwnerFolderMake(const std::string& folder)
{
    // The search starts at 1 so that a leading "/" is not taken for an empty part: "/a/b" makes
    // "/a", then "/a/b".
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1))
    {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    return IsOwnFolder(folder);
}

int OwnerFileRead(const std::string& path, std::vector<uint8_t>& bytes)
{
    return OwnerFileRead(path, bytes, geteuid());
}

int OwnerFileRead(const std::string& path, std::vector<uint8_t>& bytes, uid_t owner)
{
    bytes.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? ENOENT : EPERM;
    struct stat info;
    int result = 0;
    // Checked on the descriptor, not the path, so the file that passes is the one that is read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner)
        result = EPERM;
    else
    {
        try
        {
            bytes.resize(static_cast<size_t>(info.st_size));
            size_t done = 0;
            while (done < bytes.size())
            {
                const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += static_cast<size_t>(got);
            }
            // A file that shrank after fstat ends the loop early; this cuts off the unread zero
            // bytes.
            bytes.resize(done);
        }
        catch (...)
        {
            result = ENOMEM;
        }
    }
    close(fd);
    return result;
}

OwnerFolderLock::OwnerFolderLock(const std::string& folder)
{
    m_fd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The lock belongs to this open of the file, so a second object for the same folder waits even
    // within one process; a thread must not nest them.
    if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0)
    {
        close(m_fd);
        m_fd = -1;
    }
}

OwnerFolderLock::~OwnerFolderLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

int OwnerFileWrite(const std::string& folder, const std::string& name, const uint8_t* data, size_t length,
                   bool exclusive)
{
    const std::string path = folder + "/" + name;
    struct stat info;
    // This check and the rename below are separate steps, so exclusive holds between writers only
    // under the folder's lock.
    if (lstat(path.c_str(), &info) == 0)
    {
        if (exclusive)
            return EEXIST;
        if (!S_ISREG(info.st_mode))
            return EPERM;
    }
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
        // The leading dot hides a leftover from OwnerFolderList, and the shared folder keeps the
        // rename within one file system.
        temporary = folder + "/." + name + "." + std::to_string(random());
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    size_t done = 0;
    while (done < length)
    {
        const ssize_t wrote = write(fd, data + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    // Flushed before the rename, so that a crash cannot leave the name on unwritten content.
    const bool written = done == length && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
    {
        // Taken before unlink can change errno.
        const int error = written ? errno : EIO;
        unlink(temporary.c_str());
        return error;
    }
    return 0;
}

std::vector<std::string> OwnerFolderList(const std::string& folder, const char* suffix)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    const size_t suffixLength = std::strlen(suffix);
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat info;
        // With suffix ".key", "a.key" (5 > 4) is compared from position 1; the length test also
        // keeps that position from wrapping below zero.
        if (name.size() > suffixLength && name[0] != '.' &&
            name.compare(name.size() - suffixLength, suffixLength, suffix) == 0 &&
            lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool OwnerFolderBesideHive(bool machine, const char* subfolder, std::string& folder)
{
    std::string hive;
    if (!RegistryHiveFile(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, hive))
        return false;
    const size_t slash = hive.find_last_of('/');
    // A hive "/x/h" with subfolder "s" gives "/x/s", and a bare "h" gives "./s"; the folder is not
    // created here.
    folder = (slash == std::string::npos ? std::string(".") : hive.substr(0, slash)) + "/" + subfolder;
    return true;
}

// The user's private folder for exchange and view files.
#include "foundation/helper/PrivateFolder.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// An empty folder means "not found" and must stay empty; with a separator added it would name the
// root folder.
std::string PrivateWithSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// LocalAppDataLow + prefix, made (owner-only) with any missing parent.
std::string PrivateLowIntegrityFolder()
{
    std::string base;
    // Each failure yields an empty string, which HelperIsPrivateFolder refuses, so the caller
    // moves on to its next candidate.
    if (!KnownFolderPath(FOLDERID_LocalAppDataLow, base) || base.empty())
        return std::string();
    const std::string folder = PrivateWithSeparator(base) + ProductIdentityPrefix() + "/";
    return HelperCreatePrivatePath(folder.c_str()) ? folder : std::string();
}

std::string PrivateUserDataFolder()
{
    char data[4096];
    return OsGetUserDataFolder(data, sizeof data) ? PrivateWithSeparator(data) : std::string();
}

std::string PrivateTempFolder()
{
    char temp[4096];
    return HelperGetTempPath(temp, sizeof temp) ? PrivateWithSeparator(temp) : std::string();
}

// write may take only part of the data, so the loop advances by what was accepted. A call
// interrupted by a signal is repeated; a result of 0 counts as failure, as repeating it might
// never end. With length 0 the data pointer is not used.
bool PrivateWriteAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0)
    {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= size_t(written);
    }
    return true;
}

} // namespace

bool HelperIsPrivateFolder(const char* path, bool makePrivate)
{
    if (!path || !*path)
        return false;
    // A trailing "/" would make lstat follow a link.
    std::string folder(path);
    // Stops at one character so that "/" itself is not reduced to an empty path.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat status
    {
    };
    // lstat reports on a link itself, so a link to a folder fails the S_ISDIR test.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        return false;
    if ((status.st_mode & 0777) == 0700)
        return true;
    // Only write access for group and others matters here: 0755 passes (0755 & 022 is 0), 0775
    // does not (020 remains).
    if (!makePrivate)
        return (status.st_mode & 022) == 0;
    return chmod(folder.c_str(), 0700) == 0;
}

bool HelperGetPrivateFolder(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    // Emptied before the search, so every later failure leaves the caller an empty string.
    buffer[0] = 0;
    std::string folder = PrivateLowIntegrityFolder();
    if (!HelperIsPrivateFolder(folder.c_str(), true))
        folder = PrivateUserDataFolder();
    if (!HelperIsPrivateFolder(folder.c_str(), true))
    {
        // The temporary folder is not ours to change: only one that already
        // is private serves.
        folder = PrivateTempFolder();
        if (!HelperIsPrivateFolder(folder.c_str(), false))
            return false;
    }
    if (folder.size() >= size)
        return false;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return true;
}

bool HelperWriteOwnerOnlyFile(const std::string& path, const void* data, size_t length)
{
    if (path.empty() || (!data && length))
        return false;
    // A missing old file is fine. Any other failure ends the call, since the exclusive open below
    // could not succeed with the name still taken.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open is cut by the umask; the file must still be
    // readable by its owner.
    bool written = fchmod(fd, 0600) == 0 && PrivateWriteAll(fd, static_cast<const uint8_t*>(data), length);
    // close stands first so that it runs even after a failed write; its own error also counts,
    // because some write errors are reported only then.
    written = close(fd) == 0 && written;
    // Removes the incomplete file so that no reader takes it for a finished one.
    if (!written)
        unlink(path.c_str());
    return written;
}

/*
 * Reads, replaces, searches, converts and deletes files through POSIX calls, and expands
 * placeholders in path texts. The exported functions check their arguments and turn exceptions
 * from the string work into their ordinary results, while the helpers in the unnamed namespace do
 * the work and may throw. Line-end conversion walks a tree and sends each file through the same
 * whole-file read and write functions that callers use, so a changed file is also replaced by a
 * rename. The shared state is two atomics: an optional replacement for write(2) and a counter that
 * keeps temporary names apart.
 */
#include "foundation/helper/FileUtil.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/TextList.h"
#include "foundation/trace/Trace.h"
#include "platform/Environment.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// First buffer size for files that report no size, such as pipes; also the margin below SIZE_MAX
// that keeps the capacity arithmetic from overflowing.
constexpr size_t kReadStep = 65536;
// Longest file name taken into the name of a temporary file beside it, so
// that the temporary name stays within the file system's name limit.
constexpr size_t kTempNameStem = 200;

// Null means write(2).
std::atomic<HelperFileWriteFunction> g_writeFunction{nullptr};
// Threads share the process id in a temporary name, so this number is what tells their files
// apart.
std::atomic<unsigned> g_tempCounter{0};

// Follows symbolic links, so CreatePath accepts a link to a folder as an existing folder.
bool IsFolder(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A symbolic link that this user made is written through (the file it names
// is replaced); a link made by someone else is replaced itself, so that a
// link planted in a shared folder never redirects the write.
std::string WriteTarget(const char* path)
{
    struct stat status
    {
    };
    if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode) && status.st_uid == geteuid())
    {
        char resolved[PATH_MAX];
        // Fails when the link's target does not exist; the link's own path is then the target, and
        // the later rename replaces the link.
        if (realpath(path, resolved))
            return resolved;
    }
    return path;
}

// Creates a new file beside the target; -1 when none can be created.
int CreateTempBeside(const std::string& target, std::string& temp)
{
    // The temporary file must be in the target's folder because rename cannot cross file systems.
    // In process 812 with the counter at 3, "/data/a.txt" gives "/data/.a.txt.~812.3".
    const std::string folder = PathFolderOf(target);
    const std::string stem(PathFileNameOf(target).substr(0, kTempNameStem));
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        temp = folder + "." + stem + ".~" + std::to_string(getpid()) + "." +
               std::to_string(g_tempCounter.fetch_add(1));
        // O_EXCL refuses a name that is already taken, even by a link, so no existing file is
        // opened. The umask narrows 0666, and a file that had no predecessor keeps that mode.
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another number; other errors, such as a missing folder, would
        // just repeat.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A rename is a change to the folder, so the folder is flushed too, or a crash could bring the old
// name entry back. Failures are ignored because the file has already been replaced by then.
void SyncFolderOf(const std::string& path)
{
    std::string folder = PathFolderOf(path);
    if (folder.empty())
        folder = ".";
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// Windows-style name matching: "*" any run, "?" one character.
bool MatchName(const char* name, const char* pattern)
{
    // star marks a "*" in the pattern and resume the place in the name where its run ends. On a
    // mismatch the run grows by one character and matching restarts behind the star. For "a.b.txt"
    // against "*.txt" the run grows over "a", "a." and "a.b" until ".txt" fits.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name)
    {
        if (*pattern == '?' || (*pattern && *pattern == *name))
        {
            ++name;
            ++pattern;
        }
        else if (*pattern == '*')
        {
            star = pattern++;
            resume = name;
        }
        else if (star)
        {
            pattern = star + 1;
            name = ++resume;
        }
        else
            return false;
    }
    // The name is used up here; remaining stars match an empty run, so "a*" accepts "a", while
    // other leftover pattern text is a mismatch.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// The mode, narrowed by the umask, applies to newly made folders only; existing ones keep theirs.
// An empty path has nothing to create and gives 1.
int CreatePath(const char* path, mode_t mode)
{
    if (!path)
        return 0;
    TraceWrite("Helper - Create path '%s'", path);
    const std::string text(path);
    // Each "/" that ends a name marks a folder to check: "/a/b/c.txt" tries "/a", then "/a/b".
    // Starting at 1 skips the root, and a doubled "/" is passed over.
    for (size_t i = 1; i < text.size(); ++i)
    {
        if (text[i] != '/' || text[i - 1] == '/')
            continue;
        const std::string folder = text.substr(0, i);
        if (IsFolder(folder))
            continue;
        // Another process or thread may make the folder between the check and mkdir, which counts
        // as success; EEXIST for something other than a folder does not.
        if (mkdir(folder.c_str(), mode) != 0 && !(errno == EEXIST && IsFolder(folder)))
            return 0;
    }
    return 1;
}

// Works depth-first because rmdir removes only an empty folder. An entry that cannot be removed is
// passed over, so the rest still goes, but the folders above it then stay.
void DeleteTree(const std::string& folder)
{
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            const std::string path = folder + "/" + entry->d_name;
            struct stat status
            {
            };
            // lstat describes the entry itself, so a link to a folder is unlinked below and not
            // descended into.
            if (lstat(path.c_str(), &status) != 0)
                continue;
            if (S_ISDIR(status.st_mode))
            {
                // The stand-in for clearing the read-only attribute: a
                // folder's entries can only be removed when it is writable.
                const mode_t needed = S_IRWXU;
                // Adds only what the owner lacks and keeps the other bits: 0550 becomes 0750.
                if ((status.st_mode & needed) != needed)
                    chmod(path.c_str(), (status.st_mode & 07777) | needed);
                DeleteTree(path);
            }
            else
                unlink(path.c_str());
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

// Drops each CR and, unless lineFeedOnly is set, puts one before each LF, so converting twice
// gives the same text as once. "a\nb\r\n" grows from 5 to 6 bytes as CR LF and shrinks to 4 as LF.
void ConvertFile(const char* path, bool lineFeedOnly)
{
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, path);
    if (!data)
        return;
    std::string converted;
    converted.reserve(size + size / 16);
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\r')
            continue;
        if (data[i] == '\n' && !lineFeedOnly)
            converted += '\r';
        converted += data[i];
    }
    // An unchanged file is not rewritten and keeps its modification time. The size test comes
    // first, so memcmp only sees blocks of equal length.
    if (converted.size() != size || std::memcmp(converted.data(), data, size) != 0)
        HelperWriteFile(converted.data(), converted.size(), path);
    free(data);
}

void ConvertTree(const std::string& path, bool lineFeedOnly)
{
    struct stat status
    {
    };
    // Skipping links also keeps a link that points back up the tree from making the recursion
    // endless.
    if (lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return;
    if (!S_ISDIR(status.st_mode))
    {
        ConvertFile(path.c_str(), lineFeedOnly);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ConvertTree(path + (PathEndsWithSeparator(path) ? "" : "/") + entry->d_name, lineFeedOnly);
    closedir(dir);
}

// The search goes on behind the inserted value, so a value that contains the token is not expanded
// again and the loop ends.
void ReplaceAll(std::string& text, std::string_view token, std::string_view value)
{
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}
} // namespace

size_t HelperReadFile(char** buffer, const char* path)
{
    if (!buffer)
        return 0;
    *buffer = nullptr;
    // From here on a failure leaves the caller a null block, which free() accepts.
    if (!path || !*path)
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat status
    {
    };
    // Opening a folder for reading can succeed, so folders are refused here by type.
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode))
    {
        close(fd);
        return 0;
    }
    // Room for the whole file at once when its size is known, else grown by
    // doubling; one byte is always kept for the terminating zero.
    size_t capacity = kReadStep;
    if (status.st_size > 0 && static_cast<uint64_t>(status.st_size) < SIZE_MAX - kReadStep)
        capacity = static_cast<size_t>(status.st_size) + 1;
    char* block = static_cast<char*>(malloc(capacity));
    if (!block)
    {
        close(fd);
        return 0;
    }
    size_t size = 0;
    // Reads until read reports the end, since the file may have grown after fstat. A 100-byte file
    // starts with capacity 101, which doubles to 202 before the read that finds the end.
    while (true)
    {
        if (size + 1 == capacity)
        {
            const size_t grown = capacity <= SIZE_MAX / 2 ? capacity * 2 : 0;
            // A failed realloc leaves the old block valid, so the data read so far can still be
            // returned.
            char* larger = grown ? static_cast<char*>(realloc(block, grown)) : nullptr;
            if (!larger)
                break;
            block = larger;
            capacity = grown;
        }
        // The growth step leaves room for at least one byte; a request for zero bytes would return
        // 0 and look like the end of the file.
        const ssize_t got = read(fd, block + size, capacity - 1 - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
    }
    close(fd);
    block[size] = 0;
    *buffer = block;
    return size;
}

int HelperWriteFile(const void* data, size_t length, const char* path)
{
    // Null data is accepted with length 0 and makes an empty file.
    if (!path || !*path || (!data && length))
        return 0;
    try
    {
        const std::string target = WriteTarget(path);
        struct stat old
        {
        };
        const bool exists = stat(target.c_str(), &old) == 0;
        // rename needs write access to the folder only, so the file's own permission is checked
        // here, with the effective ids. Devices, pipes and folders are refused rather than
        // replaced by a regular file.
        if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
            return 0;
        std::string temp;
        const int fd = CreateTempBeside(target, temp);
        if (fd < 0)
            return 0;
        if (exists)
        {
            // Keeping the old owner and group is best effort: without the needed privilege fchown
            // fails and the write goes on.
            if (old.st_uid != geteuid() || old.st_gid != getegid())
                (void)!fchown(fd, old.st_uid, old.st_gid);
            // Sets the old permissions exactly, since the umask has already narrowed those of the
            // new file.
            fchmod(fd, old.st_mode & 0777);
        }
        // The data must be on disk before the rename, or a crash could leave the final name on an
        // incomplete file.
        bool written = HelperWriteAll(fd, static_cast<const char*>(data), length) && fsync(fd) == 0;
        // close stands first so that it runs even after a failed write; it can also report a late
        // write error.
        written = close(fd) == 0 && written;
        if (!written || rename(temp.c_str(), target.c_str()) != 0)
        {
            unlink(temp.c_str());
            return 0;
        }
        SyncFolderOf(target);
        return 1;
    }
    catch (...)
    {
        return 0;
    }
}

bool HelperRemoveFile(const char* path)
{
    return path && *path && unlink(path) == 0;
}

// Follows links, so a link whose target is gone counts as missing.
bool HelperFileExists(const char* path)
{
    struct stat status
    {
    };
    return path && *path && stat(path, &status) == 0;
}

// An empty file and a folder give 0 just like a missing file; HelperFileExists tells them from a
// missing one.
uint64_t HelperGetFileSize(const char* path)
{
    struct stat status
    {
    };
    if (!path || !*path || stat(path, &status) != 0 || S_ISDIR(status.st_mode))
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

uint32_t HelperGetFileModifiedTime(const char* path)
{
    struct stat status
    {
    };
    // A time before 1970 would wrap when made unsigned, -1 becoming 4294967295, so it counts as
    // unknown.
    if (!path || !*path || stat(path, &status) != 0 || status.st_mtime < 0)
        return 0;
    return static_cast<uint32_t>(status.st_mtime);
}

size_t HelperFindFiles(const char* folder, const char* pattern, char*** list)
{
    if (!folder || !pattern || !list)
        return 0;
    try
    {
        std::string search(folder);
        if (!search.empty())
            PathAddSeparator(search);
        search += pattern;
        TraceWrite("Helper - Find files '%s'", search.c_str());
        const std::string where = PathFolderOf(search);
        std::string namePattern(PathFileNameOf(search));
        // MatchName would insist on a dot and miss a name such as "README".
        if (namePattern == "*.*")
            namePattern = "*";
        DIR* dir = opendir(where.empty() ? "." : where.c_str());
        if (!dir)
            return 0;
        size_t count = 0;
        while (const dirent* entry = readdir(dir))
        {
            if (!MatchName(entry->d_name, namePattern.c_str()))
                continue;
            const std::string path = where + entry->d_name;
            TraceWrite("Helper - Found file '%s'", path.c_str());
            if (StrListAdd(list, path.c_str()))
                ++count;
        }
        closedir(dir);
        return count;
    }
    catch (...)
    {
        return 0;
    }
}

int HelperCreatePath(const char* path)
{
    try
    {
        return CreatePath(path, 0777);
    }
    catch (...)
    {
        return 0;
    }
}

int HelperCreatePrivatePath(const char* path)
{
    try
    {
        return CreatePath(path, 0700);
    }
    catch (...)
    {
        return 0;
    }
}

int HelperDeletePath(const char* folder)
{
    if (!folder || !*folder)
        return 1;
    TraceWrite("Helper - Delete path '%s'", folder);
    try
    {
        std::string path(folder);
        // Stops at one character, so "///" becomes "/" and is refused below.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (path != "/")
            DeleteTree(path);
    }
    catch (...)
    {
    }
    return 1;
}

void HelperConvertLineEnds(const char* path, bool lineFeedOnly)
{
    if (!path || !*path)
        return;
    // An exception ends the walk quietly; files converted before it stay converted.
    try
    {
        ConvertTree(path, lineFeedOnly);
    }
    catch (...)
    {
    }
}

bool HelperExpandPath(char* text, size_t size, bool addFolder)
{
    if (!text || !size)
        return false;
    // Must come before the steps below, which would reduce the "//" of a URL to one "/".
    if (std::strstr(text, "://"))
        return text[0] != 0;
    try
    {
        // Each step works on a copy and is taken only when its result fits.
        auto apply = [&](const std::string& result)
        {
            if (result.size() < size)
                std::memcpy(text, result.c_str(), result.size() + 1);
        };
        std::string current(text);
        if (current.find("%Current%") != std::string::npos || current.find("%CURRENT%") != std::string::npos)
        {
            char folder[kHelperMaxPath];
            HelperGetApplicationFolder(folder, sizeof folder);
            ReplaceAll(current, "%Current%", folder);
            ReplaceAll(current, "%CURRENT%", folder);
            apply(current);
        }
        // Starts again from the text, so a step whose result did not fit is dropped and the next
        // one builds on the last accepted text.
        current = text;
        if (current.find("%InstallLocation%") != std::string::npos ||
            current.find("%INSTALLLOCATION%") != std::string::npos)
        {
            // Must start empty: with no directory configured, GetInstallDirectory chooses its
            // answer by what the buffer already holds.
            char folder[kHelperMaxPath] = "";
            GetInstallDirectory(folder, sizeof folder);
            ReplaceAll(current, "%InstallLocation%", folder);
            ReplaceAll(current, "%INSTALLLOCATION%", folder);
            apply(current);
        }
        current = text;
        if (addFolder && current.find_first_of("/\\") == std::string::npos)
        {
            char folder[kHelperMaxPath] = "";
            GetInstallDirectory(folder, sizeof folder);
            apply(folder + current);
        }
        current = text;
        PathToNativeSeparators(current);
        // Searches again from the same place after each erase, so "a///b" becomes "a//b" and then
        // "a/b".
        for (size_t at = current.find("//"); at != std::string::npos; at = current.find("//", at))
            current.erase(at, 1);
        apply(current);
        // Comes after the placeholders, which are also written between percent signs and would
        // otherwise be looked up as environment names.
        if (std::strchr(text, '%'))
        {
            char expanded[kHelperMaxPath];
            const uint32_t needed = ExpandEnvironmentStrings(text, expanded, sizeof expanded);
            // Zero means failure, and a count above the buffer size means the result was not
            // whole; the text then stays as it is.
            if (needed && needed <= sizeof expanded)
                apply(expanded);
        }
    }
    catch (...)
    {
    }
    return text[0] != 0;
}

void HelperSetFileWriteFunction(HelperFileWriteFunction function)
{
    g_writeFunction.store(function);
}

bool HelperWriteAll(int fd, const void* bytes, size_t length)
{
    const char* data = static_cast<const char*>(bytes);
    // Loaded once, so a single transfer uses one primitive from start to end even if another is
    // installed meanwhile.
    const HelperFileWriteFunction function = g_writeFunction.load();
    while (length)
    {
        // A short write is normal: if 4 of 10 bytes are taken, the next round offers the other 6.
        const ssize_t written = function ? function(fd, data, length) : write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying a write that makes no progress could loop
        // forever.
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

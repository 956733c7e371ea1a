/*
 * Finds the folders a product works with and copies each into a caller's buffer. The exported
 * lookups ask the platform, the registry, the global configuration or the environment, mostly
 * through helpers in the unnamed namespace that may throw, and they turn exceptions into their
 * failure value. Five results pass through CachedFolder, which keeps only a value that was found,
 * so a failed search is repeated on the next call. GetInstallDirectory differs from the rest: with
 * nothing configured, its answer depends on the text already in the caller's buffer and is worked
 * out anew each time.
 */
#include "foundation/helper/Folders.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CCachedText.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "platform/Environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Counts the trailing "/" but not the terminating zero, so the longest kept text fills a buffer of
// 520 bytes.
constexpr size_t kMaxCacheFolder = 519;

// A cache added here also needs its line in HelperResetFolderCaches, or its value would survive a
// reset.
CCachedText g_internetCacheFolder;
CCachedText g_installFolder;
CCachedText g_userDataFolder;
CCachedText g_systemFolder;
CCachedText g_configuredInstallDirectory;

// Goes through OsGetFolder, so each folder found is traced, and one too long for the local buffer
// counts as not found.
bool SpecialFolder(int csidl, std::string& folder)
{
    char buffer[kHelperMaxPath];
    if (OsGetFolder(csidl, buffer, sizeof buffer) != 0)
        return false;
    folder = buffer;
    return true;
}

// A special folder with "/" appended.
bool SpecialFolderWithSeparator(int csidl, std::string& folder)
{
    if (!SpecialFolder(csidl, folder))
        return false;
    PathAddSeparator(folder);
    return true;
}

// Empty when the module's path is unknown. The "/" stays on the folder: "/opt/app/tool" gives
// "/opt/app/".
std::string ModuleFolder()
{
    char path[kHelperMaxPath];
    return OsGetModulePath(path, sizeof path) ? PathFolderOf(path) : std::string();
}

// Gives an empty string both when the expansion fails and when it is too long, so callers need to
// test only for empty.
std::string ExpandEnvironment(const std::string& text)
{
    char expanded[kHelperMaxPath];
    const uint32_t needed = ExpandEnvironmentStrings(text.c_str(), expanded, sizeof expanded);
    return needed && needed <= sizeof expanded ? std::string(expanded) : std::string();
}

// The value of a cache, finding it with find when none is kept; a value that
// find reports as not found is not kept, so a later call tries again.
template <typename Find> bool CachedFolder(CCachedText& cache, Find find, std::string& folder)
{
    if (cache.Get(folder))
        return true;
    std::string found;
    if (!find(found))
        return false;
    // Store also fills folder, so that threads searching at the same time all return the one kept
    // text and not their own finding.
    cache.Store(found, folder);
    return true;
}

bool FindInstallFolder(std::string& folder)
{
    const std::string key =
        std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + HelperProductPrefix();
    std::string value;
    // A missing, empty or overlong value is no error; the search moves on to the next source. The
    // location is taken as registered, without a check that it exists.
    if (HelperReadRegistryString(key.c_str(), "InstallLocation", value) && !value.empty() &&
        value.size() < kHelperMaxPath)
    {
        PathToNativeSeparators(value);
        PathAddSeparator(value);
        folder = value;
        return true;
    }
    const char* product = HelperProductName();
    std::string programFiles;
    if (product && *product && SpecialFolderWithSeparator(CSIDL_PROGRAM_FILES, programFiles))
    {
        const std::string productFolder = programFiles + product + "/";
        // Program Files exists whether or not the product is installed there, so only an existing
        // product folder counts.
        if (HelperFileExists(productFolder.c_str()))
        {
            folder = productFolder;
            return true;
        }
    }
    folder = ModuleFolder();
    return !folder.empty();
}

bool FindUserDataFolder(std::string& folder)
{
    std::string appData;
    // The folder needs its final "/", because HelperCreatePrivatePath takes whatever follows the
    // last "/" for a file name and does not create it.
    if (SpecialFolderWithSeparator(CSIDL_APPDATA, appData))
        folder = appData + HelperProductPrefix() + "/";
    else
    {
        // The variable names a file, and its folder is used: with the prefix "Abc",
        // "Abcconfiglocal" set to "/home/u/conf/local.ini" gives "/home/u/conf/". A bare file name
        // has no folder part and counts as not found.
        const std::string variable = std::string(HelperProductPrefix()) + "configlocal";
        const char* local = std::getenv(variable.c_str());
        if (!local || !*local || std::strlen(local) >= kHelperMaxPath)
            return false;
        std::string path(local);
        PathToNativeSeparators(path);
        folder = PathFolderOf(path);
        if (folder.empty())
            return false;
    }
    // Soft tokens and the local configuration live here: private to the user.
    HelperCreatePrivatePath(folder.c_str());
    return true;
}

bool FindConfiguredInstallDirectory(std::string& directory)
{
    std::string value;
    if (!ConfigReadGlobalValue(helper_settings::kInstallDirectory.section,
                               helper_settings::kInstallDirectory.key, value) ||
        value.empty() || value.size() >= kHelperMaxPath)
        return false;
    // A value that cannot be expanded comes back empty and is reported as not found, so it is not
    // kept and the configuration is read again next time.
    directory = ExpandEnvironment(value);
    PathToNativeSeparators(directory);
    return !directory.empty();
}

// An empty folder counts as failure, so no caller gets success with an empty text.
bool CopyResult(const std::string& folder, char* out, size_t size)
{
    return !folder.empty() && PathCopyIfFits(folder, out, size);
}
} // namespace

int OsGetFolder(int csidl, char* out, size_t size)
{
    try
    {
        std::string folder;
        if (!KnownFolderPath(csidl, folder) || !PathCopyIfFits(folder, out, size))
            return -1;
        TraceWrite("OS - Folder: '%s'", out);
        return 0;
    }
    catch (...)
    {
        return -1;
    }
}

bool OsGetKnownFolder(const KnownFolderId& id, char* out, size_t size)
{
    try
    {
        std::string folder;
        return KnownFolderPath(id, folder) && CopyResult(folder, out, size);
    }
    catch (...)
    {
        return false;
    }
}

bool OsGetInternetCacheFolder(char* out, size_t size)
{
    try
    {
        std::string folder;
        auto find = [](std::string& found)
        {
            if (!KnownFolderPath(FOLDERID_InternetCache, found))
                return false;
            PathAddSeparator(found);
            // Measured after the "/" is added; a longer folder is reported as not found and not
            // kept.
            return found.size() <= kMaxCacheFolder;
        };
        return CachedFolder(g_internetCacheFolder, find, folder) && CopyResult(folder, out, size);
    }
    catch (...)
    {
        return false;
    }
}

size_t OsGetInstallFolder(char* out, size_t size)
{
    try
    {
        std::string folder;
        // The folder is kept before the copy, so after a failure for lack of room a call with a
        // larger buffer is answered from the cache.
        if (!CachedFolder(g_installFolder, FindInstallFolder, folder) || !CopyResult(folder, out, size))
            return 0;
        return folder.size();
    }
    catch (...)
    {
        return 0;
    }
}

bool OsGetUserDataFolder(char* out, size_t size)
{
    try
    {
        std::string folder;
        return CachedFolder(g_userDataFolder, FindUserDataFolder, folder) && CopyResult(folder, out, size);
    }
    catch (...)
    {
        return false;
    }
}

bool GetInstallDirectory(char* buffer, size_t size)
{
    if (!buffer || !size)
        return false;
    try
    {
        std::string directory;
        const char* prefix = HelperProductPrefix();
        // A directory kept earlier is used at once; the configuration is searched only when there
        // is a product prefix.
        bool configured = g_configuredInstallDirectory.Get(directory);
        if (!configured && prefix && *prefix)
            configured =
                CachedFolder(g_configuredInstallDirectory, FindConfiguredInstallDirectory, directory);
        if (!configured)
        {
            // Copies the caller's text before the buffer is overwritten. The limit keeps the scan
            // inside the buffer even when no terminating zero is there, so callers must set the
            // content beforehand, if only to an empty string.
            const std::string content(buffer, strnlen(buffer, size - 1));
            const char* product = HelperProductName();
            // Must come before the test for "%", which this text would also pass and then be
            // treated as an environment string.
            if (strcasecmp(content.c_str(), "%SYSTEM%") == 0)
            {
                char system[kHelperMaxPath];
                directory = OsGetSystemFolder(system, sizeof system) ? system : "";
            }
            else if (content.find('%') != std::string::npos)
            {
                directory = ExpandEnvironment(content);
                PathToNativeSeparators(directory);
            }
            else if (product && *product && SpecialFolderWithSeparator(CSIDL_PROGRAM_FILES, directory))
                directory += product;
            else
                directory = ModuleFolder();
        }
        // Too little room costs the "/" but not the result: a directory of 10 characters gets it
        // only in a buffer of 13 bytes or more.
        if (!directory.empty() && !PathEndsWithSeparator(directory) && directory.size() + 2 < size)
            directory += '/';
        return CopyResult(directory, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

// Asks the platform on each call; this folder is not among the cached ones.
size_t OsGetModuleFolder(char* out, size_t size)
{
    try
    {
        const std::string folder = ModuleFolder();
        return CopyResult(folder, out, size) ? folder.size() : 0;
    }
    catch (...)
    {
        return 0;
    }
}

bool OsGetSystemFolder(char* out, size_t size)
{
    try
    {
        std::string folder;
        // The length limit sits inside the search, so an overlong folder is never kept.
        auto find = [](std::string& found)
        { return SpecialFolderWithSeparator(CSIDL_SYSTEM, found) && found.size() < kHelperMaxPath; };
        return CachedFolder(g_systemFolder, find, folder) && CopyResult(folder, out, size);
    }
    catch (...)
    {
        return false;
    }
}

bool OsGetWindowsFolder(char* out, size_t size)
{
    try
    {
        std::string folder;
        return SpecialFolderWithSeparator(CSIDL_WINDOWS, folder) && CopyResult(folder, out, size);
    }
    catch (...)
    {
        return false;
    }
}

size_t HelperGetTempPath(char* buffer, size_t size)
{
    if (!buffer || !size)
        return 0;
    try
    {
        for (const char* name : {"TEMP", "TMP"})
        {
            const char* value = std::getenv(name);
            // A variable that is unset, empty or too long for the buffer is passed over and the
            // next source is tried.
            if (!value || !*value || std::strlen(value) >= size)
                continue;
            std::string folder(value);
            if (!PathEndsWithSeparator(folder) && folder.size() + 1 < size)
                folder += '/';
            // The length checks above have already made room for the text and its terminating
            // zero.
            PathCopyIfFits(folder, buffer, size);
            return folder.size();
        }
        const char* system = std::getenv("TMPDIR");
        std::string folder = system && *system ? system : "/tmp";
        struct stat status
        {
        };
        // The fallback may be the fixed "/tmp", so it is confirmed to be a folder before it is
        // returned.
        if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return 0;
        PathAddSeparator(folder);
        return PathCopyIfFits(folder, buffer, size) ? folder.size() : 0;
    }
    catch (...)
    {
        return 0;
    }
}

bool HelperTempFileName(const char* name, char* buffer, size_t size)
{
    if (!name)
        name = "";
    if (std::strchr(name, '/'))
        return false;
    char folder[kHelperMaxPath];
    if (!HelperGetTempPath(folder, sizeof folder))
        return false;
    char path[kHelperMaxPath];
    // Only builds the name and creates no file. With folder "/tmp/", prefix "Abc", name "log" and
    // process 57 it gives "/tmp/~Abclog0057.txt"; the same name in the same process gives the same
    // path again while the temp folder is unchanged.
    const int length = std::snprintf(path, sizeof path, "%s~%s%s%.4u.txt", folder, HelperProductPrefix(),
                                     name, static_cast<unsigned>(getpid()));
    // snprintf returns the length the whole text needs, so a value not below the array size means
    // it was cut short and is refused.
    return length > 0 && static_cast<size_t>(length) < sizeof path && PathCopyIfFits(path, buffer, size);
}

// The next lookup of each folder searches again, so changed settings or environment values take
// effect.
void HelperResetFolderCaches()
{
    g_internetCacheFolder.Reset();
    g_installFolder.Reset();
    g_userDataFolder.Reset();
    g_systemFolder.Reset();
    g_configuredInstallDirectory.Reset();
}

/*
 * Finds the path of a special folder by looking up its row in a fixed table and trying the sources
 * that row names. Both KnownFolderPath overloads search kFolders, one by number and one by id, and
 * pass the matching row to Resolve. Resolve takes the first usable source in the order override
 * variable, XDG variable, home default, fixed default. The environment is read on every call and
 * nothing is cached, so a changed variable takes effect at once.
 */
#include "platform/KnownFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
#if defined(__x86_64__)
constexpr const char* kSystemLibraries = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kSystemLibraries = "/usr/lib/aarch64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kSystemLibraries = "/usr/lib/i386-linux-gnu";
#else
constexpr const char* kSystemLibraries = "/usr/lib";
#endif

struct FolderMapping
{
    int csidl;                 // -1 for a known folder without a CSIDL number
    const KnownFolderId* id;   // null for a CSIDL folder without a known-folder id here
    const char* overrideName;  // our own variable, always first
    const char* xdgName;       // XDG base-directory variable, or null
    const char* xdgSuffix;     // appended to the XDG folder
    const char* homeDefault;   // below the home folder, or null
    const char* systemDefault; // fixed folder, or null
};

// A row with an xdgName must also have an xdgSuffix, if only "", because Resolve dereferences it
// without a null check. The CSIDL_SYSTEM row has no default here because Resolve works that folder
// out at run time.
const FolderMapping kFolders[] = {
    {CSIDL_PROGRAMS, nullptr, "UVN_FOLDER_PROGRAMS", "XDG_DATA_HOME", "/applications",
     ".local/share/applications", nullptr},
    {CSIDL_COMMON_PROGRAMS, nullptr, "UVN_FOLDER_COMMON_PROGRAMS", nullptr, nullptr, nullptr,
     "/usr/share/applications"},
    {CSIDL_APPDATA, nullptr, "UVN_FOLDER_APPDATA", "XDG_CONFIG_HOME", "", ".config", nullptr},
    {CSIDL_WINDOWS, nullptr, "UVN_FOLDER_WINDOWS", nullptr, nullptr, nullptr, "/"},
    {CSIDL_SYSTEM, nullptr, "UVN_FOLDER_SYSTEM", nullptr, nullptr, nullptr, nullptr},
    {CSIDL_PROGRAM_FILES, nullptr, "UVN_FOLDER_PROGRAM_FILES", nullptr, nullptr, nullptr, "/opt"},
    {-1, &FOLDERID_InternetCache, "UVN_FOLDER_INTERNET_CACHE", "XDG_CACHE_HOME", "", ".cache", nullptr},
    {-1, &FOLDERID_LocalAppDataLow, "UVN_FOLDER_LOCAL_APPDATA_LOW", "XDG_STATE_HOME", "", ".local/state",
     nullptr},
};

const char* NonEmptyVariable(const char* name)
{
    const char* value = name ? std::getenv(name) : nullptr;
    return value && *value ? value : nullptr;
}

bool HomeFolder(std::string& home)
{
    // A relative HOME is passed over like an unset one, and the password database is asked
    // instead.
    if (const char* value = NonEmptyVariable("HOME"); value && value[0] == '/')
    {
        home = value;
        return true;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return false;
    home = found->pw_dir;
    return true;
}

std::string SystemLibraryFolder()
{
    struct stat info
    {
    };
    if (stat(kSystemLibraries, &info) == 0 && S_ISDIR(info.st_mode))
        return kSystemLibraries;
    return "/usr/lib";
}

// The caller's path is written only on success. An override is taken even when relative, whereas a
// relative XDG value is ignored and the home default applies.
bool Resolve(const FolderMapping& folder, std::string& path)
{
    std::string result;
    if (const char* value = NonEmptyVariable(folder.overrideName))
        result = value;
    else if (const char* xdg = NonEmptyVariable(folder.xdgName); xdg && xdg[0] == '/')
    {
        result = xdg;
        // With the suffix "/applications", "/data//" is cut to "/data" and gives
        // "/data/applications". The root "/" survives the loop and is replaced by "" below, so the
        // result is "/applications" and not "//applications".
        while (result.size() > 1 && result.back() == '/')
            result.pop_back();
        if (*folder.xdgSuffix)
            result = (result == "/" ? "" : result) + folder.xdgSuffix;
    }
    else if (folder.homeDefault)
    {
        std::string home;
        if (!HomeFolder(home))
            return false;
        // A home of "/" becomes empty here, so that ".config" gives "/.config".
        while (!home.empty() && home.back() == '/')
            home.pop_back();
        result = home + "/" + folder.homeDefault;
    }
    else if (folder.systemDefault)
        result = folder.systemDefault;
    else if (folder.csidl == CSIDL_SYSTEM)
        result = SystemLibraryFolder();
    else
        return false;
    // This mainly serves overrides, which arrive untrimmed: "/tmp/x/" becomes "/tmp/x".
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    path = result;
    return true;
}
} // namespace

bool KnownFolderPath(int csidl, std::string& path)
{
    // The test for csidl >= 0 keeps a caller's -1 from matching the rows that have only a
    // known-folder id.
    for (const FolderMapping& folder : kFolders)
        if (folder.csidl >= 0 && folder.csidl == csidl)
            return Resolve(folder, path);
    return false;
}

bool KnownFolderPath(const KnownFolderId& id, std::string& path)
{
    for (const FolderMapping& folder : kFolders)
        if (folder.id && *folder.id == id)
            return Resolve(folder, path);
    return false;
}

/*
 * Resolves the paths of the local and global configuration, fetches the static configuration text
 * and holds the operating system version. Each question goes to the installed provider if it has a
 * function for it, otherwise to the built-in answer. The provider and the version are shared by
 * the whole process, the first under a mutex and the second in atomics.
 */
#include "foundation/config/ConfigLocation.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

constexpr size_t kPathSize = 260;

std::mutex g_providerLock;
ConfigLocationProvider g_provider{nullptr, nullptr, nullptr};

std::atomic<uint32_t> g_osMajor{10};
std::atomic<uint32_t> g_osMinor{0};

// Returns a copy so that the provider's functions run without the mutex held; one that installs
// another provider would otherwise block on itself.
ConfigLocationProvider Provider()
{
    std::lock_guard<std::mutex> lock(g_providerLock);
    return g_provider;
}

CK_RV CopyPath(const char* path, char* out, size_t size)
{
    const size_t length = std::strlen(path);
    // A path that does not fit is refused, not cut, since a cut path would name another file. With
    // 260 bytes the longest path is 259 characters plus terminator.
    if (length == 0 || length >= size || length >= kPathSize)
        return CONFIG_NO_PATH;
    std::memcpy(out, path, length + 1);
    return CKR_OK;
}

// Folder + configuration file name into out.
CK_RV FolderFile(const char* folder, size_t folderLength, char* out, size_t size)
{
    const char* file = ProductIdentityName(PRODUCT_CONFIG_FILE);
    const size_t fileLength = std::strlen(file);
    // No separator is added, so the folder must already end in one. A folder of 20 and a name of
    // 10 characters need at least 31 bytes.
    if (folderLength == 0 || folderLength + fileLength >= size || folderLength + fileLength >= kPathSize)
        return CONFIG_NO_PATH;
    std::memmove(out, folder, folderLength);
    std::memcpy(out + folderLength, file, fileLength + 1);
    return CKR_OK;
}

} // namespace

CK_RV ConfigDefaultLocalPath(char* out, size_t size)
{
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    out[0] = 0;
    char path[kPathSize];
    path[0] = 0;
    const char* variable = std::getenv(ProductIdentityName(PRODUCT_VAR_CONFIGLOCAL));
    // An overlong variable is treated as unset and the user data folder is used; an overlong
    // global variable instead ends in CONFIG_NO_PATH.
    if (variable && *variable && std::strlen(variable) < kPathSize)
        std::strcpy(path, variable);
    else
    {
        char folder[kPathSize];
        if (!OsGetUserDataFolder(folder, sizeof folder) ||
            FolderFile(folder, std::strlen(folder), path, sizeof path) != CKR_OK)
            return CONFIG_NO_PATH;
    }
    StrExpandEnvironment(path, sizeof path);
    return CopyPath(path, out, size);
}

CK_RV ConfigDefaultGlobalPath(char* out, size_t size)
{
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    out[0] = 0;
    const char* variable = std::getenv(CONFIG_GLOBAL_VARIABLE);
    if (variable && *variable)
        return CopyPath(variable, out, size);
    char folder[kPathSize];
    char path[kPathSize];
    const size_t installLength = OsGetInstallFolder(folder, sizeof folder);
    // The install folder counts only if the file exists there. The module folder below is the last
    // resort and is returned without that test, so the caller may get the path of a missing file.
    if (installLength && FolderFile(folder, installLength, path, sizeof path) == CKR_OK &&
        HelperFileExists(path))
        return CopyPath(path, out, size);
    const size_t moduleLength = OsGetModuleFolder(folder, sizeof folder);
    if (FolderFile(folder, moduleLength, path, sizeof path) != CKR_OK)
        return CONFIG_NO_PATH;
    return CopyPath(path, out, size);
}

void ConfigSetLocationProvider(const ConfigLocationProvider* provider)
{
    std::lock_guard<std::mutex> lock(g_providerLock);
    g_provider = provider ? *provider : ConfigLocationProvider{nullptr, nullptr, nullptr};
}

CK_RV ConfigLocationLocalPath(char* out, size_t size)
{
    const ConfigLocationProvider provider = Provider();
    if (!provider.localPath)
        return ConfigDefaultLocalPath(out, size);
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    // Cleared first, so that out is an empty string if the provider fails without writing to it.
    out[0] = 0;
    return provider.localPath(out, size);
}

CK_RV ConfigLocationGlobalPath(char* out, size_t size)
{
    const ConfigLocationProvider provider = Provider();
    if (!provider.globalPath)
        return ConfigDefaultGlobalPath(out, size);
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    out[0] = 0;
    return provider.globalPath(out, size);
}

char* ConfigLocationReadStatic(size_t* length)
{
    if (length)
        *length = 0;
    const ConfigLocationProvider provider = Provider();
    if (!provider.readStatic)
        return nullptr;
    // A local count gives the provider a valid pointer even when the caller passes no length.
    // Without a text the caller's length stays 0.
    size_t count = 0;
    char* text = provider.readStatic(&count);
    if (text && length)
        *length = count;
    return text;
}

void ConfigSetOsVersion(uint32_t major, uint32_t minor)
{
    g_osMajor = major;
    g_osMinor = minor;
}

void ConfigGetOsVersion(uint32_t* major, uint32_t* minor)
{
    if (major)
        *major = g_osMajor;
    if (minor)
        *minor = g_osMinor;
}

/*
 * Finds, sets and deletes the paths of the local and the global configuration. The two ConfigFind
 * functions try their sources in a fixed order, and ConfigLocationsInstall hands them to the
 * configuration view. The ConfigGet functions ask that view, so ConfigDelete removes the
 * configuration the view uses, not one found by a search of its own. Exceptions thrown during a
 * path search end as CONFIG_NO_PATH or false.
 */
#include "foundation/config/ConfigLocations.h"

#include "foundation/config/ConfigLocation.h"
#include "foundation/config/ConfigRegistryPath.h"
#include "foundation/config/ConfigStatic.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

constexpr size_t kPathSize = 260;

// Copies a path into out; 48 when it is empty or does not fit.
CK_RV Result(const char* path, char* out, size_t size)
{
    const size_t length = std::strlen(path);
    // The terminating zero needs room too: with a size of 260, 259 characters fit and 260 do not.
    // A long path is refused instead of cut, because a shortened one would name another file.
    if (length == 0 || length >= size)
        return CONFIG_NO_PATH;
    std::memcpy(out, path, length + 1);
    return CKR_OK;
}

// folder (ending in "/") + the configuration file name into path.
bool FolderFile(const char* folder, char* path, size_t size)
{
    const std::string joined = std::string(folder) + ProductIdentityName(PRODUCT_CONFIG_FILE);
    // With an empty folder the bare file name would be taken relative to the current directory. On
    // failure path keeps its content, so a caller that emptied it before still sees it empty.
    if (!*folder || joined.size() >= size)
        return false;
    std::memcpy(path, joined.c_str(), joined.size() + 1);
    return true;
}

// Both ConfigFind functions test this before they ask for a registered path: with an empty prefix
// the key would be the uninstall key itself.
bool PrefixKnown()
{
    const char* prefix = ProductIdentityPrefix();
    return prefix && *prefix;
}

bool ProductKnown()
{
    const char* name = ProductIdentityAgentName();
    return name && *name;
}

// Looks at two characters only and with regard to case, so "hklm\..." counts as a file path. For
// an empty path the second character is not read.
bool IsRegistryPath(const char* path)
{
    return path[0] == 'H' && path[1] == 'K';
}

} // namespace

void ConfigLocationsInstall()
{
    const ConfigLocationProvider provider{ConfigFindLocalPath, ConfigFindGlobalPath, ConfigStaticRead};
    ConfigSetLocationProvider(&provider);
}

CK_RV ConfigGetLocalPath(char* out, size_t size)
{
    // ConfigFindLocalPath is what the view calls once installed, so it must not call this
    // function: the request would go round in a circle.
    return ConfigLocationLocalPath(out, size);
}

CK_RV ConfigGetGlobalPath(char* out, size_t size)
{
    return ConfigLocationGlobalPath(out, size);
}

CK_RV ConfigFindLocalPath(char* out, size_t size)
{
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    out[0] = 0;
    try
    {
        char path[kPathSize] = {};
        const char* variable = std::getenv(ProductIdentityName(PRODUCT_VAR_CONFIGLOCAL));
        char* utf8 = nullptr;
        // The length is tested again after the conversion because UTF-8 can be longer: 200
        // characters that take two bytes each become 400 bytes. A variable that is too long is
        // passed over, and the next source is tried.
        if (variable && *variable && std::strlen(variable) < kPathSize && AnsiToUtf8(variable, &utf8) > 0 &&
            std::strlen(utf8) < kPathSize)
            std::strcpy(path, utf8);
        std::free(utf8);
        // The result can be ignored: ConfigGetRegisteredPath empties path first and fills it only
        // on success, so the test below decides whether to go on.
        if (!path[0] && PrefixKnown())
            ConfigGetRegisteredPath(true, path, sizeof path);
        if (!path[0])
        {
            char folder[kPathSize];
            if (OsGetUserDataFolder(folder, sizeof folder))
                FolderFile(folder, path, sizeof path);
        }
        // Runs for whichever source gave the path, and before Result, so that the length test sees
        // the expanded text.
        StrExpandEnvironment(path, sizeof path);
        return Result(path, out, size);
    }
    catch (...)
    {
        return CONFIG_NO_PATH;
    }
}

CK_RV ConfigFindGlobalPath(char* out, size_t size)
{
    if (!out || size == 0)
        return CONFIG_NO_PATH;
    out[0] = 0;
    try
    {
        if (ConfigStaticPresent())
            return Result(CONFIG_STATIC_PATH, out, size);
        const char* variable = std::getenv(CONFIG_GLOBAL_VARIABLE);
        // A variable that is set decides alone: if it is too long the search ends here, unlike for
        // the local path. Its text is used without conversion or expansion.
        if (variable && *variable)
            return std::strlen(variable) < kPathSize ? Result(variable, out, size) : CONFIG_NO_PATH;
        char path[kPathSize] = {};
        if (PrefixKnown() && ConfigGetRegisteredPath(false, path, sizeof path))
            return Result(path, out, size);
        char folder[kPathSize];
        // FolderFile only builds a name, so the file test is what lets the search go on to the
        // registry key when nothing is installed there.
        if (ProductKnown() && OsGetInstallFolder(folder, sizeof folder) &&
            FolderFile(folder, path, sizeof path) && HelperFileExists(path))
            return Result(path, out, size);
        if (ProductKnown() && ConfigGetRegistryGlobalPath(path, sizeof path))
            return Result(path, out, size);
        // The attempts above may have left a rejected path here. Without the reset, a failing
        // module folder lookup would return that path as the answer.
        path[0] = 0;
        if (OsGetModuleFolder(folder, sizeof folder))
            FolderFile(folder, path, sizeof path);
        return Result(path, out, size);
    }
    catch (...)
    {
        return CONFIG_NO_PATH;
    }
}

bool ConfigSetLocalPath(const char* path)
{
    const char* name = ProductIdentityName(PRODUCT_VAR_CONFIGLOCAL);
    if (!path || !*path)
        return unsetenv(name) == 0;
    // The 1 lets setenv replace a value that is already set.
    return setenv(name, path, 1) == 0;
}

bool ConfigGetRegisteredPath(bool local, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = 0;
    try
    {
        const std::string key = std::string(CONFIG_UNINSTALL_KEY) + ProductIdentityPrefix();
        char value[kPathSize] = {};
        uint32_t room = sizeof value;
        // A value that is missing, empty or too long for the caller counts as not registered; out
        // is still the empty string then.
        if (RegistryGetString(HKEY_LOCAL_MACHINE, key.c_str(), local ? "ConfigurationLocal" : "Configuration",
                              value, &room) != 0 ||
            !value[0] || std::strlen(value) >= size)
            return false;
        std::strcpy(out, value);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool ConfigRegisterUninstall(const char* path)
{
    if (!path || !*path)
        return false;
    try
    {
        const std::string key = std::string(CONFIG_UNINSTALL_KEY) + ProductIdentityPrefix();
        // The path is stored as text as it stands: it is no value notation.
        return RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), "Configuration", path) == 0;
    }
    catch (...)
    {
        return false;
    }
}

bool ConfigDeleteFile(bool local, const char* path)
{
    const char* which = local ? "local" : "global";
    TraceWrite("Config - Delete %s ...", which);
    bool ok = false;
    // CONFIG_STATIC_PATH is a mark and no file name; without this test a file called "static" in
    // the current directory would be deleted.
    if (!path || !*path || std::strcmp(path, CONFIG_STATIC_PATH) == 0)
        ok = false;
    else if (IsRegistryPath(path))
        ok = RegistryDeleteKeyPath(path);
    else
    {
        // The existence test comes first because unlink reports an error for a missing file, which
        // counts as deleted here.
        ok = !HelperFileExists(path) || unlink(path) == 0;
        if (ok && local)
        {
            try
            {
                std::string folder(path);
                const size_t slash = folder.find_last_of('/');
                // For "/home/u/conf/a.ini" the folder is "/home/u/conf". A slash at position 0
                // means the file lay in the root directory, which is left alone. Neither a failing
                // rmdir nor an exception here changes ok, since the file itself is already gone.
                if (slash != std::string::npos && slash > 0)
                {
                    folder.resize(slash);
                    rmdir(folder.c_str()); // only when empty
                }
            }
            catch (...)
            {
            }
        }
    }
    TraceWrite("Config - Delete %s ... %s", which, ok ? "OK" : "FAILED");
    return ok;
}

bool ConfigDelete(bool local)
{
    char path[kPathSize];
    const CK_RV rc = local ? ConfigGetLocalPath(path, sizeof path) : ConfigGetGlobalPath(path, sizeof path);
    if (rc != CKR_OK)
        return false;
    return ConfigDeleteFile(local, path);
}

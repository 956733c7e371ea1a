/*
 * Computes keyed checksums for libraries and for a configuration's values, stores them as numbered
 * entries, embeds the configuration in the launcher, and later checks installed files against
 * those entries. Writing runs from HelperLoadConfigCommand through HelperWriteComponentChecksums
 * to the resource update; checking runs from HelperValidateInstallation to HelperVerifyChecksum.
 * Both sides share the same two checksum functions, so a change to the hashing or to Excluded
 * makes stored entries mismatch. The configuration's own checksum covers the library entries and
 * therefore has to be computed after they are written.
 */
#include "der/identity/InstallationCheck.h"

#include "der/crypto/Hmac.h"
#include "der/crypto/Sha1.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Resources.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace
{

// Bytes kept of the 32-byte HMAC. 8 bytes give the 16 digits of CHECKSUM_TEXT_LENGTH, so the two
// must change together.
constexpr size_t kChecksumBytes = 8;
// The checksum per component file (keys built from the file names) and the
// strings section of a package.
constexpr const char* kComponentsSection = "Components";
constexpr const char* kStringsSection = "Strings";
// The library files that get component entries.
constexpr char kLibraryExtension[] = ".so";

// Compares only as many characters as start has, so "FILE" accepts "file0" as well as "FILE12".
bool StartsWithNoCase(const char* text, const char* start)
{
    return StrCompareNoCaseN(text, start, std::strlen(start)) == 0;
}

// Both separators count, whichever comes last: "a\b/c.so" gives "c.so". A path ending in a
// separator gives an empty name.
std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// out needs room for 17 characters, 16 digits and the terminator; the remaining 24 bytes of the
// HMAC are dropped.
void ChecksumText(const uint8_t* mac, char* out)
{
    HexEncode(mac, kChecksumBytes, out, CHECKSUM_TEXT_LENGTH + 1);
    out[CHECKSUM_TEXT_LENGTH] = 0;
}

// Only a null key triggers the lookup; an empty one is used as given. A null configPath leads to
// the global configuration's key.
std::string KeyOr(const char* key, const char* configPath)
{
    return key ? std::string(key) : HelperChecksumKey(configPath);
}

// True for the entries the product itself changes at run time.  The
// configuration's own [Components] entry names the product's configuration
// file, or the checked file itself.
bool Excluded(const char* section, const char* key, const char* value, const std::string& ownName)
{
    // The [Install*] sections hold the checksum key. It stays out of the digest, yet a changed key
    // still changes the result because it keys the HMAC.
    if (StrCompareNoCase(section, "Trace") == 0 || StrCompareNoCase(section, "Trace Call") == 0 ||
        StartsWithNoCase(section, "Install"))
        return true;
    // An entry cannot cover its own checksum, so the one naming the configuration is left out.
    // Both names are needed: a copy under a temporary name still carries an entry with the
    // product's file name. Library entries stay in the digest.
    if (StrCompareNoCase(section, kComponentsSection) == 0)
    {
        const char* separator = std::strchr(value, ';');
        const char* name = separator ? separator + 1 : "";
        return StrCompareNoCase(name, ProductIdentityName(PRODUCT_CONFIG_FILE)) == 0 ||
               StrCompareNoCase(name, ownName.c_str()) == 0;
    }
    if (StrCompareNoCase(section, "CSP") == 0)
        return StrCompareNoCase(key, "WinlogonUser") == 0;
    if (StrCompareNoCase(section, "GINA") == 0)
        return StartsWithNoCase(key, "Last") || StartsWithNoCase(key, "NumLockSet") ||
               StartsWithNoCase(key, "OldGinaDll") || StartsWithNoCase(key, "PasswordExpired");
    if (StrCompareNoCase(section, "Language") == 0)
        return StrCompareNoCase(key, "Current") == 0;
    return false;
}

// The launcher program: beside the own module, else in the install
// directory; empty when neither exists.
std::string FindLauncher()
{
    const char* launcher = ProductIdentityName(PRODUCT_LAUNCHER);
    char folder[kHelperMaxPath] = {};
    // An unknown module folder and a module folder without the launcher both fall through to the
    // install directory.
    if (OsGetModuleFolder(folder, sizeof folder))
    {
        std::string path = folder;
        PathAddSeparator(path);
        path += launcher;
        if (HelperFileExists(path.c_str()))
            return path;
    }
    if (GetInstallDirectory(folder, sizeof folder))
    {
        std::string path = folder;
        PathAddSeparator(path);
        path += launcher;
        if (HelperFileExists(path.c_str()))
            return path;
    }
    return std::string();
}

// The configuration entry of validation: the installed file and the copy
// embedded in the installed launcher must both match.
bool ValidateConfiguration(const std::string& path, const std::string& name, const char* checksum,
                           const std::string& installFolder)
{
    TraceWrite("Helper - Configuration checksum: %s", checksum);
    bool valid = true;
    if (!HelperVerifyChecksum(path.c_str(), true, checksum))
    {
        TraceWrite("Helper - ERROR BAD CHECKSUM: %s", name.c_str());
        valid = false;
    }
    char temp[kHelperMaxPath] = {};
    // The embedded copy is compared only when a temporary name is available and the launcher
    // yields its resource; otherwise the installed file alone decides the result.
    if (!HelperTempFileName("config", temp, sizeof temp))
        return valid;
    const std::string launcher = installFolder + ProductIdentityName(PRODUCT_LAUNCHER);
    if (HelperExtractGlobalConfig(launcher.c_str(), temp))
    {
        // The extracted copy has another file name but the same values, and its key comes from its
        // own [Install] section, so the same checksum text applies to it.
        if (!HelperVerifyChecksum(temp, true, checksum))
        {
            TraceWrite("Helper - ERROR BAD CHECKSUM LOADED CONFIG");
            valid = false;
        }
        HelperRemoveFile(temp);
    }
    return valid;
}

// Returns 0 whatever the outcome, which appears only in the trace. For " dir/prog" the program is
// "dir/prog"; a single blank counts as no path.
int LoadConfig(const char* rest, AdminSource)
{
    // "-loadconfig" alone, or followed by a blank and a program path.
    const char* program = rest[0] == ' ' && rest[1] ? rest + 1 : nullptr;
    HelperLoadConfigCommand(program);
    return 0;
}

// The two nulls select the launcher found by FindLauncher and the global configuration path.
int ExtractConfig(const char*, AdminSource)
{
    HelperExtractGlobalConfig(nullptr, nullptr);
    return 0;
}

} // namespace

// A configuration that does not open, a missing setting and an empty one all end in the default,
// so callers always get a key that is not empty.
std::string HelperChecksumKey(const char* configPath)
{
    CConfig config;
    const CK_RV opened = configPath ? config.Open(0, configPath) : config.OpenGlobal(0);
    char key[256] = {};
    if (opened == CKR_OK &&
        config.GetString(CHECKSUM_KEY_SECTION, CHECKSUM_KEY_NAME, key, sizeof key, false) == CKR_OK && key[0])
        return key;
    return CHECKSUM_KEY_DEFAULT;
}

// out is emptied before the file is read, so a failure after the argument check leaves an empty
// text rather than an old checksum. Without a key, the global configuration's is used, not one
// belonging to the file.
bool HelperFileChecksum(const char* path, char* out, const char* key)
{
    if (!path || !out)
        return false;
    out[0] = 0;
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, path);
    if (!data || size == 0)
    {
        std::free(data);
        return false;
    }
    const std::string secret = KeyOr(key, nullptr);
    uint8_t mac[32];
    HmacSha256(data, size, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), mac);
    std::free(data);
    ChecksumText(mac, out);
    return true;
}

// Works in two stages: SHA-1 condenses the values that Excluded lets through, then the keyed HMAC
// is taken over that digest. Comments and layout of the file have no part in it, since only
// enumerated values are hashed.
bool HelperConfigChecksum(const char* path, char* out, const char* key)
{
    if (!path || !out)
        return false;
    out[0] = 0;
    CConfig config;
    if (config.Open(0, path) != CKR_OK)
        return false;
    config.SetNoConditions();
    const std::string ownName = FileNameOf(path);
    std::unique_ptr<char[]> value(new char[CONFIG_VALUE_SIZE]);
    char section[CONFIG_NAME_MAX + 1];
    char name[CONFIG_NAME_MAX + 1];
    uint32_t index = 0;
    Sha1Context context;
    Sha1Init(context);
    // Values run together without names or separators, so their order matters: "ab" followed by
    // "c" gives the digest of "abc". index carries the position between calls, so skipping an
    // entry does not stall the loop.
    while (config.EnumAll(true, section, sizeof section, name, sizeof name, &index) == CKR_OK)
    {
        if (!name[0] || config.GetString(section, name, value.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
            continue;
        if (!Excluded(section, name, value.get(), ownName))
            Sha1Update(context, value.get(), std::strlen(value.get()));
    }
    // SHA-1 fills 20 of the 32 bytes and the HMAC covers all 32. The zero initialiser and the
    // block size are therefore part of the checksum format.
    uint8_t block[32] = {};
    Sha1Final(context, block);
    // Unlike HelperFileChecksum, the fallback is the key of the file being hashed, which lets an
    // extracted copy be checked on its own.
    const std::string secret = KeyOr(key, path);
    uint8_t mac[32];
    HmacSha256(block, sizeof block, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), mac);
    ChecksumText(mac, out);
    return true;
}

bool HelperVerifyChecksum(const char* path, bool isConfig, const char* expected, const char* key)
{
    char actual[CHECKSUM_TEXT_LENGTH + 1] = {};
    const bool computed =
        isConfig ? HelperConfigChecksum(path, actual, key) : HelperFileChecksum(path, actual, key);
    if (!computed)
    {
        TraceWrite("Helper - Failed to create checksum for %s", path ? path : "");
        return false;
    }
    // A null expected text fails, and an empty one cannot match the 16 digits of a computed
    // checksum.
    return expected && StrCompareNoCase(actual, expected) == 0;
}

bool HelperWriteComponentEntry(CConfig& config, unsigned number, const char* path, const char* checksum)
{
    if (!path || !checksum)
        return false;
    const std::string name = FileNameOf(path);
    TraceWrite("Helper - Component %d: %s %s", number, checksum, name.c_str());
    // With 16 digits and the ";", a name may have up to 46 characters: 16 + 46 + 1 = 63. Longer
    // entries are refused, not cut, because the readers' buffers hold 63 characters and a
    // terminator.
    if (std::strlen(checksum) + name.size() + 1 > COMPONENT_ENTRY_MAX)
        return false;
    const std::string key = std::to_string(number);
    const std::string value = std::string(checksum) + ";" + name;
    return config.SetString(kComponentsSection, key.c_str(), value.c_str(), false) == CKR_OK;
}

bool HelperWriteComponentChecksums(const char* configPath)
{
    if (!configPath || !*configPath)
        return false;
    std::string folder = PathFolderOf(configPath);
    // A bare file name has no folder part; the own module's folder then stands in. Names are
    // appended directly below, so folder has to end in a separator.
    if (folder.empty())
    {
        char own[kHelperMaxPath] = {};
        if (OsGetModuleFolder(own, sizeof own))
            folder = own;
        PathAddSeparator(folder);
    }
    const std::string packagePath = folder + ProductIdentityPrefix() + "setup.sed";
    // Read once, before the file is opened for writing, and used for all entries.
    // HelperValidateInstallation checks libraries under the global configuration's key, so the two
    // sides agree only when both configurations hold the same key.
    const std::string key = HelperChecksumKey(configPath);
    unsigned number = 1;
    {
        // This inner scope ends the first writing pass. The configuration has to be closed before
        // HelperConfigChecksum opens it by path, or the new library entries could be absent from
        // its checksum.
        CConfig package;
        CConfig config;
        if (package.Open(0, packagePath.c_str()) != CKR_OK || config.Open(1, configPath) != CKR_OK)
            return false;
        char entry[CONFIG_NAME_MAX + 1];
        uint32_t index = 0;
        while (package.EnumEntries(true, kStringsSection, entry, sizeof entry, &index) == CKR_OK)
        {
            if (!StartsWithNoCase(entry, "FILE"))
                continue;
            char value[COMPONENT_ENTRY_MAX + 1] = {};
            if (package.GetString(kStringsSection, entry, value, sizeof value, false) != CKR_OK)
                continue;
            std::string file = value;
            // Removes one surrounding pair of quotes: "a.so" with quotes has 6 characters, and
            // substr(1, 4) leaves a.so.
            if (file.size() >= 2 && file.front() == '"' && file.back() == '"')
                file = file.substr(1, file.size() - 2);
            // sizeof counts the terminator, so this is 4 - 1 = 3. The size test below keeps the
            // subtraction from wrapping and also drops a file called just ".so".
            const size_t extension = sizeof kLibraryExtension - 1;
            if (file.size() <= extension ||
                StrCompareNoCase(file.c_str() + file.size() - extension, kLibraryExtension) != 0)
                continue;
            const std::string path = folder + file;
            char checksum[CHECKSUM_TEXT_LENGTH + 1];
            // A listed library that is absent or empty is skipped without using up a number, so
            // the entries stay consecutive. A failed write, by contrast, ends the whole run.
            if (!HelperFileChecksum(path.c_str(), checksum, key.c_str()))
                continue;
            if (!HelperWriteComponentEntry(config, number++, path.c_str(), checksum))
                return false;
        }
        if (config.Close(true) != CKR_OK)
            return false;
    }
    char checksum[CHECKSUM_TEXT_LENGTH + 1];
    if (!HelperConfigChecksum(configPath, checksum, key.c_str()))
        return false;
    CConfig config;
    // Adding this last entry does not alter the checksum just computed, because Excluded leaves
    // out the entry naming this file. After three libraries its number is 4.
    if (config.Open(1, configPath) != CKR_OK)
        return false;
    return HelperWriteComponentEntry(config, number, configPath, checksum) && config.Close(true) == CKR_OK;
}

bool HelperLoadConfigCommand(const char* programPath)
{
    std::string folder;
    std::string program;
    if (programPath && *programPath)
    {
        program = programPath;
        folder = PathFolderOf(program);
    }
    else
        program = ProductIdentityName(PRODUCT_LAUNCHER);
    // Without a program path folder is empty, so configuration, program and work file are all
    // taken relative to the current folder.
    const std::string config = folder + ProductIdentityName(PRODUCT_CONFIG_FILE);
    const std::string work = folder + "tmp.exe";
    // Has to precede the embedding: the bytes read further down must already contain the new
    // entries, so that the embedded copy matches the installed file.
    bool ok = HelperWriteComponentChecksums(config.c_str());
    if (ok)
    {
        // The program is moved aside and copied back, so that a running
        // program is replaced by a fresh file.
        std::error_code error;
        HelperRemoveFile(work.c_str());
        std::filesystem::rename(program, work, error);
        // copy_options::none treats an existing target as an error, but the rename has just freed
        // that name. The moved file stays behind as tmp.exe until the next run removes it.
        ok = !error &&
             std::filesystem::copy_file(work, program, std::filesystem::copy_options::none, error) && !error;
    }
    if (ok)
    {
        char* data = nullptr;
        const size_t size = HelperReadFile(&data, config.c_str());
        // An unreadable or empty configuration fails here, before the program's resource is
        // touched.
        ok = data && size &&
             HelperUpdateRcData(program.c_str(), data, size, ResourceName::Number(GLOBAL_CONFIG_RESOURCE));
        std::free(data);
    }
    TraceWrite("Helper - Load configuration %s: '%s'", ok ? "SUCCESS" : "FAILED", program.c_str());
    return ok;
}

bool HelperExtractGlobalConfig(const char* programPath, const char* targetPath)
{
    const std::string program = programPath ? std::string(programPath) : FindLauncher();
    char target[kHelperMaxPath] = {};
    if (targetPath)
        StrCopyN(target, targetPath, sizeof target - 1);
    else if (ConfigLocationGlobalPath(target, sizeof target) != CKR_OK)
        target[0] = 0;
    // An empty program means that FindLauncher found nothing. That or an empty target skips the
    // extraction and gives false.
    const bool ok =
        !program.empty() && target[0] &&
        HelperExtractRcData(program.c_str(), target, ResourceName::Number(GLOBAL_CONFIG_RESOURCE));
    if (ok)
        TraceWrite("Helper - Global configuration extracted: '%s'", program.c_str());
    else
        TraceWrite("Helper - Global configuration NOT AVAILABLE: '%s'", program.c_str());
    return ok;
}

int HelperValidateInstallation(int* count)
{
    TraceWrite("Helper - Validate installation ...");
    if (count)
        *count = 0;
    char install[kHelperMaxPath] = {};
    GetInstallDirectory(install, sizeof install);
    std::string folder = install;
    PathAddSeparator(folder);
    char globalPath[kHelperMaxPath] = {};
    CConfig config;
    // If the global configuration cannot be located or opened, the loop is skipped and the result
    // is -1. An open one without entries gives 0.
    bool valid = ConfigLocationGlobalPath(globalPath, sizeof globalPath) == CKR_OK &&
                 config.Open(0, globalPath) == CKR_OK;
    char key[CONFIG_NAME_MAX + 1];
    uint32_t index = 0;
    // A failure never resets: every entry is checked.
    while (config.IsOpen() && config.EnumEntries(true, kComponentsSection, key, sizeof key, &index) == CKR_OK)
    {
        char value[COMPONENT_ENTRY_MAX + 1] = {};
        if (config.GetString(kComponentsSection, key, value, sizeof value, false) != CKR_OK)
            continue;
        char checksum[20] = {};
        char name[COMPONENT_ENTRY_MAX + 1] = {};
        StrGetField(value, ';', 0, checksum, sizeof checksum);
        StrGetField(value, ';', 1, name, sizeof name);
        const std::string path = folder + name;
        if (StrFindNoCase(name, ".cfg"))
        {
            if (!ValidateConfiguration(path, name, checksum, folder))
                valid = false;
            else if (valid && count)
                ++*count;
            continue;
        }
        char component[64] = {};
        HelperGetComponentName(name, component, sizeof component);
        // Entries of these two components are neither checked nor counted.
        if (StrCompareNoCase(component, "gina") == 0 || StrCompareNoCase(component, "cp") == 0)
            continue;
        if (!HelperVerifyChecksum(path.c_str(), false, checksum))
        {
            TraceWrite("Helper - ERROR BAD CHECKSUM: %s", name);
            valid = false;
        }
        else if (count)
            ++*count;
    }
    TraceWrite("Helper - Validate installation ... %s", valid ? "OK" : "FAILED");
    return valid ? 0 : -1;
}

void InstallationRegisterCommands()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       // The option text has no trailing blank, so LoadConfig receives the blank
                       // before a path and has to step over it.
                       AdminRegisterOption("-loadconfig", LoadConfig);
                       AdminRegisterOption("-extractconfig", ExtractConfig);
                   });
}

/*
 * Builds version texts from a module's version record and traces them together with the installed
 * package build. The record is read again for each request, while the package build is kept in a
 * shared cache until that is reset. Exceptions from reading and formatting end in the public
 * functions, so callers have only the return value and the buffer to look at.
 */
#include "foundation/helper/Version.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CCachedText.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "platform/VersionInfo.h"

#include <cstdio>
#include <string>

namespace
{
constexpr size_t kMaxBuild = 15;

CCachedText g_packageBuild;

bool ReadVersionInfo(const char* file, VersionInfo& info)
{
    return file && *file ? VersionInfoOfFile(file, info) : VersionInfoOfOwnModule(info);
}

// The string value of the first translation, as the version query names it.
bool QueryValue(const VersionInfo& info, const char* name, std::string& value)
{
    if (!info.hasTranslation)
        return false;
    char subBlock[128];
    // A translation of 0x040904b0 gives "\StringFileInfo\040904b0\" and the name. snprintf returns
    // the length the full text would need, so a name too long for the array is refused instead of
    // queried in part.
    const int length =
        std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%08x\\%s", info.translation, name);
    return length > 0 && static_cast<size_t>(length) < sizeof subBlock &&
           VersionInfoQueryString(info, subBlock, value);
}

std::string FormatVersion(const VersionInfo& info, int parts, bool productVersion, bool dotted)
{
    const uint32_t ms = productVersion ? info.productVersionMS : info.fileVersionMS;
    const uint32_t ls = productVersion ? info.productVersionLS : info.fileVersionLS;
    // Each 32-bit word carries two parts, the higher one first: 0x00060009 gives 6 and 9.
    const unsigned values[4] = {ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF};
    std::string text;
    char part[16];
    const int count = parts < 0 ? 0 : parts > 4 ? 4 : parts;
    for (int i = 0; i < count; ++i)
    {
        std::snprintf(part, sizeof part, dotted ? (i + 1 < count ? "%u." : "%u") : "%.2u", values[i] % 100);
        text += part;
    }
    while (dotted && text.size() > 4 && text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text;
}
} // namespace

bool HelperGetVersionValue(const char* file, const char* name, char* buffer, size_t size)
{
    if (!name)
        return false;
    try
    {
        VersionInfo info;
        std::string value;
        return ReadVersionInfo(file, info) && QueryValue(info, name, value) && !value.empty() &&
               PathCopyIfFits(value, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

int HelperGetFileVersion(const char* file, int parts, bool productVersion, bool dotted, bool specialBuild,
                         char* buffer, size_t size)
{
    if (!buffer || !size)
        return 1;
    // Emptied before anything can fail, because the return value does not tell a failure from a
    // success.
    buffer[0] = 0;
    try
    {
        VersionInfo info;
        if (!ReadVersionInfo(file, info))
            return 1;
        std::string text = FormatVersion(info, parts, productVersion, dotted);
        std::string special;
        if (specialBuild && QueryValue(info, "SpecialBuild", special) && !special.empty())
            text += " (" + special + ")";
        PathCopyIfFits(text, buffer, size);
    }
    catch (...)
    {
        buffer[0] = 0;
    }
    return 1;
}

void HelperLogVersion(char* buffer, size_t size)
{
    try
    {
        char local[kHelperMaxPath];
        if (!buffer || !size)
        {
            buffer = local;
            size = sizeof local;
        }
        HelperGetApplicationPath(buffer, size);
        char module[kHelperMaxPath] = "";
        OsGetModulePath(module, sizeof module);
        TraceWrite("Helper - Loaded '%s'", module);
        char version[64];
        HelperGetFileVersion(nullptr, 4, false, true, true, version, sizeof version);
        std::string build;
        if (!g_packageBuild.Get(build))
        {
            std::string value;
            const bool found = ConfigReadGlobalValue(helper_settings::kInstallBuild.section,
                                                     helper_settings::kInstallBuild.key, value) &&
                               !value.empty();
            // A missing or empty value is stored as "-", so that this outcome is cached too and
            // the configuration is not asked again at the next call.
            g_packageBuild.Store(found ? value.substr(0, kMaxBuild) : std::string(1, '-'), build);
        }
        TraceWrite("Helper - Version %s package '%s'", version, build.c_str());
    }
    catch (...)
    {
    }
}

void HelperResetVersionCache()
{
    g_packageBuild.Reset();
}

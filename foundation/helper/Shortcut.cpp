/*
 * Creates and removes Start-menu links that are plain text files, and works out their place and
 * name. Both link commands turn their "-name" value into a path through LinkPathOf, so that
 * creating and deleting agree on the place. HelperCreateShortcut applies the Start-screen name
 * before it tests for an existing link and writes. Deletion looks for the plain and the prefixed
 * name, since either may be on disk.
 */
#include "foundation/helper/Shortcut.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/OsVersion.h"
#include "foundation/trace/Trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
constexpr size_t kPath = 260;

bool Exists(const char* path)
{
    // lstat looks at the entry itself, so a dangling symbolic link at the path still counts as
    // existing.
    struct stat info;
    return lstat(path, &info) == 0;
}

// Writes the link record through a temporary file renamed into place.
bool WriteLink(const std::string& path, const char* target, const char* arguments, const char* icon,
               int index)
{
    // The temporary file lies beside the link, so the rename stays in one folder and puts the
    // complete record in place in a single step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "Target=" << (target ? target : "") << "\nArguments=" << (arguments ? arguments : "")
            << "\nIcon=" << (icon ? icon : "") << "\nIconIndex=" << index << "\n";
        if (!out.flush())
        {
            unlink(temporary.c_str());
            return false;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The link path of a "-name" value folder/name below the programs folder.
// The value must be exactly two non-empty parts; "." and ".." are refused,
// so that a command never places or removes files outside that folder.
bool LinkPathOf(const char* command, std::string& folder, std::string& path)
{
    char name[130] = "";
    if (!HelperGetOption(command, "-name", name, sizeof name) || !name[0])
        return false;
    const char* slash = std::strchr(name, '/');
    // Refuses a missing or leading slash, an empty second part, a third part and backslashes:
    // "Tools/App" passes; "/App", "Tools/" and "a/b/c" do not.
    if (!slash || slash == name || !slash[1] || std::strchr(slash + 1, '/') || std::strchr(name, '\\'))
        return false;
    const std::string group(name, size_t(slash - name)), file(slash + 1);
    for (const std::string& part : {group, file})
        if (part == "." || part == "..")
            return false;
    char programs[kPath];
    // The path adds five characters to folder and name, a slash and ".lnk". With a nine-character
    // name, a programs folder of 245 characters gives 259 and is accepted; one of 246 gives 260
    // and is refused by the last check.
    if (!HelperGetProgramsFolder(programs, sizeof programs) ||
        std::strlen(programs) > 255 - std::strlen(name))
        return false;
    folder = std::string(programs) + "/" + group + "/";
    path = folder + file + ".lnk";
    return path.size() < kPath;
}
} // namespace

void HelperPrefixLinkName(char* linkPath, size_t size)
{
    if (!linkPath || !size)
        return;
    OsVersionInfo version;
    if (!HelperGetOsVersion(version) || version.major < 6 || (version.major == 6 && version.minor < 2))
        return;
    try
    {
        const std::string path(linkPath, strnlen(linkPath, size));
        const size_t last = path.find_last_of('/');
        // A link without a folder, or directly in the root folder, has no folder name to put in
        // front.
        if (last == std::string::npos || last == 0)
            return;
        const size_t before = path.find_last_of('/', last - 1);
        const size_t start = before == std::string::npos ? 0 : before + 1;
        const std::string folder = path.substr(start, last - start);
        const std::string file = path.substr(last + 1);
        // The test for the folder name also makes a second call change nothing: with a blank as
        // separator "/p/Tools/App.lnk" becomes "/p/Tools/Tools App.lnk", which is then left alone.
        if (folder.empty() || folder.size() > 63 || file.find(folder) != std::string::npos)
            return;
        char separator[helper_settings::kShortcutSeparator.room] = "";
        {
            CConfig config;
            const bool opened = config.OpenGlobal(0) == CKR_OK;
            CSettingsReader(opened ? &config : nullptr)
                .Text(helper_settings::kShortcutSeparator, separator, sizeof separator);
        }
        const std::string result = path.substr(0, last + 1) + folder + separator + file;
        // The caller's text is written in this last step alone, so a failure or an oversized
        // result leaves it as it was.
        if (result.size() < size)
            std::memcpy(linkPath, result.c_str(), result.size() + 1);
    }
    catch (...)
    {
    }
}

bool HelperGetProgramsFolder(char* buffer, size_t size)
{
    OsVersionInfo version;
    const int csidl = HelperGetOsVersion(version) ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS;
    if (OsGetFolder(csidl, buffer, size) == 0)
        return true;
    TraceWrite("Helper - Failed to get common programs folder");
    return false;
}

bool HelperCreateShortcut(const char* target, const char* arguments, const char* iconFile, int iconIndex,
                          const char* linkPath)
{
    if (!target || !*target || !linkPath || !*linkPath)
        return false;
    char path[kPath];
    if (std::strlen(linkPath) >= sizeof path)
        return false;
    // A program that is not a 64-bit one may have a 64-bit twin in the other
    // program-files view; the link then starts that one.
    char program[kPath];
    std::snprintf(program, sizeof program, "%s", target);
    if (!HelperGetBinaryType(target))
    {
        char mapped[kPath];
        if (HelperMapProgramPath(target, mapped, sizeof mapped))
        {
            std::memcpy(program, mapped, sizeof program);
            TraceWrite("Helper - Link mapped to 64-bit executable");
        }
    }
    // From here on the link refers to the local copy; the icon path stays as the caller gave it,
    // even when the program was mapped.
    target = program;
    std::strcpy(path, linkPath);
    HelperPrefixLinkName(path, sizeof path);
    // The test is on the final name, after prefixing. An existing link keeps its content, even if
    // target or arguments differ now.
    if (Exists(path))
    {
        TraceWrite("Helper - Link '%s' already available", path);
        return true;
    }
    bool ok = false;
    try
    {
        ok = WriteLink(path, target, arguments, iconFile, iconIndex) && Exists(path);
    }
    catch (...)
    {
    }
    TraceWrite("Helper - Link '%s' install %s", path, ok ? "OK" : "FAILED");
    return ok;
}

bool HelperLinkCreateCommand(const char* command)
{
    TraceWrite("Helper - Create link ...");
    bool ok = false;
    std::string folder, path;
    char app[kPath] = "", arguments[kPath] = "";
    if (LinkPathOf(command, folder, path) && HelperGetOption(command, "-app", app, sizeof app) && app[0])
    {
        HelperGetOption(command, "-cmd", arguments, sizeof arguments);
        HelperExpandPath(app, sizeof app, true);
        // The folder must be there first, since the link's temporary file is opened inside it.
        ok = HelperCreatePath(path.c_str()) && HelperCreateShortcut(app, arguments, app, 0, path.c_str());
    }
    TraceWrite("Helper - Create link ... %s", ok ? "OK" : "FAILED");
    return ok;
}

bool HelperLinkDeleteCommand(const char* command)
{
    std::string folder, path;
    if (!LinkPathOf(command, folder, path))
        return false;
    if (Exists(path.c_str()))
        unlink(path.c_str());
    // The link may carry its Start-screen name; remove that one as well.
    char prefixed[kPath];
    std::snprintf(prefixed, sizeof prefixed, "%s", path.c_str());
    HelperPrefixLinkName(prefixed, sizeof prefixed);
    // When prefixing changed nothing both texts are equal, and there is no second link to remove.
    if (path != prefixed && Exists(prefixed))
        unlink(prefixed);
    // rmdir fails on a folder that still holds something, so the command reports false while other
    // links remain there, even though its own link is gone.
    return rmdir(folder.c_str()) == 0;
}

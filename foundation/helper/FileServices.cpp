/*
 * Replaces, deletes and cleans up files, offers mail and chooser dialogs, and answers questions
 * about the system version, rights and program paths. The cached version answer steers the file
 * work: with a known version, files are renamed aside and their deletion is scheduled through
 * FileScheduleAtRestart, while an unknown one leads to plain copies and Wininit.ini entries.
 * MoveAside, Schedule and CopyFile are the building blocks that renaming and deleting share. The
 * kept answers and two replaceable functions are process-wide atomics, so they need no
 * initialising call. The file choosers read and write a remembered folder in the configuration
 * under the caller's dialog name.
 */
#include "foundation/helper/FileServices.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/OsVersion.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/TextList.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/FileOperations.h"
#include "platform/Mail.h"
#include "platform/Registry.h"
#include "platform/Ui.h"

#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace
{
// 0 = not yet read; else the version value + 1 << 32 marker, kept in 64 bits
// so that "read, unknown" (marker alone) differs from "not read".
std::atomic<uint64_t> g_version{0};
// Meaningful only once g_version holds a known version; VersionState fills both.
std::atomic<bool> g_server{false};
constexpr uint64_t kVersionRead = uint64_t(1) << 32;
// Set only when the read succeeded on the NT platform. Both markers lie above bit 31, so they
// cannot collide with the version value.
constexpr uint64_t kVersionKnown = uint64_t(1) << 33;

// 255 = not yet tested.
std::atomic<uint8_t> g_adminRights{255};

// Null stands for unlink; RemoveFile makes that choice on each call.
std::atomic<HelperFileRemoveFunction> g_remove{nullptr};

// Gives the cached state and reads the system on first use. Version 6.1 gives the low half
// 0x00060001, and with both markers the state is 0x300060001. Threads that arrive together may
// each do the read; no lock is needed for that.
uint64_t VersionState()
{
    uint64_t state = g_version.load();
    if (state)
        return state;
    // The read marker goes in first, so a failed read is kept too and later calls do not ask the
    // system again.
    state = kVersionRead;
    OsVersionInfo version;
    if (HelperGetOsVersion(version) && version.platformId == kOsPlatformNt)
    {
        // The masks keep each number within its 16 bits, so an oversized minor cannot spill into
        // the major.
        state |= kVersionKnown | (uint64_t(version.major & 0xFFFF) << 16) | (version.minor & 0xFFFF);
        g_server.store(version.productType != kOsWorkstation);
    }
    // Stored last: a thread that sees a nonzero state must also find g_server already set.
    g_version.store(state);
    return state;
}

int RemoveFile(const char* path)
{
    // Loaded once into a local, so a concurrent change to null cannot fall between the test and
    // the call.
    const HelperFileRemoveFunction function = g_remove.load();
    return function ? function(path) : unlink(path);
}

// Does not follow a symbolic link: a link to a folder is no folder here, so callers treat the link
// itself as a file.
bool IsFolder(const char* path)
{
    struct stat info
    {
    };
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A dangling symbolic link counts as existing, because lstat looks at the link. Its name is
// therefore never taken for a free one, and HelperDeleteFile can remove it.
bool Exists(const char* path)
{
    struct stat info
    {
    };
    return lstat(path, &info) == 0;
}

// Copies a file; with overwrite an existing target is replaced.
bool CopyFile(const char* source, const char* target, bool overwrite)
{
    // With an error code passed in, a failed copy is reported through it and the result, not by a
    // file system exception. Without overwrite an existing target is such a failure.
    std::error_code error;
    const auto options =
        overwrite ? std::filesystem::copy_options::overwrite_existing : std::filesystem::copy_options::none;
    return std::filesystem::copy_file(source, target, options, error) && !error;
}

// Moves the file to its name plus the first free ".N"; the new name into
// aside.  False when no name is free or the rename fails.
bool MoveAside(const char* path, std::string& aside)
{
    char name[kHelperMaxPath];
    // The new name only extends the old one, "/opt/a.so" to "/opt/a.so.0" for instance, so the
    // file stays in its folder and the rename does not have to cross file systems.
    if (!PathCopyIfFits(path, name, sizeof name) || !HelperAppendFreeSuffix(name, sizeof name))
        return false;
    if (std::rename(path, name) != 0)
        return false;
    aside = name;
    return true;
}

// The deferred branch of the old platforms: a [rename] entry of Wininit.ini
// in the Windows folder ("NUL" as the target deletes).
bool AddWininitEntry(const char* source, const char* target)
{
    char folder[kHelperMaxPath];
    if (!OsGetWindowsFolder(folder, sizeof folder))
        return false;
    // Joined without a separator, so this relies on the folder text ending in one.
    const std::string file = std::string(folder) + "Wininit.ini";
    CConfig config;
    if (config.Open(1, file.c_str()) != CKR_OK)
        return false;
    // The target is the key and the source the value. The result is kept in a variable so that the
    // next line closes the file whether or not the entry was added.
    const bool added = config.AddEntry("rename", target && *target ? target : "NUL", source) == CKR_OK;
    return config.Close(true) == CKR_OK && added;
}

// Schedules source to move onto target (null: deletion) at the next restart.
bool Schedule(const char* source, const char* target)
{
    return FileScheduleAtRestart(source, target);
}

// Null stands for HelperGetApplicationPath. HelperMapX86Path sees the replacement too, since it
// asks through HelperCallingProgramPath.
std::atomic<HelperProgramPathFunction> g_callingProgram{nullptr};
} // namespace

// ---- Windows version and administrator rights -------------------------------------

bool HelperGetWindowsVersion(uint32_t* value)
{
    const uint64_t state = VersionState();
    // The mask removes the two markers. An unknown version gives the value 0 together with a false
    // result.
    if (value)
        *value = uint32_t(state & 0xFFFFFFFFu);
    return (state & kVersionKnown) != 0;
}

bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor)
{
    // Major and minor compare as one number: 5.2 is 0x50002 and fails a test for 6.1, 0x60001,
    // although its minor is larger.
    uint32_t value = 0;
    return HelperGetWindowsVersion(&value) && value >= ((major << 16) + minor);
}

bool HelperIsServerSystem()
{
    // The version call must come first, because it is what fills g_server.
    return HelperGetWindowsVersion(nullptr) && g_server.load();
}

bool HelperHasAdminRights()
{
    uint8_t answer = g_adminRights.load();
    if (answer == 255)
    {
        // The key is opened only to see whether full access is granted; nothing is read or written
        // through it. A refusal is cached just like a grant.
        HKEY key = nullptr;
        answer = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\", 0,
                               KEY_ALL_ACCESS, &key) == ERROR_SUCCESS
                     ? 1
                     : 0;
        if (key)
            RegCloseKey(key);
        g_adminRights.store(answer);
    }
    return answer == 1;
}

void HelperResetFileServiceCaches()
{
    // 0 and 255 are the "not read" values, so the next question asks the system again.
    g_version.store(0);
    g_server.store(false);
    g_adminRights.store(255);
}

// ---- Replacing and deleting files ----------------------------------------------------

bool HelperRenameFile(const char* source, const char* target, uint32_t flags)
{
    if (!source || !*source)
        return false;
    try
    {
        // An empty target means the same as null from here on: delete the source, which only the
        // restart branches accept.
        if (target && !*target)
            target = nullptr;
        const bool atRestart = (flags & kRenameAtRestart) != 0;
        // Lives outside the block below because source may point into it until the function
        // returns.
        char copy[kHelperMaxPath];
        if (atRestart && target)
        {
            // The source may be replaced or removed before the restart: the
            // restart works from a copy of it.
            if (PathCopyIfFits(source, copy, sizeof copy) && HelperCopyToTempNumbered(copy, sizeof copy))
                source = copy;
        }
        if (!HelperGetWindowsVersion(nullptr))
        {
            if (!atRestart)
                return target && CopyFile(source, target, (flags & kRenameReplaceExisting) != 0);
            return AddWininitEntry(source, target);
        }
        // rename replaces an existing target file in one step, and it fails when the two paths are
        // on different file systems.
        if (!atRestart)
            return target && std::rename(source, target) == 0;
        std::string aside;
        if (!target)
        {
            // Moving the source aside frees its name at once, before the restart. A folder, or a
            // file that cannot be renamed, is scheduled under its own name instead.
            if (!IsFolder(source) && MoveAside(source, aside))
                return Schedule(aside.c_str(), nullptr);
            return Schedule(source, nullptr);
        }
        const bool targetFolder = IsFolder(target);
        // A missing target also ends here, since there is nothing to rename aside; the move then
        // waits for the restart.
        if (targetFolder || !MoveAside(target, aside))
            return Schedule(source, target);
        // The old target now has its ".N" name, so the copy below finds the name free and needs no
        // overwrite. Success also requires that the deletion of the old file could be scheduled,
        // not only that the new one is in place.
        const bool scheduled = Schedule(aside.c_str(), nullptr);
        if (CopyFile(source, target, false) || std::rename(source, target) == 0)
            return scheduled;
        return false;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

bool HelperDeleteFile(const char* path, bool* inUse)
{
    if (inUse)
        *inUse = false;
    if (!path || !*path)
        return false;
    TraceWrite("Helper - Delete file: '%s'", path);
    bool ok = true;
    if (Exists(path))
    {
        struct stat info
        {
        };
        // Adds the owner's write permission and keeps the other bits, so mode 0444 becomes 0644. A
        // failed chmod is not reported; the removal decides.
        if (stat(path, &info) == 0 && !(info.st_mode & S_IWUSR))
            chmod(path, info.st_mode | S_IWUSR);
        if (RemoveFile(path) != 0)
        {
            // Any failure of the removal is reported as in use; the error number is not looked at.
            if (inUse)
                *inUse = true;
            if (HelperGetWindowsVersion(nullptr))
            {
                std::string aside;
                // Both steps must work: a file that cannot be renamed is not scheduled under its
                // old name in this branch.
                ok = MoveAside(path, aside) && Schedule(aside.c_str(), nullptr);
            }
            else
                ok = Schedule(path, nullptr);
        }
    }
    TraceWrite("Helper - Delete file %s", ok ? "OK" : "FAILED");
    return ok;
}

bool HelperCopyToTempNumbered(char* path, size_t size)
{
    if (!path || !*path)
        return false;
    try
    {
        // Kept as a separate string because path is both the input and the place for the result.
        const std::string source(path);
        const std::string name(PathFileNameOf(source));
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            return false;
        char temp[kHelperMaxPath];
        if (!HelperGetTempPath(temp, sizeof temp))
            return false;
        std::string last;
        for (int number = 1; number <= 17; ++number)
        {
            // The number goes before the last dot: "setup.exe" becomes "setup1.exe" and "a.tar.gz"
            // becomes "a.tar1.gz". An existing copy is overwritten, so number 2 is tried only when
            // copying to number 1 failed.
            last = std::string(temp) + name.substr(0, dot) + std::to_string(number) + name.substr(dot);
            if (CopyFile(source.c_str(), last.c_str(), true))
            {
                PathCopyIfFits(last, path, size);
                return true;
            }
        }
        PathCopyIfFits(last, path, size);
        return false;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperAppendFreeSuffix(char* path, size_t size)
{
    if (!path || !*path)
        return false;
    try
    {
        const std::string base(path);
        for (unsigned number = 0; number < 100000; ++number)
        {
            const std::string candidate = base + "." + std::to_string(number);
            // The first free name ends the search even if it does not fit, as later numbers are
            // never shorter. The names tried run from ".0" to ".99999".
            if (!Exists(candidate.c_str()))
                return PathCopyIfFits(candidate, path, size);
        }
        return false;
    }
    catch (...)
    {
        return false;
    }
}

void StrStripNtPrefix(char* path)
{
    // The ranges overlap, which memmove allows and strcpy does not; the added 1 moves the ending
    // NUL along.
    if (path && std::strncmp(path, "\\??\\", 4) == 0)
        std::memmove(path, path + 4, std::strlen(path + 4) + 1);
}

void HelperSetFileRemoveFunction(HelperFileRemoveFunction function)
{
    g_remove.store(function);
}

// ---- Versions and temp files ------------------------------------------------------------

int HelperCompareFileVersions(const char* fileA, const char* fileB)
{
    // Both texts start empty, so a version call that writes nothing leaves a length of 0 and the
    // result is -1.
    char a[32] = "";
    char b[32] = "";
    HelperGetFileVersion(fileA && *fileA ? fileA : "", 4, false, false, false, a, sizeof a);
    HelperGetFileVersion(fileB && *fileB ? fileB : "", 4, false, false, false, b, sizeof b);
    // An empty name would mean the own module: only named files compare.
    if (!fileA || !*fileA || !fileB || !*fileB || std::strlen(a) < 8 || std::strlen(b) < 8)
        return -1;
    // For digit texts of equal length the byte order is also the numeric order. A result of -1
    // alone does not prove that fileA is older, because files that cannot be compared give it too.
    const int order = std::strcmp(a, b);
    if (order != 0)
        return order;
    return HelperGetFileSize(fileA) == HelperGetFileSize(fileB) ? 0 : -1;
}

void HelperDeleteTempFiles(const char* folder)
{
    if (!folder || !*folder)
        return;
    try
    {
        std::string base(folder);
        PathAddSeparator(base);
        const std::string pattern = std::string("~") + HelperProductPrefix() + "*";
        TraceWrite("Helper - Delete temp files: '%s'", (base + pattern).c_str());
        char** list = nullptr;
        HelperFindFiles(base.c_str(), pattern.c_str(), &list);
        // The list ends with a null entry, and list itself may be null. Entries are used as full
        // paths, without joining base again.
        for (char** entry = list; entry && *entry; ++entry)
        {
            // A symbolic link to a folder passes this test, and unlink then removes the link, not
            // the folder behind it.
            if (IsFolder(*entry))
                continue;
            TraceWrite("Helper - Delete temp file: '%s'", *entry);
            unlink(*entry);
        }
        StrListFree(&list);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
}

void HelperCleanTemp()
{
    char temp[kHelperMaxPath];
    if (HelperGetTempPath(temp, sizeof temp))
        HelperDeleteTempFiles(temp);
    char windows[kHelperMaxPath];
    // "Temp" is appended directly, so the Windows folder must end in a separator. The two folders
    // are handled independently: failing to get one does not stop the other.
    if (OsGetWindowsFolder(windows, sizeof windows) && StrAppend(windows, sizeof windows, "Temp"))
        HelperDeleteTempFiles(windows);
}

// ---- Mail ---------------------------------------------------------------------------------------

bool HelperSendMail(const char* recipient, const char* subject, const char* body, const char* attachment)
{
    try
    {
        if (!MailIsAvailable())
        {
            TraceWrite("Helper - Failed to load MAPI");
            return false;
        }
        MailMessage message;
        message.subject = subject ? subject : "";
        message.body = body ? body : "";
        // Address and display name are set together, so a mail without a recipient carries no
        // product name as addressee.
        if (recipient && *recipient)
        {
            message.recipient = recipient;
            message.recipientName = HelperProductName();
        }
        message.attachment = attachment ? attachment : "";
        const int result = MailSend(message);
        if (result == kMailSuccess)
        {
            TraceWrite("Helper - File sent by mail");
            return true;
        }
        // Cancelling is the user's decision and no failure, so callers get true and need not
        // report an error.
        if (result == kMailUserAbort)
            return true;
        TraceWrite("Helper - Failed to send mail (%d)", result);
        return false;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

// ---- Choosers ------------------------------------------------------------------------------

bool HelperBrowseForFolder(void*, const char* title, char* path)
{
    if (!path)
        return false;
    try
    {
        std::string chosen;
        // An edit box and the new dialog style, as the system's folder
        // browser shows it.
        if (!UiShowFolderChooser(title ? title : "", 0x50, chosen) || chosen.empty())
            return false;
        // The caller's buffer must hold kHelperMaxPath bytes. A chosen path that does not fit
        // gives false, as if nothing had been chosen.
        return PathCopyIfFits(chosen, path, kHelperMaxPath);
    }
    catch (...)
    {
        return false;
    }
}

// "Programs (*.exe),All" gives "Programs (*.exe)", "*.exe", "All" and "*.*", each ended by NUL,
// then the final NUL. Commas split before brackets are looked at, so a pattern cannot contain one.
// A null or empty list gives just the final NUL.
std::string HelperBuildFileFilter(const char* list)
{
    std::string filter;
    if (!list)
        list = "";
    std::string_view rest(list);
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // An empty display text would look like the end of the list to a reader, so entries such
        // as the middle one of "a,,b" are dropped.
        if (entry.empty())
            continue;
        std::string pattern = "*.*";
        const size_t open = entry.rfind('(');
        if (open != std::string_view::npos)
        {
            // Without a closing bracket the rest of the entry is the pattern.
            const size_t close = entry.find(')', open + 1);
            pattern = std::string(
                entry.substr(open + 1, close == std::string_view::npos ? close : close - open - 1));
        }
        filter.append(entry);
        filter.push_back('\0');
        filter.append(pattern);
        filter.push_back('\0');
    }
    filter.push_back('\0');
    return filter;
}

namespace
{
// The folder remembered for a dialog name: local, then global configuration.
bool RememberedFolder(const char* name, std::string& folder)
{
    // An empty stored value counts as not remembered, so an empty local entry still lets the
    // global one answer. The inner block ends the local configuration's life before the global one
    // is opened.
    char value[kHelperMaxPath] = "";
    {
        CConfig local;
        if (local.OpenLocal(0, false) == CKR_OK &&
            local.GetString(helper_settings::kLastPathSection, name, value, sizeof value, false) == CKR_OK &&
            value[0])
        {
            folder = value;
            return true;
        }
    }
    CConfig global;
    if (global.OpenGlobal(0) == CKR_OK &&
        global.GetString(helper_settings::kLastPathSection, name, value, sizeof value, false) == CKR_OK &&
        value[0])
    {
        folder = value;
        return true;
    }
    return false;
}

// HOME wins, then the folder in the user's password entry, then "/", so the result is not empty
// when HOME is unset.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()))
        return entry->pw_dir;
    return "/";
}
} // namespace

bool HelperFileDialog(void*, const char* name, bool open, const char* filterList,
                      const char* defaultExtension, char* file)
{
    if (!file)
        return false;
    try
    {
        UiFileChooserRequest request;
        request.open = open;
        const std::string filter = HelperBuildFileFilter(filterList);
        // Walks the text in pairs and stops at the final NUL. For "All" with "*.*", at goes from 0
        // to 4 to 8, where the closing NUL ends the loop.
        for (size_t at = 0; at < filter.size() && filter[at];)
        {
            const std::string display(filter.c_str() + at);
            at += display.size() + 1;
            const std::string pattern(at < filter.size() ? filter.c_str() + at : "");
            at += pattern.size() + 1;
            request.filters.emplace_back(display, pattern);
        }
        // Only the name part of file is proposed; a folder in it does not influence where the
        // chooser starts.
        request.fileName = std::string(PathFileNameOf(file));
        const bool named = name && *name;
        if (!named || !RememberedFolder(name, request.folder))
            request.folder = HomeFolder();
        PathToNativeSeparators(request.folder);
        PathAddSeparator(request.folder);
        request.defaultExtension = defaultExtension ? defaultExtension : "";
        // Open: long names, no network button, file must exist, hide
        // read-only; save: long names, path must exist, hide read-only,
        // confirm overwrite.
        request.flags = open ? 0x221004 : 0x200806;
        std::string chosen;
        if (!UiShowFileChooser(request, chosen) || chosen.empty())
            return false;
        if (named)
        {
            std::string folder = PathFolderOf(chosen);
            // Removes the trailing separator but keeps a lone "/", which would otherwise become
            // empty. The separator is added again when the folder is next used.
            if (folder.size() > 1)
                folder.pop_back();
            CConfig local;
            // Remembering is a convenience: if the configuration cannot be opened, the user's
            // choice still counts.
            if (!folder.empty() && local.OpenLocal(1, false) == CKR_OK)
            {
                local.SetString(helper_settings::kLastPathSection, name, folder.c_str(), false);
                local.Close(true);
            }
        }
        // Only the file name decides: a dot in a folder name does not count.
        if (defaultExtension && *defaultExtension &&
            PathFileNameOf(chosen).find('.') == std::string_view::npos)
            chosen += std::string(".") + defaultExtension;
        // The length is checked after the extension was added, so the addition can make a path too
        // long and the result false.
        return PathCopyIfFits(chosen, file, kHelperMaxPath);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

// ---- Program paths --------------------------------------------------------------------------

bool HelperGetBinaryType(const char* path)
{
    if (!path || !*path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf64_Ehdr header{};
    const ssize_t got = read(fd, &header, sizeof header);
    close(fd);
    // A file shorter than the 64-byte header fails on the length test, before its fields are
    // examined.
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    // ET_DYN must be accepted for programs too, since position-independent executables carry that
    // type.
    return header.e_type == ET_EXEC || header.e_type == ET_DYN;
}

bool HelperMapX86Path(char* buffer, size_t size)
{
    try
    {
        char program[kHelperMaxPath];
        if (!HelperCallingProgramPath(program, sizeof program))
            return false;
        std::string path(program);
        // Without this test a path that has no such part would map to itself and be reported as
        // found.
        if (path.find(" (x86)") == std::string::npos)
            return false;
        // Each pass removes 6 characters, the space and "(x86)", and searches again: "/opt/App
        // (x86)/bin (x86)/app" ends as "/opt/App/bin/app".
        for (size_t at; (at = path.find(" (x86)")) != std::string::npos;)
            path.erase(at, 6);
        if (!HelperFileExists(path.c_str()))
            return false;
        // A null buffer is allowed and only asks whether the file exists.
        if (buffer)
            PathCopyIfFits(path, buffer, size);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperMapProgramPath(const char* source, char* target, size_t size)
{
    // The longest growth is the 6 characters of " (x86)". A source of 100 characters therefore
    // needs a size of at least 107, which includes the NUL.
    if (!source || !target || std::strlen(source) + 6 >= size)
        return false;
    try
    {
        static const char* const kPairs[][2] = {
            {"/Program Files (x86)/", "/Program Files/"},
            {"/Program Files/", "/Program Files (x86)/"},
            {"/System32/", "/SysWOW64/"},
            {"/SysWOW64/", "/System32/"},
        };
        // Works on its own copy, so target may be the same buffer as source.
        std::string path(source);
        bool mapped = false;
        for (const auto& pair : kPairs)
        {
            const char* at = StrFindNoCase(path.c_str(), pair[0]);
            if (!at)
                continue;
            const size_t offset = size_t(at - path.c_str());
            path.replace(offset, std::strlen(pair[0]), pair[1]);
            mapped = true;
            // Stopping at the first match is essential: "/Program Files (x86)/" has just become
            // "/Program Files/", which the next pair would turn back.
            break;
        }
        if (!mapped)
            return false;
        // The source length + 6 fits, and no twin is longer than that.
        std::memcpy(target, path.c_str(), path.size() + 1);
        // Target already holds the mapped path here, so a caller can read it even when the result
        // is false because the file is missing. When no pattern matched, target was left
        // untouched.
        const bool available = HelperFileExists(target);
        TraceWrite("Helper - File '%s' %s", target, available ? "available" : "missing");
        return available;
    }
    catch (...)
    {
        return false;
    }
}

// ---- Calling program -------------------------------------------------------------------------

bool HelperCallingProgramPath(char* buffer, size_t size)
{
    // Loaded once, so that the function tested is also the one called. An installed function must
    // keep the contract of HelperGetApplicationPath for buffer and size.
    const HelperProgramPathFunction function = g_callingProgram.load();
    return function ? function(buffer, size) : HelperGetApplicationPath(buffer, size);
}

void HelperSetCallingProgramFunction(HelperProgramPathFunction function)
{
    g_callingProgram.store(function);
}

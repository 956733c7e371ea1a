/*
 * Finds processes and windows by walking the system's lists with a test that shares one search
 * record with its caller. For processes, the caller fills in either the name or the id and the
 * matching entry supplies the other. For windows, the record travels through the callback's
 * integer parameter; a callback stores the window in it and returns false to end the walk, or true
 * to go on. The window search also uses the process path lookup, to recognise other processes that
 * run the same program.
 */
#include "foundation/helper/ProcessHelper.h"

#include "foundation/trace/Trace.h"
#include "platform/Process.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
char Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Both texts must have at least length readable bytes; the caller checks that beforehand.
bool EqualNoCase(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// The bounded length of the record's name (a record without terminator is
// read no further than its array).
size_t NameLength(const ProcessSearch& search)
{
    return strnlen(search.name, sizeof search.name);
}

bool EqualNoCase(const char* a, const char* b)
{
    const size_t length = std::strlen(a);
    return length == std::strlen(b) && EqualNoCase(a, b, length);
}

// The window's class; false when it has none or is no window.
bool ClassOf(UiWindow window, char* buffer, int size)
{
    return UiGetClassName(window, buffer, size) > 0;
}
} // namespace

bool HelperMatchProcessEntry(ProcessSearch* search, uint32_t id, const char* path)
{
    if (!search)
        return true;
    if (!path)
        path = "";
    const size_t nameLength = NameLength(*search);
    // An empty name selects the search by id. An id of 0 matches no entry, so a blank record finds
    // nothing.
    if (nameLength == 0)
    {
        if (search->id == 0 || search->id != id)
            return false;
        const size_t length = std::strlen(path);
        // A path that does not fit still ends the search but leaves the name empty, which
        // HelperGetProcessPath reports as not found.
        if (length < sizeof search->name)
            std::memcpy(search->name, path, length + 1);
        return true;
    }
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return false;
    const char* file = slash + 1;
    const size_t pathLength = std::strlen(path);
    // Equal lengths are required here, so a full path never matches as a mere beginning of a
    // longer one.
    const bool fullPath = pathLength == nameLength && EqualNoCase(path, search->name, nameLength);
    // "fire" matches "/usr/bin/firefox". A name that contains "/" can only match as a full path,
    // since the file part has none.
    const bool prefix = std::strlen(file) >= nameLength && EqualNoCase(file, search->name, nameLength);
    if (!fullPath && !prefix)
        return false;
    search->id = id;
    return true;
}

int HelperEnumProcesses(ProcessSearch* search, const OsVersionInfo& version)
{
    if (!search || version.platformId != kOsPlatformNt)
        return 0;
    try
    {
        std::vector<pid_t> ids;
        if (!ProcessListIds(ids))
            return 0;
        std::string path;
        for (pid_t id : ids)
        {
            // A process that may not be inspected is tested with an empty path.
            ProcessGetPath(id, path);
            if (HelperMatchProcessEntry(search, uint32_t(id), path.c_str()))
                break;
        }
        // Tells only that the list was walked, not that something matched; callers look at the
        // record for that.
        return 1;
    }
    catch (...)
    {
        return 0;
    }
}

uint32_t HelperFindProcess(const char* name)
{
    if (!name || !*name)
        return 0;
    // Zeroed, so an id still 0 after the walk means that no process matched.
    ProcessSearch search{};
    const size_t length = std::strlen(name);
    // A longer name is refused rather than cut, because a cut name would match as a shorter
    // prefix.
    if (length >= sizeof search.name)
        return 0;
    std::memcpy(search.name, name, length + 1);
    OsVersionInfo version;
    if (!HelperGetOsVersion(version) || !HelperEnumProcesses(&search, version) || search.id == 0)
        return 0;
    TraceWrite("Helper - Found process %d (%s)", int(search.id), name);
    return search.id;
}

bool HelperGetProcessPath(uint32_t id, char* buffer, size_t size)
{
    if (!buffer || !size || id == 0)
        return false;
    ProcessSearch search{};
    // With the name left empty, the id becomes the search key and the name field receives the
    // path.
    search.id = id;
    OsVersionInfo version;
    // The name stays empty when no process has the id, when its path could not be read, or when
    // the path is too long for the record.
    if (!HelperGetOsVersion(version) || !HelperEnumProcesses(&search, version) || !search.name[0])
        return false;
    TraceWrite("Helper - Found path %d (%s)", int(id), search.name);
    const size_t length = std::strlen(search.name);
    if (length >= size)
        return false;
    std::memcpy(buffer, search.name, length + 1);
    return true;
}

bool HelperFindProcessWindowProc(UiWindow window, intptr_t parameter)
{
    auto* search = reinterpret_cast<ProcessWindowSearch*>(parameter);
    if (!search)
        return false;
    uint32_t owner = 0;
    // A window whose process cannot be determined is passed over and the walk continues.
    if (!UiGetWindowProcessId(window, &owner))
        return true;
    // Without a wanted class the first window owned by the process wins, whether it has a title or
    // not.
    if (!search->windowClass)
    {
        if (owner != search->processId)
            return true;
        search->found = window;
        return false;
    }
    char className[256] = "";
    ClassOf(window, className, sizeof className);
    if (!EqualNoCase(className, search->windowClass))
    {
        // Which program a foreign process runs is looked up once: the last
        // answer of each kind is kept in the record.
        if (owner != search->processId && owner != search->otherProgramId && owner != search->sameProgramId)
        {
            char path[sizeof search->programPath] = "";
            // Without a known target path no foreign process counts as the same program. Unlike
            // the name search, this comparison respects letter case.
            const bool same = search->programPath[0] && HelperGetProcessPath(owner, path, sizeof path) &&
                              std::strcmp(path, search->programPath) == 0;
            (same ? search->sameProgramId : search->otherProgramId) = owner;
        }
        // Only windows of the target process or of its program are searched further down; all
        // others are left unopened.
        if (owner == search->processId || owner == search->sameProgramId)
        {
            // The callback runs again for the windows below with the same record, so found shows
            // whether that inner walk succeeded and the outer one must stop too.
            UiEnumChildWindows(window, HelperFindProcessWindowProc, parameter);
            if (search->found)
                return false;
        }
        return true;
    }
    // The class fits, but the window belongs to another process: it is passed over and the windows
    // below it are not searched.
    if (owner != search->processId)
        return true;
    // Room for one character and the terminator is enough, as only the presence of a title
    // matters.
    char title[2];
    if (UiGetWindowText(window, title, sizeof title) == 0)
        return true;
    search->found = window;
    return false;
}

UiWindow HelperFindProcessWindow(uint32_t processId, const char* windowClass)
{
    try
    {
        ProcessWindowSearch search{};
        search.processId = processId ? processId : uint32_t(ProcessCurrentId());
        search.windowClass = windowClass;
        // An empty program path limits the search to windows of the process itself and those below
        // them.
        if (!HelperGetProcessPath(search.processId, search.programPath, sizeof search.programPath))
            search.programPath[0] = 0;
        UiEnumWindows(HelperFindProcessWindowProc, reinterpret_cast<intptr_t>(&search));
        return search.found;
    }
    catch (...)
    {
        return 0;
    }
}

bool HelperMatchWindowProc(UiWindow window, intptr_t parameter)
{
    auto* search = reinterpret_cast<WindowTitleSearch*>(parameter);
    // Ends the walk at once when an earlier call has already stored a window, so the first result
    // is not overwritten.
    if (!search || search->found)
        return false;
    char title[512] = "";
    UiGetWindowText(window, title, sizeof title);
    // The title text may stand anywhere in the title and is compared with letter case; the class
    // below is compared without it.
    bool match = !search->title || std::strstr(title, search->title) != nullptr;
    if (match && search->windowClass)
    {
        char className[256] = "";
        ClassOf(window, className, sizeof className);
        match = EqualNoCase(className, search->windowClass);
    }
    if (match)
    {
        search->found = window;
        return false;
    }
    if (search->depth > 1)
    {
        // The level is lowered only for the walk below this window and then restored, so its
        // siblings start from the same depth. With depth 2, top-level windows and their direct
        // children are tested.
        --search->depth;
        UiEnumChildWindows(window, HelperMatchWindowProc, parameter);
        ++search->depth;
    }
    // Passes a find from the inner walk on to the outer one, which then stops as well.
    return !search->found;
}

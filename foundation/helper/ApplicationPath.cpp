/*
 * Finds the path of the running program through /proc and that of the module holding this code
 * through the loader's list of objects. Each path is looked up on first use and kept in a cache
 * that later calls copy from. A failed lookup keeps nothing, so the next call tries again.
 */
#include "foundation/helper/ApplicationPath.h"

#include "foundation/helper/CCachedText.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <link.h>
#include <unistd.h>

namespace
{
CCachedText g_applicationPath;
CCachedText g_modulePath;

bool ReadProgramPath(std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
    // shortened path and counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer)
        return false;
    path.assign(buffer, static_cast<size_t>(length));
    return true;
}

struct ModuleSearch
{
    uintptr_t address;
    bool found;
    std::string name;
};

int FindModuleOfAddress(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<ModuleSearch*>(data);
    for (size_t i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        // Compares the distance from the segment start, so no end address has to be computed that
        // could overflow. With start 0x1000 and size 0x500, 0x14ff is inside and 0x1500 is not.
        if (search->address >= start && search->address - start < segment.p_memsz)
        {
            search->found = true;
            search->name = info->dlpi_name ? info->dlpi_name : "";
            // A value other than 0 ends dl_iterate_phdr.
            return 1;
        }
    }
    return 0;
}

// The loaded object that holds this function; the program itself has no
// name in the loader's list and is read from /proc.
bool ReadModulePath(std::string& path)
{
    ModuleSearch search{reinterpret_cast<uintptr_t>(&ReadModulePath), false, {}};
    dl_iterate_phdr(FindModuleOfAddress, &search);
    if (!search.found || search.name.empty())
        return ReadProgramPath(path);
    char resolved[PATH_MAX];
    // Falls back to the loader's own name when the path cannot be resolved.
    path = realpath(search.name.c_str(), resolved) ? resolved : search.name;
    return true;
}
} // namespace

bool HelperGetApplicationPath(char* buffer, size_t size)
{
    try
    {
        std::string path;
        if (!g_applicationPath.Get(path))
        {
            if (!ReadProgramPath(path) || path.size() >= kHelperMaxPath)
                return false;
            // Store is true only for the thread whose value was kept, so threads racing on first
            // use trace the path once; path then holds the kept text.
            if (g_applicationPath.Store(path, path))
            {
                TraceAllowOneLine();
                TraceWrite("Helper - Calling application: '%s'", path.c_str());
            }
        }
        return PathCopyIfFits(path, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetApplicationFolder(char* buffer, size_t size)
{
    char path[kHelperMaxPath];
    if (buffer && size)
        buffer[0] = 0;
    if (!HelperGetApplicationPath(path, sizeof path))
        return false;
    const std::string folder = PathFolderOf(path);
    return !folder.empty() && PathCopyIfFits(folder, buffer, size);
}

bool OsGetModulePath(char* buffer, size_t size)
{
    try
    {
        std::string path;
        if (!g_modulePath.Get(path))
        {
            // Unlike the program path, this one is kept at any length and is not traced.
            if (!ReadModulePath(path))
                return false;
            g_modulePath.Store(path, path);
        }
        return PathCopyIfFits(path, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

void HelperResetApplicationPaths()
{
    g_applicationPath.Reset();
    g_modulePath.Reset();
}

/*
 * Turns a library name into a dlopen handle, through free functions or through CLibrary, which
 * keeps one handle and its path. Load and LoadComponent both go down to HelperLoadLibrary, which
 * settles on a path and hands it to OpenPath, where dlopen is called. The reason for a failure
 * travels beside the null result in a per-thread string, so it must be read on the same thread
 * before the next load there. HelperResolveLibraryPath uses the same folder list but only looks
 * for files and opens nothing.
 */
#include "foundation/helper/CLibrary.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace
{

// Marks a CLibrary whose load failed: no further attempts until Unload.
void* const kFailedModule = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));

// Why this thread's last HelperLoadLibrary failed.
thread_local std::string t_loadError;

void* OpenPath(const std::string& path, char* out, size_t size)
{
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols out of the lookup for libraries loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
    {
        // dlerror forgets its message once read, so it is called once and the pointer reused.
        const char* error = dlerror();
        TraceWrite("Helper - dlopen '%s': %s", path.c_str(), error ? error : "");
        t_loadError = error ? error : "cannot open '" + path + "'";
        return nullptr;
    }
    if (out && size)
        PathCopyIfFits(path, out, size);
    return module;
}

// The folders a bare name is looked for in, in order; the system folder
// last unless left out.
size_t SearchFolders(std::string folders[3], bool systemFolder = true)
{
    // A folder that cannot be determined leaves no gap: with only the install and system folders
    // known, they stand at 0 and 1 and the count is 2.
    size_t count = 0;
    char folder[kHelperMaxPath];
    if (OsGetModuleFolder(folder, sizeof folder))
        folders[count++] = folder;
    folder[0] = 0; // an empty buffer asks for the product's own install directory
    if (GetInstallDirectory(folder, sizeof folder))
        folders[count++] = folder;
    if (systemFolder && OsGetSystemFolder(folder, sizeof folder))
        folders[count++] = folder;
    for (size_t i = 0; i < count; ++i)
        PathAddSeparator(folders[i]);
    return count;
}

} // namespace

void* HelperLoadLibrary(const char* fileName, char* path, size_t size)
{
    t_loadError.clear();
    if (!fileName || !*fileName)
    {
        t_loadError = "no library named";
        return nullptr;
    }
    try
    {
        // A slash anywhere makes the name a path, relative ones included; dlopen resolves those
        // against the current directory.
        if (std::strchr(fileName, '/'))
            return OpenPath(fileName, path, size);
        std::string folders[3];
        const size_t count = SearchFolders(folders);
        std::string searched;
        for (size_t i = 0; i < count; ++i)
        {
            const std::string candidate = folders[i] + fileName;
            // The first existing file decides: if it does not open, later folders are not tried
            // and the loader's message is what remains.
            if (HelperFileExists(candidate.c_str()))
                return OpenPath(candidate, path, size);
            searched += (searched.empty() ? "" : ", ") + folders[i];
        }
        t_loadError = std::string(fileName) + (searched.empty() ? " has no folder to be looked for in"
                                                                : " is in none of " + searched);
        return nullptr;
    }
    catch (...)
    {
        return nullptr;
    }
}

bool HelperResolveLibraryPath(const char* fileName, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return false;
    out[0] = 0;
    if (fileName == nullptr || *fileName == 0)
        return false;
    try
    {
        // Only a leading slash counts here: "sub/x.so" is joined to the folders, while
        // HelperLoadLibrary would open it as it stands.
        if (fileName[0] == '/')
            return PathCopyIfFits(fileName, out, size) && HelperFileExists(out);
        std::string folders[3];
        size_t count = 0;
        // A folder given relative (a configured install directory) would
        // name a file of the current directory: left out.
        for (size_t i = 0, found = SearchFolders(folders, false); i < found; ++i)
            if (folders[i][0] == '/')
                folders[count++] = folders[i];
        for (size_t i = 0; i < count; ++i)
        {
            const std::string candidate = folders[i] + fileName;
            if (HelperFileExists(candidate.c_str()))
                return PathCopyIfFits(candidate, out, size);
        }
        PathCopyIfFits(count != 0 ? folders[0] + fileName : std::string(fileName), out, size);
        return false;
    }
    catch (...)
    {
        return false;
    }
}

const char* HelperLoadLibraryError()
{
    return t_loadError.c_str();
}

void* HelperLoadComponent(const char* suffix, char* path, size_t size)
{
    if (!suffix)
        return nullptr;
    const std::string name = std::string(ProductIdentityPrefix()) + "x" + suffix + ".so";
    return HelperLoadLibrary(name.c_str(), path, size);
}

void HelperFreeLibrary(void* module)
{
    // The failed mark is not null, so it needs its own test to keep it from dlclose.
    if (module && module != kFailedModule)
        dlclose(module);
}

void* HelperGetProcAddress(void* module, const char* name)
{
    if (!module || module == kFailedModule || !name)
        return nullptr;
    return dlsym(module, name);
}

CLibrary::CLibrary() : m_module(nullptr), m_path{} {}

CLibrary::~CLibrary()
{
    // In a destructor the virtual call runs CLibrary's own Unload, not an override in a derived
    // class, whose part is already destroyed.
    Unload();
}

bool CLibrary::Load(const char* fileName)
{
    // A handle or the failed mark blocks another attempt whatever the name: once Load("a.so") has
    // worked, Load("b.so") returns true with a.so still held.
    if (!m_module)
    {
        m_module = HelperLoadLibrary(fileName, m_path, sizeof m_path);
        if (m_module)
            TraceWrite("Helper - Loaded '%s'", m_path);
        else
        {
            TraceWrite("Helper - Failed to load '%s'", fileName ? fileName : "");
            m_module = kFailedModule;
        }
    }
    return IsLoaded();
}

bool CLibrary::LoadComponent(const char* suffix)
{
    // Shares the one slot with Load, so an earlier attempt through either method settles the
    // result.
    if (!m_module)
    {
        m_module = HelperLoadComponent(suffix, m_path, sizeof m_path);
        if (m_module)
            TraceWrite("Helper - Loaded '%s'", m_path);
        else
        {
            TraceWrite("Helper - Component '%s' not available", suffix ? suffix : "");
            m_module = kFailedModule;
        }
    }
    return IsLoaded();
}

void CLibrary::Unload()
{
    if (IsLoaded())
    {
        // Addresses obtained through GetProc must not be used after this. The path is cleared only
        // later because the trace still names it.
        dlclose(m_module);
        TraceWrite("Helper - Unloaded '%s'", m_path);
    }
    m_module = nullptr;
    m_path[0] = 0;
}

bool CLibrary::IsLoaded()
{
    return m_module && m_module != kFailedModule;
}

void* CLibrary::GetProc(const char* name)
{
    return IsLoaded() ? HelperGetProcAddress(m_module, name) : nullptr;
}

void* CLibrary::Module() const
{
    return m_module == kFailedModule ? nullptr : m_module;
}

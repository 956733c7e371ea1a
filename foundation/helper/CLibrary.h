// Libraries loaded by name.  A bare file name is looked for beside the own
// module, then in the install directory, then in the system folder; a name
// with a folder is loaded from that path only.  Modules are dlopen handles.
//
// CLibrary binds one library lazily: the first Load tries once; after a
// failed attempt the object is marked failed and does not try again until
// Unload.
#pragma once

#include <cstddef>

// Loads a library (see above); the module or null.  With a path buffer the
// path that worked is copied there when it fits.
void* HelperLoadLibrary(const char* fileName, char* path = nullptr, size_t size = 0);
// Why the last HelperLoadLibrary of this thread failed: the loader's message
// (dlerror) for a file it could not load, or the folders a bare name was
// looked for in; empty after a load that worked.
const char* HelperLoadLibraryError();
// HelperLoadLibrary of prefix + "x" + suffix + ".so".
void* HelperLoadComponent(const char* suffix, char* path = nullptr, size_t size = 0);
// The one file a library name stands for, for a caller that checks the
// file and then loads that very path: an absolute path as it is; any other
// name (bare or with a folder) joined to the own module's folder, then to
// the install directory, the first that exists.  Never the current
// directory nor the loader's own search.  True with the path in out when
// the file exists; false otherwise, out then holding the absolute path or
// the first candidate (or the name when there is none) for the message.
bool HelperResolveLibraryPath(const char* fileName, char* out, size_t size);
// Releases a module of HelperLoadLibrary (null is ignored).
void HelperFreeLibrary(void* module);
// The address of an export of a module, or null.
void* HelperGetProcAddress(void* module, const char* name);

class CLibrary
{
public:
    CLibrary();
    // Unloads.
    virtual ~CLibrary();

    CLibrary(const CLibrary&) = delete;
    CLibrary& operator=(const CLibrary&) = delete;

    // Loads the library by name (HelperLoadLibrary) when no attempt was made
    // yet; true while it is loaded.
    virtual bool Load(const char* fileName);
    // The same through HelperLoadComponent.
    virtual bool LoadComponent(const char* suffix);
    // Releases a held module; afterwards a load is tried again.
    virtual void Unload();
    // True while a module is held.
    virtual bool IsLoaded();
    // The address of an export, null when not loaded or not found.
    virtual void* GetProc(const char* name);

    // The module handle (null unless loaded) and the path it came from.
    void* Module() const;
    const char* Path() const { return m_path; }

private:
    void* m_module;
    char m_path[260];
};

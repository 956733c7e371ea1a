#include "pkcs11/readers/PcscService.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCritical.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

namespace
{

constexpr const char* kSection = "SmartCardReader PCSC";
constexpr const char* kDefaultLibrary = "libpcsclite.so.1";
constexpr size_t kNameSize = 260;

typedef LONG (*EstablishContextFunction)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                                         LPSCARDCONTEXT context);
typedef LONG (*ReleaseContextFunction)(SCARDCONTEXT context);

// The library, its users, its settings and the entry points bound from it.
struct PcscLoader
{
    void* library = nullptr;
    unsigned users = 0;
    bool enabled = true;
    bool unload = true;
    // A failed load keeps PC/SC off until the process ends.
    bool loadFailed = false;
    char libraryName[kNameSize] = {};

    EstablishContextFunction establishContext = nullptr;
    ReleaseContextFunction releaseContext = nullptr;

    // Contexts kept between calls; 0 = none.
    SCARDCONTEXT listContext = 0;
    SCARDCONTEXT sharedContext = 0;
};

// One row per entry point, in binding order; the required ones come first.
struct EntryPoint
{
    const char* name;
    bool required;
    void (*bind)(PcscLoader& loader, void* address);
};

const EntryPoint kEntryPoints[] = {
    {"SCardEstablishContext", true,
     [](PcscLoader& loader, void* address)
     { loader.establishContext = reinterpret_cast<EstablishContextFunction>(address); }},
    {"SCardReleaseContext", true,
     [](PcscLoader& loader, void* address)
     { loader.releaseContext = reinterpret_cast<ReleaseContextFunction>(address); }},
};

CCritical& LoaderLock()
{
    static CCritical lock;
    return lock;
}

PcscLoader& Loader()
{
    static PcscLoader loader;
    return loader;
}

class LoaderHold
{
public:
    LoaderHold() : m_held(LoaderLock().Lock() == CKR_OK) {}
    ~LoaderHold()
    {
        if (m_held)
            LoaderLock().Unlock();
    }
    LoaderHold(const LoaderHold&) = delete;
    LoaderHold& operator=(const LoaderHold&) = delete;

private:
    bool m_held;
};

const char* LibraryName(const PcscLoader& loader)
{
    return loader.libraryName[0] ? loader.libraryName : kDefaultLibrary;
}

void ClearBinding(PcscLoader& loader)
{
    for (const EntryPoint& entry : kEntryPoints)
        entry.bind(loader, nullptr);
}

// Loads by the configured name; when that fails and the name holds a folder
// part, by its bare file name (so that the system's search path decides).
void* OpenLibrary(const char* name)
{
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library)
        return library;
    const char* slash = std::strrchr(name, '/');
    const char* backslash = std::strrchr(name, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    if (separator && separator[1])
        library = dlopen(separator + 1, RTLD_NOW | RTLD_LOCAL);
    return library;
}

bool Bind(PcscLoader& loader)
{
    const char* name = LibraryName(loader);
    void* library = OpenLibrary(name);
    if (!library)
    {
        TraceWrite("PCSC - Failed to load library '%s'", name);
        return false;
    }
    for (const EntryPoint& entry : kEntryPoints)
    {
        void* address = dlsym(library, entry.name);
        if (!address && entry.required)
        {
            TraceWrite("PCSC - Failed to get function '%s' from library '%s'", entry.name, name);
            ClearBinding(loader);
            dlclose(library);
            return false;
        }
        entry.bind(loader, address);
    }
    loader.library = library;
    TraceWrite("PCSC - Library '%s' loaded", name);
    return true;
}

void ReleaseKept(PcscLoader& loader)
{
    const SCARDCONTEXT list = loader.listContext;
    const SCARDCONTEXT shared = loader.sharedContext;
    loader.listContext = 0;
    loader.sharedContext = 0;
    if (!loader.releaseContext)
        return;
    if (list)
        loader.releaseContext(list);
    if (shared && shared != list)
        loader.releaseContext(shared);
}

void Unbind(PcscLoader& loader)
{
    ReleaseKept(loader);
    ClearBinding(loader);
    if (loader.library)
    {
        dlclose(loader.library);
        loader.library = nullptr;
        TraceWrite("PCSC - Library '%s' unloaded", LibraryName(loader));
    }
}

} // namespace

void PcscLoadConfiguration(CConfig* config)
{
    if (!config)
        return;
    LoaderHold hold;
    PcscLoader& loader = Loader();
    bool flag = true;
    if (config->GetBool(kSection, "Enable", &flag) == CKR_OK)
        loader.enabled = flag;
    flag = true;
    if (config->GetBool(kSection, "Unload", &flag) == CKR_OK)
        loader.unload = flag;
    char name[kNameSize] = {};
    if (config->GetString(kSection, "Library", name, sizeof name, true) == CKR_OK && name[0])
        std::memcpy(loader.libraryName, name, sizeof name);
}

CK_RV PcscLoad()
{
    LoaderHold hold;
    PcscLoader& loader = Loader();
    if (!loader.enabled || loader.loadFailed)
    {
        TraceWrite("PCSC - Disabled");
        return CKR_DEVICE_ERROR;
    }
    if (loader.users > 0)
    {
        ++loader.users;
        TraceWrite("PCSC - Library load (%d times)", loader.users);
        return CKR_OK;
    }
    if (!loader.library && !Bind(loader))
    {
        TraceWrite("PCSC - Dynamic load failed");
        loader.loadFailed = true;
        loader.users = 0;
        return CKR_DEVICE_ERROR;
    }
    loader.users = 1;
    return CKR_OK;
}

void PcscUnload()
{
    LoaderHold hold;
    PcscLoader& loader = Loader();
    if (loader.users == 0)
        return;
    --loader.users;
    if (loader.users > 0)
    {
        TraceWrite("PCSC - Library unload (%d left)", loader.users);
        return;
    }
    if (loader.unload)
        Unbind(loader);
    else
        TraceWrite("PCSC - Library unload (%d left)", 0);
}

LONG PcscCardEstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    EstablishContextFunction establish;
    {
        LoaderHold hold;
        establish = Loader().establishContext;
    }
    if (!establish)
        return SCARD_F_INTERNAL_ERROR;
    if (!context)
        return SCARD_E_INVALID_PARAMETER;
    return establish(scope, nullptr, nullptr, context);
}

LONG PcscCardReleaseContext(SCARDCONTEXT context, bool force)
{
    ReleaseContextFunction release;
    {
        LoaderHold hold;
        PcscLoader& loader = Loader();
        release = loader.releaseContext;
        if (release && context == loader.sharedContext)
        {
            // The shared context stays until it is released by force.
            if (!force)
                return SCARD_S_SUCCESS;
            loader.sharedContext = 0;
        }
        if (release && context == loader.listContext)
            loader.listContext = 0;
    }
    if (!release)
        return SCARD_F_INTERNAL_ERROR;
    return release(context);
}

void PcscKeepListContext(SCARDCONTEXT context)
{
    LoaderHold hold;
    PcscLoader& loader = Loader();
    if (loader.listContext && loader.listContext != context && loader.releaseContext)
        loader.releaseContext(loader.listContext);
    loader.listContext = loader.releaseContext ? context : 0;
}

bool PcscIsServiceRunning(CConfig* config)
{
    if (config)
        PcscLoadConfiguration(config);
    {
        LoaderHold hold;
        if (!Loader().enabled || Loader().loadFailed)
            return true;
    }
    if (PcscLoad() != CKR_OK)
        return true;
    SCARDCONTEXT context = 0;
    const LONG rv = PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context);
    if (rv == SCARD_S_SUCCESS)
        PcscCardReleaseContext(context, true);
    PcscUnload();
    return rv != SCARD_E_NO_SERVICE && rv != SCARD_E_SERVICE_STOPPED;
}

void PcscReleaseContext()
{
    LoaderHold hold;
    ReleaseKept(Loader());
}

void PcscResetForTests()
{
    LoaderHold hold;
    PcscLoader& loader = Loader();
    Unbind(loader);
    loader = PcscLoader{};
}

CK_RV PcscListReaders(char*, uint64_t* size, bool)
{
    if (!size)
        return CKR_ARGUMENTS_BAD;
    *size = 0;
    return CKR_OK;
}

// The PKCS#11 client's binding and lifetime: loading the module, filling the
// client's table, the counted C_Initialize and C_Finalize, reinitialisation
// and the vendor exports bound on demand.
#include "client/CWrapperPkcs11.h"

#include "client/ClientSettingRows.h"
#include "client/SsoState.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace
{

// Vendor names in the order they are looked up (and missing ones traced),
// with their entries in the table.
struct VendorLookup
{
    const char* name;
    size_t offset;
};
constexpr VendorLookup kVendorLookups[] = {
    {"C_Reinitialize", offsetof(Pkcs11ExtendedFunctionList, C_Reinitialize)},
    {"C_ResetToken", offsetof(Pkcs11ExtendedFunctionList, C_ResetToken)},
    {"C_UnlockPIN", offsetof(Pkcs11ExtendedFunctionList, C_UnlockPIN)},
    {"C_SetTraceFile", offsetof(Pkcs11ExtendedFunctionList, C_SetTraceFile)},
    {"C_SetPINEx", offsetof(Pkcs11ExtendedFunctionList, C_SetPINEx)},
    {"C_GenerateChallenge", offsetof(Pkcs11ExtendedFunctionList, C_GenerateChallenge)},
    {"C_SetTokenTimeout", offsetof(Pkcs11ExtendedFunctionList, C_SetTokenTimeout)},
    {"C_SetTraceCallback", offsetof(Pkcs11ExtendedFunctionList, C_SetTraceCallback)},
    {"C_SetVariable", offsetof(Pkcs11ExtendedFunctionList, C_SetVariable)},
    {"C_GetVariable", offsetof(Pkcs11ExtendedFunctionList, C_GetVariable)},
};

// Most references of other code that ReinitializeLocal releases and takes
// again, and most extra C_Finalize calls it makes.
constexpr unsigned kReinitializeMost = 10;

// The vendor exports bound on demand, for the process.
std::atomic<void*> g_listCards{nullptr};
std::atomic<void*> g_addExternalSlot{nullptr};
std::atomic<void*> g_removeExternalSlot{nullptr};

bool CopyIfFits(const char* text, char* buffer, size_t size)
{
    const size_t length = std::strlen(text);
    if (!buffer || length >= size)
        return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

// Loads the module file: a bare name beside the own module, in the install
// folder and in the system folder first, then on the dynamic loader's own
// search path.  The path that loaded goes to path; why it failed to error.
void* LoadModuleFile(const char* name, char* path, size_t size, std::string* error)
{
    if (void* module = HelperLoadLibrary(name, path, size))
        return module;
    *error = HelperLoadLibraryError();
    if (std::strchr(name, '/'))
        return nullptr;
    void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!module)
    {
        const char* loader = dlerror();
        *error += std::string(", and the loader's search path: ") + (loader ? loader : "not found");
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name ||
        !CopyIfFits(map->l_name, path, size))
        CopyIfFits(name, path, size);
    return module;
}

// Releases the references to a module file that other code of the process
// holds, at most kReinitializeMost of them; the number released.  Each
// reference is reached through a handle that is known to be valid (a
// no-load open of the path), so no handle is released after the module went.
unsigned ReleaseOtherReferences(const char* path)
{
    unsigned released = 0;
    while (released < kReinitializeMost)
    {
        void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            break;
        dlclose(handle);
        if (dlclose(handle) != 0)
            break;
        ++released;
    }
    return released;
}

void ClearOnDemandExports()
{
    g_listCards.store(nullptr);
    g_addExternalSlot.store(nullptr);
    g_removeExternalSlot.store(nullptr);
}

} // namespace

CWrapperPkcs11& WrapperPkcs11()
{
    static CWrapperPkcs11 instance;
    return instance;
}

CWrapperPkcs11::CWrapperPkcs11()
    : m_module(nullptr), m_table(nullptr), m_list{}, m_libraryPath{}, m_initialised(false),
      m_initializeCount(0), m_extended(false), m_server(false), m_sendMode(false), m_sso(new SsoState),
      m_slotEvents(0)
{
}

CWrapperPkcs11::~CWrapperPkcs11()
{
    Release();
    TraceWrite("WrapperPkcs11 - Destroyed");
}

bool CWrapperPkcs11::Load(bool server, bool allowSingleSignOn)
{
    if (m_module.load(std::memory_order_acquire))
        return true;
    CriticalHold hold(m_lock);
    if (m_module.load(std::memory_order_acquire))
        return true;
    if (!m_libraryPath[0])
        CopyIfFits(ProductIdentityName(PRODUCT_PKCS11_MODULE), m_libraryPath, sizeof m_libraryPath);
    char path[sizeof m_libraryPath];
    std::memcpy(path, m_libraryPath, sizeof path);
    return Bind(path, server, allowSingleSignOn);
}

bool CWrapperPkcs11::ReadConfiguration()
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char library[sizeof m_libraryPath];
    if (CSettingsReader(&config).Text(client_settings::kLibrary, library, sizeof library))
        CopyIfFits(library, m_libraryPath, sizeof m_libraryPath);
    return true;
}

bool CWrapperPkcs11::FillTable(void* module)
{
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(HelperGetProcAddress(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getFunctionList || getFunctionList(&list) != CKR_OK || !list)
        return false;
    std::memset(&m_list, 0, sizeof m_list);
    std::memcpy(&m_list, list, sizeof(CK_FUNCTION_LIST));
    bool all = true;
    for (const VendorLookup& vendor : kVendorLookups)
    {
        void* address = HelperGetProcAddress(module, vendor.name);
        if (!address)
        {
            TraceWrite("WrapperPkcs11 - Function %s missing", vendor.name);
            all = false;
        }
        std::memcpy(reinterpret_cast<char*>(&m_list) + vendor.offset, &address, sizeof address);
    }
    m_extended.store(all, std::memory_order_release);
    return true;
}

bool CWrapperPkcs11::BindLibrary(const char* path)
{
    m_fixedLibrary = true;
    return Bind(path, false, false);
}

bool CWrapperPkcs11::Bind(const char* path, bool server, bool allowSingleSignOn)
{
    CriticalHold hold(m_lock);
    if (!m_module.load(std::memory_order_acquire))
    {
        if (path && path != m_libraryPath)
            CopyIfFits(path, m_libraryPath, sizeof m_libraryPath);
        if (!m_fixedLibrary && !ReadConfiguration())
            TraceWrite("WrapperPkcs11 - Failed to read configuration");
        m_server = false;
        m_sendMode.store(false);
        // The marker component allows single sign-on; it is never loaded.
        if (allowSingleSignOn && SsoSwitch() && ReadSsoConfiguration() && HelperHasComponent("xsso"))
            SsoConnect(server);
        if (m_sendMode.load() && !m_server)
        {
            m_extended.store(true, std::memory_order_release);
            m_module.store(SendModeMarker(), std::memory_order_release);
            TraceWrite("WrapperPkcs11 - Using server=%s send=%s", "no", "yes");
            TraceWrite("WrapperPkcs11 - Loaded%s '%s'", " extended", "static");
            return true;
        }
        char loaded[sizeof m_libraryPath] = {};
        std::string error = "no module named";
        void* module =
            m_libraryPath[0] ? LoadModuleFile(m_libraryPath, loaded, sizeof loaded, &error) : nullptr;
        if (module && loaded[0])
            CopyIfFits(loaded, m_libraryPath, sizeof m_libraryPath);
        if (module && !FillTable(module))
        {
            error = "no usable C_GetFunctionList";
            HelperFreeLibrary(module);
            module = nullptr;
        }
        if (!module)
        {
            m_loadError = std::string("cannot load '") + m_libraryPath + "': " + error;
            TraceWrite("WrapperPkcs11 - %s", m_loadError.c_str());
            m_extended.store(false, std::memory_order_release);
            if (m_server || m_sendMode.load())
                SsoClose();
            return false;
        }
        m_loadError.clear();
        m_table.store(&m_list, std::memory_order_release);
        m_module.store(module, std::memory_order_release);
    }
    TraceWrite("WrapperPkcs11 - Using server=%s send=%s", m_server ? "yes" : "no",
               m_sendMode.load() ? "yes" : "no");
    TraceWrite("WrapperPkcs11 - Loaded%s '%s'", m_extended.load() ? " extended" : "",
               m_module.load() == SendModeMarker() ? "static" : m_libraryPath);
    return true;
}

bool CWrapperPkcs11::Release()
{
    CriticalHold hold(m_lock);
    // The channel first: the server's threads end before its module goes,
    // while the module is still bound, so that the stop takes back the
    // initialisations of clients that never finalised and with them ends the
    // slot-event listener's wait in the module at once.
    SsoClose();
    m_table.store(nullptr, std::memory_order_release);
    m_initialised = false;
    // The exports bound on demand belong to the module that goes now; the
    // next use looks them up in the module bound then.
    ClearOnDemandExports();
    void* module = m_module.exchange(nullptr, std::memory_order_acq_rel);
    if (!module)
        return false;
    if (module != SendModeMarker() && !m_keepModule)
        HelperFreeLibrary(module);
    TraceWrite("WrapperPkcs11 - Released");
    return true;
}

std::string CWrapperPkcs11::LoadError()
{
    CriticalHold hold(m_lock);
    return m_loadError;
}

Pkcs11ExtendedFunctionList* CWrapperPkcs11::BoundTable()
{
    Load(false, true);
    return m_table.load(std::memory_order_acquire);
}

CK_RV CWrapperPkcs11::C_Initialize(CK_VOID_PTR pInitArgs)
{
    CriticalHold hold(m_lock);
    if (m_initializeCount > 0)
    {
        ++m_initializeCount;
        return CKR_OK;
    }
    // Single sign-on would be considered only for a call without arguments.
    if (!m_module.load(std::memory_order_acquire) && !Load(false, pInitArgs == nullptr))
    {
        TraceWrite("WrapperPkcs11 - Failed to load library");
        return CKR_GENERAL_ERROR;
    }
    if (m_sendMode.load())
    {
        const CK_RV sent = RemoteInitialize();
        if (sent == CKR_OK)
        {
            m_initialised = true;
            m_initializeCount = 1;
            TraceWrite("WrapperPkcs11 - Initialize count %d at initialize", m_initializeCount);
            return CKR_OK;
        }
        // The server refused this client (after a failed exchange the
        // fallback has unbound it already): the module is bound here.
        if (m_sendMode.load() || m_server)
        {
            SsoClose();
            void* module = m_module.exchange(nullptr);
            m_table.store(nullptr);
            if (module && module != SendModeMarker())
                HelperFreeLibrary(module);
        }
        if (!Load(false, false))
            return sent;
        return C_Initialize(pInitArgs);
    }
    Pkcs11ExtendedFunctionList* table = BoundTable();
    if (!table || !table->C_Initialize)
        return CKR_GENERAL_ERROR;
    const CK_RV rv = table->C_Initialize(pInitArgs);
    // Somebody else in the process initialised the module: counted, but this
    // client will not finalise it.
    if (rv == CKR_OK)
        m_initialised = true;
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        m_initializeCount = 1;
    TraceWrite("WrapperPkcs11 - Initialize count %d at initialize", m_initializeCount);
    return rv;
}

CK_RV CWrapperPkcs11::C_Finalize(CK_VOID_PTR pReserved)
{
    CriticalHold hold(m_lock);
    CK_RV rv = CKR_OK;
    if (m_initializeCount == 0)
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    else if (--m_initializeCount == 0 && m_initialised)
    {
        if (m_sendMode.load())
            rv = RemoteFinalize();
        else
        {
            Pkcs11ExtendedFunctionList* table = BoundTable();
            rv = table && table->C_Finalize ? table->C_Finalize(pReserved) : CKR_GENERAL_ERROR;
            // The server initialised the module once for each client.
            if (rv == CKR_OK && m_server)
                while (table->C_Finalize(nullptr) == CKR_OK)
                    TraceWrite("WrapperPkcs11 - Extra finalize");
        }
        m_initialised = false;
    }
    TraceWrite("WrapperPkcs11 - Initialize count %d at finalize", m_initializeCount);
    return rv;
}

CK_RV CWrapperPkcs11::C_Reinitialize(CK_ULONG slotId)
{
    if (!m_extended.load(std::memory_order_acquire))
        return ReinitializeLocal();
    Pkcs11ExtendedFunctionList* table = BoundTable();
    if (m_sendMode.load())
        return RemoteReinitialize(slotId);
    if (!table || !table->C_Reinitialize)
        return CKR_GENERAL_ERROR;
    return table->C_Reinitialize(slotId);
}

CK_RV CWrapperPkcs11::ReinitializeLocal()
{
    CriticalHold hold(m_lock);
    const uint64_t count = m_initializeCount;
    const bool wasLoaded = m_module.load(std::memory_order_acquire) != nullptr;
    unsigned finalized = 0;
    for (unsigned calls = 0; calls <= kReinitializeMost && C_Finalize(nullptr) == CKR_OK; ++calls)
        finalized = std::min(calls + 1, kReinitializeMost);
    Release();
    const unsigned released = wasLoaded && m_libraryPath[0] ? ReleaseOtherReferences(m_libraryPath) : 0;
    TraceWrite("WrapperPkcs11 - Reinitialize released (%d:%d:%d)", count, finalized, released);
    char path[sizeof m_libraryPath];
    std::memcpy(path, m_libraryPath, sizeof path);
    Bind(path, false, true);
    for (unsigned i = 0; i < finalized; ++i)
        if (C_Initialize(nullptr) != CKR_OK)
            break;
    if (m_libraryPath[0])
        for (unsigned i = 0; i < released; ++i)
            if (!HelperLoadLibrary(m_libraryPath))
                break;
    m_initializeCount = count;
    return CKR_OK;
}

void* CWrapperPkcs11::OnDemandExport(std::atomic<void*>* cache, const char* name)
{
    if (void* address = cache->load(std::memory_order_acquire))
        return address;
    CriticalHold hold(m_lock);
    if (void* address = cache->load(std::memory_order_acquire))
        return address;
    if (!m_libraryPath[0])
        CopyIfFits(ProductIdentityName(PRODUCT_PKCS11_MODULE), m_libraryPath, sizeof m_libraryPath);
    // A reference of its own, kept for the cached address.
    std::string error;
    void* module = LoadModuleFile(m_libraryPath, nullptr, 0, &error);
    void* address = module ? HelperGetProcAddress(module, name) : nullptr;
    if (!address)
    {
        HelperFreeLibrary(module);
        return nullptr;
    }
    cache->store(address, std::memory_order_release);
    return address;
}

void CWrapperPkcs11::PrefetchSlotExports()
{
    OnDemandExport(&g_addExternalSlot, "C_AddExternalSlot");
    OnDemandExport(&g_removeExternalSlot, "C_RemoveExternalSlot");
}

CK_RV CWrapperPkcs11::C_ListCards(CK_BBOOL withMasks, char* buffer, CK_ULONG* size)
{
    (void)withMasks; // callers always ask with masks
    auto listCards = reinterpret_cast<CK_C_ListCards>(OnDemandExport(&g_listCards, "C_ListCards"));
    return listCards ? listCards(CK_TRUE, buffer, size) : CKR_GENERAL_ERROR;
}

CK_RV CWrapperPkcs11::C_AddExternalSlot(ExternalSlotDescriptorPtr descriptor, CK_SLOT_ID* slotId,
                                        CK_ULONG* count)
{
    auto addExternalSlot =
        reinterpret_cast<CK_C_AddExternalSlot>(OnDemandExport(&g_addExternalSlot, "C_AddExternalSlot"));
    return addExternalSlot ? addExternalSlot(descriptor, slotId, count) : CKR_GENERAL_ERROR;
}

CK_RV CWrapperPkcs11::C_RemoveExternalSlot(CK_SLOT_ID slotId)
{
    if (!m_extended.load(std::memory_order_acquire))
        return CKR_FUNCTION_NOT_SUPPORTED;
    auto removeExternalSlot = reinterpret_cast<CK_C_RemoveExternalSlot>(
        OnDemandExport(&g_removeExternalSlot, "C_RemoveExternalSlot"));
    return removeExternalSlot ? removeExternalSlot(slotId) : CKR_GENERAL_ERROR;
}

bool CWrapperPkcs11::IsInitialised()
{
    CriticalHold hold(m_lock);
    return m_initialised;
}

uint64_t CWrapperPkcs11::InitializeCount()
{
    CriticalHold hold(m_lock);
    return m_initializeCount;
}

bool CWrapperPkcs11::LibraryPath(char* buffer, size_t size)
{
    CriticalHold hold(m_lock);
    return CopyIfFits(m_libraryPath, buffer, size);
}

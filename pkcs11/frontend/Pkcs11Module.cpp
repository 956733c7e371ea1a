// C_Initialize, C_Finalize, C_Reinitialize, C_GetInfo, C_GetFunctionList,
// the configuration read at the first initialisation and the module entry.
#include "pkcs11/frontend/Pkcs11Module.h"

#include "der/start/ComponentStart.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/frontend/ModuleSerialNumber.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/frontend/SslSessions.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <pthread.h>
#include <thread>

namespace
{

// Module state: trivially destructible, so that it stays usable by the
// unload entry whatever order the process tears its objects down in.
std::atomic<uint64_t> g_initializeCount{0};
std::atomic<CCritical*> g_initLock{nullptr};
Pkcs11ModuleSettings g_settings{};
char g_applicationPath[260];
std::atomic<void*> g_instance{nullptr};

// Calls inside the core (all threads) and this thread's share of them.
std::atomic<uint64_t> g_activeCalls{0};
thread_local uint64_t t_callDepth = 0;
// The unload entry is finalising: it waits only so long for running calls.
std::atomic<bool> g_unloading{false};
// Set when the unload entry left the core to a call still running.
std::atomic<bool> g_coreLeftRunning{false};
constexpr int64_t kUnloadCallWaitMs = 5000;

#define UVN_PKCS11_ENTRY(name, args) name,
constinit CK_FUNCTION_LIST g_functionList = {{2, 11}, UVN_PKCS11_FUNCTIONS(UVN_PKCS11_ENTRY)};
#undef UVN_PKCS11_ENTRY

void WaitForSmartCardService(CConfig& config, long rounds)
{
    TraceWrite("Pkcs11 - Wait for smart card service ...");
    bool running = false;
    for (long round = 0; round < rounds && !running; ++round)
    {
        running = PcscIsServiceRunning(&config) || Pkcs11WaitForService("SCardSvr", true, false, 1);
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(999));
    }
    TraceWrite("Pkcs11 - Wait for smart card service ... %s", running ? "OK" : "FAILED");
}

} // namespace

const Pkcs11ModuleSettings& Pkcs11Settings()
{
    return g_settings;
}

uint64_t Pkcs11InitializeCount()
{
    return g_initializeCount.load();
}

bool Pkcs11IsInitialized()
{
    return g_initializeCount.load() != 0;
}

CCritical& Pkcs11InitLock()
{
    CCritical* lock = g_initLock.load();
    if (!lock)
    {
        CCritical* fresh = new CCritical();
        if (g_initLock.compare_exchange_strong(lock, fresh))
            lock = fresh;
        else
            delete fresh;
    }
    return *lock;
}

void Pkcs11EnterCall()
{
    ++t_callDepth;
    g_activeCalls.fetch_add(1);
}

void Pkcs11LeaveCall()
{
    g_activeCalls.fetch_sub(1);
    --t_callDepth;
}

bool Pkcs11WaitForCalls(int64_t timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    int64_t traced = 0;
    while (g_activeCalls.load() > t_callDepth)
    {
        const int64_t waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (timeoutMs >= 0 && waited >= timeoutMs)
            return false;
        if (waited >= traced + 1000)
        {
            traced = waited;
            TraceWrite("Pkcs11 - Waiting for %d calls to end",
                       static_cast<int>(g_activeCalls.load() - t_callDepth));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const char* Pkcs11ApplicationPath()
{
    return g_applicationPath;
}

bool Pkcs11ReadConfiguration()
{
    CConfig config;
    if (config.OpenDefault() != CKR_OK)
        return false;
    namespace rows = pkcs11_settings;
    const CSettingsReader settings(&config);
    Pkcs11ModuleSettings& s = g_settings;
    s.enableExternalMutex = settings.Switch(rows::kEnableExternalMutex);
    long waitRounds = 0;
    if (settings.Switch(rows::kReaderDetect) && settings.Switch(rows::kPcscEnable))
        waitRounds = static_cast<long>(settings.Number(rows::kWaitForSmartCardService));
    Pkcs11SetServiceWaitLength(waitRounds);
    s.loginTimeout = settings.Number(rows::kLoginTimeout);
    s.alwaysLoginForSsl = settings.Switch(rows::kAlwaysLoginForSsl);
    Pkcs11SetPinDigitLimits(static_cast<long>(settings.Number(rows::kPinMinDigits)),
                            static_cast<long>(settings.Number(rows::kPinMaxDigits)));
    settings.Text(rows::kPinReportError, s.pinReportError, sizeof s.pinReportError);
    s.randomDisabled = settings.Switch(rows::kRandomDisabled);
    s.disableNonRep = settings.Switch(rows::kDisableNonRep);
    s.disableDuplicate = settings.Switch(rows::kDisableDuplicate);
    Pkcs11ReadLogonApplications(config);
    s.resetTempFiles = settings.Switch(rows::kResetTempFiles);
    s.traceExecuteTime = settings.Switch(rows::kTraceExecuteTime);

    if (s.resetTempFiles)
        Pkcs11ResetTempFiles();
    if (waitRounds > 0)
        WaitForSmartCardService(config, waitRounds);
    config.Close(true);
    return s.enableExternalMutex;
}

// ---- Library life ------------------------------------------------------------------

namespace
{

CK_RV Initialize(const CK_C_INITIALIZE_ARGS* args)
{
    // PKCS#11 reserves the field: a value there is refused and counts nothing.
    if (args && args->pReserved)
    {
        TraceWrite("Pkcs11 - Bad argument");
        return CKR_ARGUMENTS_BAD;
    }
    CriticalHold hold(Pkcs11InitLock());
    if (g_initializeCount.load() > 0)
    {
        TraceWrite("Pkcs11 - Already initialized");
        ++g_initializeCount;
        return CKR_OK;
    }
    TraceWrite("Pkcs11 - %s endian build (%u bit CK_ULONG)", "Little",
               static_cast<uint32_t>(8 * sizeof(CK_ULONG)));
    HelperGetApplicationPath(g_applicationPath, sizeof g_applicationPath);
    if (Pkcs11ReadConfiguration())
    {
        // The module's locks exist from load, so the application's mutex
        // functions are declined and the module keeps its own.
        const CK_RV rv = CriticalSetExternalMutexes(args);
        if (rv != CKR_OK)
        {
            TraceWrite("Pkcs11 - Installation of mutex pointers failed");
            g_initializeCount.store(0);
            return rv;
        }
    }
    const CK_RV rv = CryptoKi::Global().Initialize(args);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to initialize CryptoKi object");
        g_initializeCount.store(0);
        return rv;
    }
    // Counted only now: calls of other threads meanwhile found the module
    // not initialised rather than a core still being built.
    g_initializeCount.store(1);
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved)
{
    CriticalHold hold(Pkcs11InitLock());
    const uint64_t count = g_initializeCount.load();
    if (count == 0)
    {
        TraceWrite("Pkcs11 - Not initialized");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (count >= 2)
    {
        g_initializeCount.store(count - 1);
        TraceWrite("Pkcs11 - Multiple initialize (%d left)", count - 1);
        return CKR_OK;
    }
    if (reserved)
    {
        TraceWrite("Pkcs11 - Bad argument");
        return CKR_ARGUMENTS_BAD;
    }
    // From here on new calls find the module finalised; the calls already
    // inside the core still use it and are waited for before it is freed.
    g_initializeCount.store(0);
    if (!Pkcs11WaitForCalls(g_unloading.load() ? kUnloadCallWaitMs : -1))
    {
        // Unloading while a call still runs: the core is left to the
        // process's end rather than freed under that call.
        TraceWrite("Pkcs11 - Calls still running, CryptoKi object not finalized");
        g_coreLeftRunning.store(true);
        return CKR_OK;
    }
    const CK_RV rv = CryptoKi::Global().Finalize();
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to finalize CryptoKi object");
    else
        Pkcs11ForgetSslSessions();
    return rv;
}

CK_RV Reinitialize(CK_SLOT_ID slotId)
{
    CriticalHold hold(Pkcs11InitLock());
    if (g_initializeCount.load() == 0)
    {
        TraceWrite("Pkcs11 - Not initialized");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const CK_RV rv = CryptoKi::Global().Reinitialize(slotId, false);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to reinitialize CryptoKi object");
    return rv;
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    Pkcs11CompleteAttach();
    TraceStart("pkcs11");
    return Pkcs11Frame("C_Initialize", Pkcs11Row::Initialize, kFrameNoInitCheck,
                       [&] { return Initialize(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs)); });
}

extern "C" UVN_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return Pkcs11Frame("C_Finalize", Pkcs11Row::Finalize, kFrameNoInitCheck,
                       [&] { return Finalize(pReserved); });
}

extern "C" UVN_EXPORT CK_RV C_Reinitialize(CK_SLOT_ID slotID)
{
    Pkcs11CompleteAttach();
    TraceStart("pkcs11");
    return Pkcs11Frame("C_Reinitialize", Pkcs11Row::Reinitialize, kFrameNoInitCheck,
                       [&] { return Reinitialize(slotID); });
}

extern "C" UVN_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return Pkcs11Frame("C_GetInfo", Pkcs11Row::Count, kFrameNoFilter,
                       [&]
                       {
                           if (!pInfo)
                               return CKR_ARGUMENTS_BAD;
                           CryptoKi::Global().GetInfo(pInfo);
                           return CKR_OK;
                       });
}

extern "C" UVN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}

// ---- Module entry ----------------------------------------------------------------------

// The C++ runtime's exit registration bound to a module (its handle is the
// toolchain's own symbol of each shared object or program).
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module);
extern "C" void* __dso_handle;

namespace
{

// Set by the attach entry and cleared by the first detach.
std::atomic<bool> g_attached{false};
std::atomic<bool> g_attachCompleted{false};

void DetachAtExit(void*)
{
    Pkcs11DllMain(g_instance.load(), PKCS11_PROCESS_DETACH, nullptr);
}

// Runs in a forked child, where only the forking thread lives on.  The
// parent's module state is of no use there: its threads (the Supervisor's
// and every caller's) are gone, and a lock one of them held at the fork
// would stay held for good.  The child starts uninitialised, as PKCS#11
// asks of it, with fresh locks and an empty core; what the parent's state
// owns is left unfreed, since freeing it could meet those locks.
void ForgetParentInChild()
{
    g_initLock.store(new (std::nothrow) CCritical());
    g_initializeCount.store(0);
    g_activeCalls.store(t_callDepth);
    g_unloading.store(false);
    g_coreLeftRunning.store(false);
    CryptoKi::Global().ForgetParentState();
}

} // namespace

void Pkcs11CompleteAttach()
{
    if (!g_attached.load() || g_attachCompleted.load())
        return;
    CriticalHold hold(Pkcs11InitLock());
    if (g_attachCompleted.load())
        return;
    // Product identity, protected configuration, trace settings and the
    // version trace, in their order.
    ComponentStart(ComponentIdentity{"pkcs11"});
    // Registered now, after every object of the module has been built, so
    // that at process exit the detach runs before those objects are torn
    // down.  Bound to this module: it runs when the module is unloaded or at
    // exit, whichever comes first.  A plain atexit is bound so only where
    // the C library resolves it inside the module; resolved elsewhere (a
    // sanitizer runtime's atexit) it would stay registered after an unload
    // and the exit would jump into unmapped code.
    __cxa_atexit(&DetachAtExit, nullptr, &__dso_handle);
    g_attachCompleted.store(true);
}

int Pkcs11DllMain(void* instance, uint32_t reason, void*)
{
    try
    {
        if (reason == PKCS11_PROCESS_ATTACH)
        {
            g_instance.store(instance);
            // The process-wide locks exist from load on.
            Pkcs11InitLock();
            CryptoKi::Global().CreateModuleResources();
            // A report of the event log that names a slot shows its card.
            ModuleSetEventLogSerialSource(true);
            // Bound to this module: an unload takes the handler away.
            static const bool forkHandler = pthread_atfork(nullptr, nullptr, &ForgetParentInChild) == 0;
            (void)forkHandler;
            g_attached.store(true);
        }
        else if (reason == PKCS11_PROCESS_DETACH && g_attached.exchange(false))
        {
            g_unloading.store(true);
            while (Pkcs11InitializeCount() != 0)
                C_Finalize(nullptr);
            g_unloading.store(false);
            ModuleSetEventLogSerialSource(false);
            TraceWrite("Helper - Application unloaded: '%s' (%s)",
                       static_cast<const char*>(g_applicationPath), "Pkcs11");
            TraceOpen("");
            // A call that still runs keeps the locks it may hold.
            if (!g_coreLeftRunning.load())
            {
                CryptoKi::Global().ReleaseModuleResources();
                delete g_initLock.exchange(nullptr);
            }
            g_instance.store(nullptr);
        }
    }
    catch (...)
    {
    }
    return 1;
}

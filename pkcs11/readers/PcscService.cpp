// Loading and binding the PC/SC library, its settings, the kept contexts
// and the service check.
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Programs.h"
#include "foundation/language/LanguageApi.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/readers/PcscInternal.h"
#include "pkcs11/readers/PcscSettingRows.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <new>

namespace
{

// The name the configuration gives the system's PC/SC library, and the
// library that stands for it here.
constexpr const char* kSystemLibraryName = "winscard";
constexpr const char* kPcscLite = "libpcsclite.so.1";
constexpr const char* kCallTraceFile = "pcsc.txt";

// One row per binding position: the entry point's name in the traces and
// pcsc-lite's name of it (null for the five pcsc-lite does not have, which
// stay unbound).
struct EntryName
{
    const char* name;
    const char* libraryName;
};

const EntryName kEntryNames[PCSC_ENTRY_COUNT] = {
    {"SCardEstablishContext", "SCardEstablishContext"},
    {"SCardReleaseContext", "SCardReleaseContext"},
    {"SCardListReadersA", "SCardListReaders"},
    {"SCardGetStatusChangeA", "SCardGetStatusChange"},
    {"SCardConnectA", "SCardConnect"},
    {"SCardReconnect", "SCardReconnect"},
    {"SCardDisconnect", "SCardDisconnect"},
    {"SCardBeginTransaction", "SCardBeginTransaction"},
    {"SCardEndTransaction", "SCardEndTransaction"},
    {"SCardStatusA", "SCardStatus"},
    {"SCardTransmit", "SCardTransmit"},
    {"SCardGetAttrib", "SCardGetAttrib"},
    {"SCardControl", "SCardControl"},
    {"SCardCancel", "SCardCancel"},
    {"SCardGetTransmitCount", nullptr},
    {"SCardGetReaderDeviceInstanceIdA", nullptr},
    {"SCardListCardsA", nullptr},
    {"SCardAccessStartedEvent", nullptr},
    {"SCardReleaseStartedEvent", nullptr},
};

const char* OnOff(bool on)
{
    return on ? "ON" : "OFF";
}

// The file part of a path ('/' or '\' separated).
const char* FilePart(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    return separator ? separator + 1 : path;
}

// "winscard" (with or without ".dll", any folder) is the system's library.
bool IsSystemLibraryName(const char* name)
{
    const char* file = FilePart(name);
    return strcasecmp(file, kSystemLibraryName) == 0 || strcasecmp(file, "winscard.dll") == 0;
}

// Loads by the configured name; when that fails and the name holds a folder
// part, by its bare file name (so that the system's search path decides).
void* OpenLibrary(const char* name)
{
    if (IsSystemLibraryName(name))
        name = kPcscLite;
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library)
        return library;
    const char* file = FilePart(name);
    if (file != name && *file)
        library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    return library;
}

void ClearBinding(PcscState& state)
{
    for (std::atomic<void*>& entry : state.entries)
        entry = nullptr;
    state.errorText = nullptr;
    state.sendPciT0 = nullptr;
    state.sendPciT1 = nullptr;
}

bool Bind(PcscState& state, const char* name)
{
    void* library = OpenLibrary(name);
    if (!library)
    {
        TraceWrite("PCSC - Failed to load library '%s'", name);
        return false;
    }
    for (int i = 0; i < PCSC_ENTRY_COUNT; ++i)
    {
        void* address = kEntryNames[i].libraryName ? dlsym(library, kEntryNames[i].libraryName) : nullptr;
        if (!address && i < kPcscRequiredEntries)
        {
            TraceWrite("PCSC - Failed to get function '%s' from library '%s'", kEntryNames[i].name, name);
            ClearBinding(state);
            dlclose(library);
            return false;
        }
        state.entries[i] = address;
    }
    state.errorText = dlsym(library, "pcsc_stringify_error");
    state.sendPciT0 = dlsym(library, "g_rgSCardT0Pci");
    state.sendPciT1 = dlsym(library, "g_rgSCardT1Pci");
    state.library = library;
    TraceWrite("PCSC - Library '%s' loaded", name);
    return true;
}

// Releases the kept contexts; the wait of the notification thread on the
// list context is cancelled first.
void ReleaseContexts()
{
    PcscState& state = Pcsc();
    SCARDCONTEXT list;
    SCARDCONTEXT shared;
    {
        std::lock_guard<std::mutex> hold(state.contextLock);
        list = state.listContext;
        shared = state.sharedContext;
        state.listContext = 0;
        state.sharedContext = 0;
    }
    if (list && state.notifyRunning.load())
        PcscCardCancel(list);
    if (list)
        PcscCardReleaseContext(list, true);
    if (shared && shared != list)
        PcscCardReleaseContext(shared, true);
}

// The configured library name's text for the traces.
std::string LibraryName()
{
    std::lock_guard<std::mutex> hold(Pcsc().settingsLock);
    return Pcsc().settings.library;
}

void Unbind(PcscState& state)
{
    PcscStopNotification();
    ReleaseContexts();
    if (CCritical* lock = state.cardAccess.exchange(nullptr))
        delete lock;
    ClearBinding(state);
    if (state.library)
    {
        dlclose(state.library);
        state.library = nullptr;
        TraceWrite("PCSC - Library '%s' unloaded", LibraryName().c_str());
    }
}

// The first non-empty trace target of the module means that PC/SC calls go
// to the ordinary target; without one they go to their own file.
std::string CallTraceFile(CConfig* config)
{
    const char* keys[][2] = {
        {"Trace", "File"}, {"Trace", "Pkcs11"}, {"Trace Call", "Pkcs11"}, {"Trace Call", "MiniDriver"}};
    char value[260];
    for (const auto& key : keys)
        if (config->GetString(key[0], key[1], value, sizeof value, true) == CKR_OK && value[0])
            return "";
    return kCallTraceFile;
}

PcscSettings ReadSettings(CConfig* config)
{
    using namespace pcsc_settings;
    const CSettingsReader reader(config);
    PcscSettings settings;
    settings.useCritical = static_cast<uint64_t>(reader.Number(kUseCritical));
    settings.enable = reader.Switch(kEnable);
    settings.unload = reader.Switch(kUnload);
    settings.callTrace = reader.Switch(kCallTrace);
    settings.unknownStatePresent = reader.Switch(kUnknownStatePresent);
    settings.validateState = static_cast<uint64_t>(reader.Number(kValidateState));
    reader.Text(kValidateSession, settings.validateSession, sizeof settings.validateSession);
    settings.reuseList = reader.Switch(kReuseList);
    reader.Text(kLibrary, settings.library, sizeof settings.library);
    settings.stateTimeout = static_cast<uint64_t>(reader.Number(kStateTimeout));
    // Status waits of their own bring the notification thread along
    // unless it is configured.
    SettingRow notification = kNotification;
    notification.number = settings.stateTimeout != 0;
    settings.notification = reader.Switch(notification);
    SettingRow scope = kScope;
    scope.number = HelperIsSystemUser(nullptr, 0) ? SCARD_SCOPE_SYSTEM : SCARD_SCOPE_USER;
    settings.scope = static_cast<uint32_t>(reader.Number(scope));
    if (settings.useCritical & 4)
    {
        // The prefix of the atomic locks; the newest system's default when
        // the key is absent.
        char prefix[260] = {};
        if (config->GetString("SingleSignOn", "SharedPrefix", prefix, sizeof prefix, true) == CKR_OK)
        {
            prefix[64] = 0;
            std::strcpy(settings.sharedPrefix, prefix);
        }
        else
            std::strcpy(settings.sharedPrefix, "Global\\");
    }
    if (ReaderGlobalSettings().checkPinPad.load())
    {
        uint64_t language = 0;
        if (config->GetUInt("Language", "ID", &language) != CKR_OK || language == 0)
            language = GetLanguageID();
        settings.pinPadLanguage = static_cast<uint16_t>(language ? language : 1033);
    }
    // Status waits of their own give the card-access lock and the single
    // connection up; one connection for the process is never unloaded.
    if (settings.notification || settings.stateTimeout)
    {
        settings.useCritical &= ~static_cast<uint64_t>(1);
        ReaderGlobalSettings().singleConnection = 0;
    }
    if (ReaderGlobalSettings().singleConnection.load() == 2)
        settings.unload = false;
    return settings;
}

void TraceSettings(const PcscSettings& settings)
{
    if (settings.scope == SCARD_SCOPE_SYSTEM)
        TraceWrite("PCSC - Scope:        SYSTEM");
    else if (settings.scope == SCARD_SCOPE_USER)
        TraceWrite("PCSC - Scope:        USER");
    else
        TraceWrite("PCSC - Scope:        %d", settings.scope);
    TraceWrite("PCSC - UseCritical:  %s", OnOff(settings.useCritical & 1));
    TraceWrite("PCSC - StateTimeout: %s", OnOff(settings.stateTimeout != 0));
    TraceWrite("PCSC - Notification: %s", OnOff(settings.notification));
    TraceWrite("PCSC - Size DWORD:   %u bits", static_cast<unsigned>(sizeof(DWORD) * 8));
}

} // namespace

PcscState& Pcsc()
{
    static PcscState state;
    return state;
}

// Stops the notification thread when the module goes away with a user
// still holding the library, so that no thread runs in unmapped code.
namespace
{
struct NotificationGuard
{
    // The state is made first, so that it outlives the guard.
    NotificationGuard() { Pcsc(); }
    ~NotificationGuard() { PcscStopNotification(); }
} g_notificationGuard;
} // namespace

PcscSettings PcscSettingsCopy()
{
    std::lock_guard<std::mutex> hold(Pcsc().settingsLock);
    return Pcsc().settings;
}

PcscSettings PcscGetSettings()
{
    return PcscSettingsCopy();
}

bool PcscUsable()
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.loaderLock);
    std::lock_guard<std::mutex> settings(state.settingsLock);
    return state.settings.enable && !state.loadFailed;
}

void PcscLoadConfiguration(CConfig* config)
{
    if (!config)
        return;
    PcscState& state = Pcsc();
    PcscSettings settings = ReadSettings(config);
    const std::string callTraceFile = CallTraceFile(config);
    if (settings.enable && (settings.useCritical & 1) && !state.cardAccess.load())
    {
        CCritical* lock = new (std::nothrow) CCritical();
        if (lock)
            state.cardAccess = lock;
        else
            settings.useCritical &= ~static_cast<uint64_t>(1);
    }
    {
        std::lock_guard<std::mutex> hold(state.settingsLock);
        state.settings = settings;
    }
    {
        std::lock_guard<std::mutex> hold(state.callTraceLock);
        state.callTraceFile = callTraceFile;
    }
    state.callTrace = settings.callTrace;
    if (!settings.enable)
        return;
    TraceSettings(settings);
    if (PcscLoad() == CKR_OK && settings.notification)
        PcscStartNotification();
}

CK_RV PcscLoad()
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.loaderLock);
    const PcscSettings settings = PcscSettingsCopy();
    if (!settings.enable || state.loadFailed)
    {
        TraceWrite("PCSC - Disabled");
        return CKR_DEVICE_ERROR;
    }
    if (state.users > 0)
    {
        ++state.users;
        TraceWrite("PCSC - Library load (%d times)", state.users);
        return CKR_OK;
    }
    if (!state.library && !Bind(state, settings.library))
    {
        TraceWrite("PCSC - Dynamic load failed");
        state.loadFailed = true;
        state.users = 0;
        return CKR_DEVICE_ERROR;
    }
    state.users = 1;
    return CKR_OK;
}

void PcscUnload()
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.loaderLock);
    if (state.users == 0)
        return;
    --state.users;
    if (state.users > 0 || !PcscSettingsCopy().unload)
    {
        TraceWrite("PCSC - Library unload (%d left)", state.users);
        return;
    }
    Unbind(state);
}

uint64_t PcscExchangeUsers(uint64_t users)
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.loaderLock);
    const uint64_t old = state.users;
    state.users = state.library ? users : 0;
    return old;
}

void PcscReleaseContext()
{
    ReleaseContexts();
}

void PcscKeepListContext(SCARDCONTEXT context)
{
    PcscState& state = Pcsc();
    SCARDCONTEXT old = 0;
    {
        std::lock_guard<std::mutex> hold(state.contextLock);
        if (state.listContext != context)
            old = state.listContext;
        state.listContext = PcscBound<void*>(PCSC_RELEASE_CONTEXT) ? context : 0;
    }
    if (old)
        PcscCardReleaseContext(old, true);
}

bool PcscIsServiceRunning(CConfig* config)
{
    if (config)
        PcscLoadConfiguration(config);
    if (!PcscUsable())
        return true;
    if (PcscLoad() != CKR_OK)
        return true;
    SCARDCONTEXT context = 0;
    const LONG rv = PcscCardEstablishContext(PcscSettingsCopy().scope, &context);
    if (rv == SCARD_S_SUCCESS)
        PcscCardReleaseContext(context, false);
    PcscUnload();
    return rv != SCARD_E_NO_SERVICE && rv != SCARD_E_SERVICE_STOPPED;
}

void PcscResetForTests()
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.loaderLock);
    Unbind(state);
    PcscDeleteReaderList();
    state.users = 0;
    state.loadFailed = false;
    {
        std::lock_guard<std::mutex> settings(state.settingsLock);
        state.settings = PcscSettings{};
    }
    {
        std::lock_guard<std::mutex> trace(state.callTraceLock);
        state.callTraceFile.clear();
    }
    state.callTrace = false;
    state.notifyStop = false;
}

const SCARD_IO_REQUEST* PcscSendPci(bool t1)
{
    // A library without the objects (not pcsc-lite) gets records of the
    // same content.
    static const SCARD_IO_REQUEST own[2] = {{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)},
                                            {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)}};
    const void* library = (t1 ? Pcsc().sendPciT1 : Pcsc().sendPciT0).load();
    return library ? static_cast<const SCARD_IO_REQUEST*>(library) : &own[t1 ? 1 : 0];
}

// The PC/SC reader list: listing through the list context, the cached list
// and the plug-and-play notification thread that keeps it current.
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/readers/PcscInternal.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Lists the smart-card readers, either live from the PC/SC service or from a cached copy. While
// the notification thread runs, PcscListReaders answers from the cache if the caller's buffer is
// large enough; otherwise it asks the service through ListFromService. The thread waits on the
// list context for reader changes, refreshes the cache after a reported change and drops it when
// the service stops or the thread ends. cacheLock guards the cache, contextLock the context
// handle, and notifyMutex the start and stop of the thread.
constexpr const char* kNotificationReader = "\\\\?PnP?\\Notification";
constexpr DWORD kDefaultWait = 600000;
// Pause after a reported change, and between service checks after a stop.
constexpr uint32_t kChangePause = 333;
constexpr uint32_t kServicePoll = 999;
// Without SCardCancel a status wait cannot be cut short: it is made in
// slices of this length, so that a stop is seen in time.
constexpr DWORD kUncancellableWait = 999;

bool IsServiceDown(LONG rv)
{
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED;
}

// Sleeps, unless the thread is asked to stop; true when it is.
bool PauseUnlessStopped(uint32_t milliseconds)
{
    PcscState& state = Pcsc();
    std::unique_lock<std::mutex> wait(state.notifyMutex);
    return state.notifyWake.wait_for(wait, std::chrono::milliseconds(milliseconds),
                                     [&state] { return state.notifyStop.load(); });
}

// The service check of PcscIsServiceRunning, on the library the thread's
// starter holds.
bool ServiceAnswers(DWORD scope)
{
    SCARDCONTEXT context = 0;
    const LONG rv = PcscCardEstablishContext(scope, &context);
    if (rv == SCARD_S_SUCCESS)
        PcscCardReleaseContext(context, false);
    // A different failure still shows that the service responded, so only the two service-down
    // codes count as no answer.
    return !IsServiceDown(rv);
}

SCARDCONTEXT ListContext()
{
    // The lock covers only the read of the handle, so that a status wait of minutes on that
    // context does not hold up other users of contextLock.
    std::lock_guard<std::mutex> hold(Pcsc().contextLock);
    return Pcsc().listContext;
}

void NotificationThread()
{
    PcscState& state = Pcsc();
    TraceWrite("ReaderPCSC - Notification thread started");
    const PcscSettings settings = PcscSettingsCopy();
    // stateTimeout counts minutes: 5 gives 300000 ms, and 0 selects the default of 600000 ms.
    // Without a bound cancel entry both are cut to 999 ms.
    DWORD wait = settings.stateTimeout ? static_cast<DWORD>(settings.stateTimeout * 60000) : kDefaultWait;
    if (!PcscBound<void*>(PCSC_CANCEL) && wait > kUncancellableWait)
        wait = kUncancellableWait;
    DWORD current = 0;
    bool serviceStopped = false;
    while (!state.notifyStop.load())
    {
        if (serviceStopped)
        {
            if (PauseUnlessStopped(kServicePoll))
                break;
            if (!ServiceAnswers(settings.scope))
                continue;
            serviceStopped = false;
        }
        SCARDCONTEXT context = ListContext();
        if (!context)
        {
            if (PcscCardEstablishContext(settings.scope, &context) != SCARD_S_SUCCESS)
                break;
            PcscKeepListContext(context);
            PcscRefreshReaderList();
            continue;
        }
        SCARD_READERSTATE reader{};
        reader.szReader = kNotificationReader;
        reader.dwCurrentState = current;
        const LONG rv = PcscCardGetStatusChange(context, wait, &reader);
        if (state.notifyStop.load())
            break;
        if (rv == SCARD_E_TIMEOUT)
            continue;
        if (IsServiceDown(rv))
        {
            PcscDeleteReaderList();
            current = 0;
            PcscCardReleaseContext(context, false);
            {
                // Cleared only while it still holds the released handle, so that a context stored
                // by another thread in the meantime survives. The 0 makes the loop open a new one
                // once the service answers.
                std::lock_guard<std::mutex> hold(state.contextLock);
                if (state.listContext == context)
                    state.listContext = 0;
            }
            serviceStopped = true;
            continue;
        }
        if (rv != SCARD_S_SUCCESS)
            break;
        current = reader.dwEventState;
        PcscRefreshReaderList();
        if (PauseUnlessStopped(kChangePause))
            break;
    }
    // From here nothing keeps the cache current, so it is emptied before notifyRunning falls and
    // listings go to the service again.
    PcscDeleteReaderList();
    {
        std::lock_guard<std::mutex> hold(state.settingsLock);
        state.settings.notification = false;
    }
    {
        // Stored under notifyMutex, so that PcscStopNotification cannot test the flag and then
        // miss the wake-up. It is the thread's last use of that mutex, which lets
        // PcscStartNotification join while holding it.
        std::lock_guard<std::mutex> hold(state.notifyMutex);
        state.notifyRunning = false;
    }
    state.notifyWake.notify_all();
    TraceWrite("ReaderPCSC - Notification thread finished");
}

// Lists into a zeroed copy of the caller's size; the names and their size.
LONG ListInto(SCARDCONTEXT context, char* buffer, uint64_t* size)
{
    if (!buffer)
        return PcscCardListReaders(context, nullptr, size);
    // The spare byte keeps names.data() non-null when *size is 0, so the call does not turn into
    // the size query that a null buffer means.
    std::vector<char> names(static_cast<size_t>(*size) + 1, 0);
    uint64_t n = *size;
    const LONG rv = PcscCardListReaders(context, names.data(), &n);
    if (rv == SCARD_S_SUCCESS)
    {
        if (n > *size)
            return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(buffer, names.data(), static_cast<size_t>(n));
        *size = n;
    }
    return rv;
}

// Leaves *size at 0 unless a listing succeeds. A disabled layer, no readers, or a service found
// down while opening a context yields CKR_OK with an empty list; other failures yield
// CKR_DEVICE_ERROR.
CK_RV ListFromService(char* buffer, uint64_t* size, bool retry)
{
    PcscState& state = Pcsc();
    const uint64_t room = *size;
    *size = 0;
    if (!PcscUsable())
        return CKR_OK;
    const PcscSettings settings = PcscSettingsCopy();
    // The notification thread waits on the list context; a listing beside
    // it takes a context of its own rather than queue behind that wait.
    const bool threadOwnsList = state.notifyRunning.load();
    SCARDCONTEXT context = threadOwnsList ? 0 : ListContext();
    const bool fresh = context == 0;
    LONG failure = SCARD_S_SUCCESS;
    CK_RV result = CKR_OK;
    if (fresh)
    {
        const LONG rv = PcscCardEstablishContext(settings.scope, &context);
        if (rv != SCARD_S_SUCCESS)
        {
            failure = rv;
            if (!IsServiceDown(rv) && rv != SCARD_E_NO_READERS_AVAILABLE)
            {
                char text[256];
                TraceWrite("PCSC - Establish context failed, rc = %s", PcscErrorName(rv, text, sizeof text));
                result = CKR_DEVICE_ERROR;
            }
            context = 0;
        }
    }
    if (context)
    {
        uint64_t n = buffer ? room : 0;
        const LONG rv = ListInto(context, buffer, &n);
        if (rv == SCARD_S_SUCCESS)
            *size = n;
        else if (rv != SCARD_E_NO_READERS_AVAILABLE)
        {
            failure = rv;
            char text[256];
            TraceWrite("PCSC - List readers failed, rc = %s (%d)", PcscErrorName(rv, text, sizeof text),
                       static_cast<int32_t>(rv));
            result = CKR_DEVICE_ERROR;
        }
        if (rv == SCARD_S_SUCCESS && settings.reuseList && !threadOwnsList)
        {
            if (fresh)
                PcscKeepListContext(context);
        }
        else
            PcscCardReleaseContext(context, false);
    }
    if (IsServiceDown(failure) && retry && ReaderGlobalSettings().restartService.load())
    {
        // The caller's room is put back before the second attempt, because *size was zeroed above.
        // That attempt passes retry as false, which limits a call to one restart.
        ReaderRestartService();
        *size = room;
        return ListFromService(buffer, size, false);
    }
    return result;
}

} // namespace

// On entry *size is the room in buffer, on return the length of the list. While the thread runs, a
// null buffer gets the cached length, and an absent cache counts as an empty list. A cached list
// of 40 bytes with room for 20 falls through to a live listing, made after cacheLock is released.
CK_RV PcscListReaders(char* buffer, uint64_t* size, bool retry)
{
    if (!size)
        return CKR_ARGUMENTS_BAD;
    PcscState& state = Pcsc();
    if (state.notifyRunning.load())
    {
        CriticalHold hold(state.cacheLock);
        const uint64_t cached = state.cacheValid ? state.cache.length : 0;
        if (!buffer)
        {
            *size = cached;
            return CKR_OK;
        }
        if (cached <= *size)
        {
            if (cached)
                std::memcpy(buffer, state.cache.data, static_cast<size_t>(cached));
            *size = cached;
            return CKR_OK;
        }
    }
    uint64_t n = *size;
    const CK_RV rv = ListFromService(buffer, &n, retry);
    *size = n;
    return rv;
}

void PcscSetReaderList(const char* list, uint64_t length)
{
    PcscState& state = Pcsc();
    CriticalHold hold(state.cacheLock);
    if (!list || length == 0)
    {
        state.cache.Free();
        state.cacheValid = false;
        return;
    }
    // Compared by length and memcmp because the list is a run of null-terminated names, where
    // strcmp would stop after the first. An unchanged list is neither copied nor traced.
    if (state.cacheValid && state.cache.length == length && std::memcmp(state.cache.data, list, length) == 0)
        return;
    if (state.cache.Assign(list, length) != CKR_OK)
    {
        state.cache.Free();
        state.cacheValid = false;
        return;
    }
    state.cacheValid = true;
    TraceWrite("ReaderPCSC - Reader list updated");
}

void PcscDeleteReaderList()
{
    PcscSetReaderList(nullptr, 0);
}

// Asks for the size first, then for the names. If the second call fails because the list grew in
// between, the cache keeps its old content; only the no-readers result empties it.
void PcscRefreshReaderList()
{
    const SCARDCONTEXT context = ListContext();
    if (!context)
        return;
    uint64_t size = 0;
    LONG rv = PcscCardListReaders(context, nullptr, &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
    {
        PcscDeleteReaderList();
        return;
    }
    if (rv != SCARD_S_SUCCESS || size == 0)
        return;
    std::vector<char> names(static_cast<size_t>(size), 0);
    rv = PcscCardListReaders(context, names.data(), &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        PcscDeleteReaderList();
    else if (rv == SCARD_S_SUCCESS && size <= names.size())
        PcscSetReaderList(names.data(), size);
}

bool PcscIsNotificationRunning()
{
    return Pcsc().notifyRunning.load();
}

void PcscStartNotification()
{
    PcscState& state = Pcsc();
    std::lock_guard<std::mutex> hold(state.notifyMutex);
    if (state.notifyRunning.load())
        return;
    // A thread that ended on its own is joined before the next one.
    if (state.notifyThread.joinable())
        state.notifyThread.join();
    // Cleared before the thread exists, since a stop left set would end its loop at once.
    state.notifyStop = false;
    state.notifyRunning = true;
    try
    {
        state.notifyThread = std::thread(NotificationThread);
    }
    catch (const std::system_error&)
    {
        state.notifyRunning = false;
    }
}

// Must not run on the notification thread, which would wait for its own end. A thread that ended
// by itself is still joined here.
void PcscStopNotification()
{
    PcscState& state = Pcsc();
    if (!state.notifyThread.joinable())
        return;
    {
        // Under notifyMutex, so that the change cannot fall between the test and the sleep in
        // PauseUnlessStopped and leave that pause to run its full time.
        std::lock_guard<std::mutex> hold(state.notifyMutex);
        state.notifyStop = true;
    }
    state.notifyWake.notify_all();
    // The cancel reaches only a wait that has begun; it is repeated until
    // the thread has seen the stop.
    for (;;)
    {
        {
            std::unique_lock<std::mutex> wait(state.notifyMutex);
            if (state.notifyWake.wait_for(wait, std::chrono::milliseconds(20),
                                          [&state] { return !state.notifyRunning.load(); }))
                break;
        }
        if (const SCARDCONTEXT context = ListContext())
            PcscCardCancel(context);
    }
    state.notifyThread.join();
    state.notifyStop = false;
}

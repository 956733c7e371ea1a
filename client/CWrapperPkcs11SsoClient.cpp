// The single-sign-on channel, client side: the object names, connecting to
// (or becoming) the server at binding, one exchange, the fallback to the
// module bound directly, and the own slot-event map.
#include "client/CWrapperPkcs11.h"
#include "client/SsoState.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/types/Pkcs11Names.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace
{

// While false the process does not use single sign-on (after a failed
// exchange).
std::atomic<bool> g_ssoSwitch{true};
// Serialises the exchanges of the process.
std::mutex g_sendLock;

// Rounds in which the waits of an exchange look whether the server still
// runs.
constexpr uint32_t kAliveRound = 200;

uint64_t OwnProcessId()
{
    return static_cast<uint64_t>(getpid());
}

// Writes through a volatile pointer, because the compiler may drop a plain memset on memory that
// is not read again.
void WipeBytes(void* data, size_t size)
{
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// A failed read and an empty list both count as not listed, so HelperMatchProcessList runs only
// with text to match against.
bool Listed(CConfig& config, const char* key)
{
    char list[1024] = {};
    return config.GetString("SingleSignOn", key, list, sizeof list, false) == CKR_OK && list[0] &&
           HelperMatchProcessList(nullptr, list);
}

} // namespace

// Returns false only where the configuration turns single sign-on off: CSP reads as false, or the
// process matches the Disable list. A global configuration that does not open is no obstacle; the
// defaults then stand and the result is true.
bool CWrapperPkcs11::ReadSsoConfiguration()
{
    SsoState& sso = *m_sso;
    // The defaults go in before anything is read, so that each early return leaves defined values.
    // Flag value 4 starts set and the three lists start as not matched.
    sso.timeOut = 10000;
    sso.configFlags = 4;
    sso.serverListed = sso.startServerListed = sso.disabled = false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
    {
        HelperGetSharedPrefix(nullptr, sso.sharedPrefix, sizeof sso.sharedPrefix);
        return true;
    }
    // Starts as true so that an absent or unreadable CSP setting leaves single sign-on enabled.
    bool csp = true;
    if (config.GetBool("SingleSignOn", "CSP", &csp) == CKR_OK && !csp)
        return false;
    HelperGetSharedPrefix(&config, sso.sharedPrefix, sizeof sso.sharedPrefix);
    // Returning here leaves the remaining lists, the flags and the time-out at their defaults.
    if (Listed(config, "Disable"))
        return false;
    sso.startServerListed = Listed(config, "StartServer");
    bool value = false;
    if (config.GetBool("SingleSignOn", "UseService", &value) == CKR_OK && value)
        sso.configFlags |= 1;
    // Flag 4 is cleared only by an explicit false, while flag 1 above needs an explicit true. With
    // UseService true and ServerSend false the flags go from 4 to 5 and then to 1.
    if (config.GetBool("SingleSignOn", "ServerSend", &value) == CKR_OK && !value)
        sso.configFlags &= ~uint64_t(4);
    sso.serverListed = Listed(config, "Server");
    uint64_t timeOut = 0;
    if (config.GetUInt("SingleSignOn", "TimeOut", &timeOut) == CKR_OK)
        sso.timeOut = timeOut;
    return true;
}

uint64_t CWrapperPkcs11::SsoTimeOut(uint64_t command)
{
    return SsoExchangeTimeOut(command, m_sso->timeOut, m_server);
}

// Builds the name by which both sides find a shared object. A clientId of 0 leaves off the last
// part, which gives the objects common to all clients; another value gives the objects of that one
// process. False means that the name did not fit, and the buffer must not be used then.
bool CWrapperPkcs11::SsoObjectName(char* buffer, size_t size, const char* role, uint64_t clientId)
{
    // The ServerID object is what a process reads to learn the server's id, so its own name cannot
    // depend on that id and carries 0 instead.
    const uint64_t serverId = std::strcmp(role, "ServerID") == 0 ? 0 : m_sso->serverId;
    const int length =
        clientId ? std::snprintf(buffer, size, "%s-%d-%d-%s-%d", m_sso->sharedPrefix, kSsoNameNumber,
                                 static_cast<int>(serverId), role, static_cast<int>(clientId))
                 : std::snprintf(buffer, size, "%s-%d-%d-%s", m_sso->sharedPrefix, kSsoNameNumber,
                                 static_cast<int>(serverId), role);
    // snprintf returns the length it wanted to write, without the terminator. With a buffer of 160
    // a length of 159 still fits, while 160 means the name was cut.
    return length > 0 && static_cast<size_t>(length) < size;
}

// Publishes or reads the process id of the server. A write returns the value written, or 0 if the
// map cannot be made; a read returns 0 when no server is registered. Since 0 stands for no server,
// closing a server writes 0 here.
uint64_t CWrapperPkcs11::SsoServerId(bool write, uint64_t value)
{
    SsoState& sso = *m_sso;
    char name[160];
    if (!SsoObjectName(name, sizeof name, "ServerID", 0))
        return 0;
    if (write)
    {
        // The map stays open in the state after the first write, so the later write of 0 in
        // SsoClose reaches the same memory.
        if (!sso.serverIdMap)
        {
            TraceWrite("WrapperPkcs11 - Create file mapping (%s)", name);
            sso.serverIdMap = SharedMemoryCreate(name, 8);
        }
        if (!sso.serverIdMap)
        {
            TraceWrite("WrapperPkcs11 - Unable to open server id map: '%s', (%s)", name,
                       std::strerror(errno));
            return 0;
        }
        SsoPutWord(static_cast<uint8_t*>(SharedMemoryData(sso.serverIdMap)), value);
        return value;
    }
    // A process that published an id reads its own map; another one opens the map just for this
    // read and closes it again below.
    SharedMemory* map = sso.serverIdMap ? sso.serverIdMap : SharedMemoryOpen(name);
    if (!map)
    {
        TraceWrite("WrapperPkcs11 - Unable to open server id map: '%s', (%s)", name, std::strerror(errno));
        TraceWrite("WrapperPkcs11 - Single sign on server NOT available");
        return 0;
    }
    const uint64_t id = SsoGetWord(static_cast<uint8_t*>(SharedMemoryData(map)));
    if (map != sso.serverIdMap)
        SharedMemoryClose(map);
    if (id)
        TraceWrite("WrapperPkcs11 - Single sign on server id %d", static_cast<int>(id));
    else
        TraceWrite("WrapperPkcs11 - Single sign on server NOT available");
    return id;
}

// Looks up to the given number of times, pausing 299 ms before each look except the first; ten
// tries pause for about 2.7 seconds in total. A server counts as present only if its id is
// published, its process runs and its exchange area opens. On success m_sso->serverId holds its
// id, which later object names rely on.
bool CWrapperPkcs11::HasSsoServer(int tries)
{
    bool present = false;
    for (int i = 0; i < tries && !present; ++i)
    {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(299));
        const uint64_t id = SsoServerId(false, 0);
        // An id left behind by a server that ended without closing (killed)
        // names no server.
        if (id && ProcessIsRunning(static_cast<pid_t>(id)))
        {
            const uint64_t saved = m_sso->serverId;
            // SsoObjectName puts m_sso->serverId into the name, so the candidate id has to be set
            // before the area can be looked up. The former id comes back if the area does not
            // open.
            m_sso->serverId = id;
            char name[160];
            SharedMemory* area =
                SsoObjectName(name, sizeof name, "FileMap", 0) ? SharedMemoryOpen(name) : nullptr;
            present = area != nullptr;
            SharedMemoryClose(area);
            m_sso->serverId = present ? id : saved;
        }
    }
    TraceWrite("WrapperPkcs11 - Has SSO server ... %s", present ? "YES" : "NO");
    return present;
}

// Success means more than a started program: the server must also have shown up within the ten
// looks of HasSsoServer.
bool CWrapperPkcs11::StartSsoServer(bool asService)
{
    TraceWrite("WrapperPkcs11 - Start SSO server ...");
    char program[512] = {};
    bool ok = GetInstallDirectory(program, sizeof program);
    if (ok)
    {
        // The bound is the room left after the directory, less one byte for the terminator that
        // strncat adds.
        std::strncat(program, ProductIdentityName(PRODUCT_LAUNCHER),
                     sizeof program - std::strlen(program) - 1);
        char parameters[160] = "-ssoserver";
        if (asService)
            std::snprintf(parameters, sizeof parameters, "-start %s SSO", ProductIdentityAgentName());
        ok = HelperStartApplication(nullptr, program, parameters, 0, false, false) != 0 && HasSsoServer(10);
    }
    TraceWrite("WrapperPkcs11 - Start SSO server ... %s", ok ? "OK" : "FAILED");
    return ok;
}

// Leaves the object as a client of a running server, as the server itself, or without a channel.
// m_sendMode stays false until the area, the mutex and both events are all open, so a partly
// opened channel is not used for sending.
void CWrapperPkcs11::SsoConnect(bool server)
{
    SsoState& sso = *m_sso;
    m_server = server || sso.serverListed;
    m_sendMode.store(false);
    if (!HasSsoServer(1))
    {
        if (m_server)
        {
            // The own id is set before it is published because the names of the area, mutex and
            // events below contain it. SsoServerId returns 0 on failure, which differs from the id
            // and ends the attempt.
            sso.serverId = OwnProcessId();
            if (SsoServerId(true, sso.serverId) != sso.serverId)
            {
                m_server = false;
                return;
            }
        }
        else if (!sso.startServerListed || !StartSsoServer(sso.configFlags & 1))
            return;
    }
    char name[160];
    if (!SsoObjectName(name, sizeof name, "FileMap", 0))
        return;
    // An area that already exists belongs to a server, so this process becomes its client even if
    // it was meant to serve. Only when the open fails does a serving process create the area.
    sso.fileMap = SharedMemoryOpen(name);
    if (sso.fileMap)
    {
        TraceWrite("WrapperPkcs11 - SingleSignOn server loaded");
        m_server = false;
    }
    else if (m_server)
    {
        TraceWrite("WrapperPkcs11 - Create file mapping (%s)", name);
        sso.fileMap = SharedMemoryCreate(name, kSsoAreaSize);
        if (sso.fileMap)
            TraceWrite("WrapperPkcs11 - Created SingleSignOn server (%s)", name);
        else
            m_server = false;
    }
    if (sso.fileMap)
    {
        if (SsoObjectName(name, sizeof name, "Mutex", 0) && !(sso.mutex = NamedMutexOpen(name)))
            TraceWrite("WrapperPkcs11 - Failed to create mutex");
        if (SsoObjectName(name, sizeof name, "Work", 0) && !(sso.work = NamedEventCreateAutoReset(name)))
            TraceWrite("WrapperPkcs11 - Failed to create work event");
        if (SsoObjectName(name, sizeof name, "Done", 0) && !(sso.done = NamedEventCreateAutoReset(name)))
            TraceWrite("WrapperPkcs11 - Failed to create done event");
    }
    else
        TraceWrite("WrapperPkcs11 - SingleSignOn not available (%s)", std::strerror(errno));
    if (sso.fileMap && sso.mutex && sso.work && sso.done)
    {
        // A client has to send its calls. The server process sends its own calls through the
        // channel only if flag 4 is set.
        m_sendMode.store((sso.configFlags & 4) || !m_server);
        char target[260];
        bool callTrace = false;
        sso.traceSends = TraceReadSettings("pkcs11", target, sizeof target, &callTrace) && target[0];
        // Receiving starts last, once the area, mutex and events it depends on exist.
        if (m_server)
            SsoStartReceive();
        return;
    }
    // Reached when at least one of the four objects is missing: those that did open are closed and
    // the mode flags reset.
    SsoClose();
}

// Runs one exchange over the shared area. The first 8 bytes carry the command out and the return
// code back; the block follows from byte 8 and is overwritten with the answer. If the exchange
// fails, the caller's block stays unchanged, the result is CKR_GENERAL_ERROR and SsoFallback drops
// the channel. An error code the server answers with is a completed exchange and causes no
// fallback.
CK_RV CWrapperPkcs11::SsoSend(uint64_t command, uint8_t* block, size_t size)
{
    SsoState& sso = *m_sso;
    CK_RV rv = CKR_GENERAL_ERROR;
    bool exchanged = false;
    {
        std::lock_guard<std::mutex> sendLock(g_sendLock);
        if (sso.traceSends)
            TraceWrite("WrapperPkcs11 - Send command %d ...", static_cast<int>(command));
        const uint64_t timeOut = SsoTimeOut(command);
        // The 8 bytes for the command word count towards the area size along with the block.
        if (8 + size > kSsoAreaSize)
            TraceWrite("WrapperPkcs11 - Too much data %d > %d", static_cast<int>(8 + size),
                       static_cast<int>(kSsoAreaSize));
        else if (!sso.fileMap || !sso.mutex || !sso.work || !sso.done)
            TraceWrite("WrapperPkcs11 - Failed to send command (%d)", static_cast<int>(command));
        else if (NamedMutexWaitTimed(sso.mutex, static_cast<uint32_t>(timeOut)) ==
                 NamedMutexWaitResult::Failed)
            TraceWrite("WrapperPkcs11 - Failed to send command (%d)", static_cast<int>(command));
        else
        {
            auto* area = static_cast<uint8_t*>(SharedMemoryData(sso.fileMap));
            // An answer that came after its sender gave up must not be taken
            // for this one.
            NamedEventWait(sso.done, 0);
            // Command and block must both be in place before the work event is set, since the
            // server may read them as soon as it wakes.
            SsoPutWord(area, command);
            std::memcpy(area + 8, block, size);
            NamedEventSet(sso.work);
            bool answered = false;
            const bool own = sso.serverId == OwnProcessId();
            // Waiting is split into rounds so that a dead server is noticed before the full
            // time-out. A time-out of 500 gives waits of 200, 200 and 100. When this process is
            // itself the server, the check is pointless and is skipped.
            for (uint64_t waited = 0; waited < timeOut && !answered; waited += kAliveRound)
            {
                answered = NamedEventWait(
                    sso.done, static_cast<uint32_t>(std::min<uint64_t>(kAliveRound, timeOut - waited)));
                if (!answered && !own && !ProcessIsRunning(static_cast<pid_t>(sso.serverId)))
                    break;
            }
            if (!answered)
                TraceWrite("WrapperPkcs11 - Failed to get response");
            else
            {
                rv = SsoGetWord(area);
                // A server that could not view the area left the command
                // number in place.
                exchanged = rv != command;
                if (exchanged)
                    std::memcpy(block, area + 8, size);
                else
                    TraceWrite("WrapperPkcs11 - Failed to map view of file for read (%s)", "no answer");
            }
            // Runs with or without an answer, and before the mutex is released, so that the PIN is
            // not left in the area for the next process that gets its turn.
            if (SsoCommandCarriesPin(command))
                WipeBytes(area + 8, size);
            NamedMutexRelease(sso.mutex);
        }
        if (!exchanged)
            rv = CKR_GENERAL_ERROR;
        if (sso.traceSends)
            TraceWrite("WrapperPkcs11 - Send command %d ... %s", static_cast<int>(command),
                       Pkcs11ReturnCodeName(rv));
    }
    // Called after the block that holds g_sendLock has ended: SsoFallback locks the same
    // non-recursive mutex and would otherwise deadlock.
    if (!exchanged)
        SsoFallback();
    return rv;
}

// Gives up single sign-on for the process: closes the channel, marks the sessions opened through
// it as stale, drops the current binding and initialises again if the application had done so.
void CWrapperPkcs11::SsoFallback()
{
    CriticalHold hold(m_lock);
    // Several threads can fail at about the same time. The first one clears both flags through
    // SsoClose, so the later ones return here and do not tear down the new binding.
    if (!m_sendMode.load() && !m_server)
        return;
    g_ssoSwitch.store(false);
    {
        // Waits for an exchange still running in another thread, because SsoClose frees the area,
        // mutex and events that exchange is using.
        std::lock_guard<std::mutex> sendLock(g_sendLock);
        SsoClose();
    }
    {
        // The handles are remembered, not just forgotten, so that IsStaleSession can still
        // recognise one that the application goes on using.
        std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
        for (const auto& session : m_sso->remoteSessions)
            m_sso->staleSessions.insert(session.first);
        m_sso->remoteSessions.clear();
        m_sso->hasStaleSessions.store(!m_sso->staleSessions.empty());
    }
    void* module = m_module.load();
    m_table.store(nullptr);
    m_module.store(nullptr);
    // In send mode the module pointer holds a marker and not a loaded library, so it must not be
    // passed to the unload call.
    if (module && module != SendModeMarker())
        HelperFreeLibrary(module);
    m_initialised = false;
    const uint64_t count = m_initializeCount;
    if (count == 0)
        return;
    // The count is set to 0 so that C_Initialize acts as a first call, and is then put back. An
    // application that had initialised three times gets one real initialisation and still has a
    // count of 3.
    m_initializeCount = 0;
    C_Initialize(nullptr);
    m_initializeCount = count;
}

bool CWrapperPkcs11::IsStaleSession(CK_SESSION_HANDLE session)
{
    // The atomic flag spares callers the lock as long as no session has gone stale.
    if (!m_sso->hasStaleSessions.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
    return m_sso->staleSessions.count(session) != 0;
}

// Opens the area, mutex and event of a process's slot-event map, where a processId of 0 means the
// own process. Handles already held are kept, so a call after a partial failure tries only the
// missing ones. Creating is left to SsoCreateEventMap.
bool CWrapperPkcs11::SsoOpenEventMap(bool create, uint64_t processId)
{
    SsoState& sso = *m_sso;
    if (create)
        return SsoCreateEventMap(processId);
    const uint64_t id = processId ? processId : OwnProcessId();
    TraceWrite("WrapperPkcs11 - %s event map for process %d ...", "Open", static_cast<int>(id));
    char name[160];
    if (!sso.eventArea && SsoObjectName(name, sizeof name, "Area", id))
        sso.eventArea = SharedMemoryOpen(name);
    if (!sso.eventMutex && SsoObjectName(name, sizeof name, "Mutex", id))
        sso.eventMutex = NamedMutexOpen(name);
    if (!sso.eventEvent && SsoObjectName(name, sizeof name, "Event", id))
        sso.eventEvent = NamedEventOpen(name);
    // The map is read at fixed offsets, so an area smaller than kSsoEventMapSize would lead to
    // reads past its end.
    const bool ok = sso.eventArea && SharedMemorySize(sso.eventArea) >= kSsoEventMapSize && sso.eventMutex &&
                    sso.eventEvent;
    TraceWrite("WrapperPkcs11 - %s event map for process %d ... %s", "Open", static_cast<int>(id),
               ok ? "OK" : "FAILED");
    return ok;
}

namespace
{

// Takes the first queued id off a map: the later ids move forward.
void Dequeue(uint8_t* map)
{
    // The map's first 8 bytes hold the number of waiters; the queue of slot ids follows, one word
    // each, with unused places marked kSsoFreePosition. A queue of 3, 5, free becomes 5, free,
    // free. In a full queue the loop stops at the last place, which is then freed. The caller must
    // hold the map's mutex.
    uint8_t* positions = map + 8;
    size_t i = 0;
    for (; i + 1 < kSsoEventPositions && SsoGetWord(positions + (i + 1) * 8) != kSsoFreePosition; ++i)
        std::memcpy(positions + i * 8, positions + (i + 1) * 8, 8);
    SsoPutWord(positions + i * 8, kSsoFreePosition);
}

} // namespace

// Takes an event already queued if there is one; otherwise it returns at once under CKF_DONT_BLOCK
// or registers as a waiter and waits for the event. One queued id is handed to all registered
// waiters before it leaves the queue.
CK_RV CWrapperPkcs11::SsoWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot)
{
    SsoState& sso = *m_sso;
    if (InitializeCount() == 0)
    {
        TraceWrite("WrapperPkcs11 - No event before initialize");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    {
        // The lock covers only the opening of the map, so a wait of up to a minute does not hold
        // up other calls that need it.
        CriticalHold hold(m_lock);
        if ((!sso.eventArea || !sso.eventMutex || !sso.eventEvent) && !SsoOpenEventMap(false, 0))
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    auto* map = static_cast<uint8_t*>(SharedMemoryData(sso.eventArea));
    NamedMutex* mutex = sso.eventMutex;
    NamedEvent* event = sso.eventEvent;
    uint64_t answer = kSsoFreePosition;
    bool taken = false;
    if (NamedMutexWaitTimed(mutex, 60000) != NamedMutexWaitResult::Failed)
    {
        const uint64_t first = SsoGetWord(map + 8);
        if (first == kSsoFreePosition)
        {
            // The caller counts itself in while it still holds the mutex, so an id queued after
            // the release already finds it registered.
            if (!(flags & CKF_DONT_BLOCK))
                SsoPutWord(map, SsoGetWord(map) + 1);
        }
        else
        {
            answer = first;
            taken = true;
            // With waiters still registered the id stays queued, because they have yet to read it.
            // Without any, it is removed here, and the event is reset once the queue is empty.
            if (SsoGetWord(map) == 0)
            {
                Dequeue(map);
                if (SsoGetWord(map + 8) == kSsoFreePosition)
                    NamedEventReset(event);
            }
        }
        NamedMutexRelease(mutex);
    }
    if (!taken)
    {
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        // The wait looks in rounds whether the server still runs: a server
        // that is gone ends the wait as a failed exchange.
        bool signalled = false;
        for (uint64_t waited = 0; waited < 60000 && !signalled; waited += kAliveRound)
        {
            signalled = NamedEventWait(event, kAliveRound);
            if (!signalled && !ProcessIsRunning(static_cast<pid_t>(sso.serverId)))
            {
                TraceWrite("WrapperPkcs11 - Failed to get response");
                SsoFallback();
                return CKR_GENERAL_ERROR;
            }
        }
        if (!signalled || NamedMutexWaitTimed(mutex, 60000) == NamedMutexWaitResult::Failed)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // Each waiter reads the first id, but only the last removes it. With two waiters the first
        // lowers the count from 2 to 1 and leaves the queue alone; the second reads the same id,
        // sets the count to 0, dequeues the id and resets the event.
        answer = SsoGetWord(map + 8);
        const uint64_t waiters = SsoGetWord(map);
        if (waiters > 1)
            SsoPutWord(map, waiters - 1);
        else
        {
            SsoPutWord(map, 0);
            if (answer != kSsoFreePosition)
                Dequeue(map);
            NamedEventReset(event);
        }
        NamedMutexRelease(mutex);
    }
    if (answer == kSsoFreePosition)
        return CKR_NO_EVENT;
    TraceWrite("WrapperPkcs11 - An event at slot %d", static_cast<int>(answer));
    // A null pSlot is accepted; the event is consumed all the same.
    if (pSlot)
        *pSlot = answer;
    return CKR_OK;
}

// Ends the channel for client and server alike and copes with a partly opened one. The pointers
// become null, which SsoSend and SsoOpenEventMap test before using or reopening them.
void CWrapperPkcs11::SsoClose()
{
    SsoState& sso = *m_sso;
    const bool wasServer = m_server;
    // The listener has to stop before the objects it works with are closed below.
    if (sso.listener.joinable())
        SsoStopReceive();
    // Withdraws the published id while the map is still open, so that later lookups find no
    // server. The id comparison limits this to a process that registered itself.
    if (wasServer && sso.serverIdMap && sso.serverId == OwnProcessId())
        SsoServerId(true, 0);
    SharedMemoryClose(sso.serverIdMap);
    NamedMutexClose(sso.mutex);
    NamedEventClose(sso.work);
    NamedEventClose(sso.done);
    SharedMemoryClose(sso.fileMap);
    SharedMemoryClose(sso.eventArea);
    NamedMutexClose(sso.eventMutex);
    NamedEventClose(sso.eventEvent);
    sso.serverIdMap = sso.fileMap = sso.eventArea = nullptr;
    sso.mutex = sso.eventMutex = nullptr;
    sso.work = sso.done = sso.eventEvent = nullptr;
    // The ids are copied out first so that SsoCloseEventMap is called with mapsLock already
    // released.
    std::vector<uint64_t> clients;
    {
        std::lock_guard<std::mutex> maps(sso.mapsLock);
        for (const auto& map : sso.clientMaps)
            clients.push_back(map.processId);
    }
    for (uint64_t client : clients)
        SsoCloseEventMap(client);
    if (wasServer)
        TraceWrite("WrapperPkcs11 - SingleSignOn server closed");
    m_sendMode.store(false);
    m_server = false;
    sso.serverId = 0;
}

bool CWrapperPkcs11::SsoSwitch()
{
    return g_ssoSwitch.load();
}

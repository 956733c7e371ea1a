// The single-sign-on server: the process that holds the one module of the
// user's session, its request listener and slot-event distributor, the
// execution of one request on the module, and the per-client records (slot
// -event maps, configuration paths, soft-token slots).
//
// The server of one user and shared prefix runs once: a lock on a
// user-private object stands for the session-wide window of its class, and
// a named event of the same name for the exit command that the window would
// receive.  SIGTERM ends the server as the exit command does, SIGHUP as the
// end of the session does.
#include "client/CCacheStore.h"
#include "client/CWrapperPkcs11.h"
#include "client/SsoState.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/types/Pkcs11Names.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// volatile sig_atomic_t is the type that a signal handler may write while the normal code reads
// it.
volatile std::sig_atomic_t g_stopSignal = 0;

// Only stores the number, because tracing or taking locks is not allowed inside a handler. The
// wait rounds of RunSsoServer act on it.
void OnStopSignal(int signal)
{
    g_stopSignal = signal;
}

std::string ServerClassName()
{
    char product[118] = {};
    GetProductName(product, sizeof product);
    return std::string(product) + " SSO Server";
}

// The name of the server's instance lock and stop event: the shared prefix
// and the class name.
std::string ServerInstanceName()
{
    char prefix[64] = {};
    HelperGetSharedPrefix(nullptr, prefix, sizeof prefix);
    return std::string(prefix) + "-" + ServerClassName();
}

// Takes the single-instance lock of this user's server: the first handle of
// its object; false when another server holds one.
bool TakeInstanceLock(NamedObjectFile& lock)
{
    // Fresh means that no other handle of the object existed. Another result that is not Failed
    // means that a server already holds it, so the handle just opened is closed again further
    // down.
    const NamedObjectOpenResult opened =
        NamedObjectFileOpen("ssolock", ServerInstanceName().c_str(), true, &lock);
    if (opened == NamedObjectOpenResult::Failed)
        return false;
    NamedObjectFileOpened(lock);
    if (opened == NamedObjectOpenResult::Fresh)
        return true;
    NamedObjectFileClose(lock);
    return false;
}

} // namespace

// Only the address counts: a static object gives a pointer that stays valid and differs from that
// of every other object in the process.
void* CWrapperPkcs11::SendModeMarker()
{
    static char marker;
    return &marker;
}

// Decides whether the server reads a configuration whose path a client supplied: it must be a
// regular file owned by the user the server runs as. stat follows symbolic links, so the target is
// what gets judged.
bool CWrapperPkcs11::SsoClientFileAllowed(const char* path)
{
    struct stat info;
    return path && *path && stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

// ---- Running ------------------------------------------------------------------------

void CWrapperPkcs11::RunSsoServer(bool serviceMode)
{
    TraceWrite("WrapperPkcs11 - Run SSO server ...");
    NamedObjectFile instance;
    // The lock is taken before the stop event is touched; a second server must not reset the event
    // that the running one waits for.
    if (!TakeInstanceLock(instance))
    {
        TraceWrite("WrapperPkcs11 - Another SSO server already running");
        TraceWrite("WrapperPkcs11 - Run SSO server ... done");
        return;
    }
    // Objects that a server or client of this prefix left when it was killed
    // have no handle any more: their names go.
    char prefix[64] = {};
    HelperGetSharedPrefix(nullptr, prefix, sizeof prefix);
    NamedObjectRemoveUnused(prefix);
    NamedEvent* stop = NamedEventCreate(ServerInstanceName().c_str());
    // An event left signalled by an earlier stop would end the new server in its first round.
    NamedEventReset(stop);
    // Cleared before the handlers are installed, so that a signal arriving right after them is not
    // lost.
    g_stopSignal = 0;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction oldTerm = {}, oldHup = {};
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGHUP, &action, &oldHup);
    // One round of the server's wait: true when it was told to end.
    auto told = [&](uint32_t ms)
    {
        // A hang-up is traced once and then turned into SIGTERM: the variable stays non-zero, so
        // later rounds still end but do not trace it again.
        if (g_stopSignal == SIGHUP)
        {
            TraceWrite("WrapperPkcs11 - End windows session");
            g_stopSignal = SIGTERM;
        }
        return g_stopSignal != 0 || NamedEventWait(stop, ms);
    };
    bool useCache = false;
    // The server runs in one of two forms: as the cache server when UseCache is set, otherwise
    // with the module loaded in this process.
    if (ConfigGetBool("SingleSignOn", "UseCache", &useCache) == CKR_OK && useCache)
    {
        TraceWrite("WrapperPkcs11 - Run cache server ...");
        CCacheStore* cache = nullptr;
        if (HelperStartCachedCardServer(&cache))
        {
            TraceWrite("WrapperPkcs11 - Cache server started");
            // told does the waiting, so the body is empty. A signal is noticed after 333 ms at the
            // latest, even if it does not interrupt the wait.
            while (!told(333))
            {
            }
            TraceWrite("WrapperPkcs11 - Cache card service stopping");
            HelperStopCachedCardServer(cache);
        }
        TraceWrite("WrapperPkcs11 - Run cache server ... done");
    }
    else if (Load(true, true))
    {
        // Goes on only when the recorded server id is this very process; otherwise the module is
        // released again without being initialised.
        if ((m_server || IsSendMode()) && SsoServerId(false, 0) == static_cast<uint64_t>(getpid()))
        {
            // The server's own initialisation keeps the count above zero while no client is
            // connected; without it the loop below would end at once.
            C_Initialize(nullptr);
            while (InitializeCount() > 0)
            {
                if (!told(999))
                    continue;
                TraceWrite("WrapperPkcs11 - Exit command");
                // Each initialisation is taken back by one finalise. The loop also stops at the
                // first failure, so a module that refuses cannot hold up the exit.
                while (InitializeCount() > 0 && C_Finalize(nullptr) == CKR_OK)
                {
                }
                break;
            }
        }
        Release();
    }
    (void)serviceMode; // no service control here: both forms run until told to end
    // The old handlers return before the event and the lock are closed, so the caller gets back
    // the signal behaviour it had.
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    NamedEventClose(stop);
    NamedObjectFileClose(instance);
    NamedObjectRemoveUnused(prefix);
    TraceWrite("WrapperPkcs11 - Run SSO server ... done");
}

// If no event of this name exists, no server is running and there is nothing to do. The call only
// signals; it does not wait for the server to end.
void CWrapperPkcs11::StopSsoServer()
{
    NamedEvent* stop = NamedEventOpen(ServerInstanceName().c_str());
    if (!stop)
        return;
    NamedEventSet(stop);
    NamedEventClose(stop);
}

// ---- Threads ------------------------------------------------------------------------

void CWrapperPkcs11::SsoStartReceive()
{
    TraceWrite("WrapperPkcs11 - Start receive calls ...");
    // The listener adds soft-token slots while the thread that binds may
    // hold the client's lock: the exports are looked up now.
    PrefetchSlotExports();
    // listenState goes from 0 (starting) to 1 (listening), 2 (told to stop) and 3 (ended). It is
    // set before the threads are created, because both of them read it.
    m_sso->listenState.store(0);
    m_sso->listener = std::thread(&CWrapperPkcs11::SsoListenThread, this);
    m_sso->slotEventsDone.store(false);
    m_sso->slotEvents = std::thread(&CWrapperPkcs11::SsoSlotEventThread, this);
    TraceWrite("WrapperPkcs11 - Start receive calls ... done");
}

void CWrapperPkcs11::SsoListenThread()
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - Listen thread running");
    // Without the two events and the shared area there is nothing to listen on. The state still
    // becomes 3 at the end, which also stops the slot-event thread.
    if (!sso.work || !sso.done || !sso.fileMap)
        TraceWrite("WrapperPkcs11 - Failed to get listen variables");
    else
    {
        sso.listenState.store(1);
        auto* area = static_cast<uint8_t*>(SharedMemoryData(sso.fileMap));
        while (sso.listenState.load() == 1)
        {
            // The wait is limited to 333 ms so that a change of state is seen without a request.
            // The state is read again after waking, because SsoStopReceive sets the same event to
            // end the wait.
            if (!NamedEventWait(sso.work, 333) || sso.listenState.load() != 1)
                continue;
            CK_RV rv;
            // An exception leaving a thread function would terminate the process, and the waiting
            // client would get no answer. It is turned into an error code instead.
            try
            {
                rv = SsoReceive(SsoGetWord(area), area + 8);
            }
            catch (...)
            {
                TraceWrite("WrapperPkcs11 - Exception");
                rv = CKR_GENERAL_ERROR;
            }
            // The first word carries the command in and the result out, while the arguments behind
            // it are changed in place. The result must be written before done is set, or the
            // client could read its own command as the result.
            SsoPutWord(area, rv);
            NamedEventSet(sso.done);
        }
    }
    TraceWrite("WrapperPkcs11 - Listen thread stopped");
    sso.listenState.store(3);
}

void CWrapperPkcs11::SsoStopReceive()
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - Stop receive calls ...");
    sso.listenState.store(2);
    // Wakes the listener at once instead of letting it sit out its wait.
    NamedEventSet(sso.work);
    // Waits up to 180 * 20 ms = 3.6 s for the listener to leave state 2. The join below then waits
    // for as long as a request still being executed takes.
    for (int round = 0; round < 180 && sso.listenState.load() == 2; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sso.listener.joinable())
        sso.listener.join();
    // The slot-event thread waits inside the module: the module's remaining
    // initialisations (one per client that did not finalise) are taken back
    // so that its wait ends before the module goes.
    const Pkcs11ExtendedFunctionList* table = m_table.load();
    // The bound of 10000 rounds ends the loop even if the module's finalise kept answering CKR_OK.
    if (table && table->C_Finalize)
        for (int extra = 0; extra < 10000 && table->C_Finalize(nullptr) == CKR_OK; ++extra)
            TraceWrite("WrapperPkcs11 - Extra finalize");
    // Up to 3 s for the slot-event thread. It is polled through its flag because std::thread has
    // no join with a time limit.
    for (int round = 0; round < 150 && !sso.slotEventsDone.load(); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sso.slotEvents.joinable())
    {
        if (sso.slotEventsDone.load())
            sso.slotEvents.join();
        else
        {
            // Never ends in this module: the module is kept loaded for it.
            sso.slotEvents.detach();
            m_keepModule = true;
        }
    }
    TraceWrite("WrapperPkcs11 - Stop receive calls ... done");
}

void CWrapperPkcs11::SsoSlotEventThread()
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - Listen slot thread started");
    // State 0 counts as running too, since this thread may start before the listener has set 1.
    auto running = [&] { return sso.listenState.load() <= 1; };
    TraceWrite("WrapperPkcs11 - Listen slot thread running");
    while (running())
    {
        const Pkcs11ExtendedFunctionList* table = m_table.load();
        if (!table || !table->C_WaitForSlotEvent)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(333));
            continue;
        }
        CK_SLOT_ID slot = 0;
        // Until the first client initialises the module, and after the
        // last finalised it, the module answers that it is not initialised:
        // the thread waits for it while the server runs.
        const CK_RV rv = table->C_WaitForSlotEvent(0, &slot, nullptr);
        if (rv != CKR_OK)
        {
            if (running())
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(rv == CKR_CRYPTOKI_NOT_INITIALIZED ? 100 : 333));
            continue;
        }
        TraceWrite("WrapperPkcs11 - Listen got an event at slot %d", static_cast<int>(slot));
        // The lock is held for the whole distribution, so no map can be created or closed while
        // its objects are in use here. Creating or closing one waits meanwhile.
        std::lock_guard<std::mutex> maps(sso.mapsLock);
        int position = 0;
        for (const SsoState::ClientMap& map : sso.clientMaps)
        {
            TraceWrite("WrapperPkcs11 - Map position %d (id %d)", ++position,
                       static_cast<int>(map.processId));
            // The mutex is shared with the client, which may be using its map at this moment; a
            // failed wait skips only this client.
            if (NamedMutexWaitTimed(map.mutex, 60000) == NamedMutexWaitResult::Failed)
                continue;
            auto* positions = static_cast<uint8_t*>(SharedMemoryData(map.area)) + 8;
            // A slot already noted is not entered again, and otherwise the first free position
            // takes it: with 3 noted first and the rest free, slot 5 goes into the second
            // position. When all positions are taken by other slots, this one is not noted.
            for (size_t i = 0; i < kSsoEventPositions; ++i)
            {
                const uint64_t id = SsoGetWord(positions + i * 8);
                if (id == slot)
                    break;
                if (id == kSsoFreePosition)
                {
                    TraceWrite("WrapperPkcs11 - New event for slot %d (id %d)", static_cast<int>(slot),
                               static_cast<int>(map.processId));
                    SsoPutWord(positions + i * 8, slot);
                    break;
                }
            }
            // Set in each of these cases, even when the slot was already noted or no position was
            // free.
            NamedEventSet(map.event);
            NamedMutexRelease(map.mutex);
        }
    }
    TraceWrite("WrapperPkcs11 - Listen slot thread stopped");
    sso.slotEventsDone.store(true);
}

// ---- Client records ----------------------------------------------------------------

bool CWrapperPkcs11::SsoCreateEventMap(uint64_t processId)
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - %s event map for process %d ...", "Create", static_cast<int>(processId));
    std::lock_guard<std::mutex> maps(sso.mapsLock);
    // A repeated request of the same client keeps the existing map together with the events still
    // noted in it.
    for (const SsoState::ClientMap& map : sso.clientMaps)
        if (map.processId == processId)
        {
            TraceWrite("WrapperPkcs11 - Already created");
            return true;
        }
    // The maps of clients that ended without finalising go now: the server's
    // handles are their objects' last ones.
    for (auto it = sso.clientMaps.begin(); it != sso.clientMaps.end();)
    {
        if (ProcessIsRunning(static_cast<pid_t>(it->processId)))
        {
            ++it;
            continue;
        }
        TraceWrite("WrapperPkcs11 - Close event map for process %d (ended)", static_cast<int>(it->processId));
        SharedMemoryClose(it->area);
        NamedMutexClose(it->mutex);
        NamedEventClose(it->event);
        it = sso.clientMaps.erase(it);
    }
    SsoState::ClientMap map;
    map.processId = processId;
    char name[160];
    // The process id is part of all three object names, so each client has its own area, mutex and
    // event.
    if (SsoObjectName(name, sizeof name, "Area", processId))
        map.area = SharedMemoryCreate(name, kSsoEventMapSize);
    if (SsoObjectName(name, sizeof name, "Mutex", processId))
        map.mutex = NamedMutexOpen(name);
    if (SsoObjectName(name, sizeof name, "Event", processId))
        map.event = NamedEventCreateAutoReset(name);
    // A map is usable only with all three objects; if one is missing, those that were created are
    // released again and no record is kept.
    const bool ok = map.area && map.mutex && map.event;
    if (ok)
    {
        if (sso.clientMaps.size() == sso.clientMaps.capacity())
            sso.clientMaps.reserve(sso.clientMaps.size() + 16);
        auto* data = static_cast<uint8_t*>(SharedMemoryData(map.area));
        SsoPutWord(data, 0);
        // The positions are marked free before the map joins the list, as the slot-event thread
        // writes to listed maps only. It finds them from byte 8 on, behind the leading word.
        for (size_t i = 0; i < kSsoEventPositions; ++i)
            SsoPutWord(data + 8 + i * 8, kSsoFreePosition);
        NamedEventReset(map.event);
        sso.clientMaps.push_back(map);
    }
    else
    {
        SharedMemoryClose(map.area);
        NamedMutexClose(map.mutex);
        NamedEventClose(map.event);
    }
    TraceWrite("WrapperPkcs11 - %s event map for process %d ... %s", "Create", static_cast<int>(processId),
               ok ? "OK" : "FAILED");
    return ok;
}

// Drops the server's handles and the record of one client. CKR_DEVICE_ERROR means that there was
// no map for this process id.
CK_RV CWrapperPkcs11::SsoCloseEventMap(uint64_t processId)
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - Close event map for process %d ...", static_cast<int>(processId));
    std::lock_guard<std::mutex> maps(sso.mapsLock);
    for (auto it = sso.clientMaps.begin(); it != sso.clientMaps.end(); ++it)
        if (it->processId == processId)
        {
            SharedMemoryClose(it->area);
            NamedMutexClose(it->mutex);
            NamedEventClose(it->event);
            sso.clientMaps.erase(it);
            TraceWrite("WrapperPkcs11 - Close event map for process %d ... %s", static_cast<int>(processId),
                       "OK");
            return CKR_OK;
        }
    TraceWrite("WrapperPkcs11 - Close event map for process %d ... %s", static_cast<int>(processId),
               "FAILED");
    return CKR_DEVICE_ERROR;
}

// Does two jobs. Without a section it records the client's configuration path, or forgets the
// client when add is false. With a section it copies that section's entries from the client's
// configuration into the server's own, or deletes those keys there.
void CWrapperPkcs11::SsoUpdateProcess(uint64_t processId, bool add, const char* configPath,
                                      const char* section)
{
    SsoState& sso = *m_sso;
    auto record = std::find_if(sso.processes.begin(), sso.processes.end(),
                               [&](const SsoState::ProcessRecord& r) { return r.processId == processId; });
    if (!section)
    {
        if (!add)
        {
            if (record != sso.processes.end())
                sso.processes.erase(record);
        }
        else if (record != sso.processes.end())
            record->configPath = configPath ? configPath : "";
        else
            sso.processes.push_back({processId, configPath ? configPath : ""});
        return;
    }
    // The section form needs a path recorded earlier, and the file is checked again at each use
    // because it may have changed since.
    if (record == sso.processes.end() || !SsoClientFileAllowed(record->configPath.c_str()))
        return;
    CConfig client, own;
    if (client.Open(0, record->configPath.c_str()) != CKR_OK || own.OpenLocal(1, false) != CKR_OK)
        return;
    char key[260], value[257];
    uint32_t index = 0;
    while (client.EnumEntries(false, section, key, sizeof key, &index) == CKR_OK)
    {
        if (add)
        {
            TraceWrite("WrapperPkcs11 - Update [%s] > %s", section, key);
            // Emptied for each key, so that a failed read passes on an empty text and not the
            // value of the key before.
            value[0] = 0;
            client.GetString(section, key, value, sizeof value, false);
            own.SetString(section, key, value, false);
        }
        else
        {
            TraceWrite("WrapperPkcs11 - Remove [%s] > %s", section, key);
            // Deletes by the keys that the client's file holds now; a key it no longer lists stays
            // in the server's configuration.
            own.Delete(section, key);
        }
    }
    own.Close(true);
    client.Close(true);
}

void CWrapperPkcs11::SsoUpdateSoftTokens(uint64_t processId, const char* configPath)
{
    SsoState& sso = *m_sso;
    TraceWrite("WrapperPkcs11 - Update soft tokens ...");
    // A null path means that the client is leaving: its id is taken out of each record, and a slot
    // goes when its last client has gone. If two clients share a token, the first to leave changes
    // only the record.
    if (!configPath)
    {
        for (auto it = sso.softTokens.begin(); it != sso.softTokens.end();)
        {
            if (it->clients.erase(processId))
                TraceWrite("WrapperPkcs11 - Unregister '%s' for process %d", it->path.c_str(),
                           static_cast<int>(processId));
            if (it->clients.empty())
            {
                C_RemoveExternalSlot(it->slotId);
                TraceWrite("WrapperPkcs11 - Removed '%s'", it->path.c_str());
                it = sso.softTokens.erase(it);
            }
            else
                ++it;
        }
    }
    else if (SsoClientFileAllowed(configPath))
    {
        CConfig config;
        if (config.Open(0, configPath) == CKR_OK)
        {
            char path[260];
            // Positions are read from 1 upwards and end at the first one not found, or after 999.
            for (int position = 1;
                 position < 1000 && HelperGetSoftTokenPosition(config, position, path, sizeof path);
                 ++position)
            {
                // Paths are compared without regard to case, so two clients that spell a path
                // differently in case share one slot.
                auto record = std::find_if(sso.softTokens.begin(), sso.softTokens.end(),
                                           [&](const SsoState::SoftTokenRecord& r)
                                           { return strcasecmp(r.path.c_str(), path) == 0; });
                if (record == sso.softTokens.end())
                {
                    ExternalSlotDescriptor descriptor{};
                    descriptor.kind = 1;
                    std::snprintf(descriptor.path, sizeof descriptor.path, "%s", path);
                    CK_SLOT_ID slot = 0;
                    CK_ULONG count = 0;
                    // A token that cannot be added gets no record, and the loop goes on with the
                    // next position.
                    if (C_AddExternalSlot(&descriptor, &slot, &count) != CKR_OK)
                        continue;
                    sso.softTokens.push_back({path, slot, {}});
                    // push_back may move the vector's storage and make the old iterator invalid,
                    // so it is taken anew.
                    record = sso.softTokens.end() - 1;
                    TraceWrite("WrapperPkcs11 - Added '%s'", path);
                }
                // clients is a set: second is true only for an id that was not yet in it, so
                // repeated updates neither count a client twice nor trace it again.
                if (record->clients.insert(processId).second)
                    TraceWrite("WrapperPkcs11 - Register '%s' for process %d", path,
                               static_cast<int>(processId));
            }
            config.Close(true);
        }
    }
    // Runs in both cases, for leaving and for updating clients: a token whose file is gone loses
    // its slot even while clients are still registered for it.
    for (auto it = sso.softTokens.begin(); it != sso.softTokens.end();)
    {
        struct stat info;
        if (stat(it->path.c_str(), &info) == 0)
        {
            ++it;
            continue;
        }
        C_RemoveExternalSlot(it->slotId);
        TraceWrite("WrapperPkcs11 - Removed non-existing '%s'", it->path.c_str());
        it = sso.softTokens.erase(it);
    }
    TraceWrite("WrapperPkcs11 - Update soft tokens ... done");
}

// Hides from one client the soft-token slots that only other clients registered. Slots without a
// soft-token record, such as card readers, stay in the list.
void CWrapperPkcs11::SsoFilterSlots(uint64_t processId, CK_SLOT_ID* list, CK_ULONG* count)
{
    for (const SsoState::SoftTokenRecord& record : m_sso->softTokens)
    {
        if (record.clients.count(processId))
            continue;
        for (CK_ULONG i = 0; i < *count; ++i)
            if (list[i] == record.slotId)
            {
                // Closes the gap in place and keeps the order: from 1, 4, 7 with 4 hidden, one
                // item moves up and the count becomes 2. The ranges may overlap, hence memmove.
                std::memmove(list + i, list + i + 1, (*count - i - 1) * sizeof *list);
                --*count;
                break;
            }
    }
}

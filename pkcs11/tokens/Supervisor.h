// The one reader and slot manager of the module, created and owned by
// CryptoKi.  It keeps up to 32 reader positions, each served by a HandlerSC
// that owns the position's reader, and the three slot ids 3p+1 to 3p+3 of
// position p.  A polling thread lists the readers, adds and removes
// positions, asks every handler whether its card came or went, and reports
// what changed to CryptoKi as slot events.  Applications add their own
// readers through C_AddExternalSlot.  The Supervisor also reads the reader
// and card settings at initialisation, carries a login over to the slots
// that show the same token, and logs a reader's slots off after a reset.
//
// Lock order: the CryptoKi lock, then the Supervisor lock (which every
// HandlerSC takes first), then a handler lock, then a reader's own lock.
// The Supervisor never calls into CryptoKi while it holds its own lock.
//
// A removed handler waits on the delete list for its delay and is freed
// only once no caller holds it.  A polling thread that does not end within
// ShutdownWait is not killed: it is left running and the Supervisor keeps
// everything it uses.
//
// Trace lines begin "Supervisor - ".
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/tokens/SlotIds.h"
#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CConfig;
class CSettingsReader;
class HandlerSC;

// Where the Supervisor's slot events go; CryptoKi::Global() unless a test
// gives its own.
class SupervisorEvents
{
public:
    virtual ~SupervisorEvents() = default;
    virtual CK_RV InsertSlot(CK_SLOT_ID id, HandlerSC* handler) = 0;
    virtual CK_RV SignalSlotEvent(CK_SLOT_ID id, bool keepSessions) = 0;
    virtual CK_RV RemoveSlot(CK_SLOT_ID id) = 0;
    // Threads running the detection step of C_GetSlotList.
    virtual int DetectingThreads() = 0;
};

// Lists the reader names as a multi-string (ReaderListNames).
typedef CK_RV (*SupervisorReaderLister)(char* buffer, uint64_t* size);

class Supervisor
{
public:
    explicit Supervisor(SupervisorEvents* events = nullptr);
    ~Supervisor();

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Reads the reader, card and profile settings, runs the first reader and
    // card detection and starts the polling thread.  Once; true when the
    // Supervisor is initialised afterwards.
    bool Initialize(CConfig* config, bool externalOnly, bool externCacheUpdate);
    // Stops the polling thread and deletes the reader handlers; called by
    // CryptoKi::Finalize without the CryptoKi lock.
    void Finalize();
    // C_Reinitialize: the PC/SC contexts are released and the readers
    // detected again.
    void Reinitialize();
    // mode 0 countdown-driven, 1 verbose (C_Reinitialize), 2 the polling
    // thread or C_GetSlotList.  Ends by sending the slot events; true when a
    // position was added or removed.  A mode-2 call whose reader listing is
    // that of the last detection, with no position, event or reader
    // connection changed since, would change nothing: it returns false
    // without waiting for the lock, which a card operation on any reader
    // may hold for long.
    bool DetectReaders(int mode);
    void DetectCards();
    void DetectCard(int position, bool force);
    // Reports pending events to CryptoKi, insertions before removals, slots
    // in ascending order.
    void SendEvents();
    // Places an external reader (descriptor kind 0 or 2) at a free position;
    // true when added, with the first slot id and the number of its slots
    // (1 plus the other slots that hold a card).
    bool AddExternalReader(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* firstSlot, CK_ULONG* count);
    // Removes the position of a reader slot id (1 to 96); true when removed.
    bool RemoveExternalReader(CK_SLOT_ID slotId);
    // Carries the login state of a slot over to the slots at the same place
    // in the other positions whose token has the same cache id.
    void UpdateLoginStatus(CK_SLOT_ID slotId);
    // Logs off every slot of the readers with that name.
    void SmartCardReset(const char* readerName);
    // The token data of the readers with that name is read again.
    void SetExternUpdated(const char* readerName);
    // The handler of the slot's position, marked in use; null when not
    // initialised, stopping, no handler, or in use (then busy is set).
    HandlerSC* AcquireHandler(CK_SLOT_ID slotId, std::string* readerName = nullptr, bool* busy = nullptr);
    void ReleaseHandler(HandlerSC* handler);
    // Asks the polling thread for a reader detection at its next tick.
    void RequestReaderVerify() { m_verifyRequest = 1; }

    bool IsInitialized() const { return m_initialized != 0; }
    bool IsExternalOnly() const { return m_externalOnly != 0; }
    bool IsVerifyRequested() const { return m_verifyRequest != 0; }
    // Milliseconds between polls; 0 when no polling thread runs, so that
    // CryptoKi detects on demand.
    uint64_t PollInterval() const { return m_pollThreadRunning ? m_poll : 0; }
    // False when a polling thread outlived Finalize: the Supervisor must
    // then stay alive.
    bool MayDelete() const { return !m_keepAlive || m_threadDone; }
    bool PollThreadEnded() const { return m_threadDone; }
    CCritical& Lock() { return m_lock; }

    // ---- For tests ----------------------------------------------------------
    void SetReaderListerForTests(SupervisorReaderLister lister) { m_lister = lister; }
    uint64_t Countdown() const { return m_countdown; }
    uint64_t ShutdownWait() const { return m_shutdownWait; }
    // The name of a position, empty when free.
    std::string PositionName(int position);
    HandlerSC* PositionHandler(int position);
    // Handlers removed but not yet freed.
    int DeleteListLength();

private:
    struct DeleteNode
    {
        uint64_t expiry;
        int position;
        HandlerSC* handler;
        char* name;
        uint32_t holders;
        DeleteNode* next;
    };
    struct SlotEvents
    {
        uint8_t cardPending;
        uint8_t cardPresent;
        uint8_t readerPending;
        uint8_t readerPresent;
    };

    // The steps of Initialize.  Reads the settings of the Supervisor and of
    // the layers below it; takes the lock itself (Initialize holds none).
    void ReadSettings(CConfig* config, const CSettingsReader& settings, bool externalOnly,
                      bool externCacheUpdate);
    // Traces the settings read, one line each.
    void TraceSettings(const CSettingsReader& settings, bool externCacheUpdate) const;
    // The first reader and card detection, then the polling thread; false
    // when the thread could not be started.
    bool DetectAndStartPolling();
    void PollThread();
    bool NextFreePosition(int* position);
    bool AddHandler(const char* name, class CReader* reader, int position);
    void RemoveHandler(int position, uint64_t delay, bool quiet = false);
    void PurgeDeleteList(bool all);
    bool IsReaderAllowed(const char* name) const;
    uint64_t FullCountdown() const;
    // Counts a change of a position or of a slot's pending events; under
    // the lock.
    void NoteChange() { m_changes.fetch_add(1); }
    // The reader names into buffer (size in/out), under the listing lock;
    // a failure gives no names.
    void ListReaders(char* buffer, uint64_t* size);
    // True when a detection now would find what the last settled one found
    // (see DetectReaders); takes only the listing lock.
    bool SameAsSettled();

    // Read by the polling thread and by callers without the lock.
    std::atomic<uint8_t> m_initialized{0};
    CCritical m_lock;
    SupervisorEvents* m_events;
    uint8_t m_storedState[SLOT_READER_POSITIONS * 3] = {};
    HandlerSC* m_handlers[SLOT_READER_POSITIONS] = {};
    char* m_names[SLOT_READER_POSITIONS] = {};
    uint64_t m_countdown = 60;
    uint64_t m_detect = 60;
    uint64_t m_poll = 333;
    uint64_t m_shutdownWait = 1500;
    std::thread m_thread;
    std::atomic<bool> m_threadDone{true};
    bool m_pollThreadRunning = false;
    bool m_keepAlive = false;
    std::atomic<uint8_t> m_paused{0};
    std::atomic<uint8_t> m_stop{0};
    DeleteNode* m_deleteList = nullptr;
    std::atomic<uint8_t> m_verifyRequest{0};
    uint8_t m_externalOnly = 0;
    SlotEvents m_eventTable[SLOT_READER_POSITIONS * 3] = {};
    // Callers holding a position's handler (AcquireHandler, or the position
    // being built).
    uint32_t m_inUse[SLOT_READER_POSITIONS] = {};
    uint8_t m_reuseSlotId = 0;
    uint64_t m_nextPosition = 0;
    uint64_t m_detectCalls = 0;
    uint8_t m_allowRemoval = 0;
    bool m_pcscEnabled = false;
    std::string m_accepted;
    std::string m_denied;
    SupervisorReaderLister m_lister = nullptr;
    // Bumped by NoteChange.
    std::atomic<uint64_t> m_changes{0};
    // The listing lock serialises the reader listings and guards the
    // settled record: the listing of the last detection that added and
    // removed nothing, tried no reader in vain and left no event pending,
    // with the change count and ReaderConnectionChanges of then.  Nothing
    // else is locked while it is held; it comes after the Supervisor lock.
    CCritical m_listLock;
    bool m_settled = false;
    std::string m_settledNames;
    uint64_t m_settledChanges = 0;
    uint64_t m_settledConnections = 0;
};

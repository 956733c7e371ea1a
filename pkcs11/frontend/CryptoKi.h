// The one process-wide core of the module behind the C_* exports: the slot
// table with its filler ("empty") slots, the slot events of
// C_WaitForSlotEvent, the notification callbacks of the sessions, the
// mechanism policy, the settings read at initialisation and the Supervisor
// that watches the readers.  Every export that names a slot reaches its Slot
// through CryptoKi.
//
// The record is zero at load and lives from Initialize to Finalize.  Its
// lock (recursive) guards the whole record; it and the slot event are made
// when the module loads and kept for the module's lifetime, so that a thread
// still waking from C_WaitForSlotEvent after Finalize never meets freed
// memory.  The record itself has no destructor: a module unloaded while
// initialised is finalised by its unload entry first.
//
// Slot ids: readers 1 to 96 (position p has 3p+1 to 3p+3), loaded tokens 97
// to 99, soft, local and session tokens 100 and up, filler ids 1 to N and 100
// to 99 + N answered by the shared empty slot (999).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>

class CConfig;
class CCritical;
class CStoreObject;
class CStoreSession;
class HandlerSC;
class MechanismPolicy;
class Session;
class Slot;
class Supervisor;

// Settings read by CryptoKi::Initialize.
struct CryptoKiSettings
{
    bool verifyAlgorithms = false;
    bool detectNewSlots = true;
    bool updateSlotsForEvent = false;
    bool logoutAtLastSession = false;
    bool separateThreadSearch = false;
    bool logonApplication = false;
    bool singlePin = false;
    bool autoRepair = false;
    bool softTokenIgnore = false;
    bool smartCardIgnore = false;
    bool softTokenDefault = false;
    bool systemUseAll = true;
    // Bit 0: C_WaitForSlotEvent checks the soft tokens; bit 1: C_GetSlotList.
    uint8_t softTokenEvents = 0;
    // Number N of filler ids of each kind (at most 16).
    CK_ULONG emptySlots = 0;
    char friendlyName[256] = {};
};

class CryptoKi
{
public:
    static constexpr size_t kMaxSlots = 100;
    static constexpr size_t kNotifyEntries = 256;
    static constexpr CK_ULONG kMaxEmptySlots = 16;
    static constexpr CK_SLOT_ID kFirstSoftId = 100;
    // Seconds a removed slot stays valid for callers that still hold it.
    static constexpr int64_t kRemovedSlotLifetime = 600;

    constexpr CryptoKi() = default;

    // The record of the process.
    static CryptoKi& Global();

    // ---- Life -----------------------------------------------------------

    // Builds the record, reads the settings and inserts the slots;
    // CKR_CRYPTOKI_ALREADY_INITIALIZED when initialised.  After a failure
    // the record is taken down again.
    CK_RV Initialize(const CK_C_INITIALIZE_ARGS* args);
    // Re-reads the tokens of one slot (0 = all; softOnly: ids of 100 and
    // up) and, unless softOnly, the readers.
    CK_RV Reinitialize(CK_SLOT_ID filter, bool softOnly);
    // Ends everything, waking the threads that wait for slot events; always 0.
    CK_RV Finalize();
    // Makes the lock and the slot event (at module load).
    void CreateModuleResources();
    // Frees the lock and the slot event (at module unload, finalised).
    void ReleaseModuleResources();
    // In a forked child: the parent's record is left behind unfreed (its
    // threads do not exist here, and its locks may stay held by them for
    // good) and an empty record with fresh module resources replaces it.
    void ForgetParentState();

    bool IsInitialized() const { return m_initialized.load(); }
    CCritical& Lock();

    // ---- Slots ------------------------------------------------------------

    // Slot ids in the PKCS#11 way: a null list gives the count; a short list
    // CKR_BUFFER_TOO_SMALL with the full count.
    CK_RV GetSlotList(bool tokenPresent, CK_SLOT_ID* list, CK_ULONG* count);
    // The slot of an id, the empty slot for a filler id, or null.
    Slot* FindSlot(CK_SLOT_ID id);
    // Closes every session of the slot; CKR_SLOT_ID_INVALID for an unknown id.
    CK_RV CloseAllSessions(CK_SLOT_ID id);
    // Inserts a reader slot served by the handler (called by the Supervisor).
    CK_RV InsertSlot(CK_SLOT_ID id, HandlerSC* handler);
    // Removes a slot (it stays valid for kRemovedSlotLifetime seconds);
    // CKR_FUNCTION_FAILED when no slot has the id.
    CK_RV RemoveSlot(CK_SLOT_ID id);
    // Inserts a soft (".tkn"), local (other path) or session (no path)
    // token slot; 0 also when nothing could be inserted (id then 0),
    // CKR_FUNCTION_FAILED when a slot already serves the file.
    CK_RV InsertSoftToken(const char* path, CConfig* config, CK_SLOT_ID* id);
    // Inserts the files registered in the soft-token section of the
    // configuration that no slot serves yet (with signal each new slot gets
    // a slot event), then with "SoftToken" Default the default local
    // token.  The result of the last insertion.
    CK_RV InsertSoftTokens(CConfig* config, bool signal);
    // For a process running as the user "SYSTEM" (with SystemUseAll): the
    // soft tokens registered in the configuration of every user; always 0.
    CK_RV InsertSystemSoftTokens(CConfig* config);
    // The tokens of the "LoadedToken" entries at ids 97 to 99; always 0.
    CK_RV InsertLoadedTokens(CConfig* config);
    // Builds the shared empty slot; always 0.
    CK_RV InsertEmptySlot();
    // True when soft-token files or their registrations changed since the
    // last check; the soft slots have then been re-read.  Takes the lock
    // itself, and re-reads only after releasing it.
    bool CheckSoftTokens();
    // Registers the token files of the soft-token folder that no position
    // of the local configuration names.
    void RepairSoftTokens();
    // Adds an external reader (kind 0 or 2) or a soft-token file (kind 1).
    CK_RV AddExternalSlot(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* id, CK_ULONG* count);

    // ---- Sessions -----------------------------------------------------------

    static constexpr CK_ULONG kFirstSessionHandle = 1;
    static constexpr CK_ULONG kLastSessionHandle = 256;
    static constexpr CK_ULONG kFirstSessionObject = 1;
    static constexpr CK_ULONG kLastSessionObject = 128;

    // Opens a session on a slot ("CryptoKi - Invalid slot id (%d)",
    // CKR_SLOT_ID_INVALID; CKR_SESSION_COUNT when the store is full) and
    // registers its notification callback when a table entry is free.
    CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE* handle);
    // Removes a session (it is deleted when no call holds it any longer);
    // CKR_SESSION_HANDLE_INVALID when unknown.  With LogoutAtLastSession the
    // last session of a logged-in slot logs the slot out first.
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    // C_InitToken runs only on a slot without sessions: CKR_SESSION_EXISTS
    // while any session of the process is open on it; else the slot is
    // marked so that no session opens until EndTokenInit.
    CK_RV BeginTokenInit(CK_SLOT_ID id);
    void EndTokenInit(CK_SLOT_ID id);
    // The session of a handle with one more reference, or null; every
    // success is matched by one ReleaseSession.
    Session* GetSession(CK_SESSION_HANDLE handle);
    void ReleaseSession(CK_SESSION_HANDLE handle);
    // The store of all session objects (null while not initialised).
    CStoreObject* ObjectStore() const { return m_objects; }

    // ---- Events -------------------------------------------------------------

    // Flags a slot event; without keepSessions the slot's sessions are
    // closed and the notification callbacks told first.
    CK_RV SignalSlotEvent(CK_SLOT_ID id, bool keepSessions);
    // Flags a slot event from a thread that may hold a session's lock (a
    // token announcing a change of its objects from inside a session's
    // call): the CryptoKi lock comes before a session's, so the event is
    // noted without it and taken into the slot flags by C_WaitForSlotEvent.
    CK_RV PostSlotEvent(CK_SLOT_ID id);
    // Returns the slot of a pending event, CKR_NO_EVENT with CKF_DONT_BLOCK
    // when none is pending, else waits (without any lock) for one.
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
    // Remembers a session's notification callback; false when the table is
    // full (the session then opens without one).
    bool RegisterNotify(CK_SESSION_HANDLE session, CK_SLOT_ID slotId, CK_NOTIFY notify, void* application);

    // ---- Information ----------------------------------------------------------

    // The library information (blank-padded texts, versions 2.11 and 6.9).
    void GetInfo(CK_INFO* info);
    // The mechanism policy's answer; without a policy every named mechanism
    // passes.
    bool IsMechanismAllowed(CK_MECHANISM_TYPE type);
    // Replaces the mechanism policy lists (tests and tools).
    void SetMechanismPolicy(const char* allow, const char* deny);
    const CryptoKiSettings& Settings() const { return m_settings; }
    // The Supervisor while initialised, else null.
    Supervisor* GetSupervisor() const { return m_supervisor; }
    // Threads waiting inside WaitForSlotEvent.
    int WaitingCount() const { return m_waiting.load(); }
    // Threads waiting inside WaitForSlotEvent or inside the detection of
    // GetSlotList.
    int BusyCount() const { return m_waiting.load() + m_listing.load(); }

private:
    struct NotifyEntry
    {
        CK_SESSION_HANDLE session;
        CK_SLOT_ID slotId;
        CK_NOTIFY notify;
        void* application;
    };
    struct RemovedSlot
    {
        int64_t expiry;
        Slot* slot;
        RemovedSlot* next;
    };
    class SlotEvent;

    SlotEvent& Event();
    // Signals the slot event (manual reset: it stays set until reset).
    void SetEvent();
    // Resets the slot event unless a thread waits on it.
    void ResetEventIfIdle();
    void FillLibraryInfo();
    void ReadSettings(CConfig* config);
    void SeedRandomPool();
    CK_RV LoadSlots(const CK_C_INITIALIZE_ARGS* args, CConfig* config);
    // Frees the tables and slots (the lock held).
    void FreeRecord();
    void PurgeRemovedSlots(bool all);
    // Table position of a slot id, or -1.
    int PositionOf(CK_SLOT_ID id) const;
    // First free table position, or -1.
    int FreePosition() const;
    // Number of table entries of the reader kind (below 100) or soft kind.
    CK_ULONG CountKind(bool softKind) const;
    // The slot that serves a soft-token file (letter case ignored), or null.
    Slot* FindSoftTokenFile(const char* path) const;
    // The C_Reinitialize requests of the process environment: the names
    // listed in "DeleteSoftToken" and "NewSoftToken".
    void ServeSoftTokenRequests(const char* variable, bool add);
    // First position below limit with a pending event, or -1.
    int FirstEvent(size_t limit) const;
    // Moves the events of PostSlotEvent into the slot flags (the lock held).
    void TakePostedEvents();
    // Removes the entry at a position, moving the later entries down.
    void RemoveAt(int position);
    // Removes every session of a slot; with dropNotify their notification
    // entries go too (SignalSlotEvent keeps them until it has called them).
    CK_RV CloseSlotSessions(CK_SLOT_ID id, bool dropNotify);
    // Frees the notification entry of a session that is gone, so that its
    // callback is never called for a closed (or reused) handle.
    void DropNotify(CK_SESSION_HANDLE session);

    std::atomic<bool> m_initialized{false};
    std::atomic<CCritical*> m_lock{nullptr};
    std::atomic<SlotEvent*> m_event{nullptr};
    CK_INFO m_info{};
    MechanismPolicy* m_policy = nullptr;
    Slot** m_slots = nullptr;
    uint8_t* m_eventFlags = nullptr;
    NotifyEntry* m_notify = nullptr;
    RemovedSlot* m_removed = nullptr;
    Slot* m_emptySlot = nullptr;
    CryptoKiSettings m_settings{};
    CK_ULONG m_softCounter = 0;
    // Modification time of the local configuration file at the last
    // CheckSoftTokens (0: none seen).
    uint32_t m_softConfigTime = 0;
    // Threads waiting for a slot event: the last of them to leave resets
    // the event.
    std::atomic<int> m_waiting{0};
    // Threads inside the detection of GetSlotList, which Finalize waits for.
    // Kept apart from the waiters: counted with them, a lister made the
    // last waiter of an event look like one of several, or the other way
    // round, so that an event was reset under waiters that had not seen it.
    std::atomic<int> m_listing{0};
    // The slot ids of PostSlotEvent not yet taken (0: free entry), and
    // whether one found no free entry (every slot then has an event).
    std::atomic<CK_SLOT_ID> m_posted[kMaxSlots]{};
    std::atomic<bool> m_postedOverflow{false};
    Supervisor* m_supervisor = nullptr;
    CStoreObject* m_objects = nullptr;
    CStoreSession* m_sessions = nullptr;
};

// The one reader and slot manager of the module, created and owned by
// CryptoKi.  It keeps up to 32 reader positions, each served by a HandlerSC
// and the three slot ids of its position, and reports readers and cards that
// come and go to CryptoKi as slot events.
//
// This build has no reader layer yet: the Supervisor runs as in external-only
// mode, with no reader detected or polled, and external readers cannot be
// added.  Every operation keeps its contract, so CryptoKi works unchanged
// when readers arrive.
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/tokens/SlotIds.h"
#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>

class CConfig;
class HandlerSC;

class Supervisor
{
public:
    Supervisor();
    ~Supervisor();

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Reads the reader settings and runs the first detection (which inserts
    // reader slots through CryptoKi::InsertSlot on the calling thread).
    // True when the Supervisor is initialised afterwards.
    bool Initialize(CConfig* config, bool externalOnly, bool externCacheUpdate);
    // Stops polling and deletes the reader handlers; called by
    // CryptoKi::Finalize without the CryptoKi lock.
    void Finalize();
    // mode 0 at start, 1 from CryptoKi::Reinitialize, 2 from C_GetSlotList.
    // Ends by sending the slot events; true when readers were added or
    // removed.
    bool DetectReaders(int mode);
    // Detects the card of every reader position and sends the slot events.
    void DetectCards();
    // Reports pending reader and card events to CryptoKi, after releasing
    // the Supervisor lock.
    void SendEvents();
    // Places an external reader (descriptor kind 0 or 2) at a free position;
    // true when slots were made, with the first slot id and their count.
    bool AddExternalReader(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* firstSlot, CK_ULONG* count);
    // Removes the reader of a reader slot id (1 to 96); true when removed.
    bool RemoveExternalReader(CK_SLOT_ID slotId);
    // Logs off every slot of the readers with that name.
    void SmartCardReset(const char* readerName);
    // Runs the configured logon or logoff actions after a login change.
    void UpdateLoginStatus(CK_SLOT_ID slotId);
    // Asks the polling thread for a reader detection at its next tick.
    void RequestReaderVerify() { m_verifyRequest = 1; }

    bool IsInitialized() const { return m_initialized != 0; }
    bool IsExternalOnly() const { return m_externalOnly != 0; }
    bool IsVerifyRequested() const { return m_verifyRequest != 0; }
    // Milliseconds between polls; 0 when no polling thread runs, so that
    // CryptoKi detects on demand.
    uint64_t PollInterval() const { return m_pollThreadRunning ? m_poll : 0; }
    CCritical& Lock() { return m_lock; }

private:
    uint8_t m_initialized = 0;
    CCritical m_lock;
    uint8_t m_externalOnly = 0;
    uint8_t m_externCacheUpdate = 0;
    uint8_t m_stopping = 0;
    bool m_pollThreadRunning = false;
    uint64_t m_poll = 333;
    std::atomic<uint8_t> m_verifyRequest{0};
    // Reader positions: the handler (owned) and the name it was listed by.
    HandlerSC* m_handlers[SLOT_READER_POSITIONS] = {};
    char* m_names[SLOT_READER_POSITIONS] = {};
};

// The process-wide state of the PC/SC layer, shared by its source files
// (binding, wrappers, reader list and notification thread, error names).
// Nothing outside pkcs11/readers/Pcsc*.cpp includes it.
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/readers/PcscService.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Binding table positions.
enum PcscEntry
{
    PCSC_ESTABLISH_CONTEXT,
    PCSC_RELEASE_CONTEXT,
    PCSC_LIST_READERS,
    PCSC_GET_STATUS_CHANGE,
    PCSC_CONNECT,
    PCSC_RECONNECT,
    PCSC_DISCONNECT,
    PCSC_BEGIN_TRANSACTION,
    PCSC_END_TRANSACTION,
    PCSC_STATUS,
    PCSC_TRANSMIT,
    PCSC_GET_ATTRIB,
    PCSC_CONTROL,
    PCSC_CANCEL,
    PCSC_GET_TRANSMIT_COUNT,
    PCSC_GET_READER_DEVICE_INSTANCE_ID,
    PCSC_LIST_CARDS,
    PCSC_ACCESS_STARTED_EVENT,
    PCSC_RELEASE_STARTED_EVENT,
    PCSC_ENTRY_COUNT
};
// Entries below this position are required.
constexpr int kPcscRequiredEntries = 11;

struct PcscState
{
    // Load count and binding; changed only by PcscLoad and PcscUnload under
    // loaderLock, which the front end serialises with every other use.
    CCritical loaderLock;
    void* library = nullptr;
    uint64_t users = 0;
    // A failed load keeps PC/SC off until the process ends.
    bool loadFailed = false;
    std::atomic<void*> entries[PCSC_ENTRY_COUNT] = {};
    // pcsc-lite's error texts (pcsc_stringify_error), when the library has
    // them.
    std::atomic<void*> errorText{nullptr};
    // pcsc-lite's send PCI objects g_rgSCardT0Pci and g_rgSCardT1Pci, when
    // the library exports them.
    std::atomic<void*> sendPciT0{nullptr};
    std::atomic<void*> sendPciT1{nullptr};

    // Settings; written by PcscLoadConfiguration under settingsLock.  The
    // values the wrappers read at every call are atomic copies.
    std::mutex settingsLock;
    PcscSettings settings;
    std::atomic<bool> callTrace{false};
    // The file PC/SC calls are traced into; empty: the ordinary target.
    std::string callTraceFile;
    std::mutex callTraceLock;
    // The card-access lock (UseCritical bit 0), null when off.
    std::atomic<CCritical*> cardAccess{nullptr};

    // The list and shared contexts, 0 = none.
    std::mutex contextLock;
    SCARDCONTEXT listContext = 0;
    SCARDCONTEXT sharedContext = 0;

    // The cached reader list, absent until one has been read.
    CCritical cacheLock;
    CBuffer cache;
    bool cacheValid = false;

    // The notification thread.
    std::thread notifyThread;
    std::atomic<bool> notifyRunning{false};
    std::atomic<bool> notifyStop{false};
    std::mutex notifyMutex;
    std::condition_variable notifyWake;
};

PcscState& Pcsc();

// The bound entry point of a position as its function type; null when
// unbound.
template <typename F> F PcscBound(PcscEntry entry)
{
    return reinterpret_cast<F>(Pcsc().entries[entry].load());
}

// True for the invalid marker (all bits set in the low 32 bits).
inline bool PcscIsInvalidHandle(uint64_t handle)
{
    return (handle & 0xFFFFFFFFull) == 0xFFFFFFFFull;
}

// A copy of the settings (under the settings lock).
PcscSettings PcscSettingsCopy();
// Whether the layer is enabled and loaded without failure.
bool PcscUsable();

// Starts the notification thread when it does not run; stops it (cancelling
// its status wait) and waits for its end.
void PcscStartNotification();
void PcscStopNotification();
// Forgets the cached list.
void PcscDeleteReaderList();

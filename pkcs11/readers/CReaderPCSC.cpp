// The PC/SC reader: contexts, card sessions, APDU exchange and presence.
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PinPadWords.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Marks an unset context or card handle. IsNone is the matching test and should be used instead of
// comparing with this constant, because it looks at the low 32 bits alone.
constexpr SCARDHANDLE kNoHandle = static_cast<SCARDHANDLE>(~static_cast<uint64_t>(0));
// The system's invalid-handle error, which some services answer for a
// handle of a restarted service.
constexpr LONG kInvalidHandleError = 6;
// Longest name a named lock takes (CCritical keeps 63 characters).
constexpr size_t kLockNameMax = 63;

// Compares just the low 32 bits, so the unset mark is recognised whether a handle type is 32 or 64
// bits wide or the value was widened on the way: 0xFFFFFFFF and 0xFFFFFFFFFFFFFFFF both count as
// none, 0 does not.
bool IsNone(uint64_t handle)
{
    return (handle & 0xFFFFFFFFull) == 0xFFFFFFFFull;
}

void RealSleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The waits between connect attempts and between key polls go through this pointer, so a test can
// replace them. It is atomic because readers on several threads load it.
std::atomic<void (*)(uint32_t)> g_sleep{&RealSleep};

uint64_t RealClock()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::atomic<uint64_t (*)()> g_clock{&RealClock};
// When the last large recovery happened, plus 3 s (ms of g_clock); 0: none
// yet.  Process-wide and unguarded: a race only changes which recovery runs.
std::atomic<uint64_t> g_recoveryTime{0};
// A state validation that cannot work with the settings is switched off for
// the process.
std::atomic<bool> g_validationOff{false};

// pcsc-lite's control code of the feature request: its control codes are
// 0x42000000 + n (SCARD_CTL_CODE), and this one is n = 3400.
constexpr DWORD kGetFeatureRequest = 0x42000000 + 3400;
// PIN-pad feature tags.
enum PinPadFeature : unsigned
{
    kVerifyStart = 1,
    kVerifyFinish = 2,
    kModifyStart = 3,
    kModifyFinish = 4,
    kGetKeyPressed = 5,
    kVerifyDirect = 6,
    kModifyDirect = 7,
};
// Key codes of GET_KEY_PRESSED.
constexpr uint8_t kKeyEnter = 0x0D;
constexpr uint8_t kKeyEnterAlt = 0x0E;
// The reader reports that a digit was pressed, with the same code for each one, so the host can
// count digits but does not learn them.
constexpr uint8_t kKeyDigit = 0x2B;
constexpr uint8_t kKeyBackspace = 0x08;
constexpr uint8_t kKeyClear = 0x0A;
constexpr uint8_t kKeyCancel = 0x1B;
constexpr uint8_t kKeyTimeout = 0x40;
// Passed as the entry count to ReportPinPadProgress to remove the progress values. Real counts go
// no higher than 3, so the two cannot be confused.
constexpr uint32_t kProgressClosed = 0xFFFFFFFFu;

void PutLittle16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLittle32(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Holds the text buffer for one trace call. In ErrorText(rv).text the temporary lives until the
// end of the full expression, so the pointer is valid for the call it is passed to and must not be
// stored.
struct ErrorText
{
    explicit ErrorText(LONG code) { PcscErrorName(code, text, sizeof text); }
    char text[160];
};

// FNV-1a of a text, to keep a shortened lock name distinct per reader.
uint32_t NameHash(const std::string& text)
{
    // Unsigned 32-bit arithmetic wraps here by design. Processes that share a reader must compute
    // the same value, since the hash becomes part of the system-wide lock name; changing it would
    // split them onto different locks.
    uint32_t hash = 2166136261u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

} // namespace

// The per-reader system-wide lock.  The named mutex belongs to the thread
// that waited for it, so one keeper thread takes and releases it for every
// caller; Acquire and Release return when the keeper has done so.
class CReaderAtomicLock
{
public:
    explicit CReaderAtomicLock(const std::string& name) : m_lock(name.c_str()), m_name(name)
    {
        // Started in the constructor body, when the mutex, the condition variable and the flags
        // that Keep() uses have been constructed.
        m_keeper = std::thread([this] { Keep(); });
    }
    ~CReaderAtomicLock()
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        // The join must come before the members are destroyed, because the keeper still uses them
        // and itself releases a lock that is held at that moment.
        m_keeper.join();
    }
    CReaderAtomicLock(const CReaderAtomicLock&) = delete;
    CReaderAtomicLock& operator=(const CReaderAtomicLock&) = delete;

    // True when the lock is held afterwards.
    bool Acquire() { return Request(true); }
    void Release() { Request(false); }
    bool Held() const { return m_held.load(); }
    const std::string& Name() const { return m_name; }

private:
    bool Request(bool take)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        // The lock is not counted. A second Acquire while it is held returns true at once, and a
        // single Release then frees it for both callers. A Release without a held lock returns
        // without waking the keeper.
        if (m_held.load() == take)
            return m_held.load();
        m_want = take;
        m_pending = true;
        // The keeper and the callers wait on the same condition variable with different
        // predicates, so notify_all is needed: notify_one could wake a waiter whose predicate is
        // still false and lose the signal.
        m_wake.notify_all();
        m_wake.wait(hold, [this] { return !m_pending; });
        return m_held.load();
    }

    void Keep()
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        for (;;)
        {
            m_wake.wait(hold, [this] { return m_pending || m_stop; });
            if (m_pending)
            {
                // The wish is copied while m_mutex is held, because the mutex is given up for the
                // system call below and m_want may change meanwhile.
                const bool take = m_want;
                // The wait may block for another process's session.
                hold.unlock();
                bool held;
                if (take)
                {
                    const CK_RV rv = m_lock.Lock();
                    // An abandoned mutex (its last holder ended) is held too.
                    held = rv == CKR_OK ||
                           (rv == CKR_DEVICE_ERROR && m_lock.Unlock() == CKR_OK && m_lock.Lock() == CKR_OK);
                }
                else
                {
                    m_lock.Unlock();
                    held = false;
                }
                hold.lock();
                // The result is stored before m_pending is cleared, both under m_mutex, so a
                // caller whose wait ends reads the outcome of the request and not the earlier
                // state.
                m_held = held;
                m_pending = false;
                m_wake.notify_all();
            }
            // Checked after a pending request has been served, so a caller waiting in Request is
            // answered before the thread ends. The unlock has to happen on this thread, as it is
            // the one that owns the named mutex.
            if (m_stop)
            {
                if (m_held.load())
                    m_lock.Unlock();
                m_held = false;
                return;
            }
        }
    }

    CCritical m_lock;
    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_want = false;
    bool m_pending = false;
    bool m_stop = false;
    std::atomic<bool> m_held{false};
    std::thread m_keeper;
};

namespace
{

// Holds the atomic lock for a scope unless it is handed on: every path that
// does not hand it on releases it.
class AtomicLockHold
{
public:
    explicit AtomicLockHold(CReaderAtomicLock* lock) : m_lock(lock)
    {
        // A failed Acquire is not reported to the scope's user: the work goes on without the lock,
        // and the destructor then finds nothing held and releases nothing.
        if (m_lock && m_lock->Acquire())
            TraceWrite("PCSC - Atomic lock '%s' activated", m_lock->Name().c_str());
    }
    ~AtomicLockHold()
    {
        if (m_lock && m_lock->Held())
        {
            m_lock->Release();
            TraceWrite("PCSC - Atomic lock '%s' released", m_lock->Name().c_str());
        }
    }
    AtomicLockHold(const AtomicLockHold&) = delete;
    AtomicLockHold& operator=(const AtomicLockHold&) = delete;
    // The session keeps the lock; EndSession releases it.
    void Keep() { m_lock = nullptr; }

private:
    CReaderAtomicLock* m_lock;
};

} // namespace

CReaderPCSC::CReaderPCSC(const char* name)
    : m_cardContext(kNoHandle), m_statusContext(kNoHandle), m_cardHandle(kNoHandle)
{
    SetKind(READER_KIND_PCSC);
    // The configured transfer size is the starting value; ReadReaderInformation may replace it
    // with the size the reader itself reports.
    maxTransfer = ReaderGlobalSettings().maxTransfer.load();
    SetName(name);
}

CReaderPCSC::~CReaderPCSC()
{
    // CloseContexts also joins the status thread and gives back this reader's library load. A
    // std::thread member that is still joinable when it is destroyed would terminate the process.
    StopDelayThread();
    CloseContexts(true);
}

void CReaderPCSC::SetName(const char* name)
{
    // The names pass unchanged: the code page of PC/SC names here is UTF-8.
    SetNames(name, name);
    m_pcscName = name ? name : "";
    CreateAtomicLock();
}

void CReaderPCSC::CreateAtomicLock()
{
    const PcscSettings settings = PcscGetSettings();
    // The lock is optional: with no prefix configured, or for a reader without a name, sessions
    // rely on the PC/SC transaction alone.
    if (!settings.sharedPrefix[0] || m_pcscName.empty())
        return;
    std::string name = std::string(settings.sharedPrefix) + m_pcscName;
    // A name the lock cannot keep would give a lock of this process only;
    // a long one is cut and marked with the hash of the whole name.
    if (name.size() > kLockNameMax)
    {
        char hash[16];
        std::snprintf(hash, sizeof hash, "#%08X", NameHash(name));
        // The mark is 9 characters, '#' and 8 hex digits, so 54 characters of the name remain. A
        // 70-character name becomes its first 54 characters plus the mark, 63 in total. Two long
        // names that differ only near the end still get different locks.
        name = name.substr(0, kLockNameMax - std::strlen(hash)) + hash;
    }
    // The old lock goes first: its destructor releases it if held and ends its keeper thread.
    // Building the new one before that would have two keepers alive for what may be the same name.
    m_atomicLock.reset();
    m_atomicLock = std::make_unique<CReaderAtomicLock>(name);
}

std::string CReaderPCSC::AtomicLockName() const
{
    return m_atomicLock ? m_atomicLock->Name() : std::string();
}

bool CReaderPCSC::AtomicLockHeld() const
{
    return m_atomicLock && m_atomicLock->Held();
}

bool CReaderPCSC::HasCardHandle() const
{
    return !IsNone(m_cardHandle);
}

void CReaderPCSC::SetSleepForTests(void (*sleep)(uint32_t))
{
    g_sleep = sleep ? sleep : &RealSleep;
}

void CReaderPCSC::SetRecoveryClockForTests(uint64_t (*clock)())
{
    g_clock = clock ? clock : &RealClock;
    // The recovery time and the validation switch are process-wide, so they are cleared as well;
    // otherwise one test's clock values would decide which recovery the next test sees.
    g_recoveryTime = 0;
    g_validationOff = false;
}

uint32_t CReaderPCSC::PinPadControl(unsigned tag) const
{
    // Tags 1 to 7 map to array places 0 to 6. The result 0 means that the reader did not offer the
    // feature or that the tag is out of range, and callers use it as a plain yes or no.
    return tag >= 1 && tag <= 7 ? m_pinPadControls[tag - 1] : 0;
}

DWORD CReaderPCSC::ProtocolMask()
{
    switch (ReaderGlobalSettings().protocol.load())
    {
    case 0:
        return SCARD_PROTOCOL_T0;
    case 1:
        return SCARD_PROTOCOL_T1;
    default:
        return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    }
}

CK_RV CReaderPCSC::MapError(LONG code)
{
    // Keeps apart just success and a removed card; other codes become CKR_DEVICE_ERROR. Transmit
    // tests for removal before it calls this and answers CKR_DEVICE_REMOVED there, so the same
    // PC/SC code gives different results on the two paths.
    if (code == SCARD_S_SUCCESS)
        return CKR_OK;
    if (code == static_cast<LONG>(SCARD_W_REMOVED_CARD))
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_DEVICE_ERROR;
}

bool CReaderPCSC::CheckSessionId()
{
    return false;
}

// ---- Contexts ---------------------------------------------------------------

bool CReaderPCSC::Initialize()
{
    if (!IsNone(m_cardContext))
        return true;
    return OpenContexts(true);
}

bool CReaderPCSC::Finalize()
{
    return CloseContexts(true);
}

// With load set, the reader also takes a use of the PC/SC library and notes it in m_loaded;
// without it, the library must already be loaded. On failure the reader is left without contexts,
// and a library use taken here is given back.
bool CReaderPCSC::OpenContexts(bool load)
{
    TraceWrite("PCSC - Initializing reader '%s'", m_pcscName.c_str());
    if (m_pcscName.empty())
        return false;
    if (load)
    {
        if (PcscLoad() != CKR_OK)
        {
            TraceWrite("PCSC - Reader '%s' not available, rc = %s", m_pcscName.c_str(),
                       ErrorText(static_cast<LONG>(SCARD_E_UNKNOWN_READER)).text);
            return false;
        }
        m_loaded = true;
    }
    const DWORD scope = PcscGetSettings().scope;
    const bool single = ReaderGlobalSettings().singleConnection.load() != 0;
    SCARDCONTEXT card = kNoHandle;
    SCARDCONTEXT status = kNoHandle;
    LONG rv = PcscCardEstablishContext(scope, &card);
    // Normally the reader has two contexts, so a status wait can block on one while card commands
    // run on the other. With a single connection the status context stays unset and the card
    // context serves both purposes.
    if (rv == SCARD_S_SUCCESS && !single)
    {
        rv = PcscCardEstablishContext(scope, &status);
        if (rv != SCARD_S_SUCCESS)
        {
            // Both contexts or neither: a card context without its status context would make the
            // reader look connected while its presence queries fail.
            PcscCardReleaseContext(card, false);
            card = kNoHandle;
        }
    }
    else if (rv == SCARD_S_SUCCESS)
        TraceWrite("PCSC - Single reader connection");
    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Reader '%s' not available, rc = %s", m_pcscName.c_str(), ErrorText(rv).text);
        if (load)
        {
            PcscUnload();
            m_loaded = false;
        }
        return false;
    }
    SetCardContext(card);
    m_statusContext = single ? kNoHandle : status;
    TraceWrite("PCSC - Reader '%s' available (%d:%d)", m_pcscName.c_str(), static_cast<int>(m_cardContext),
               static_cast<int>(m_statusContext));
    // Started last, because the thread waits on the contexts that have just been stored.
    if (NeedsStatusThread())
        StartStatusThread();
    return true;
}

bool CReaderPCSC::CloseContexts(bool unload)
{
    // The thread blocks inside a call on one of these contexts, so it has to end before they are
    // released. After it come the card handle, then the contexts, then the library, the reverse of
    // the order in which they were opened.
    StopStatusThread();
    if (!IsNone(m_cardContext))
    {
        // The application's context and handle stay the application's.
        const bool external = IsExternalConnection();
        ForgetHandle(!external);
        if (!external)
        {
            PcscCardReleaseContext(m_cardContext, false);
            if (!IsNone(m_statusContext))
                PcscCardReleaseContext(m_statusContext, false);
        }
        SetExternalConnection(false);
        SetCardContext(kNoHandle);
        m_statusContext = kNoHandle;
        m_cardPresent = false;
    }
    // m_loaded makes sure that one load is answered by one unload, however often this is called.
    // With unload false the library stays in place, which the reconnect recovery uses to renew the
    // contexts only.
    if (unload && m_loaded)
    {
        PcscUnload();
        m_loaded = false;
    }
    TraceWrite("PCSC - Finalized");
    return true;
}

bool CReaderPCSC::IsConnected()
{
    return !IsNone(m_cardContext);
}

void CReaderPCSC::CancelWaits(bool inUse)
{
    if (!inUse)
        return;
    if (!IsNone(m_cardContext))
        PcscCardCancel(m_cardContext);
    if (!IsNone(m_statusContext))
        PcscCardCancel(m_statusContext);
}

// ---- Status thread ----------------------------------------------------------

bool CReaderPCSC::NeedsStatusThread()
{
    // A status thread runs only with a non-zero state timeout and an open context of our own. The
    // running flag is part of the test, so repeated calls from IsCardPresent do not start a second
    // thread.
    return !IsExternalConnection() && PcscGetSettings().stateTimeout != 0 && !m_statusRunning.load() &&
           !IsNone(m_cardContext);
}

void CReaderPCSC::StartStatusThread()
{
    // A thread that ended on its own (service stopped) is joined first.
    if (m_statusThread.joinable())
        m_statusThread.join();
    m_statusStopping = false;
    // Until its first report the thread knows of no card.
    m_cardPresent = false;
    // Set before the thread exists. If the thread set it itself, NeedsStatusThread could still
    // answer true in between, and StopStatusThread could skip its cancel loop and wait in join for
    // a blocked status call.
    m_statusRunning = true;
    m_statusThread = std::thread([this] { StatusThread(); });
    TraceWrite("ReaderPCSC - Status thread created");
}

void CReaderPCSC::StopStatusThread()
{
    if (!m_statusThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_statusMutex);
        m_statusStopping = true;
    }
    m_statusWake.notify_all();
    // A cancel reaches only a wait in progress, so it is repeated until the
    // thread has seen the stop; the contexts stay valid until it has ended.
    const bool single = ReaderGlobalSettings().singleConnection.load() != 0;
    // Must be the same choice as in WaitStatusChange. Cancelling the other context would not end
    // the wait, and the loop below would run until the state timeout expired.
    const SCARDCONTEXT context = single ? m_cardContext : m_statusContext;
    std::unique_lock<std::mutex> hold(m_statusMutex);
    while (m_statusRunning.load())
    {
        hold.unlock();
        if (!IsNone(context))
            PcscCardCancel(context);
        hold.lock();
        // A cancel sent just before the thread enters its wait is lost, so another follows after
        // 111 ms. The thread's own notify ends the pause early.
        m_statusWake.wait_for(hold, std::chrono::milliseconds(111),
                              [this] { return !m_statusRunning.load(); });
    }
    hold.unlock();
    m_statusThread.join();
}

void CReaderPCSC::StatusThread()
{
    TraceWrite("ReaderPCSC - Status thread started");
    m_cardPresent = false;
    const uint64_t minutes = PcscGetSettings().stateTimeout;
    // The setting is in minutes: 5 gives 300000 ms. It is capped at 71582 minutes, or 4294920000
    // ms, so that the product fits in 32 bits and cannot reach 0xFFFFFFFF, which PC/SC takes as an
    // endless wait.
    const DWORD timeout = static_cast<DWORD>(std::min<uint64_t>(minutes, 0xFFFFFFFEull / 60000) * 60000);
    // The first wait claims an empty reader. A card that is already inserted differs from that and
    // is reported at once, while an empty reader blocks until something changes.
    DWORD current = SCARD_STATE_EMPTY;
    while (!m_statusStopping.load())
    {
        DWORD state = current;
        const LONG rv = WaitStatusChange(timeout, &state);
        if (m_statusStopping.load())
            break;
        // Neither result says anything about the card, so the last known state and m_cardPresent
        // are kept and the wait is simply repeated.
        if (rv == static_cast<LONG>(SCARD_E_CANCELLED) || rv == static_cast<LONG>(SCARD_E_TIMEOUT))
            continue;
        if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED))
        {
            TraceWrite("ReaderPCSC - Card service stopped for '%s'", m_pcscName.c_str());
            break;
        }
        if (rv != SCARD_S_SUCCESS)
            break;
        TraceWrite("ReaderPCSC - State 0x%.8X", static_cast<unsigned>(state));
        const bool was = (current & SCARD_STATE_PRESENT) != 0;
        const bool now = (state & SCARD_STATE_PRESENT) != 0;
        // Something other than presence changed, or WaitStatusChange turned a vanished reader into
        // an empty state. Such reports can follow each other without blocking, so the thread
        // pauses for up to 333 ms; the wake from StopStatusThread cuts the pause short.
        if (was == now)
        {
            std::unique_lock<std::mutex> hold(m_statusMutex);
            m_statusWake.wait_for(hold, std::chrono::milliseconds(333),
                                  [this] { return m_statusStopping.load(); });
        }
        else
            TraceWrite("ReaderPCSC - Card status changed for '%s' (%s)", m_pcscName.c_str(),
                       now ? "IN" : "OUT");
        m_cardPresent = now;
        // The reported state becomes the state known to the next wait. The changed bit belongs to
        // the report alone and is removed before the state is handed back.
        current = state & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    // Also reached after a service stop or another error. With the running flag cleared below, the
    // next IsCardPresent sees that no thread runs and starts a new one.
    m_cardPresent = false;
    TraceWrite("ReaderPCSC - Status thread finished");
    {
        std::lock_guard<std::mutex> hold(m_statusMutex);
        // Cleared under the mutex so that StopStatusThread cannot test the flag, miss this change
        // and then sleep through the notify. After the notify the thread no longer touches the
        // reader.
        m_statusRunning = false;
    }
    m_statusWake.notify_all();
}

// ---- Sessions ---------------------------------------------------------------

void CReaderPCSC::ForgetHandle(bool disconnect)
{
    if (IsNone(m_cardHandle))
        return;
    if (disconnect)
        PcscCardDisconnect(m_cardHandle, SCARD_LEAVE_CARD);
    m_cardHandle = kNoHandle;
    // A session that loses its handle holds no lock either.
    if (m_atomicLock && m_atomicLock->Held())
    {
        m_atomicLock->Release();
        TraceWrite("PCSC - Atomic lock '%s' released", m_atomicLock->Name().c_str());
    }
}

bool CReaderPCSC::BeginSession()
{
    if (IsExternalConnection())
        return true;
    // While the delay runs, the previous session is still open, so it is taken over as it is, with
    // no reconnect and no new transaction.
    if (HasCardHandle() && IsDelayRunning())
    {
        TraceWrite("PCSC - Continue session towards reader '%s'", m_pcscName.c_str());
        return true;
    }
    // A card already known to be present skips the query. If the flag says absent, IsCardPresent
    // decides, which polls the reader when no status thread is running.
    if (IsNone(m_cardContext) || (!m_cardPresent.load() && !IsCardPresent()))
        return false;
    if (CheckSessionId())
        TraceWrite("PCSC - Session ID changed during connect reader");

    const bool shared = (ReaderGlobalSettings().mode.load() & 1) != 0;
    TraceWrite("PCSC - %s %s session towards reader '%s'", HasCardHandle() ? "Reconnect" : "Connect",
               shared ? "shared" : "exclusive", m_pcscName.c_str());
    const DWORD active = ConnectWithRetries(shared);
    // Success is judged by the handle and not by the returned protocol, because the loop also ends
    // without a handle when the transaction could not be started.
    if (!HasCardHandle())
    {
        m_cardPresent = false;
        m_connectFailed = true;
        return false;
    }
    AdoptProtocol(active);
    m_connectFailed = false;
    return true;
}

// Leaves the result in m_cardHandle and returns the active protocol. A handle kept from an earlier
// session is reconnected first; when that fails it is dropped, so later attempts make a new
// connection. In shared mode success includes the transaction and, if configured, the atomic lock.
DWORD CReaderPCSC::ConnectWithRetries(bool shared)
{
    const ReaderSettings& settings = ReaderGlobalSettings();
    const DWORD share = shared ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE;
    DWORD protocols = ProtocolMask();
    DWORD active = 0;
    uint64_t attempts = 0;
    for (uint64_t i = 0;; ++i)
    {
        LONG rv;
        active = 0;
        if (!HasCardHandle())
        {
            // A failed call leaves the handle unset whatever it wrote.
            SCARDHANDLE handle = kNoHandle;
            rv = PcscCardConnect(m_cardContext, m_pcscName.c_str(), share, protocols, &handle, &active);
            if (rv == SCARD_S_SUCCESS)
                m_cardHandle = handle;
        }
        else
            rv = PcscCardReconnect(m_cardHandle, share, protocols, SCARD_LEAVE_CARD, &active);
        if (rv == SCARD_S_SUCCESS)
        {
            // A transaction that cannot start is not retried: BeginTransaction has dropped the
            // handle, and the caller sees the missing handle as a failed session.
            if (shared && !BeginTransaction())
                break;
            if (settings.checkInformation.load())
                ReadReaderInformation();
            break;
        }
        TraceWrite("PCSC - Connecting reader '%s' failed, rc = %s (%d)", m_pcscName.c_str(),
                   ErrorText(rv).text, static_cast<int>(i));
        ForgetHandle(true);
        // The first error fixes the number of attempts. A sharing violation or an invalid handle
        // may pass with time and gets lockTimeout attempts; other errors get 2. Later errors do
        // not change the number.
        if (i == 0)
            attempts = (rv == kInvalidHandleError || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE) ||
                        rv == static_cast<LONG>(SCARD_E_SHARING_VIOLATION))
                           ? settings.lockTimeout.load()
                           : 2;
        // A recovery replaces m_cardContext, so the next pass connects through the new context.
        // The old handle was dropped above, before its context goes.
        if (rv == static_cast<LONG>(SCARD_F_COMM_ERROR))
            RecoverAfterError(true, false);
        else if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE) ||
                 rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED))
            RecoverAfterError(false, true);
        if (i + 1 >= attempts)
        {
            TraceWrite("PCSC - Connecting reader '%s' failed ... breaking", m_pcscName.c_str());
            break;
        }
        TraceWrite("PCSC - Connecting reader '%s' failed ... (%d of %d)", m_pcscName.c_str(),
                   static_cast<int>(i + 1), static_cast<int>(attempts));
        // The pauses are 100 ms once and then 1 s each. With lockTimeout 5 there are 5 attempts
        // and 4 pauses, 3.1 s of waiting in all, plus the time the calls themselves take.
        g_sleep.load()(i == 0 ? 100 : 1000);
        // A protocol the failed call settled on is asked for again.
        if (active)
            protocols = active;
    }
    return active;
}

bool CReaderPCSC::BeginTransaction()
{
    // The named lock is taken before the transaction, so processes that use the same lock name
    // queue here and not inside PC/SC. This order has to be the same for each of them.
    AtomicLockHold lock(m_atomicLock.get());
    const LONG rv = PcscCardBeginTransaction(m_cardHandle);
    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Begin transaction '%s' failed, rc = %s", m_pcscName.c_str(), ErrorText(rv).text);
        // Drops the handle and already releases the lock; the guard's destructor then finds it not
        // held and does nothing more.
        ForgetHandle(true);
        return false;
    }
    lock.Keep();
    return true;
}

// Transmit picks the protocol header from the value stored here. It must therefore follow each
// connect, since a reconnect may settle on the other protocol.
void CReaderPCSC::AdoptProtocol(DWORD active)
{
    if (active == SCARD_PROTOCOL_T0)
    {
        protocol = 0;
        TraceWrite("PCSC - Reader '%s' connected with T=0", m_pcscName.c_str());
    }
    else if (active == SCARD_PROTOCOL_T1)
    {
        protocol = 1;
        TraceWrite("PCSC - Reader '%s' connected with T=1", m_pcscName.c_str());
    }
    else
    {
        protocol = 0;
        TraceWrite("PCSC - Reader '%s' connected with unknown protocol (%d), assuming T=0",
                   m_pcscName.c_str(), static_cast<int>(active));
    }
}

bool CReaderPCSC::EndSession()
{
    CReader::EndSession();
    if (IsExternalConnection() || !HasCardHandle())
        return true;
    // Bit 1 of the mode means shared sessions with a transaction, bit 2 keeps the card connected
    // between sessions. Mode 3 ends the transaction but leaves the handle for a later reconnect;
    // mode 0 is exclusive and disconnects here.
    const uint32_t mode = ReaderGlobalSettings().mode.load();
    if (mode & 1)
    {
        // The transaction ends before the lock is released, so the next process to get the lock
        // does not find the card still held by this one.
        PcscCardEndTransaction(m_cardHandle, SCARD_LEAVE_CARD);
        if (m_atomicLock && m_atomicLock->Held())
        {
            m_atomicLock->Release();
            TraceWrite("PCSC - Atomic lock '%s' released", m_atomicLock->Name().c_str());
        }
    }
    if (mode & 2)
        return true;
    ForgetHandle(true);
    TraceWrite("PCSC - Reader '%s' disconnected", m_pcscName.c_str());
    return true;
}

bool CReaderPCSC::IsConnectionAlive()
{
    if (!HasCardHandle())
        return false;
    DWORD count = 0;
    const LONG rv = PcscCardGetTransmitCount(m_cardHandle, &count);
    // An internal error from the count query still counts as alive; other failures count as a lost
    // connection.
    return rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_F_INTERNAL_ERROR);
}

CK_RV CReaderPCSC::Close()
{
    return CKR_OK;
}

// ---- Presence ---------------------------------------------------------------

LONG CReaderPCSC::WaitStatusChange(DWORD timeout, DWORD* state)
{
    const bool single = ReaderGlobalSettings().singleConnection.load() != 0;
    const SCARDCONTEXT context = single ? m_cardContext : m_statusContext;
    if (IsNone(context))
        return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    SCARD_READERSTATE record = {};
    record.szReader = m_pcscName.c_str();
    // On input *state is what the caller already knows, and the call returns once the reader
    // differs from it. SCARD_STATE_UNAWARE asks for the current state at once. On success *state
    // holds the new state, on failure it is unchanged.
    record.dwCurrentState = *state;
    const LONG rv = PcscCardGetStatusChange(context, timeout, &record);
    if (rv == SCARD_S_SUCCESS)
    {
        *state = record.dwEventState;
        ValidateState(state);
        return rv;
    }
    if (rv == static_cast<LONG>(SCARD_E_READER_UNAVAILABLE) ||
        rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
    {
        // The reader is gone: no card, and the reader list is checked.
        TraceWrite("ReaderPCSC - Reader removed '%s' [%d]", m_pcscName.c_str(), static_cast<int>(timeout));
        ReaderVerifyReaders();
        *state = SCARD_STATE_EMPTY;
        // Reported as success with an empty state, so both callers treat a removed reader as one
        // without a card and do not start an error recovery.
        return SCARD_S_SUCCESS;
    }
    if (rv == static_cast<LONG>(SCARD_E_CANCELLED))
        TraceWrite("ReaderPCSC - Cancel for reader '%s' [%d]", m_pcscName.c_str(), static_cast<int>(timeout));
    else if (rv == static_cast<LONG>(SCARD_E_TIMEOUT))
        TraceWrite("ReaderPCSC - Timeout on reader '%s' [%d]", m_pcscName.c_str(), static_cast<int>(timeout));
    else
        TraceWrite("ReaderPCSC - Error on reader '%s', rc = %s [%d]", m_pcscName.c_str(), ErrorText(rv).text,
                   static_cast<int>(timeout));
    return rv;
}

// Answers from the status thread's flag when that thread runs, and otherwise asks PC/SC directly.
// May start the thread; until its first report the answer is then false. For an external
// connection it returns the stored flag without a query.
bool CReaderPCSC::IsCardPresent()
{
    if (NeedsStatusThread())
        StartStatusThread();
    if (m_statusRunning.load() || IsExternalConnection())
        return m_cardPresent.load();
    DWORD state = SCARD_STATE_UNAWARE;
    const LONG rv = WaitStatusChange(333, &state);
    bool present;
    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Failed to get status, assume card not present");
        present = false;
        // Also the result when no context is open, so this path renews contexts that an earlier
        // recovery failed to establish. Reload itself refuses if the reader was closed on purpose.
        // The answer to this query stays "not present" either way.
        if (rv == kInvalidHandleError || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE))
            RecoverAfterError(true, false);
        else if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE) ||
                 rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED))
            RecoverAfterError(false, true);
        else if (ReaderGlobalSettings().reloadOnError.load() > 0)
            RecoverAfterError(true, false);
    }
    else
    {
        // With unknownStatePresent set, a state marked unavailable counts as a card too, so the
        // caller will try to connect instead of giving up.
        present = (state & SCARD_STATE_PRESENT) != 0;
        if (!present && PcscGetSettings().unknownStatePresent)
            present = (state & SCARD_STATE_UNAVAILABLE) != 0;
        // After a failed connect, one query reports no card and clears the flag. The next query
        // tells the truth again, so the caller sees a removal and an insertion and can retry.
        if (present && m_connectFailed.load())
        {
            TraceWrite("PCSC - Card present but unable to connect, so assume card not present");
            m_connectFailed = false;
            present = false;
        }
    }
    m_cardPresent = present;
    return present;
}

// ---- Card access ------------------------------------------------------------

CK_RV CReaderPCSC::Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize)
{
    if (!HasCardHandle())
    {
        TraceWrite("PCSC - Not connected");
        return CKR_DEVICE_ERROR;
    }
    char reported[256] = {};
    uint64_t reportedLength = sizeof reported;
    uint8_t ownAtr[64];
    uint8_t* atrBuffer = atr ? atr : ownAtr;
    // Without atrLength the size of atr is taken as 64 bytes, so a caller that passes atr alone
    // must provide that much. Without atr the answer goes to a local buffer, and atrLength still
    // receives its length.
    uint64_t length = atr && atrLength ? *atrLength : sizeof ownAtr;
    DWORD state = 0;
    DWORD active = 0;
    const LONG rv =
        PcscCardStatus(m_cardHandle, reported, &reportedLength, &state, &active, atrBuffer, &length);
    if (rv != SCARD_S_SUCCESS)
    {
        // A status call that fails ends the session's handle and lock, so later calls answer "not
        // connected" until a new session begins. A card that is merely absent, tested below,
        // leaves the handle in place.
        ForgetHandle(true);
        TraceWrite("PCSC - Open card failed for reader '%s', rc = %s", m_pcscName.c_str(),
                   ErrorText(rv).text);
        return MapError(rv);
    }
    // pcsc-lite reports the state as a bit mask (SCARD_PRESENT 0x04 with
    // SCARD_POWERED and SCARD_NEGOTIABLE or SCARD_SPECIFIC).
    if (!(state & SCARD_PRESENT))
    {
        TraceWrite("PCSC - Open card failed for reader '%s', card status %d", m_pcscName.c_str(),
                   static_cast<int>(state));
        return CKR_TOKEN_NOT_PRESENT;
    }
    TraceWrite("PCSC - Card opened, ATR %d bytes (%x:%x)", static_cast<int>(length),
               static_cast<unsigned>(state), static_cast<unsigned>(active));
    if (atrLength)
        *atrLength = length;
    pinPadPresent = CheckPinPad() ? 1 : 0;
    if (active == SCARD_PROTOCOL_T0)
        protocol = 0;
    else if (active == SCARD_PROTOCOL_T1)
        protocol = 1;
    if (name && nameSize)
    {
        reported[sizeof reported - 1] = 0;
        // The name is cut to nameSize - 1 bytes so that the terminator fits. A 20-byte name in a
        // buffer of 8 keeps 7 bytes and the zero.
        const size_t n = std::min<size_t>(std::strlen(reported), static_cast<size_t>(nameSize - 1));
        std::memcpy(name, reported, n);
        name[n] = 0;
    }
    return CKR_OK;
}

CK_RV CReaderPCSC::Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                            uint64_t* responseLength, uint32_t)
{
    // The PIN-pad flags hold for one command. They are cleared before anything can fail, so a
    // later ordinary command is not sent to the PIN pad by mistake.
    const uint8_t flags = pinPadFlags;
    pinPadFlags = 0;
    if (!HasCardHandle())
    {
        TraceWrite("PCSC - Not connected");
        return CKR_DEVICE_ERROR;
    }
    // The order of the tests counts if several flags are set: verify comes before change, and
    // change before unblock. The unblock case returns CKR_FUNCTION_NOT_SUPPORTED without sending
    // the command.
    const bool format2 = (flags & READER_PINPAD_FORMAT2) != 0;
    if (flags & READER_PINPAD_VERIFY)
    {
        TraceWrite("PCSC - Pin pad verify command");
        return VerifyPinPad(command, commandLength, response, responseLength, format2);
    }
    if (flags & READER_PINPAD_CHANGE)
    {
        TraceWrite("PCSC - Pin pad change command");
        return ChangePinPad(command, commandLength, response, responseLength, format2);
    }
    if (flags & READER_PINPAD_UNBLOCK)
    {
        TraceWrite("PCSC - Pin pad unlock command");
        return UnlockPinPad();
    }
    const LONG rv = PcscCardTransmit(m_cardHandle, PcscSendPci(protocol == 1), command, commandLength,
                                     response, responseLength);
    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Send command (%d bytes) failed for reader '%s', rc = %s",
                   static_cast<int>(commandLength), m_pcscName.c_str(), ErrorText(rv).text);
        // The reset is announced to the hook first; the code then falls through to MapError and
        // the caller gets CKR_DEVICE_ERROR.
        if (rv == static_cast<LONG>(SCARD_W_RESET_CARD))
            ReaderReportCardReset(m_pcscName.c_str());
        // The card (or its reader) went during the exchange.
        if (rv == static_cast<LONG>(SCARD_W_REMOVED_CARD) || rv == static_cast<LONG>(SCARD_E_NO_SMARTCARD) ||
            rv == static_cast<LONG>(SCARD_E_READER_UNAVAILABLE))
            return CKR_DEVICE_REMOVED;
        return MapError(rv);
    }
    return CKR_OK;
}

void CReaderPCSC::ReadReaderInformation()
{
    // The attribute numbers are the same in pcsc-lite and the Windows API.
    constexpr DWORD kMaxIfsd = 0x00030125;
    constexpr DWORD kVendorName = 0x00010100;
    constexpr DWORD kVendorIfdType = 0x00010101;
    constexpr DWORD kVendorIfdVersion = 0x00010102;
    constexpr DWORD kVendorIfdSerial = 0x00010103;
    if (m_informationRead || !HasCardHandle())
        return;
    // Set before the queries, so the reader is asked once per object even if it supports none of
    // the attributes. Missing values are skipped without an error.
    m_informationRead = true;
    auto number = [&](DWORD id, uint32_t* value)
    {
        uint8_t buffer[8] = {};
        uint64_t length = sizeof buffer;
        if (PcscCardGetAttrib(m_cardHandle, id, buffer, &length) != SCARD_S_SUCCESS || length == 0 ||
            length > 4)
            return false;
        *value = 0;
        // The bytes are taken as little-endian, from the last to the first: 04 01 00 00 gives
        // 0x0104, or 260. Answers that are empty or longer than 4 bytes are refused and leave the
        // value untouched.
        for (uint64_t i = length; i-- > 0;)
            *value = (*value << 8) | buffer[i];
        return true;
    };
    auto text = [&](DWORD id, char* buffer)
    {
        // One byte less than the buffer, so the cleared last byte still ends the text when the
        // reader fills the rest.
        uint64_t length = 63;
        std::memset(buffer, 0, 64);
        return PcscCardGetAttrib(m_cardHandle, id, reinterpret_cast<uint8_t*>(buffer), &length) ==
               SCARD_S_SUCCESS;
    };
    uint32_t value = 0;
    char buffer[64];
    if (number(kMaxIfsd, &value))
    {
        // Capped at 255: a reported 260 becomes 255, while a smaller value such as 64 is kept.
        maxTransfer = std::min<uint32_t>(value, 255);
        TraceWrite("PCSC - Max transfer:   %u bytes", static_cast<unsigned>(maxTransfer));
    }
    if (text(kVendorName, buffer))
        TraceWrite("PCSC - Reader name:    %s", buffer);
    if (text(kVendorIfdType, buffer))
        TraceWrite("PCSC - Reader type:    %s", buffer);
    if (number(kVendorIfdVersion, &value))
    {
        // The top byte is the major number, the next the minor, and the low 16 bits are traced as
        // the build: 0x01020003 gives 01.02.0003.
        versionMajor = static_cast<uint8_t>(value >> 24);
        versionMinor = static_cast<uint8_t>(value >> 16);
        TraceWrite("PCSC - Reader version: %.2u.%.2u.%.4u", static_cast<unsigned>(versionMajor),
                   static_cast<unsigned>(versionMinor), static_cast<unsigned>(value & 0xFFFF));
    }
    if (text(kVendorIfdSerial, buffer))
        TraceWrite("PCSC - Reader number:  %s", buffer);
}

CK_RV CReaderPCSC::GetAttribute(uint32_t id, uint8_t* buffer, uint64_t* length)
{
    return MapError(PcscCardGetAttrib(m_cardHandle, id, buffer, length));
}

// ---- Recovery ---------------------------------------------------------------

bool CReaderPCSC::RecoverAfterError(bool force)
{
    return RecoverAfterError(force, false);
}

// Chooses between two recoveries. Reload renews this reader's contexts only; the larger one below
// may reload the library, restart the service and check the reader list, depending on the
// settings. Returning true means a recovery step was chosen, not that the reader works again.
bool CReaderPCSC::RecoverAfterError(bool force, bool restartAllowed)
{
    if (force)
    {
        Reload();
        return true;
    }
    const uint64_t now = g_clock.load()();
    const uint64_t last = g_recoveryTime.load();
    // The stored time is already 3 s ahead, so the plain reload applies from 6 s after the last
    // large recovery. After one at 10000 ms, 13000 is stored: a call at 16000 still takes the
    // large path, one at 16001 only reloads.
    if (last != 0 && last + 3000 < now)
    {
        Reload();
        return true;
    }
    g_recoveryTime = now + 3000;
    const ReaderSettings& settings = ReaderGlobalSettings();
    const uint32_t reload = settings.reloadOnError.load();
    const bool restart = restartAllowed && settings.restartService.load();
    // When a restart is allowed and configured, or with reloadOnError 3, only the reader list is
    // checked and the contexts stay as they are. Of the remaining values, 0 does nothing, 2
    // reloads the library too, and others reopen just the contexts.
    if (restart || reload == 3)
    {
        TraceWrite("ReaderPCSC - Will start extra reader detect");
        ReaderVerifyReaders();
        return true;
    }
    if (reload == 0 || IsExternalConnection())
        return true;
    const bool library = reload == 2;
    TraceWrite(library ? "ReaderPCSC - Will reload all" : "ReaderPCSC - Will reconnect");
    // This reader alone closes and opens the library for the duration.
    const uint64_t users = PcscExchangeUsers(1);
    CloseContexts(library);
    if (restartAllowed && settings.restartService.load())
        ReaderRestartService();
    ReaderVerifyReaders();
    OpenContexts(library);
    // A reader whose library load failed is no longer one of the users.
    PcscExchangeUsers(library && !m_loaded && users > 0 ? users - 1 : users);
    return true;
}

// Renews the contexts without touching the library. The order matters: stop the status thread, end
// the transaction, drop the handle and lock, release the contexts, then establish new ones. An
// open card session does not survive this. The result tells whether a card context exists.
bool CReaderPCSC::Reload()
{
    if (IsExternalConnection())
        return IsConnected();
    // A reader that was closed (Finalize) stays closed: a presence query
    // on it must not open contexts that nothing would release.
    if (!m_loaded && IsNone(m_cardContext))
        return false;
    // The status thread waits on a context that is about to be replaced.
    StopStatusThread();
    if (HasCardHandle())
    {
        if (ReaderGlobalSettings().mode.load() & 1)
            PcscCardEndTransaction(m_cardHandle, SCARD_LEAVE_CARD);
        ForgetHandle(true);
    }
    if (!IsNone(m_cardContext))
        PcscCardReleaseContext(m_cardContext, false);
    if (!IsNone(m_statusContext))
        PcscCardReleaseContext(m_statusContext, false);
    SetCardContext(kNoHandle);
    m_statusContext = kNoHandle;
    const DWORD scope = PcscGetSettings().scope;
    SCARDCONTEXT context = kNoHandle;
    LONG rv = PcscCardEstablishContext(scope, &context);
    if (rv == SCARD_S_SUCCESS)
        SetCardContext(context);
    else
        TraceWrite("PCSC - Failed to reload card context, rc = %s", ErrorText(rv).text);
    // Unlike OpenContexts, a failure of one context here does not undo the other. A later presence
    // query finds the missing status context and tries the recovery again.
    if (ReaderGlobalSettings().singleConnection.load() == 0)
    {
        context = kNoHandle;
        rv = PcscCardEstablishContext(scope, &context);
        if (rv == SCARD_S_SUCCESS)
            m_statusContext = context;
        else
            TraceWrite("PCSC - Failed to reload status context, rc = %s", ErrorText(rv).text);
    }
    if (!IsNone(m_cardContext) || !IsNone(m_statusContext))
        TraceWrite("PCSC - Reader '%s' reloaded (%d:%d)", m_pcscName.c_str(), static_cast<int>(m_cardContext),
                   static_cast<int>(m_statusContext));
    if (NeedsStatusThread())
        StartStatusThread();
    return IsConnected();
}

// ---- External connection ------------------------------------------------------

bool CReaderPCSC::AttachExternal(SCARDCONTEXT context, SCARDHANDLE card)
{
    if (!m_loaded && PcscLoad() == CKR_OK)
        m_loaded = true;
    SetCardContext(context);
    // Both members hold the same context here, which must therefore not be released twice; the
    // external flag keeps CloseContexts from releasing it at all.
    m_statusContext = context;
    m_cardHandle = card;
    m_cardPresent = true;
    SetExternalConnection(true);
    TraceWrite("PCSC - External reader available (%d:%d)", static_cast<int>(context), static_cast<int>(card));
    // The application passes no reader name, so it is read from the card's status. SetName then
    // also creates the atomic lock for that name. A failure here does not change the result.
    ReadNameFromCard();
    return true;
}

CK_RV CReaderPCSC::ReadNameFromCard()
{
    char name[256] = {};
    const CK_RV rv = Open(nullptr, nullptr, name, sizeof name);
    if (rv != CKR_OK)
        return rv;
    SetName(name);
    return CKR_OK;
}

// ---- State validation -------------------------------------------------------

void CReaderPCSC::ValidateState(DWORD* state)
{
    const uint64_t every = PcscGetSettings().validateState;
    // Only a state that claims a card is worth checking. The validation makes a trial connection,
    // and when that fails the reported state is corrected before the caller sees it.
    if (!(*state & SCARD_STATE_PRESENT) || IsExternalConnection() || every == 0 || g_validationOff.load())
        return;
    const ReaderSettings& settings = ReaderGlobalSettings();
    // The trial connection is a shared one on the status context, so it needs shared mode and a
    // separate status context. If either is missing, the check is switched off for the whole
    // process, which also keeps the trace from repeating.
    if (!(settings.mode.load() & 1))
    {
        TraceWrite("PCSC - Validate state require shared session");
        g_validationOff = true;
        return;
    }
    if (settings.singleConnection.load() != 0)
    {
        TraceWrite("PCSC - Validate state require multiple sessions");
        g_validationOff = true;
        return;
    }
    // The 1st, (n+1)-th, (2n+1)-th ... report is checked; with n = 1 every
    // report.
    const uint64_t count = m_validationCounter++;
    // The counter moves on even while a session is open, and such a report is not checked. With a
    // setting of 3, reports 0, 3 and 6 are due; if a session is open at report 3, the next check
    // is at 6.
    if (HasCardHandle() || count % every != 0)
        return;
    SCARDHANDLE handle = kNoHandle;
    DWORD active = 0;
    const LONG rv = PcscCardConnect(m_statusContext, m_pcscName.c_str(), SCARD_SHARE_SHARED, ProtocolMask(),
                                    &handle, &active);
    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Unable to connect card that should be present");
        *state &= ~static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_EMPTY);
        return;
    }
    PcscCardDisconnect(handle, SCARD_LEAVE_CARD);
}

// ---- PIN pad ----------------------------------------------------------------

bool CReaderPCSC::CheckPinPad()
{
    if (!ReaderGlobalSettings().checkPinPad.load())
        return false;
    TraceWrite("PCSC - Check pin pad ...");
    // Cleared before the request, so codes from an earlier card opening do not remain when the
    // reader answers with an error or fewer features.
    std::memset(m_pinPadControls, 0, sizeof m_pinPadControls);
    uint8_t features[256];
    uint64_t length = 0;
    const LONG rv =
        PcscCardControl(m_cardHandle, kGetFeatureRequest, nullptr, 0, features, sizeof features, &length);
    bool found = false;
    if (rv != SCARD_S_SUCCESS)
        TraceWrite("PCSC - No features '%s'", ErrorText(rv).text);
    else if (length == 0)
        TraceWrite("PCSC - No features response");
    else if (length % 6 != 0 || length > sizeof features)
        TraceWrite("PCSC - Bad features returned (%u not multiple of %u bytes)",
                   static_cast<unsigned>(length), 6u);
    else
    {
        // Walked from the last entry, so that the first entry of a tag wins.
        for (uint64_t at = length; at >= 6; at -= 6)
        {
            // Each entry is 6 bytes: tag, the length 4, and a big-endian control code. 06 04 42 33
            // 00 06 stores 0x42330006 for tag 6. Entries with another length or an unknown tag are
            // skipped, which also keeps the array index within 0 to 6.
            const uint8_t* entry = features + at - 6;
            if (entry[1] != 4 || entry[0] < 1 || entry[0] > 7)
                continue;
            m_pinPadControls[entry[0] - 1] = (static_cast<uint32_t>(entry[2]) << 24) |
                                             (static_cast<uint32_t>(entry[3]) << 16) |
                                             (static_cast<uint32_t>(entry[4]) << 8) | entry[5];
        }
        // A usable PIN pad offers either the direct verify or the full set of start, finish and
        // key query. Modify codes are not required here, so a change command may still end as
        // unsupported.
        found = PinPadControl(kVerifyDirect) != 0 ||
                (PinPadControl(kVerifyStart) != 0 && PinPadControl(kVerifyFinish) != 0 &&
                 PinPadControl(kGetKeyPressed) != 0);
        if (found)
        {
            TraceWrite("PCSC - Verify commands: %.8X %.8X %.8X", PinPadControl(kVerifyStart),
                       PinPadControl(kVerifyFinish), PinPadControl(kVerifyDirect));
            TraceWrite("PCSC - Modify commands: %.8X %.8X %.8X", PinPadControl(kModifyStart),
                       PinPadControl(kModifyFinish), PinPadControl(kModifyDirect));
        }
    }
    TraceWrite("PCSC - Check pin pad ... %s", found ? "TRUE" : "FALSE");
    return found;
}

CK_RV CReaderPCSC::VerifyPinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                                uint64_t* responseLength, bool format2)
{
    return PinPadCommand(false, format2, apdu, apduLength, response, responseLength);
}

CK_RV CReaderPCSC::ChangePinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                                uint64_t* responseLength, bool format2)
{
    return PinPadCommand(true, format2, apdu, apduLength, response, responseLength);
}

CK_RV CReaderPCSC::UnlockPinPad()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Publishes the progress of a PIN entry through the local configuration, where another component
// can read it. Only counts are written, not keys. If the configuration cannot be opened, the entry
// simply goes on without a display.
void CReaderPCSC::ReportPinPadProgress(uint32_t entries, uint32_t digits)
{
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return;
    if (entries == kProgressClosed)
    {
        config.Delete(helper_settings::kProgressText.section, helper_settings::kProgressText.key);
        config.Delete(helper_settings::kProgressDigits.section, helper_settings::kProgressDigits.key);
    }
    else
        config.SetInt(helper_settings::kProgressDigits.section, helper_settings::kProgressDigits.key,
                      static_cast<int32_t>((entries << 8) | (digits & 0xFF)));
    config.Save();
    config.Close(true);
}

CK_RV CReaderPCSC::PinPadCommand(bool modify, bool format2, const uint8_t* apdu, uint64_t apduLength,
                                 uint8_t* response, uint64_t* responseLength)
{
    const uint32_t start = PinPadControl(modify ? kModifyStart : kVerifyStart);
    const uint32_t finish = PinPadControl(modify ? kModifyFinish : kVerifyFinish);
    const uint32_t direct = PinPadControl(modify ? kModifyDirect : kVerifyDirect);
    const uint32_t keys = PinPadControl(kGetKeyPressed);
    // The number of confirmed entries after which the command is complete: three for a change, one
    // for a verification.
    const unsigned expected = modify ? 3 : 1;

    const std::vector<uint8_t> data = BuildPinPadStructure(modify, format2, apdu, apduLength);

    // Ten bytes more than the caller's buffer, so a somewhat longer answer is still received and
    // can be cut later. *responseLength must hold the buffer size on entry.
    const uint64_t room = *responseLength + 10;
    std::vector<uint8_t> answer(static_cast<size_t>(room), 0);
    uint64_t answered = 0;
    LONG rv;
    // The step-by-step way is preferred when the reader offers its three controls, because only it
    // can show progress. The direct control blocks for the whole entry and serves as the fallback.
    if (start && finish && keys)
        rv = FollowPinPadEntry(start, finish, keys, expected, data, &answer, &answered);
    else if (direct)
        rv = PcscCardControl(m_cardHandle, direct, data.data(), data.size(), answer.data(), room, &answered);
    else
        rv = static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);

    if (rv != SCARD_S_SUCCESS)
    {
        TraceWrite("PCSC - Failed to call pin pad: '%s'", ErrorText(rv).text);
        return CKR_FUNCTION_FAILED;
    }
    return TakePinPadAnswer(answer, answered, response, responseLength);
}

std::vector<uint8_t> CReaderPCSC::BuildPinPadStructure(bool modify, bool format2, const uint8_t* apdu,
                                                       uint64_t apduLength) const
{
    // PIN block size and new-PIN offset: from the APDU unless the card
    // gave a block size.
    uint32_t block;
    uint8_t newOffset = 0;
    if (pinBlock == 0)
    {
        // The header is taken as 5 bytes, or 6 with format 2. A 21-byte change APDU in the plain
        // format has 16 data bytes, giving a block of 8 and a new-PIN offset of 8, the middle of
        // the data.
        const uint8_t l = static_cast<uint8_t>(apduLength - (format2 ? 6 : 5));
        block = std::min<uint8_t>(l, 8);
        newOffset = static_cast<uint8_t>(l / 2);
    }
    else
        block = pinBlock;
    // At most 8 digits are asked for.
    uint32_t bounds = pinDigits ? pinDigits : 0x0408;
    // The low byte is the upper bound and is limited to 8, while the high byte is kept: 0x040C
    // becomes 0x0408.
    if ((bounds & 0xFF) > 8)
        bounds = (bounds & 0xFF00) | 8;
    const uint16_t language = PcscGetSettings().pinPadLanguage;

    // The structure is a fixed header followed by the APDU: 19 bytes for verify, 24 for modify.
    // Bytes not set below stay zero. Multi-byte fields are written low byte first, independent of
    // the machine's byte order.
    std::vector<uint8_t> data(static_cast<size_t>(apduLength) + (modify ? 24 : 19), 0);
    uint8_t* s = data.data();
    if (!modify)
    {
        s[2] = format2 ? 0x89 : 0x82;
        // For format 2 the block size is combined with 0x40, so a block of 8 gives 0x48. Otherwise
        // the low byte of the block value goes here and its high byte into the next field.
        s[3] = static_cast<uint8_t>(format2 ? ((block & 0xFF) | 0x40) : (block & 0xFF));
        s[4] = static_cast<uint8_t>(format2 ? 4 : (block >> 8));
        PutLittle16(s + 5, bounds);
        s[7] = 2;
        s[8] = 0xFF;
        PutLittle16(s + 9, language);
        PutLittle32(s + 15, apduLength);
        if (apduLength)
            std::memcpy(s + 19, apdu, static_cast<size_t>(apduLength));
    }
    else
    {
        s[2] = format2 ? 0x01 : 0x02;
        s[3] = static_cast<uint8_t>(block & 0xFF);
        s[6] = newOffset;
        PutLittle16(s + 7, bounds);
        s[9] = 3;
        s[10] = 2;
        s[11] = 3;
        PutLittle16(s + 12, language);
        PutLittle32(s + 20, apduLength);
        if (apduLength)
            std::memcpy(s + 24, apdu, static_cast<size_t>(apduLength));
    }
    return data;
}

// Sends the start control, then polls the reader's key codes and counts confirmed entries until
// enough have come or the user cancels or runs out of time. The finish control then fetches the
// card's answer. The caller's buffer size limits what either control may write.
LONG CReaderPCSC::FollowPinPadEntry(uint32_t start, uint32_t finish, uint32_t keys, unsigned expected,
                                    const std::vector<uint8_t>& data, std::vector<uint8_t>* answer,
                                    uint64_t* answered)
{
    const uint64_t room = answer->size();
    ReportPinPadProgress(0, 0);
    LONG rv = PcscCardControl(m_cardHandle, start, data.data(), data.size(), answer->data(), room, answered);
    unsigned entries = 0;
    unsigned digits = 0;
    bool finished = false;
    while (rv == SCARD_S_SUCCESS && !finished && entries < expected)
    {
        // The key query returns without waiting for a key, so this pause sets the polling rate,
        // about three times a second.
        g_sleep.load()(333);
        uint8_t pressed[16];
        uint64_t count = 0;
        rv = PcscCardControl(m_cardHandle, keys, nullptr, 0, pressed, sizeof pressed, &count);
        if (rv != SCARD_S_SUCCESS)
            break;
        for (uint64_t i = 0; i < std::min<uint64_t>(count, sizeof pressed) && !finished; ++i)
        {
            const uint8_t key = pressed[i];
            if (key == kKeyEnter || key == kKeyEnterAlt)
            {
                ++entries;
                digits = 0;
            }
            else if (key == kKeyDigit)
                ++digits;
            else if (key == kKeyBackspace && digits > 0)
                --digits;
            else if (key == kKeyClear)
                digits = 0;
            ReportPinPadProgress(entries, digits);
            // Cancel and timeout go through the finish control as well, so the reader closes the
            // operation and its status word tells the caller what happened. The finished flag also
            // discards keys that remain in this batch.
            if (entries >= expected || key == kKeyCancel || key == kKeyTimeout)
            {
                *answered = 0;
                rv = PcscCardControl(m_cardHandle, finish, nullptr, 0, answer->data(), room, answered);
                finished = true;
            }
        }
    }
    // Reached on success and on failure alike, so a display of the entry does not stay open after
    // the reader has stopped.
    ReportPinPadProgress(kProgressClosed, 0);
    return rv;
}

CK_RV CReaderPCSC::TakePinPadAnswer(const std::vector<uint8_t>& answer, uint64_t answered, uint8_t* response,
                                    uint64_t* responseLength)
{
    const uint64_t room = answer.size();
    // The count comes from the reader and is limited to the buffer before it is used as an index
    // or copy length.
    if (answered > room)
        answered = room;
    if (answered < 2)
    {
        TraceWrite("PCSC - Bad pin pad response");
        return CKR_FUNCTION_FAILED;
    }
    // Exactly two bytes are a bare status word, high byte first: 90 00 is looked up as 0x9000. A
    // word with its own result in the table becomes the return code and leaves the response
    // untouched. Words not in the table, or marked as an answer, are passed on like a card
    // response.
    if (answered == 2)
    {
        const PinPadWordRow* row = PinPadFindWord(static_cast<uint16_t>(answer[0] << 8 | answer[1]));
        if (row && row->pcscResult != PINPAD_WORD_ANSWER)
        {
            if (row->text)
                TraceWrite("PCSC - Failed to call pin pad: '%s'", row->text);
            else
                TraceWrite("PCSC - Failed to call pin pad: 0x%.2X", static_cast<unsigned>(answer[1]));
            return row->pcscResult;
        }
    }
    // Copies no more than the caller's buffer holds and reports the copied length: with 12 bytes
    // answered and room for 10, 10 are returned. With a null response only the length is set.
    const uint64_t n = std::min(answered, *responseLength);
    if (n && response)
        std::memcpy(response, answer.data(), static_cast<size_t>(n));
    *responseLength = n;
    return CKR_OK;
}

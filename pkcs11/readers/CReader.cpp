#include "pkcs11/readers/CReader.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

namespace
{

constexpr uint32_t kRoundMilliseconds = 333;
// DelayRelease (0) looks this often, this far apart, for the thread's end.
constexpr int kEndChecks = 4;
constexpr uint32_t kEndCheckMilliseconds = 111;

std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<uint32_t> g_round{kRoundMilliseconds};
std::atomic<uint64_t> g_connectionChanges{0};

} // namespace

CReader::CReader() : m_name("<Unknown>"), m_manufacturer("<Unknown>")
{
    maxTransfer = ReaderGlobalSettings().maxTransfer.load();
}

CReader::~CReader()
{
    StopDelayThread();
}

void CReader::SetDelayTimingForTests(uint64_t (*clock)(), uint32_t roundMilliseconds)
{
    g_clock = clock;
    g_round = roundMilliseconds ? roundMilliseconds : kRoundMilliseconds;
}

uint64_t CReader::Now()
{
    if (uint64_t(*clock)() = g_clock.load())
        return clock();
    return static_cast<uint64_t>(std::time(nullptr));
}

void CReader::SetNames(const char* name, const char* manufacturer)
{
    m_name = name ? name : "";
    m_manufacturer = manufacturer ? manufacturer : "";
    // The base reader is connected while it has a name.
    NoteConnectionChange();
}

void CReader::NoteConnectionChange()
{
    g_connectionChanges.fetch_add(1);
}

uint64_t ReaderConnectionChanges()
{
    return g_connectionChanges.load();
}

// ---- The 19 operations --------------------------------------------------

CK_RV CReader::Open(uint8_t*, uint64_t*, char*, uint64_t)
{
    return CKR_GENERAL_ERROR;
}

int CReader::SetSendCallback(ReaderSendCallback callback, void* userData, uint8_t protocolByte,
                             uint8_t maxTransferByte)
{
    m_sendCallback = callback;
    m_sendUserData = userData;
    protocol = protocolByte;
    maxTransfer = maxTransferByte;
    return 1;
}

bool CReader::Initialize()
{
    return sendBuffer.Reserve(maxTransfer) == CKR_OK && receiveBuffer.Reserve(maxTransfer) == CKR_OK;
}

bool CReader::Finalize()
{
    return true;
}

bool CReader::RecoverAfterError(bool)
{
    return false;
}

bool CReader::IsConnected()
{
    return !m_name.empty();
}

bool CReader::IsExternalConnection()
{
    return m_externalConnection != 0;
}

bool CReader::IsExternalPcsc()
{
    return m_externalConnection != 0 && m_kind == READER_KIND_PCSC;
}

void CReader::CancelWaits(bool) {}

void CReader::SetCard(CReaderCard* card)
{
    m_card = card;
}

CK_RV CReader::GetName(char* buffer, uint64_t size, bool pad)
{
    if (!buffer || size == 0)
        return CKR_OK;
    const uint64_t length = m_name.size();
    if (pad)
    {
        std::memset(buffer, ' ', size);
        std::memcpy(buffer, m_name.data(), std::min(length, size));
    }
    else
    {
        std::memset(buffer, 0, size);
        std::memcpy(buffer, m_name.data(), std::min(length, size - 1));
    }
    return CKR_OK;
}

bool CReader::BeginSession()
{
    return true;
}

bool CReader::EndSession()
{
    if (!m_externalConnection && m_card)
        m_card->ClearSecureMessaging(true);
    return true;
}

bool CReader::IsConnectionAlive()
{
    return true;
}

bool CReader::IsCardPresent()
{
    return false;
}

CK_RV CReader::Close()
{
    return CKR_GENERAL_ERROR;
}

CK_RV CReader::Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                        uint64_t* responseLength, uint32_t timeout)
{
    CK_RV rv = CKR_GENERAL_ERROR;
    if (m_sendCallback)
        rv = m_sendCallback(m_sendUserData, command, commandLength, response, responseLength, timeout);
    // A PIN-pad request is good for one command only, also when it failed.
    pinPadFlags = 0;
    return rv;
}

CK_RV CReader::GetAttribute(uint32_t, uint8_t*, uint64_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Calling convention -------------------------------------------------

CK_RV CReader::EnterSession()
{
    if (!sessionOpen.load() && !BeginSession())
    {
        TraceWrite("Reader - Failed to lock");
        return CKR_TOKEN_NOT_PRESENT;
    }
    sessionOpen = 1;
    return CKR_OK;
}

void CReader::LeaveSession()
{
    if (heldByHandler.load())
        return;
    EndSession();
    sessionOpen = 0;
}

CK_RV CReader::SessionTransmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                               uint64_t* responseLength, uint32_t timeout)
{
    CK_RV rv = EnterSession();
    if (rv != CKR_OK)
        return rv;
    rv = sendBuffer.Assign(command, commandLength);
    if (rv == CKR_OK)
        rv = Transmit(command, commandLength, response, responseLength, timeout);
    if (rv == CKR_OK && responseLength)
        rv = receiveBuffer.Assign(response, *responseLength);
    if (rv != CKR_OK)
        receiveBuffer.Clear();
    LeaveSession();
    return rv;
}

// ---- Delayed release ----------------------------------------------------

uint64_t CReader::ReleaseDeadline()
{
    CriticalHold hold(m_lock);
    return m_releaseDeadline;
}

bool CReader::DelayRelease(uint64_t seconds)
{
    const bool configured = seconds == READER_DELAY_CONFIGURED;
    const uint64_t lockDelay = ReaderGlobalSettings().lockDelay.load();
    if (configured && lockDelay == 0)
        return m_delayRunning.load();
    {
        CriticalHold hold(m_lock);
        const bool running = m_delayRunning.load();
        if (seconds != 0 || running)
        {
            const uint64_t now = Now();
            const uint64_t before = m_releaseDeadline;
            if (configured)
                m_releaseDeadline = std::max(m_releaseDeadline, now + lockDelay + 1);
            else
                m_releaseDeadline = now + seconds;
            if (m_releaseDeadline < before)
                WakeDelayThread();
        }
        // Release now without a running thread has nothing to hand over: a
        // thread started for it would find no deadline and end at once,
        // leaving a session it began open.
        if (!running && seconds != 0 && (sessionOpen.load() || BeginSession()))
        {
            // A thread that ended on its own recorded its end under this
            // lock and touches the reader no more; it is let go rather than
            // joined, since it may still be reporting a reset up to the
            // Supervisor, whose lock the caller may hold.
            if (m_delayThread.joinable())
                m_delayThread.detach();
            m_delayRunning = true;
            try
            {
                m_delayThread = std::thread(&CReader::DelayThread, this);
            }
            catch (const std::system_error&)
            {
                m_delayRunning = false;
            }
        }
        // Without a thread there is nothing to keep the session: no deadline
        // stays behind.
        if (!m_delayRunning.load())
            m_releaseDeadline = 0;
    }
    if (seconds != 0)
        return m_delayRunning.load();
    std::unique_lock<std::mutex> wait(m_wakeMutex);
    for (int i = 0; i < kEndChecks && m_delayRunning.load(); ++i)
        m_wake.wait_for(wait, std::chrono::milliseconds(kEndCheckMilliseconds),
                        [this] { return !m_delayRunning.load(); });
    return m_delayRunning.load();
}

void CReader::WakeDelayThread()
{
    {
        std::lock_guard<std::mutex> hold(m_wakeMutex);
        m_wakeSignal = true;
    }
    m_wake.notify_all();
}

void CReader::SleepRound()
{
    std::unique_lock<std::mutex> wait(m_wakeMutex);
    m_wake.wait_for(wait, std::chrono::milliseconds(g_round.load()), [this] { return m_wakeSignal; });
    m_wakeSignal = false;
}

void CReader::DelayThread()
{
    TraceWrite("Reader - Lock delay thread started");
    bool reportReset = false;
    std::string name;
    for (;;)
    {
        CriticalHold hold(m_lock);
        if (m_releaseDeadline != 0 && m_delayRunning.load())
        {
            const uint64_t now = Now();
            if (sessionOpen.load() || (now < m_releaseDeadline && IsConnectionAlive()))
            {
                hold.Release();
                SleepRound();
                continue;
            }
            if (now >= m_releaseDeadline)
                TraceWrite("Reader - Delay timout received");
            else
                TraceWrite("Reader - Connection dead (abort delayed release)");
            EndSession();
            if (pinPadPresent)
            {
                reportReset = true;
                name = m_name;
            }
        }
        // The thread is recorded as gone under the reader lock, so that a
        // DelayRelease that finds it running can rely on it.
        m_releaseDeadline = 0;
        {
            std::lock_guard<std::mutex> wake(m_wakeMutex);
            m_delayRunning = false;
            m_wakeSignal = false;
        }
        m_wake.notify_all();
        break;
    }
    // The reset report reaches up to the Supervisor, whose locks come before
    // the reader lock: it is sent after the reader lock is given back.
    if (reportReset)
        ReaderReportCardReset(name.c_str());
    TraceWrite("Reader - Lock delay thread finished");
}

void CReader::StopDelayThread()
{
    std::thread running;
    {
        CriticalHold hold(m_lock);
        m_releaseDeadline = 0;
        WakeDelayThread();
        if (!m_delayRunning.load())
        {
            // Ended already: past the reader, perhaps still reporting.
            if (m_delayThread.joinable())
                m_delayThread.detach();
            return;
        }
        running = std::move(m_delayThread);
    }
    // At its next pass the thread finds no deadline and ends without
    // touching the session or reporting anything.
    if (running.get_id() == std::this_thread::get_id())
        running.detach();
    else if (running.joinable())
        running.join();
}

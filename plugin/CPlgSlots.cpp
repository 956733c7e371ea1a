// The engine's view of the process-wide PKCS#11 client: the slot list and
// the active slot, one session per slot for the login state, slot events,
// the agent's refresh and start, and methods run on a thread of their own.
//
// The engine's slot list holds the client's slots in the client's order
// without the virtual ones; beside it the engine keeps the ids as the client
// reported them, so that a list read again is compared with what the client
// gave (a virtual slot, left out of the list, is no change).  Sessions are
// closed only when that list changes.
#include "plugin/CPlg.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateLookup.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "der/x509/CCertificate.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/TempState.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{

void RealSleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t RealClock()
{
    return static_cast<int64_t>(std::time(nullptr));
}

std::atomic<CPlg::SleepFunction> g_sleep{RealSleep};
std::atomic<CPlg::ClockFunction> g_clock{RealClock};

// When StartServiceIfNeeded last ran in this process (seconds; 0: never).
std::atomic<int64_t> g_lastServiceStart{0};
bool g_serviceStartDone = false;
std::mutex g_serviceStartLock;

// The highest slot id the slot index counts, and the first id of soft
// tokens.
constexpr uint64_t kIndexedSlotsEnd = 900;
constexpr uint64_t kFirstSoftSlot = 100;

// Tries of the agent's refresh per InvokeWait unit, and the pause after a
// try that found it refreshing.
constexpr int kRefreshTriesPerWait = 3;
constexpr uint32_t kRefreshPause = 333;

// The agent's window command that asks whether a refresh runs.
constexpr uint32_t kAgentIsRefreshing = 25;

bool ContainsNoCase(const char* text, const char* part)
{
    const size_t length = std::strlen(part);
    for (; *text; ++text)
        if (StrCompareNoCaseN(text, part, length) == 0)
            return true;
    return false;
}

bool IsOneOfNoCase(const char* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names)
        if (StrCompareNoCase(name, candidate) == 0)
            return true;
    return false;
}

// True when the calling program's file name begins with the product prefix:
// the system's own programs, which poll without being slowed down.
bool CallerIsOwnProgram()
{
    char program[kHelperMaxPath] = {};
    if (!HelperCallingProgramPath(program, sizeof program))
        return false;
    const char* slash = std::strrchr(program, '/');
    const char* file = slash ? slash + 1 : program;
    const char* prefix = ProductIdentityPrefix();
    const size_t length = std::strlen(prefix);
    return length && StrCompareNoCaseN(file, prefix, length) == 0;
}

} // namespace

void CPlg::SetTimeForTests(SleepFunction sleep, ClockFunction clock)
{
    g_sleep = sleep ? sleep : RealSleep;
    g_clock = clock ? clock : RealClock;
}

void CPlg::ResetServiceStartForTests()
{
    std::lock_guard<std::mutex> hold(g_serviceStartLock);
    g_serviceStartDone = false;
    g_lastServiceStart = 0;
}

void CPlg::Sleep(uint32_t milliseconds)
{
    g_sleep.load()(milliseconds);
}

// ---- The agent --------------------------------------------------------------------------

void CPlg::StartServiceIfNeeded()
{
    // One engine at a time: two engines starting at once make one start.
    std::lock_guard<std::mutex> hold(g_serviceStartLock);
    const int64_t now = g_clock.load()();
    if (g_serviceStartDone && now - g_lastServiceStart < 10)
        return;
    int64_t start = 0;
    if (ConfigGetInt("Plugin", "StartService", &start) == CKR_OK && start != 0 && !HelperAgentIsRunning())
    {
        TraceWrite("Plg - Start service");
        HelperAgentStart(10);
        if (!HelperAgentIsRunning())
        {
            TraceWrite("Plg - Wait service %d", 1);
            Sleep(999);
        }
    }
    g_lastServiceStart = now;
    g_serviceStartDone = true;
}

int CPlg::Refresh(int type)
{
    if (type == 0 || type == 2)
    {
        char serial[64] = {};
        const uint64_t oldSlot = m_activeSlot;
        const bool remembered = oldSlot && HelperGetSerialNumber(oldSlot, serial, sizeof serial);
        CWrapperPkcs11& p11 = WrapperPkcs11();
        p11.C_Reinitialize(0);
        m_slotEvents = 0;
        if (remembered)
        {
            RefreshSlotList();
            const bool soft = oldSlot >= kFirstSoftSlot;
            for (const uint64_t slot : m_slots)
            {
                if ((slot >= kFirstSoftSlot) != soft)
                    continue;
                CK_SLOT_INFO info{};
                char other[64] = {};
                if (p11.C_GetSlotInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT) ||
                    !HelperGetSerialNumber(slot, other, sizeof other) || std::strcmp(other, serial) != 0)
                    continue;
                if (slot != m_activeSlot)
                {
                    TraceWrite("Plg - Updated active slot %u", static_cast<uint32_t>(slot));
                    SetActiveSlotCopies(slot);
                }
                break;
            }
        }
    }
    if (type == 1 || type == 2)
        HelperRefresh(0);
    return 0;
}

int CPlg::IsRefreshing()
{
    return HelperRefresh(kAgentIsRefreshing) ? 1 : 0;
}

// ---- The slot list --------------------------------------------------------------------------

int64_t CPlg::CountClientSlots()
{
    CK_ULONG count = 0;
    if (WrapperPkcs11().C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
        return -1;
    return static_cast<int64_t>(count);
}

void CPlg::RefreshSlotList()
{
    const uint64_t remembered = m_regActiveSlot == kPlgRegNoSlot ? 0 : m_regActiveSlot;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG count = 0;
    if (p11.C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
        return;
    std::vector<CK_SLOT_ID> ids(count);
    if (count && p11.C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK)
        return;
    ids.resize(count);
    if (ids.size() == m_reportedSlots.size() && std::equal(ids.begin(), ids.end(), m_reportedSlots.begin()))
        return;
    CloseSessions();
    m_reportedSlots.assign(ids.begin(), ids.end());
    m_slots.clear();
    uint64_t firstWithToken = 0;
    for (const CK_SLOT_ID slot : ids)
    {
        CK_SLOT_INFO info{};
        const bool known = p11.C_GetSlotInfo(slot, &info) == CKR_OK;
        if (known && HelperPkcs11IsVirtualSlot(&info, info.flags))
            continue;
        if (known && (info.flags & CKF_TOKEN_PRESENT) && !firstWithToken)
            firstWithToken = slot;
        m_slots.push_back(slot);
    }
    m_sessions.assign(m_slots.size(), 0);
    uint64_t active = 0;
    if (remembered && std::find(m_slots.begin(), m_slots.end(), remembered) != m_slots.end())
        active = remembered;
    else if (firstWithToken)
        active = firstWithToken;
    else if (!m_slots.empty())
        active = m_slots.front();
    m_activeSlot = active;
    m_regActiveSlot = active;
    m_objectSlot = active;
}

void CPlg::SetActiveSlotCopies(uint64_t slot)
{
    m_activeSlot = slot;
    m_regActiveSlot = slot;
    m_slotId = slot;
    m_objectSlot = slot;
}

int CPlg::SetActiveSlot(const char* name, const char* value)
{
    if (StrCompareNoCase(name, "ActiveSlot") != 0 && StrCompareNoCase(name, "ActiveToken") != 0)
        return 6;
    if (!value)
        value = "";
    uint64_t slot = 0;
    if (std::strlen(value) > 4)
    {
        slot = HelperPkcs11SlotFromText(value);
        if (!slot)
            return 6;
        TraceWrite("Plg - Found slot %u", static_cast<uint32_t>(slot));
    }
    else
    {
        if (value[0] < '0' || value[0] > '9')
        {
            SetActiveSlotCopies(0);
            return 0;
        }
        for (const char* p = value; *p >= '0' && *p <= '9'; ++p)
            slot = slot * 10 + static_cast<uint64_t>(*p - '0');
        if (slot == 0)
        {
            SetActiveSlotCopies(0);
            return 0;
        }
    }
    if (slot == 0xFFFFFFFF)
        return 6;
    if (std::find(m_slots.begin(), m_slots.end(), slot) != m_slots.end())
    {
        SetActiveSlotCopies(slot);
        return 0;
    }
    if (TraceIsOn() || TraceHasCallback())
        for (const uint64_t known : m_slots)
            TraceWrite("Plg - Available slot: %d", static_cast<int>(known));
    return 6;
}

int64_t CPlg::GetSlotByIndex(bool cardSlots, bool softTokens, int n)
{
    int seen = 0;
    for (const uint64_t slot : m_slots)
    {
        if (slot >= kIndexedSlotsEnd)
            continue;
        if (cardSlots && !softTokens && slot >= kFirstSoftSlot)
            continue;
        if (softTokens && !cardSlots && slot < kFirstSoftSlot)
            continue;
        if (seen++ == n)
            return static_cast<int64_t>(slot);
    }
    return -1;
}

// ---- Slot and token state ---------------------------------------------------------------------

bool CPlg::IsLoggedIn(uint64_t** sessionEntry, uint64_t* slotId)
{
    const auto found = std::find(m_slots.begin(), m_slots.end(), m_activeSlot);
    if (!m_activeSlot || found == m_slots.end() || m_sessions.size() != m_slots.size())
        return false;
    const size_t index = static_cast<size_t>(found - m_slots.begin());
    uint64_t& session = m_sessions[index];
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_INFO info{};
    if (!session || p11.C_GetSessionInfo(session, &info) != CKR_OK)
    {
        if (session)
            p11.C_CloseSession(session);
        session = 0;
        CK_SESSION_HANDLE opened = 0;
        if (p11.C_OpenSession(m_activeSlot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &opened) !=
            CKR_OK)
        {
            TraceWrite("Plg - Failed to open session for slot %d", static_cast<int>(m_activeSlot));
            return false;
        }
        session = opened;
        if (p11.C_GetSessionInfo(session, &info) != CKR_OK)
        {
            TraceWrite("Plg - Failed to get session info for slot %d", static_cast<int>(m_activeSlot));
            return false;
        }
    }
    if (sessionEntry)
        *sessionEntry = &session;
    if (slotId)
        *slotId = info.slotID;
    if (info.state == CKS_RW_USER_FUNCTIONS)
    {
        TraceWrite("Plg - User logged in");
        return true;
    }
    if (info.state == CKS_RW_SO_FUNCTIONS)
    {
        TraceWrite("Plg - SO logged in");
        return true;
    }
    return false;
}

bool CPlg::HasSlotEvent()
{
    bool any = false;
    while (WrapperPkcs11().HasNewSlotEvent(&m_slotEvents))
    {
        TraceWrite("Plg - New event");
        any = true;
    }
    if (any)
        RefreshSlotList();
    return any;
}

bool CPlg::IsTokenPresent()
{
    CK_SLOT_INFO info{};
    return m_activeSlot && WrapperPkcs11().C_GetSlotInfo(m_activeSlot, &info) == CKR_OK &&
           (info.flags & CKF_TOKEN_PRESENT);
}

bool CPlg::IsCertificatePresent()
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    return m_certificate && m_certificate->GetEncoding(&der, &length) && length &&
           HelperPkcs11FindCertificate(0, der, length);
}

// ---- Properties and methods -------------------------------------------------------------------

void CPlg::SetActiveSlotProperty(const char* argument, const char* value)
{
    SetActiveSlot(argument, value);
}

bool CPlg::GetActiveSlot(const char*, std::string& text)
{
    text = m_regActiveSlot == kPlgRegNoSlot ? std::string()
                                            : std::to_string(static_cast<uint32_t>(m_regActiveSlot));
    return true;
}

bool CPlg::GetLoggedIn(const char*, std::string& text)
{
    text = IsLoggedIn(nullptr, nullptr) ? "true" : "false";
    return true;
}

bool CPlg::GetHasSlotEvent(const char*, std::string& text)
{
    text = HasSlotEvent() ? "true" : "false";
    return true;
}

bool CPlg::GetTokenPresent(const char*, std::string& text)
{
    text = IsTokenPresent() ? "true" : "false";
    return true;
}

bool CPlg::GetCertificatePresent(const char*, std::string& text)
{
    text = IsCertificatePresent() ? "true" : "false";
    return true;
}

int CPlg::InvokeRefresh(const char*)
{
    return Refresh(2);
}

int CPlg::InvokeRefreshInternal(const char*)
{
    return Refresh(0);
}

int CPlg::InvokeRefreshService(const char*)
{
    return Refresh(1);
}

int CPlg::InvokeIsRefreshing(const char*)
{
    return IsRefreshing();
}

void CPlg::AfterInvoke(const char* method, int result)
{
    if (result == 0 && !IsOneOfNoCase(method, {"StartService", "StopService"}))
    {
        const int64_t count = CountClientSlots();
        if ((count >= 0 && static_cast<uint64_t>(count) != m_reportedSlots.size()) ||
            IsOneOfNoCase(method, {"Refresh", "ResetUserData", "CreateToken", "DeleteToken"}))
            RefreshSlotList();
    }
    if (ContainsNoCase(method, "Refresh") || m_invokeWait <= 0)
        return;
    for (int64_t i = 0; i < int64_t{kRefreshTriesPerWait} * m_invokeWait; ++i)
    {
        if (!IsRefreshing())
            break;
        Sleep(kRefreshPause);
    }
}

// ---- Methods on a thread of their own ---------------------------------------------------------

bool CPlg::StartAsyncInvoke(const char* method)
{
    if (StrCompareNoCase(method, "Reset") == 0 || !m_invokeThread || m_asyncRunning.load() ||
        std::strlen(method) > 31)
        return false;
    // The engine's worker thread runs its asynchronous methods one after
    // the other: what the layers below keep per thread (the random
    // generator, the RSA blinding factors) is made once, not at every call.
    if (!m_asyncThread.joinable())
    {
        m_workerStop = false;
        try
        {
            m_asyncThread = std::thread([this] { AsyncWorker(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    m_pendingMethod = method;
    m_pendingPinMethod =
        IsOneOfNoCase(method, {"Login", "ChangePassword", "UnlockPassword", "Decrypt", "Sign"});
    m_asyncRunning.store(true);
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        m_workerJob = true;
    }
    m_workerWake.notify_one();
    return true;
}

void CPlg::AsyncWorker()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> hold(m_workerLock);
            m_workerWake.wait(hold, [this] { return m_workerJob || m_workerStop; });
            if (!m_workerJob)
                return;
            m_workerJob = false;
        }
        RunAsyncInvoke();
    }
}

void CPlg::RunAsyncInvoke()
{
    // The starting call holds the lock until it has given 144; the method
    // then runs under it here, and other requests wait for it to end.
    CriticalHold hold(m_lock);
    const std::string method = m_pendingMethod;
    TraceWrite("Web - Invoke %s ...", method.c_str());
    int32_t result = 1;
    try
    {
        result = Invoke(method.c_str());
    }
    catch (...)
    {
        TraceWrite("Plg - Invoke EXCEPTION");
        result = 1;
    }
    // Every asynchronous call needs its own "InvokeThread" write.
    m_invokeThread = false;
    m_asyncResult.store(result, std::memory_order_release);
    m_asyncRunning.store(false, std::memory_order_release);
    m_asyncRunning.notify_all();
    TraceWrite("Web - Invoke %s ... (%d)", method.c_str(), result);
}

int32_t CPlg::GetInvokeResult()
{
    if (!m_asyncRunning.load(std::memory_order_acquire))
        return m_asyncResult.load(std::memory_order_acquire);
    // Pages poll in a loop: they are slowed down, the system's own programs
    // are not.
    if (!CallerIsOwnProgram())
        Sleep(100);
    return 144;
}

const char* CPlg::GetInvokeResultProperty(const char* name)
{
    if (!m_initialised || !CheckGetProperty(name))
        return nullptr;
    const int32_t result = GetInvokeResult();
    std::string text = std::to_string(static_cast<uint32_t>(result));
    int64_t digits = 0;
    // While a PIN is typed on a PIN pad, the module keeps the number of
    // digits typed and expected for the page to show.
    if (result == 144 && m_pinPad && m_pendingPinMethod && HelperGetProgressDigits(&digits) && digits)
        text += ";" + std::to_string((digits >> 8) & 0xFF) + "," + std::to_string(digits & 0xFF);
    CriticalHold access(m_accessLock);
    m_invokeResultText = std::move(text);
    TraceGetProperty(name, m_invokeResultText.c_str());
    return m_invokeResultText.c_str();
}

void CPlg::AwaitAsyncInvoke(CriticalHold<CCritical>& hold)
{
    // A request that got the lock before the method's thread did lets that
    // method run and end first.
    while (m_asyncRunning.load() && std::this_thread::get_id() != m_asyncThread.get_id())
    {
        hold.Release();
        m_asyncRunning.wait(true);
        hold.Reacquire();
    }
}

void CPlg::WaitAsyncInvoke()
{
    if (std::this_thread::get_id() != m_asyncThread.get_id())
        m_asyncRunning.wait(true);
}

void CPlg::StopAsyncWorker()
{
    if (!m_asyncThread.joinable() || std::this_thread::get_id() == m_asyncThread.get_id())
        return;
    m_asyncRunning.wait(true);
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        m_workerStop = true;
    }
    m_workerWake.notify_one();
    m_asyncThread.join();
}

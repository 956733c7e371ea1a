#include "foundation/util/CCritical.h"

#include "foundation/trace/Trace.h"
#include "platform/NamedMutex.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace
{

// Locks are built at load time or by their owners; the count is atomic only
// so that owners on different threads may build and destroy locks at once.
std::atomic<int64_t> g_liveLocks{0};

// The application's lock functions, all four set together or none.
CK_CREATEMUTEX g_createHook = nullptr;
CK_DESTROYMUTEX g_destroyHook = nullptr;
CK_LOCKMUTEX g_lockHook = nullptr;
CK_UNLOCKMUTEX g_unlockHook = nullptr;

// The owner mark of the calling thread: its pthread handle, unique among
// the live threads of the process and never 0.  Reading it is one load
// from the thread pointer, where a thread-local of a shared library loaded
// at run time would be looked up through __tls_get_addr at every lock and
// unlock.  A forked child's thread carries the handle of the thread that
// forked, which then still owns what it held.
uint64_t OwnerMark()
{
    return static_cast<uint64_t>(pthread_self());
}

} // namespace

CCritical::CCritical(const char* name) : m_handle(nullptr), m_initialised(0), m_owner(0), m_count(0)
{
    std::memset(m_name, 0, sizeof(m_name));
    // A name that does not fit leaves a process-local lock.
    if (name && std::strlen(name) < sizeof(m_name))
        std::strcpy(m_name, name);

    g_liveLocks.fetch_add(1, std::memory_order_relaxed);
    m_initialised = 1;

    if (g_createHook)
    {
        g_createHook(&m_handle);
        return;
    }
    if (IsNamed())
    {
        m_handle = NamedMutexOpen(m_name);
        return;
    }
    auto* section = static_cast<pthread_mutex_t*>(std::calloc(1, sizeof(pthread_mutex_t)));
    if (!section)
        return;
    if (pthread_mutex_init(section, nullptr) != 0)
    {
        std::free(section);
        return;
    }
    m_handle = section;
}

CCritical::~CCritical()
{
    if (!m_initialised)
        return;
    if (m_handle)
    {
        if (g_destroyHook)
            g_destroyHook(m_handle);
        else if (IsNamed())
            NamedMutexClose(static_cast<NamedMutex*>(m_handle));
        else
        {
            auto* section = static_cast<pthread_mutex_t*>(m_handle);
            pthread_mutex_destroy(section);
            std::free(section);
        }
    }
    m_handle = nullptr;
    g_liveLocks.fetch_sub(1, std::memory_order_relaxed);
    m_initialised = 0;
}

CK_RV CCritical::Lock()
{
    const uint64_t self = OwnerMark();
    if (!m_handle)
        return CKR_GENERAL_ERROR;
    if (m_owner.load(std::memory_order_relaxed) == self && m_count > 0)
    {
        ++m_count;
        return CKR_OK;
    }

    CK_RV result;
    bool held;
    if (g_lockHook)
    {
        result = g_lockHook(m_handle);
        held = result == CKR_OK;
    }
    else if (IsNamed())
    {
        switch (NamedMutexWait(static_cast<NamedMutex*>(m_handle)))
        {
        case NamedMutexWaitResult::Acquired:
            result = CKR_OK;
            held = true;
            break;
        case NamedMutexWaitResult::Abandoned:
            // Acquired all the same; the caller learns that the last holder
            // died and releases it with its paired Unlock.
            result = CKR_DEVICE_ERROR;
            held = true;
            break;
        default:
            result = CKR_DEVICE_ERROR;
            held = false;
            break;
        }
    }
    else
    {
        held = pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_handle)) == 0;
        result = held ? CKR_OK : CKR_DEVICE_ERROR;
    }

    // A wait that did not acquire the lock leaves no owner behind, so the
    // paired Unlock answers 5 and releases nothing.
    if (held)
    {
        m_owner.store(self, std::memory_order_relaxed);
        m_count = 1;
    }
    return result;
}

CK_RV CCritical::Unlock()
{
    const uint64_t self = OwnerMark();
    if (!m_handle || m_owner.load(std::memory_order_relaxed) != self || m_count == 0)
        return CKR_GENERAL_ERROR;
    if (m_count >= 2)
    {
        --m_count;
        return CKR_OK;
    }

    m_owner.store(0, std::memory_order_relaxed);
    m_count = 0;
    if (g_unlockHook)
        return g_unlockHook(m_handle);
    if (IsNamed())
        return NamedMutexRelease(static_cast<NamedMutex*>(m_handle)) ? CKR_OK : CKR_DEVICE_ERROR;
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_handle));
    return CKR_OK;
}

bool CCriticalCounter::Increment(uint64_t* value)
{
    bool raised = false;
    Lock();
    if (m_counter < 0xFFFFFFFFu)
    {
        ++m_counter;
        raised = true;
    }
    const uint64_t now = m_counter;
    Unlock();
    if (value)
        *value = now;
    return raised;
}

void CCriticalCounter::Decrement()
{
    Lock();
    if (m_counter > 0)
        --m_counter;
    Unlock();
}

CK_RV CriticalSetExternalMutexes(const CK_C_INITIALIZE_ARGS* args)
{
    if (g_liveLocks.load(std::memory_order_relaxed) > 0)
    {
        TraceWrite("Critical - INTERNAL ERROR, external pointers disabled");
        return CKR_OK;
    }
    if (!args)
    {
        TraceWrite("Critical - Internal mutexes enabled");
        return CKR_OK;
    }
    const int set = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (set == 0)
        return CKR_OK;
    if (set != 4)
    {
        TraceWrite("Critical - Bad arguments");
        return CKR_ARGUMENTS_BAD;
    }
    g_createHook = args->CreateMutex;
    g_destroyHook = args->DestroyMutex;
    g_lockHook = args->LockMutex;
    g_unlockHook = args->UnlockMutex;
    TraceWrite("Critical - External mutexes enabled");
    return CKR_OK;
}

int64_t CriticalLiveCount()
{
    return g_liveLocks.load(std::memory_order_relaxed);
}

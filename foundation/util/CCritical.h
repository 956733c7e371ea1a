// Recursive lock: a process-local critical section when built without a
// name, a system-wide named mutex (shared by every process of the user that
// builds a lock of the same name) when built with one.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <atomic>
#include <cstdint>

class CCritical
{
public:
    explicit CCritical(const char* name = nullptr);
    virtual ~CCritical();

    CCritical(const CCritical&) = delete;
    CCritical& operator=(const CCritical&) = delete;

    // 0 acquired; 5 no handle; 0x30 the wait did not succeed (an abandoned
    // named mutex also gives 0x30, but is then held); with hooks, the hook's
    // result.  Only a lock that is held afterwards (0, or 0x30 for an
    // abandoned mutex) needs its Unlock; after a failed wait Unlock answers 5.
    CK_RV Lock();
    // 0 released or count lowered; 5 caller does not hold it; 0x30 release failed.
    CK_RV Unlock();

    bool IsNamed() const { return m_name[0] != 0; }
    const char* Name() const { return m_name; }

private:
    char m_name[64];
    // Named: the NamedMutex; unnamed: the pthread mutex record it allocated;
    // with hooks: the application's mutex.  Null when creation failed.
    void* m_handle;
    uint8_t m_initialised;
    // Read without the lock by any thread in the recursion test; only the
    // owning thread ever finds its own id here.
    std::atomic<uint64_t> m_owner;
    uint64_t m_count;
};

// A counter changed only under its own lock; used as a busy or nesting count.
class CCriticalCounter : public CCritical
{
public:
    explicit CCriticalCounter(const char* name = nullptr) : CCritical(name) {}

    // Raises the counter unless it is at 0xFFFFFFFF; the value after the call
    // is stored through value when given.  True when the counter was raised.
    bool Increment(uint64_t* value = nullptr);
    // Lowers the counter by one, never below 0.
    void Decrement();

protected:
    uint64_t m_counter = 0;
};

// Lets the PKCS#11 module's application supply the lock functions; only
// honoured while no CCritical exists.  Returns 0 or CKR_ARGUMENTS_BAD.
CK_RV CriticalSetExternalMutexes(const CK_C_INITIALIZE_ARGS* args);
// Number of CCritical objects constructed and not yet destroyed.
int64_t CriticalLiveCount();

// Holds a lock for the lifetime of a scope, so that every way out of a
// function (returns and exceptions alike) releases the lock it took.  Any
// lock with Lock() and Unlock() (a CCritical, a named mutex, an attribute
// set) is held the same way: CriticalHold hold(lock).
#pragma once

#include "foundation/util/CCritical.h"

template <class Lockable = CCritical> class CriticalHold
{
public:
    explicit CriticalHold(Lockable& lock) : m_lock(&lock) { m_held = m_lock->Lock() == CKR_OK; }
    // A lock that may not exist yet: without one nothing is held.
    explicit CriticalHold(Lockable* lock) : m_lock(lock) { m_held = m_lock && m_lock->Lock() == CKR_OK; }
    ~CriticalHold() { Release(); }

    CriticalHold(const CriticalHold&) = delete;
    CriticalHold& operator=(const CriticalHold&) = delete;

    // Gives the lock back before the scope ends; later calls do nothing.
    void Release()
    {
        if (m_held)
            m_lock->Unlock();
        m_held = false;
    }
    // Takes the lock again after Release.
    void Reacquire()
    {
        if (!m_held && m_lock)
            m_held = m_lock->Lock() == CKR_OK;
    }
    bool IsHeld() const { return m_held; }

private:
    Lockable* m_lock;
    bool m_held;
};

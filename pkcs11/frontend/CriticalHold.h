// Holds a CCritical for the lifetime of a scope, so that every way out of a
// function (returns and exceptions alike) releases the lock it took.
#pragma once

#include "foundation/util/CCritical.h"

class CriticalHold
{
public:
    explicit CriticalHold(CCritical& lock) : m_lock(&lock) { m_held = m_lock->Lock() == CKR_OK; }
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
        if (!m_held)
            m_held = m_lock->Lock() == CKR_OK;
    }
    bool IsHeld() const { return m_held; }

private:
    CCritical* m_lock;
    bool m_held;
};

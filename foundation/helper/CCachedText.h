// A text that the process finds once and then keeps (a folder, a path, a
// configured value).  The first value stored wins; later stores leave it as
// it is and hand back the kept one, so threads that race on first use all
// end up with the same text.  The value is found outside the lock: finding
// it may trace or call any other helper without a deadlock.
#pragma once

#include <mutex>
#include <string>

class CCachedText
{
public:
    // True when a value is kept; value receives a copy.
    bool Get(std::string& value) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_kept)
            return false;
        value = m_value;
        return true;
    }

    // Keeps value unless one is kept already; kept receives the value now
    // kept.  True when this call stored it.
    bool Store(const std::string& value, std::string& kept)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const bool first = !m_kept;
        if (first)
        {
            m_value = value;
            m_kept = true;
        }
        kept = m_value;
        return first;
    }

    // Forgets the value (tests start each case from a fresh process state).
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_kept = false;
        m_value.clear();
    }

private:
    mutable std::mutex m_lock;
    bool m_kept = false;
    std::string m_value;
};

// Slot events: the flags of the slot table, the one manual-reset event that
// C_WaitForSlotEvent waits on, and the notification callbacks of sessions.
#include "pkcs11/frontend/CryptoKi.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/SlotIds.h"
#include "pkcs11/tokens/Supervisor.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

// A manual-reset event: once set it releases every waiter until reset.
class CryptoKi::SlotEvent
{
public:
    void Set()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
        m_changed.notify_all();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = false;
    }
    void Wait()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate covers both a spurious wake-up and a Set that came before the wait: in the
        // second case the thread does not sleep at all.
        m_changed.wait(guard, [this] { return m_signalled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled = false;
};

CryptoKi::SlotEvent& CryptoKi::Event()
{
    SlotEvent* event = m_event.load();
    if (!event)
    {
        SlotEvent* fresh = new SlotEvent();
        // Threads may race to build the first event, and one exchange wins. A loser deletes its
        // own copy, and the failed exchange has already loaded the winner's pointer into event, so
        // each caller returns the same object.
        if (m_event.compare_exchange_strong(event, fresh))
            event = fresh;
        else
            delete fresh;
    }
    return *event;
}

void CryptoKi::SetEvent()
{
    Event().Set();
}

// A counted waiter may not have reached Wait yet, and a reset now would make it sleep through the
// event it was counted for. With waiters present the reset is left to the last one leaving
// WaitForSlotEvent.
void CryptoKi::ResetEventIfIdle()
{
    if (m_waiting.load() == 0)
        Event().Reset();
}

void CryptoKi::CreateModuleResources()
{
    Lock();
    Event();
}

void CryptoKi::ForgetParentState()
{
    // No destructor runs for the old record, so a member that needs one, such as a std::vector,
    // must not be added; the build stops here if it is.
    static_assert(std::is_trivially_destructible_v<CryptoKi>);
    // Building a new record over the old one frees nothing of the parent's.
    new (this) CryptoKi();
    CreateModuleResources();
}

void CryptoKi::ReleaseModuleResources()
{
    // Only an unloading module gets here, after its last finalisation.
    if (m_initialized.load() || m_waiting.load() != 0 || m_listing.load() != 0)
        return;
    // The exchange leaves null behind, so a second call deletes nothing and a later Event() builds
    // a new object.
    delete m_event.exchange(nullptr);
    delete m_lock.exchange(nullptr);
}

bool CryptoKi::RegisterNotify(CK_SESSION_HANDLE session, CK_SLOT_ID slotId, CK_NOTIFY notify,
                              void* application)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load() || !m_notify || !notify)
        return false;
    for (size_t i = 0; i < kNotifyEntries; ++i)
    {
        // Slot id 0 marks a free entry. DropNotify relies on the same rule when it clears an
        // entry, which can then be reused here.
        if (m_notify[i].slotId == 0)
        {
            TraceWrite("CryptoKi - Register notify callback");
            m_notify[i] = NotifyEntry{session, slotId, notify, application};
            return true;
        }
    }
    return false;
}

// Returns the lowest flagged position, so with flags at 2 and 5 the slot at 2 is reported first. A
// missing flag table gives -1, just like no event.
int CryptoKi::FirstEvent(size_t limit) const
{
    if (!m_eventFlags)
        return -1;
    for (size_t i = 0; i < limit && i < kMaxSlots; ++i)
        if (m_eventFlags[i])
            return static_cast<int>(i);
    return -1;
}

CK_RV CryptoKi::SignalSlotEvent(CK_SLOT_ID id, bool keepSessions)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!keepSessions)
    {
        // Passing false keeps the notify entries, which the loop below still needs to call back
        // the owners of the closed sessions.
        CloseSlotSessions(id, false);
        for (size_t i = 0; i < kNotifyEntries; ++i)
        {
            const NotifyEntry& entry = m_notify[i];
            if (entry.slotId != id || !entry.notify)
                continue;
            // An exception from the application's callback stops here, so the remaining entries
            // are still called.
            try
            {
                entry.notify(entry.session, CKN_SURRENDER, entry.application);
            }
            catch (...)
            {
                TraceWrite("CryptoKi - Exception");
            }
        }
        std::memset(m_notify, 0, sizeof(NotifyEntry) * kNotifyEntries);
    }
    const int position = PositionOf(id);
    // An id without a table position raises no event. With singlePin set, InsertSlot skips the
    // further slots of a reader, and such an id is answered with a failure.
    if (position < 0)
    {
        if (m_settings.singlePin && SlotIdToFirstOfReader(id) != id)
            return CKR_FUNCTION_FAILED;
        return CKR_OK;
    }
    // Repeated signals for one slot merge into a single flag until it is reported.
    if (!m_eventFlags[position])
    {
        m_eventFlags[position] = 1;
        SetEvent();
    }
    return CKR_OK;
}

// Takes no lock: the id is parked in m_posted and becomes a flag only when a waiting call runs
// TakePostedEvents.
CK_RV CryptoKi::PostSlotEvent(CK_SLOT_ID id)
{
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    bool noted = false;
    for (std::atomic<CK_SLOT_ID>& entry : m_posted)
    {
        CK_SLOT_ID seen = entry.load();
        // A failed exchange loads the id that another thread stored. If both posted 3, the loser
        // sees 3 and is done; if the other posted 5, it tries the next entry.
        if (seen == 0 && entry.compare_exchange_strong(seen, id))
            seen = id;
        if (seen == id)
        {
            noted = true;
            break;
        }
    }
    if (!noted)
        m_postedOverflow = true;
    // Set after the id or the overflow mark is stored, so that a woken waiter finds it.
    SetEvent();
    return CKR_OK;
}

// Both callers hold the lock, which protects the flags and the slot table used here.
void CryptoKi::TakePostedEvents()
{
    if (!m_eventFlags)
        return;
    // After an overflow the lost ids are unknown, so every occupied position is flagged; a slot
    // without a change may then be reported.
    if (m_postedOverflow.exchange(false))
        for (size_t i = 0; m_slots && i < kMaxSlots && m_slots[i]; ++i)
            m_eventFlags[i] = 1;
    for (std::atomic<CK_SLOT_ID>& entry : m_posted)
    {
        const CK_SLOT_ID id = entry.exchange(0);
        const int position = id ? PositionOf(id) : -1;
        if (position >= 0)
            m_eventFlags[position] = 1;
    }
}

CK_RV CryptoKi::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot)
{
    if (!slot)
        return CKR_ARGUMENTS_BAD;
    *slot = 0;
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;

    if (m_settings.softTokenEvents & 1)
        CheckSoftTokens();
    Supervisor* supervisor = m_supervisor;
    if (m_settings.updateSlotsForEvent || (supervisor && supervisor->PollInterval() == 0))
    {
        // The count is thrown away: the call is made for the card detection it runs, and before
        // the lock is taken.
        CK_ULONG count = 0;
        GetSlotList(false, nullptr, &count);
    }

    {
        CriticalHold hold(Lock());
        // Checked again because the record may have been finalised while the detection above ran
        // unlocked.
        if (!m_initialized.load())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        TakePostedEvents();
        int position;
        while ((position = FirstEvent(kMaxSlots)) >= 0)
        {
            // A flag whose position lost its slot names nothing any more.
            m_eventFlags[position] = 0;
            if (m_slots[position])
            {
                *slot = m_slots[position]->GetId();
                // Other flags may still be set. The reset does not lose them, because the next
                // call scans the flags before it waits.
                ResetEventIfIdle();
                TraceWrite("CryptoKi - An event on slot %d", *slot);
                return CKR_OK;
            }
        }
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        // Counted while the lock is held, so that Finalize either sees this
        // waiter or this thread sees the record finalised.
        ++m_waiting;
    }

    // The lock is not held here; otherwise SignalSlotEvent could not get in to set the flag.
    Event().Wait();

    CriticalHold hold(Lock());
    CK_SLOT_ID id = 0;
    int position = -1;
    if (m_initialized.load())
    {
        TakePostedEvents();
        // The flag is only read at this point. Clearing it here would leave the other woken
        // threads without a slot to report.
        position = FirstEvent(kMaxSlots);
        if (position >= 0 && m_slots[position])
            id = m_slots[position]->GetId();
    }
    if (--m_waiting == 0)
    {
        // The last waiter to leave resets the event and clears the flag, so
        // that every thread woken by one event reports the same slot.
        Event().Reset();
        if (position >= 0 && m_eventFlags)
            m_eventFlags[position] = 0;
    }
    if (!id)
    {
        TraceWrite("CryptoKi - Wait for slot event canceled");
        // A wake-up without a slot to report has two outcomes: if the record was finalised the
        // caller learns that, and if, say, a posted id has no table position, it gets
        // CKR_NO_EVENT.
        return m_initialized.load() ? CKR_NO_EVENT : CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *slot = id;
    TraceWrite("CryptoKi - An event on slot %d", id);
    return CKR_OK;
}

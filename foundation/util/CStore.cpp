/*
 * Maps item pointers to integer handles through one calloc'd table in which a null item pointer
 * marks a free entry. Add takes a free entry found by FindFreeHandle, Acquire and Release count
 * the users of an entry, and the removing calls set a flag that hides it from Lookup. An entry
 * therefore goes from free to live, perhaps to removed but still referenced, and back to free in
 * Dispose, which passes the item to OnRemove. Public operations call one another while holding
 * m_lock, which works only because that lock is recursive.
 */
#include "foundation/util/CStore.h"
#include "foundation/util/CriticalHold.h"

#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

} // namespace

CStore::CStore() = default;

CStore::~CStore()
{
    // The qualified call names the base version, because the derived part of the object is already
    // gone here. For the same reason an OnRemove override in a derived class is no longer reached.
    CStore::Destroy();
}

CK_RV CStore::Create(CK_ULONG first, CK_ULONG last)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld())
        return CKR_HOST_MEMORY;

    // The old table goes before the new range is checked, so a call that fails on its arguments
    // also leaves the store empty and uncreated.
    std::free(m_table);
    m_table = nullptr;
    m_created = 0;
    m_first = m_last = m_cursor = m_size = 0;
    m_used = m_nextCounter = m_entryCounter = 0;
    // Whatever the old table held is gone.
    ++m_changes;

    // The full 64-bit range is refused because its size, last - first + 1, would wrap to 0. For 1
    // to 1000 the size is 1000.
    if (last < first || last - first == UINT64_MAX)
        return CKR_HOST_MEMORY;
    const CK_ULONG size = last - first + 1;
    // Zero-filled memory makes each entry free from the start: null item, no references, not
    // removed.
    Entry* table = static_cast<Entry*>(std::calloc(size, sizeof(Entry)));
    if (!table)
        return CKR_HOST_MEMORY;

    m_table = table;
    m_first = first;
    m_last = last;
    m_cursor = first;
    m_size = size;
    m_created = 1;
    return CKR_OK;
}

void CStore::Destroy()
{
    // Runs even when the lock cannot be taken, so the table is never leaked.
    CriticalHold guard(m_lock);
    if (m_table)
    {
        // Must come before the free, since it walks the table to pass unreferenced items to
        // OnRemove. Items that are still referenced are only flagged and do not reach OnRemove
        // from here.
        Clear(false);
        std::free(m_table);
    }
    m_table = nullptr;
    m_created = 0;
    m_first = m_last = m_cursor = m_size = 0;
    m_used = m_nextCounter = m_entryCounter = 0;
}

CK_RV CStore::Add(void* item, CK_ULONG* handle)
{
    // A null item would look like a free entry; it cannot be stored.
    if (!item)
        return CKR_ARGUMENTS_BAD;
    CriticalHold guard(m_lock);
    if (!guard.IsHeld())
        return CKR_HOST_MEMORY;
    // The lock stays held from here to the end, so the handle found below cannot be taken by
    // another thread before the entry is filled.
    if (!m_created && Create(1, 1000) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_ULONG found = 0;
    if (!FindFreeHandle(&found))
        return CKR_HOST_MEMORY;
    Entry& entry = m_table[found - m_first];
    entry.item = item;
    entry.references = 0;
    entry.removed = 0;
    entry.keyText[0] = 0;
    ++m_used;
    ++m_changes;
    if (handle)
        *handle = found;
    return CKR_OK;
}

CK_RV CStore::RemoveItem(void* item)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !m_created || !item)
        return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < m_size; ++i)
    {
        Entry& entry = m_table[i];
        if (entry.item != item)
            continue;
        // An item may be removed again while it waits for its last Release; the test counts that
        // removal once.
        if (!entry.removed)
            ++m_changes;
        entry.removed = 1;
        if (entry.references == 0)
            Dispose(entry);
        return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;
}

void CStore::Remove(CK_ULONG handle)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld())
        return;
    CK_ULONG index = 0;
    if (!Lookup(handle, &index))
        return;
    Entry& entry = m_table[index];
    if (m_used > 0)
        --m_used;
    // Stands in for the caller's own Release. With two users the count goes from 2 to 1 and the
    // item waits for the other user; with one it goes to 0 and is disposed of now.
    if (entry.references > 0)
        --entry.references;
    entry.removed = 1;
    ++m_changes;
    if (entry.references == 0)
        Dispose(entry);
}

CK_RV CStore::Clear(bool all)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !m_created)
        return CKR_OK;
    for (CK_ULONG i = 0; i < m_size; ++i)
    {
        Entry& entry = m_table[i];
        if (!entry.item)
            continue;
        if (!entry.removed)
            ++m_changes;
        entry.removed = 1;
        // With all set, items go to OnRemove even while referenced, so pointers obtained through
        // Acquire must no longer be in use.
        if (all || entry.references == 0)
            Dispose(entry);
    }
    return CKR_OK;
}

bool CStore::Acquire(CK_ULONG handle, void** item)
{
    if (item)
        *item = nullptr;
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !item)
        return false;
    CK_ULONG index = 0;
    if (!Lookup(handle, &index))
        return false;
    Entry& entry = m_table[index];
    // While this count is above 0 the item stays in the table even if it is removed, unless
    // Clear(true) runs.
    ++entry.references;
    *item = entry.item;
    return true;
}

void CStore::Release(CK_ULONG handle)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld())
        return;
    CK_ULONG index = 0;
    // HeldIndex rather than Lookup, because Lookup rejects removed entries and the last Release of
    // a removed item must still find its entry.
    if (!HeldIndex(handle, &index))
        return;
    Entry& entry = m_table[index];
    if (entry.references > 0)
        --entry.references;
    if (entry.removed && entry.references == 0)
        Dispose(entry);
}

CK_ULONG CStore::Next(CK_ULONG previous)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !m_created)
        return 0;
    CK_ULONG start = 0;
    // Passing 0 restarts the walk and its counter. The counter belongs to the store, not to the
    // caller, so only one Next walk can run at a time. With first handle 1, previous 5 gives start
    // 5, the index of handle 6.
    if (previous == 0)
        m_nextCounter = 0;
    else if (previous < m_first || previous > m_last)
        return 0;
    else
        start = previous - m_first + 1;
    if (m_nextCounter >= m_used)
        return 0;
    ++m_nextCounter;
    CK_ULONG index = 0;
    return NextLive(start, &index) ? m_first + index : 0;
}

bool CStore::ContainsItem(const void* item)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !m_created || !item)
        return false;
    for (CK_ULONG i = 0; i < m_size; ++i)
        if (m_table[i].item == item)
            return true;
    return false;
}

bool CStore::Contains(CK_ULONG handle)
{
    // Goes through the virtual Lookup, so an override of it decides here too; the null index means
    // only the answer is wanted.
    return Lookup(handle, nullptr);
}

CK_ULONG CStore::Count()
{
    CriticalHold guard(m_lock);
    return guard.IsHeld() ? m_used : 0;
}

uint64_t CStore::ChangeCount()
{
    return m_changes.load();
}

void* CStore::NextEntry(CK_ULONG* handle)
{
    if (!handle)
        return nullptr;
    CriticalHold guard(m_lock);
    if (!guard.IsHeld())
        return nullptr;
    if (!m_created)
    {
        *handle = 0;
        return nullptr;
    }
    CK_ULONG start = 0;
    if (*handle < m_first)
        m_entryCounter = 0;
    else if (*handle > m_last)
        start = m_size;
    else
        start = *handle - m_first + 1;
    if (m_entryCounter >= m_used)
        return nullptr;
    ++m_entryCounter;
    CK_ULONG index = 0;
    Entry* entry = NextLive(start, &index);
    if (!entry)
    {
        *handle = 0;
        return nullptr;
    }
    *handle = m_first + index;
    return entry->item;
}

bool CStore::Lookup(CK_ULONG handle, CK_ULONG* index)
{
    CriticalHold guard(m_lock);
    // The range test comes before the subtraction, which could otherwise wrap, and keeps the index
    // below m_size.
    if (!guard.IsHeld() || !m_created || handle < m_first || handle > m_last)
        return false;
    const CK_ULONG i = handle - m_first;
    if (index)
        *index = i;
    return m_table[i].item && !m_table[i].removed;
}

bool CStore::FindFreeHandle(CK_ULONG* handle)
{
    CriticalHold guard(m_lock);
    if (!guard.IsHeld() || !m_created)
        return false;
    // Goes round the table once at most and fails on returning to the cursor. In the range 1 to
    // 1000, handing out 1000 sets the cursor back to 1. Removed entries that still hold an item
    // count as taken.
    CK_ULONG candidate = m_cursor;
    do
    {
        if (!m_table[candidate - m_first].item)
        {
            m_cursor = candidate == m_last ? m_first : candidate + 1;
            if (handle)
                *handle = candidate;
            return true;
        }
        candidate = candidate == m_last ? m_first : candidate + 1;
    } while (candidate != m_cursor);
    return false;
}

void CStore::OnRemove(void* /*item*/) {}

bool CStore::SetKeyText(CK_ULONG handle, const char* text)
{
    CriticalHold guard(m_lock);
    CK_ULONG index = 0;
    if (!guard.IsHeld() || !HeldIndex(handle, &index))
        return false;
    // At most 23 characters are copied, which leaves the last of the 24 bytes for the terminator.
    StrCopyN(m_table[index].keyText, text, kKeyTextSize - 1);
    return true;
}

bool CStore::GetKeyText(CK_ULONG handle, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    CriticalHold guard(m_lock);
    CK_ULONG index = 0;
    if (!guard.IsHeld() || !HeldIndex(handle, &index))
        return false;
    StrCopyN(buffer, m_table[index].keyText, size - 1);
    return true;
}

// Takes no lock itself, so the caller must hold m_lock for as long as it uses the index.
bool CStore::HeldIndex(CK_ULONG handle, CK_ULONG* index) const
{
    if (!m_created || handle < m_first || handle > m_last)
        return false;
    const CK_ULONG i = handle - m_first;
    if (!m_table[i].item)
        return false;
    *index = i;
    return true;
}

void CStore::Dispose(Entry& entry)
{
    // The entry is freed before the item is handed over, so an OnRemove that
    // calls back into the store never finds the item a second time.
    void* item = entry.item;
    entry.item = nullptr;
    entry.references = 0;
    entry.removed = 0;
    entry.keyText[0] = 0;
    OnRemove(item);
}

CStore::Entry* CStore::NextLive(CK_ULONG start, CK_ULONG* index)
{
    for (CK_ULONG i = start; i < m_size; ++i)
    {
        if (m_table[i].item && !m_table[i].removed)
        {
            *index = i;
            return &m_table[i];
        }
    }
    return nullptr;
}

// Handle table: turns item pointers (PKCS#11 objects and sessions, CSP
// contexts) into small integer handles for callers outside, and back.
//
// Handles are the first handle plus the table index (1 to 1000 by default;
// handle 0 is never valid with the default range).  They are handed out from
// a rotating cursor, so a freed handle is given out again only after all
// others.  Users hold references while they work with an item (Acquire ...
// Release); an item removed while referenced is disposed of (OnRemove) when
// its last reference goes.  Every operation runs under the store's own
// recursive lock, so operations may call one another and OnRemove may call
// back into the store.
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CStore
{
public:
    // Room for the owner's sort key kept with each entry (23 characters).
    static constexpr size_t kKeyTextSize = 24;

    CStore();
    // Destroys the table, then the lock.  A derived store that must dispose
    // of referenced items calls Clear(true) in its own destructor first.
    virtual ~CStore();

    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;

    // Sets the handle range and allocates a zero-filled table; an existing
    // table is dropped without disposing of its items.  0, or 2 when the
    // table cannot be allocated (the store then stays uncreated).
    virtual CK_RV Create(CK_ULONG first, CK_ULONG last);
    // Clear(false), then frees the table and resets the store.
    virtual void Destroy();
    // Stores item under a free handle (creating the default table 1..1000 when
    // needed).  0, or 2 when the table is full or cannot be created.
    virtual CK_RV Add(void* item, CK_ULONG* handle);
    // Marks the first entry holding item removed; disposes of it at once when
    // unreferenced.  0, or 130 when no entry holds it.  The used count is kept.
    virtual CK_RV RemoveItem(void* item);
    // Removes a live handle, giving up the caller's reference when it holds
    // one; disposes of the item when no reference is left.
    virtual void Remove(CK_ULONG handle);
    // Marks every entry removed; disposes of every item when all is set, else
    // of the unreferenced ones (the others at their last Release).  Returns 0.
    virtual CK_RV Clear(bool all);
    // The item of a live handle with one more reference; item is null and
    // the result false otherwise.  Each success is matched by one Release.
    virtual bool Acquire(CK_ULONG handle, void** item);
    // Drops one reference; disposes of a removed item at its last reference.
    virtual void Release(CK_ULONG handle);
    // Next live handle in handle order after previous (0 starts); 0 at the end.
    virtual CK_ULONG Next(CK_ULONG previous);
    // True when some entry (removed or not) holds item.
    virtual bool ContainsItem(const void* item);
    // True when handle names a live entry.
    virtual bool Contains(CK_ULONG handle);
    // Entries added and not removed by handle.
    virtual CK_ULONG Count();
    // Additions and removals so far: while it stays the same, every handle
    // found live still names the same item.  Read without the lock.
    uint64_t ChangeCount();
    // Item of the next live entry after *handle (a handle below the first one
    // restarts) without a reference; its handle is stored through handle.
    // Null and *handle = 0 when none follows; null and *handle unchanged when
    // as many entries as are in use have been handed out.
    virtual void* NextEntry(CK_ULONG* handle);
    // Index of handle in the table (set whenever handle is in range); true
    // when it names a live entry.
    virtual bool Lookup(CK_ULONG handle, CK_ULONG* index);
    // Next free handle from the cursor (wrapping); the cursor moves past it.
    virtual bool FindFreeHandle(CK_ULONG* handle);

protected:
    // Disposes of an item that left the store; the base keeps it.
    virtual void OnRemove(void* item);

    // For derived stores that combine several operations under one hold of
    // the store's lock (it is recursive).
    CCritical& StoreLock() { return m_lock; }
    // The owner's key text of a handle's entry (live or waiting for its last
    // release): at most 23 characters are kept.  False for an unknown handle.
    bool SetKeyText(CK_ULONG handle, const char* text);
    // Copies the key text into buffer (cut to size - 1); false for an unknown
    // handle (buffer then empty).
    bool GetKeyText(CK_ULONG handle, char* buffer, size_t size);

private:
    struct Entry
    {
        void* item;
        CK_ULONG references;
        uint8_t removed;
        char keyText[kKeyTextSize];
    };

    // Index of an in-range handle whose entry still holds an item.
    bool HeldIndex(CK_ULONG handle, CK_ULONG* index) const;
    // Hands the entry's item to OnRemove and frees the entry.
    void Dispose(Entry& entry);
    // First live entry at or after index start, or null.
    Entry* NextLive(CK_ULONG start, CK_ULONG* index);

    uint8_t m_created = 0;
    CK_ULONG m_first = 0;
    CK_ULONG m_last = 0;
    CK_ULONG m_cursor = 0;
    CK_ULONG m_used = 0;
    CK_ULONG m_nextCounter = 0;
    CK_ULONG m_entryCounter = 0;
    CK_ULONG m_size = 0;
    // Raised under the lock; read without it.
    std::atomic<uint64_t> m_changes{0};
    Entry* m_table = nullptr;
    CCritical m_lock;
};

// The cached-card server: a thread of the single-sign-on process that keeps
// small protected items per card in memory and answers the requests of the
// user's other processes over the channel "CachedCard" (layout and client
// operations in der/crypto/CachedCardClient.h).  Items live only in the
// server's memory; they are never removed, only reset to no data.
#pragma once

#include "der/crypto/CachedCardClient.h"
#include "foundation/trace/TraceChannel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct NamedEvent;

// One item: its id (at most 63 characters) and the data as received.
struct CCacheStoreItem
{
    char id[CACHED_CARD_ID_ROOM];
    uint8_t* data;
    size_t size;
};

class CCacheStore
{
public:
    CCacheStore() = default;
    ~CCacheStore();
    CCacheStore(const CCacheStore&) = delete;
    CCacheStore& operator=(const CCacheStore&) = delete;

    // Stores a copy of the data under the id, replacing what the id held.
    // Size 0 resets an existing item to no data and answers false (an id
    // not yet known is not added); an id of 64 characters or more, or no
    // memory, gives false.
    bool SetItem(const char* id, const uint8_t* data, size_t size);
    // The item's data into buffer when they fit *room bytes; *room becomes
    // the data size (0 for a reset item, or when they do not fit).  An id
    // "*_" + 8 digits asks for the list of the names (the id part before
    // the last "_") of all items of that number, each followed by ";", as
    // a terminated text.  False when the id is not found.
    bool GetItem(const char* id, uint8_t* buffer, size_t* room);
    // Runs the logon command of the data (protected under the id: the
    // options "-library", "-function", "-parameters") with the cached PIN,
    // user and domain of the id's card (HelperSendLogonInfo); true when the
    // library function answered 0.  Without a PIN or a user name nothing is
    // called.
    bool RunLibraryFunction(const char* id, const uint8_t* data, size_t size);

    size_t ItemCount() const { return m_count; }
    const CCacheStoreItem* Item(size_t index) const { return index < m_count ? &m_items[index] : nullptr; }

    // Answers one request in the channel's block (command, id, size and
    // data as laid out in CachedCardClient.h); the block holds blockSize
    // bytes.
    void Answer(uint8_t* block, size_t blockSize);

private:
    friend bool HelperStartCachedCardServer(CCacheStore** running);
    friend bool HelperStopCachedCardServer(CCacheStore* running);
    friend void HelperCachedCardServerThread(CCacheStore* store);

    void FreeItems();

    std::thread m_thread;
    SharedChannel m_channel;
    NamedEvent* m_alive = nullptr;
    std::atomic<bool> m_stop{false};
    CCacheStoreItem* m_items = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;

    // The thread's end, and whether the record was left to the thread
    // because the stop did not see it end in time.
    std::mutex m_endLock;
    bool m_ended = false;
    bool m_abandoned = false;
};

// Creates the channel as its owner and starts the server thread on a new
// record (*running); false, with "Helper - Unable to allocate cache card
// resources" when the channel cannot be made.
bool HelperStartCachedCardServer(CCacheStore** running);
// With a record: sets its stop flag and waits up to 10 times 99 ms for the
// thread to end, then frees the record; a thread that has not ended by
// then keeps the record and frees it itself when it ends.  Without a
// record: sends the stop command over the channel.  True when the thread
// ended in time, or the stop command was answered.
bool HelperStopCachedCardServer(CCacheStore* running);
// The server loop: waits for requests in steps of 333 ms until the stop
// flag is set, then closes the channel and frees the items.
void HelperCachedCardServerThread(CCacheStore* store);

// Called by the server thread with the command byte of every request before
// it is answered (tests hold a request up with it); null removes it.
typedef void (*CachedCardServerHook)(uint8_t command);
void HelperSetCachedCardServerHook(CachedCardServerHook hook);

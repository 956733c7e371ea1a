// The cached-card server and its item store; see CCacheStore.h.
#include "client/CCacheStore.h"

#include "client/CardLogon.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace
{

// Longest single wait for a request, so an idle server thread looks at m_stop again about three
// times a second.
constexpr uint32_t kPollMs = 333;
// Together at most 10 * 99 = 990 ms of waiting for the thread to end, nearly three poll intervals
// of 333 ms.
constexpr int kStopSteps = 10;
constexpr int kStopStepMs = 99;

// Atomic because the hook may be set by one thread while the server thread loads it for each
// request; null means no hook.
std::atomic<CachedCardServerHook> g_hook{nullptr};

// Big-endian: the bytes 00 00 01 02 give 258. The casts come before the shifts because a byte of
// 0x80 or more, promoted to int, would not fit when shifted by 24.
uint32_t GetSize(const uint8_t* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void PutSize(uint8_t* at, uint32_t size)
{
    at[0] = static_cast<uint8_t>(size >> 24);
    at[1] = static_cast<uint8_t>(size >> 16);
    at[2] = static_cast<uint8_t>(size >> 8);
    at[3] = static_cast<uint8_t>(size);
}

} // namespace

void HelperSetCachedCardServerHook(CachedCardServerHook hook)
{
    g_hook.store(hook);
}

CCacheStore::~CCacheStore()
{
    FreeItems();
}

// Wipes each value before freeing it and leaves an empty store, so a second call does nothing. The
// server thread calls it when it ends and the destructor calls it again.
void CCacheStore::FreeItems()
{
    for (size_t i = 0; i < m_count; ++i)
    {
        SecureWipe(m_items[i].data, m_items[i].size);
        delete[] m_items[i].data;
    }
    delete[] m_items;
    m_items = nullptr;
    m_count = 0;
    m_capacity = 0;
}

// Returns true only when a non-empty value was stored. A size of 0 empties an existing item but
// still returns false. The store keeps its own copy of the data.
bool CCacheStore::SetItem(const char* id, const uint8_t* data, size_t size)
{
    if (!id || (size && !data))
        return false;
    // Room for one more is made before the id is looked up, so that index m_count is a usable slot
    // when the id turns out to be new.
    if (m_count == m_capacity)
    {
        // Grows by 8 at first and then doubles: 0, 8, 16, 32, 64.
        const size_t added = m_count > 8 ? m_count : 8;
        auto* grown = new (std::nothrow) CCacheStoreItem[m_capacity + added];
        if (!grown)
        {
            TraceWrite("CacheStore - Unable to increase store size");
            return false;
        }
        if (m_count)
            std::memcpy(grown, m_items, m_count * sizeof(CCacheStoreItem));
        // The copied entries took over the data pointers, so only the old array is freed here, not
        // the values.
        delete[] m_items;
        m_items = grown;
        m_capacity += added;
        TraceWrite("CacheStore - Increased store size (maximum %u, added %u)",
                   static_cast<uint32_t>(m_capacity), static_cast<uint32_t>(added));
    }
    const size_t idLength = std::strlen(id);
    if (idLength >= CACHED_CARD_ID_ROOM)
    {
        TraceWrite("CacheStore - Unable to add item (id too big)");
        return false;
    }
    size_t index = 0;
    while (index < m_count && std::strcmp(m_items[index].id, id) != 0)
        ++index;
    const bool added = index == m_count;
    // The old value is gone before the new one is allocated: if that allocation fails, the item
    // stays under its id with size 0.
    if (!added)
    {
        SecureWipe(m_items[index].data, m_items[index].size);
        delete[] m_items[index].data;
        m_items[index].data = nullptr;
        m_items[index].size = 0;
    }
    // An existing item keeps its place and name with size 0, so later lookups still find it; an
    // unknown id adds nothing.
    if (size == 0)
    {
        TraceWrite("CacheStore - Reset item %s (%u)", id, static_cast<uint32_t>(index));
        return false;
    }
    auto* copy = new (std::nothrow) uint8_t[size];
    if (!copy)
    {
        TraceWrite("CacheStore - Unable to add item (out of memory)");
        return false;
    }
    std::memcpy(copy, data, size);
    CCacheStoreItem& item = m_items[index];
    // A new entry is counted only once its copy exists, so a failed allocation leaves no
    // half-filled item.
    if (added)
    {
        std::memcpy(item.id, id, idLength + 1);
        ++m_count;
    }
    item.data = copy;
    item.size = size;
    TraceWrite("CacheStore - %s item %s %u bytes (%u)", added ? "Add" : "Set", id,
               static_cast<uint32_t>(size), static_cast<uint32_t>(index));
    return true;
}

// On entry *room is the buffer's capacity, on return the bytes written. True does not mean that
// data came back: a value that does not fit, or an empty item, gives true with size 0. An unknown
// id gives false.
bool CCacheStore::GetItem(const char* id, uint8_t* buffer, size_t* room)
{
    if (!id || !room)
        return false;
    const size_t idLength = std::strlen(id);
    size_t size = 0;
    // With items "A_00000001" and "B_00000001", the id "*_00000001" gives "A;B;" and a terminator,
    // size 5. Only the length and the first two characters select this branch; the digits are not
    // checked.
    if (idLength >= 10 && id[0] == '*' && id[1] == '_')
    {
        // The names of all items of one number: the ids that end in the
        // requested "_" and 8 digits.
        const char* suffix = id + 1;
        const size_t suffixLength = idLength - 1;
        size_t used = 0;
        for (size_t i = 0; i < m_count; ++i)
        {
            const size_t length = std::strlen(m_items[i].id);
            if (length < suffixLength || std::strcmp(m_items[i].id + length - suffixLength, suffix) != 0)
                continue;
            const size_t name = length - suffixLength;
            // Keeps space for the ";" and the terminator, plus a spare byte. In the example B
            // needs 2 + 1 + 1 + 2 = 6 bytes, so with a room of 5 the list ends after "A;".
            if (!buffer || used + name + 1 + 2 > *room)
                break;
            std::memcpy(buffer + used, m_items[i].id, name);
            used += name;
            buffer[used++] = ';';
        }
        // Without a match the reply is the terminator alone, size 1.
        if (buffer && used < *room)
        {
            buffer[used] = 0;
            size = used + 1;
        }
    }
    else
    {
        size_t index = 0;
        while (index < m_count && std::strcmp(m_items[index].id, id) != 0)
            ++index;
        if (index == m_count)
        {
            TraceWrite("CacheStore - Get item %s failed", id);
            *room = 0;
            return false;
        }
        const CCacheStoreItem& item = m_items[index];
        // Data that do not fit are not handed out, and their size is not
        // claimed either: the reply would point past what was written.
        if (buffer && item.size <= *room)
        {
            // An emptied item has a null data pointer, which must not reach memcpy.
            if (item.size)
                std::memcpy(buffer, item.data, item.size);
            size = item.size;
        }
    }
    TraceWrite("CacheStore - Get item %s %u bytes (%u)", id, static_cast<uint32_t>(size),
               static_cast<uint32_t>(*room));
    *room = size;
    return true;
}

namespace
{

constexpr size_t kLogonTextRoom = 100;
constexpr size_t kLibraryRoom = 260;
// Item ids end in "_" and a number of this many hexadecimal digits.
constexpr size_t kNumberDigits = 8;

// A copy of item data, unprotected under id and without its pad, as a
// terminated text of at most room - 1 characters; wiped when it goes.
struct ItemText
{
    std::vector<char> text;
    // Null data must come with size 0, because the copy is made before the null check. If the data
    // cannot be unprotected, the text is empty rather than an error.
    ItemText(const char* id, const uint8_t* data, size_t size, size_t room)
    {
        std::vector<uint8_t> copy(data, data + size);
        size_t length = 0;
        if (data && HelperCachedCardUnprotect(id, copy.data(), copy.size(), &length))
        {
            length = std::min(length, room - 1);
            text.assign(copy.begin(), copy.begin() + length);
        }
        // Wiped whether or not the unprotecting worked, since the copy may hold plain text.
        SecureWipe(copy.data(), copy.size());
        text.push_back(0);
    }
    ~ItemText() { SecureWipe(text.data(), text.size()); }
    const char* c_str() const { return text.data(); }
};

} // namespace

// Unprotects the command text under its id, takes the library, function and parameters from its
// options, and sends them with the logon data stored for the same card. True only if
// HelperSendLogonInfo returns 0.
bool CCacheStore::RunLibraryFunction(const char* id, const uint8_t* data, size_t size)
{
    const size_t idLength = id ? std::strlen(id) : 0;
    // The length test comes first, as the index would wrap around for a shorter id. For
    // "card_00000005", 13 characters, the "_" is looked for at index 4.
    if (!data || idLength < kNumberDigits + 1 || id[idLength - kNumberDigits - 1] != '_')
        return false;
    const ItemText command(id, data, size, CACHED_CARD_DATA_MAX);
    char library[kLibraryRoom] = {};
    char function[kLogonTextRoom] = {};
    char parameters[kLogonTextRoom] = {};
    HelperGetOption(command.c_str(), "-library", library, sizeof library);
    HelperGetOption(command.c_str(), "-function", function, sizeof function);
    HelperGetOption(command.c_str(), "-parameters", parameters, sizeof parameters);
    // The card's credentials: the same name with the numbers of its PIN,
    // user and domain items.
    auto item = [&](uint32_t number)
    {
        char other[CACHED_CARD_ID_ROOM];
        // Keeps the id up to and including the "_" and puts the other number behind it: from
        // "card_00000005", number 26 makes "card_0000001A".
        std::snprintf(other, sizeof other, "%.*s%.8X", static_cast<int>(idLength - kNumberDigits), id,
                      number);
        uint8_t buffer[kLogonTextRoom + 8] = {};
        size_t room = sizeof buffer;
        const bool found = GetItem(other, buffer, &room);
        // Each item is unprotected under its own id, not under that of the command. A missing item
        // becomes an empty text.
        ItemText text(other, found ? buffer : nullptr, found ? room : 0, kLogonTextRoom);
        SecureWipe(buffer, sizeof buffer);
        return text;
    };
    const ItemText password = item(CACHED_CARD_PIN);
    const ItemText user = item(CACHED_CARD_USER);
    const ItemText domain = item(CACHED_CARD_DOMAIN);
    // The domain may be empty; PIN and user may not.
    if (!*password.c_str() || !*user.c_str())
        return false;
    return HelperSendLogonInfo(domain.c_str(), user.c_str(), password.c_str(), library, function,
                               parameters) == 0;
}

// The block holds the command in byte 0, the id length in byte 1, the id, a 4-byte size and the
// data; replies go into the same block. With an id of 13 bytes the size is at offset 15 and the
// data at 19.
void CCacheStore::Answer(uint8_t* block, size_t blockSize)
{
    if (!block || blockSize < SHARED_CHANNEL_SIZE)
        return;
    const uint8_t command = block[0];
    const size_t idLength = block[1];
    char id[CACHED_CARD_ID_ROOM];
    // A longer id is cut for the lookup, but the size field is still found by the length the block
    // states.
    const size_t kept = idLength < CACHED_CARD_ID_MAX ? idLength : CACHED_CARD_ID_MAX;
    std::memcpy(id, block + 2, kept);
    id[kept] = 0;
    uint8_t* sizeField = block + 2 + idLength;
    uint8_t* data = sizeField + 4;
    const size_t dataRoom = blockSize - (6 + idLength);
    const uint32_t size = GetSize(sizeField);
    switch (command)
    {
    case CACHED_CARD_STORE:
        // The size must stay inside the block as well as under the limit:
        // with a long id the limit alone would reach past it.
        if (size <= CACHED_CARD_DATA_MAX && size <= dataRoom)
            SetItem(id, data, size);
        break;
    case CACHED_CARD_GET:
    {
        size_t room = CACHED_CARD_REPLY_ROOM - idLength;
        if (room > dataRoom)
            room = dataRoom;
        // The requester sees size 0 for a missing item as well as for an empty one.
        if (!GetItem(id, data, &room))
            room = 0;
        PutSize(sizeField, static_cast<uint32_t>(room));
        break;
    }
    case CACHED_CARD_RUN:
        if (size <= CACHED_CARD_DATA_MAX && size <= dataRoom)
            RunLibraryFunction(id, data, size);
        break;
    case CACHED_CARD_LIST:
        for (size_t i = 0; i < m_count; ++i)
            TraceWrite("CacheStore - Has item %s %u bytes (%u)", m_items[i].id,
                       static_cast<uint32_t>(m_items[i].size), static_cast<uint32_t>(i));
        TraceWrite("CacheStore - Total %u items", static_cast<uint32_t>(m_count));
        // The count replaces the first four bytes of the block, command and id length included.
        PutSize(block, static_cast<uint32_t>(m_count));
        break;
    case CACHED_CARD_STOP:
        TraceWrite("Helper - Stop cached card thread");
        // Only sets the flag: the thread still signals the reply to this request and leaves its
        // loop at the next test.
        m_stop = true;
        break;
    default:
        TraceWrite("Helper - Unknown cached card command: 0x%.2X", static_cast<uint32_t>(command));
        break;
    }
}

// Serves one request at a time until m_stop is set, then closes the channel and wipes the items
// itself. Only after that does it report its end, so the values are gone even if nobody waits for
// it any longer.
void HelperCachedCardServerThread(CCacheStore* store)
{
    TraceWrite("Helper - Cached card server ...");
    while (!store->m_stop.load())
    {
        if (!NamedEventWait(store->m_channel.request, kPollMs))
            continue;
        // Runs before Answer, which may overwrite the command byte with its reply.
        if (const CachedCardServerHook hook = g_hook.load())
            hook(static_cast<const uint8_t*>(SharedMemoryData(store->m_channel.memory))[0]);
        store->Answer(static_cast<uint8_t*>(SharedMemoryData(store->m_channel.memory)),
                      SharedMemorySize(store->m_channel.memory));
        // The request is reset before the reply is set: in the other order, a new request raised
        // right after the reply could be erased.
        NamedEventReset(store->m_channel.request);
        NamedEventSet(store->m_channel.reply);
    }
    NamedEventClose(store->m_alive);
    store->m_alive = nullptr;
    HelperCloseSharedChannel(&store->m_channel);
    store->FreeItems();
    TraceWrite("Helper - Cached card server ... done");
    bool abandoned;
    {
        // m_ended and m_abandoned change under one lock, so exactly one side frees the record. The
        // lock is released before the delete because the mutex is part of the record.
        std::lock_guard<std::mutex> hold(store->m_endLock);
        store->m_ended = true;
        abandoned = store->m_abandoned;
    }
    // A record the stop gave up on is this thread's to free.
    if (abandoned)
        delete store;
}

// On success *running is the record to pass to HelperStopCachedCardServer; on failure it is null
// and everything opened so far has been released.
bool HelperStartCachedCardServer(CCacheStore** running)
{
    if (!running)
        return false;
    *running = nullptr;
    auto* store = new (std::nothrow) CCacheStore();
    if (!store)
        return false;
    if (!HelperOpenSharedChannel(CACHED_CARD_CHANNEL, true, &store->m_channel))
    {
        TraceWrite("Helper - Unable to allocate cache card resources");
        delete store;
        return false;
    }
    // The server also starts when this event cannot be created.
    store->m_alive = TraceServerAliveEvent(true, CACHED_CARD_CHANNEL);
    if (store->m_alive)
        NamedEventSet(store->m_alive);
    try
    {
        // Started last, because the thread uses the channel at once. std::thread reports a failed
        // start by throwing.
        store->m_thread = std::thread(HelperCachedCardServerThread, store);
    }
    catch (...)
    {
        TraceWrite("Helper - Unable to allocate cache card resources");
        NamedEventClose(store->m_alive);
        HelperCloseSharedChannel(&store->m_channel);
        delete store;
        return false;
    }
    *running = store;
    return true;
}

bool HelperStopCachedCardServer(CCacheStore* running)
{
    // Without a record of its own, the caller can only send a request over the channel; the result
    // tells whether that succeeded, not that a thread has ended.
    if (!running)
    {
        uint8_t* data = nullptr;
        size_t size = 0;
        const bool answered = HelperCachedCardRequest(nullptr, 0, 0, &data, &size);
        delete[] data;
        return answered;
    }
    running->m_stop = true;
    // Polls m_ended instead of joining at once, since a join could block for as long as a request
    // is being handled.
    for (int step = 0; step < kStopSteps; ++step)
    {
        {
            std::lock_guard<std::mutex> hold(running->m_endLock);
            if (running->m_ended)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
    }
    {
        // Checked again under the lock, as the thread may have ended during the last sleep. After
        // a false return here the caller must not use the record again.
        std::lock_guard<std::mutex> hold(running->m_endLock);
        if (!running->m_ended)
        {
            // The thread may still touch the record: it is left to the
            // thread, which frees it when it ends.
            running->m_abandoned = true;
            running->m_thread.detach();
            return false;
        }
    }
    // m_ended is set shortly before the thread returns, so the join makes sure it no longer
    // touches the record. Destroying a std::thread that is still joinable would end the process.
    if (running->m_thread.joinable())
        running->m_thread.join();
    delete running;
    return true;
}

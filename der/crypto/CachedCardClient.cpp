// The cached-card client; see CachedCardClient.h.
#include "der/crypto/CachedCardClient.h"

#include "der/crypto/CachedCardSettingRows.h"
#include "der/crypto/Protect.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/util/SecureWipe.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace
{

// Writes byte by byte because the size field follows an id of varying length and may be unaligned.
// 264 is stored as 00 00 01 08.
void PutSize(uint8_t* at, uint32_t size)
{
    at[0] = static_cast<uint8_t>(size >> 24);
    at[1] = static_cast<uint8_t>(size >> 16);
    at[2] = static_cast<uint8_t>(size >> 8);
    at[3] = static_cast<uint8_t>(size);
}

// Each byte is widened before its shift; otherwise a first byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t GetSize(const uint8_t* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// The open channel of one client exchange, closed with the object.
class ClientChannel
{
public:
    ClientChannel() { m_open = HelperOpenSharedChannel(CACHED_CARD_CHANNEL, false, &m_channel); }
    ~ClientChannel()
    {
        // The mutex belongs to the channel, so it has to be released before the channel is closed.
        if (m_locked)
            SharedChannelUnlock(&m_channel);
        HelperCloseSharedChannel(&m_channel);
    }
    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;

    // True when the block is big enough for every request layout.
    bool Usable() const { return m_open && SharedMemorySize(m_channel.memory) >= SHARED_CHANNEL_SIZE; }
    // Records the outcome so that the destructor unlocks only a mutex this object really holds.
    bool Lock() { return m_locked = SharedChannelLock(&m_channel, CACHED_CARD_TIMEOUT_MS); }
    uint8_t* Block() { return static_cast<uint8_t*>(SharedMemoryData(m_channel.memory)); }
    size_t BlockSize() const { return SharedMemorySize(m_channel.memory); }
    // Signals the request and waits for the reply.
    bool Exchange()
    {
        // A late reply to an earlier request that timed out may have left the event set, and the
        // wait below would then return at once with old data. The caller must hold the lock and
        // have written the whole request before this point.
        NamedEventReset(m_channel.reply);
        NamedEventSet(m_channel.request);
        if (!NamedEventWait(m_channel.reply, CACHED_CARD_TIMEOUT_MS))
            return false;
        // Leaves the event unset for the next exchange.
        NamedEventReset(m_channel.reply);
        return true;
    }

private:
    SharedChannel m_channel;
    bool m_open = false;
    bool m_locked = false;
};

// Writes the request head: command, id length, id and size.
void WriteHead(uint8_t* block, uint8_t command, const char* id, size_t idLength, uint32_t size)
{
    // The id length must fit one byte, and the block needs 6 + idLength bytes for the head alone.
    block[0] = command;
    block[1] = static_cast<uint8_t>(idLength);
    std::memcpy(block + 2, id, idLength);
    PutSize(block + 2 + idLength, size);
}

} // namespace

// Builds the text that serves both as the item's key and as the id it is protected under, so
// sender and reader must pass the same name and number. Name "1234" with CACHED_CARD_PIN gives
// "1234_01000001". The name needs no terminator, as the precision limits how much is read.
bool HelperCachedCardItemId(const char* name, size_t nameLength, uint32_t number, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = 0;
    int n;
    if (name && nameLength)
    {
        // The id stays under 64 characters: at most 54 name characters.
        if (nameLength > CACHED_CARD_ID_MAX - 9)
            return false;
        n = std::snprintf(out, size, "%.*s_%.8X", static_cast<int>(nameLength), name, number);
    }
    else if (number)
        n = std::snprintf(out, size, "*_%.8X", number);
    else
        n = std::snprintf(out, size, "_");
    // snprintf returns the length it wanted to write, so n >= size means the text was cut. A cut
    // id could name another item, hence it is emptied and refused.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > CACHED_CARD_ID_MAX)
    {
        out[0] = 0;
        return false;
    }
    return true;
}

bool HelperIsCachedCardAvailable()
{
    CConfig config;
    const bool opened = config.OpenDefault() == CKR_OK;
    const CSettingsReader settings(opened ? &config : nullptr);
    if (!settings.Switch(cached_card_settings::kUseCache) || settings.Switch(cached_card_settings::kDisable))
        return false;
    // Opening and closing only shows that the channel exists; no request is sent, so a later
    // exchange can still time out.
    SharedChannel channel;
    if (!HelperOpenSharedChannel(CACHED_CARD_CHANNEL, false, &channel))
        return false;
    HelperCloseSharedChannel(&channel);
    return true;
}

bool HelperCachedCardSend(const char* name, size_t nameLength, uint32_t number, const void* data, size_t size)
{
    char id[CACHED_CARD_ID_ROOM];
    if (!HelperCachedCardItemId(name, nameLength, number, id, sizeof(id)))
        return false;
    const size_t idLength = std::strlen(id);
    if (size && !data)
        return false;
    // Rounds up to the next multiple of 8 above size, so there is always at least one pad byte: 5
    // becomes 8 with 3 pad bytes, 8 becomes 16 with 8, and 0 becomes 8.
    const size_t padded = (size + 8) & ~static_cast<size_t>(7);
    // The limit is no multiple of 8, so the largest padded size that passes is 261880, which holds
    // 261879 bytes of data.
    if (padded > CACHED_CARD_DATA_MAX)
    {
        TraceWrite("Helper - Cache data too big (%u > %u)", static_cast<uint32_t>(padded),
                   CACHED_CARD_DATA_MAX);
        return false;
    }
    std::vector<uint8_t> block;
    try
    {
        block.resize(padded);
    }
    catch (...)
    {
        return false;
    }
    if (size)
        std::memcpy(block.data(), data, size);
    // Each pad byte holds the pad count; HelperCachedCardUnprotect reads it from the last byte.
    std::memset(block.data() + size, static_cast<int>(padded - size), padded - size);
    const bool list = number == CACHED_CARD_ALL;
    bool sent = false;
    // Protection comes before the channel is opened, so the mutex is held only for the copy and
    // the exchange.
    if (list || HelperProtectBuffer(true, id, idLength, block.data(), padded, false))
    {
        ClientChannel channel;
        if (channel.Usable() && channel.Lock())
        {
            uint8_t* area = channel.Block();
            // The list number has its top bit set too, so it must be tested before the run
            // command.
            const uint8_t command = list                     ? CACHED_CARD_LIST
                                    : (number & 0x80000000u) ? CACHED_CARD_RUN
                                                             : CACHED_CARD_STORE;
            WriteHead(area, command, id, idLength, static_cast<uint32_t>(padded));
            std::memcpy(area + 6 + idLength, block.data(), padded);
            sent = channel.Exchange();
            if (!sent)
                TraceWrite("Helper - Failed to send '%s' %d bytes", id, static_cast<int>(padded));
            else if (!list)
                TraceWrite("Helper - Sent '%s' %d bytes", id, static_cast<int>(padded));
        }
    }
    // Reached whether or not the data was sent; the block still holds plain data for a list, or
    // when protecting failed.
    SecureWipe(block.data(), block.size());
    return sent;
}

bool HelperCachedCardRequest(const char* name, size_t nameLength, uint32_t number, uint8_t** data,
                             size_t* size)
{
    // The outputs are reset before any check, so after a failure the caller finds null and 0
    // rather than old values.
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
    char id[CACHED_CARD_ID_ROOM];
    if (!data || !size || !HelperCachedCardItemId(name, nameLength, number, id, sizeof(id)))
        return false;
    const bool named = name && nameLength;
    const bool stop = !named && number == 0;
    // A stop request carries no id, which puts its size field at offset 2; the text "_" then
    // serves the trace only.
    const size_t idLength = stop ? 0 : std::strlen(id);
    ClientChannel channel;
    if (!channel.Usable())
        return false;
    TraceWrite("Helper - Request '%s'", id);
    if (!channel.Lock())
    {
        TraceWrite("Helper - Unable to lock communication area");
        return false;
    }
    uint8_t* area = channel.Block();
    const uint8_t command = stop                        ? CACHED_CARD_STOP
                            : number == CACHED_CARD_ALL ? CACHED_CARD_LIST
                                                        : CACHED_CARD_GET;
    WriteHead(area, command, id, idLength, 0);
    if (!channel.Exchange())
    {
        TraceWrite("Helper - No response");
        return false;
    }
    // The size comes from the server's process: it is checked against the
    // limit and the block before a byte is copied.
    const uint32_t answered = GetSize(area + 2 + idLength);
    // The size was read at the offset given by the id length sent, not by block byte 1, which a
    // list reply overwrites with its item count. Zero is a valid answer without data, hence true
    // with *data null.
    if (answered == 0)
    {
        TraceWrite("Helper - No response");
        return true;
    }
    // The limit is tested first, so the sum after it stays small and cannot wrap.
    if (answered > CACHED_CARD_DATA_MAX || 6 + idLength + answered > channel.BlockSize())
    {
        TraceWrite("Helper - Bad response (%d bytes)", static_cast<int>(answered));
        return false;
    }
    uint8_t* copy = new (std::nothrow) uint8_t[answered];
    if (!copy)
        return false;
    // Copied while the mutex is still held, since the next client may overwrite the block.
    // Unprotecting then works on this private copy.
    std::memcpy(copy, area + 6 + idLength, answered);
    TraceWrite("Helper - Receive '%s' %d bytes", id, static_cast<int>(answered));
    size_t length = answered;
    // Without a name the data goes back as received, with no unprotecting and no pad removed.
    if (named && !HelperCachedCardUnprotect(id, copy, answered, &length))
    {
        SecureWipe(copy, answered);
        delete[] copy;
        return false;
    }
    *data = copy;
    *size = length;
    return true;
}

bool HelperCachedCardUnprotect(const char* id, uint8_t* data, size_t size, size_t* length)
{
    // The smallest padded item is 8 bytes, so anything shorter cannot be one.
    if (!id || !data || !length || size < 8 ||
        !HelperProtectBuffer(false, id, std::strlen(id), data, size, false))
    {
        TraceWrite("Helper - Unprotect failed");
        return false;
    }
    const uint8_t pad = data[size - 1];
    // Only the last byte is examined. On failure the buffer may already hold plain data, so wiping
    // it is left to the caller, as HelperCachedCardRequest does.
    if (pad == 0 || pad > 8)
    {
        TraceWrite("Helper - Unprotect failed (bad response)");
        return false;
    }
    *length = size - pad;
    // Clears the pad bytes, so a caller that wipes only *length bytes leaves nothing behind. With
    // size 16 and pad 3, 13 bytes remain.
    SecureWipe(data + *length, pad);
    return true;
}

bool HelperCachedCardGetText(const char* name, uint32_t number, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    uint8_t* data = nullptr;
    size_t length = 0;
    // A null or empty name together with number 0 would turn this into the stop request.
    if (!HelperCachedCardRequest(name, name ? std::strlen(name) : 0, number, &data, &length))
        return false;
    bool copied = false;
    // Strictly less, to leave room for the terminator: a buffer of 8 takes at most 7 characters.
    // Longer data leaves the buffer empty and yields false.
    if (data && length < size)
    {
        std::memcpy(buffer, data, length);
        buffer[length] = 0;
        copied = length != 0;
    }
    if (data)
    {
        SecureWipe(data, length);
        delete[] data;
    }
    return copied;
}

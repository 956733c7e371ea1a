// The named server channel and the trace server's client side; see
// TraceChannel.h.
#include "foundation/trace/TraceChannel.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceSettingRows.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Default time-out of one exchange, and that of the virtual smart-card
// commands the server runs for the PKCS#11 module, which may take minutes.
constexpr uint32_t kTimeoutMs = 1998;
constexpr uint32_t kLongTimeoutMs = 299700;

std::mutex g_prefixLock;
bool g_prefixDone = false;
char g_prefix[SHARED_PREFIX_MAX + 1];

std::mutex g_channelNameLock;
std::string g_channelName; // set by tests; empty: the product's

std::atomic<bool> g_serverDead{false};

uint32_t ReadLength(const unsigned char* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void WriteLength(unsigned char* at, uint32_t length)
{
    at[0] = static_cast<unsigned char>(length >> 24);
    at[1] = static_cast<unsigned char>(length >> 16);
    at[2] = static_cast<unsigned char>(length >> 8);
    at[3] = static_cast<unsigned char>(length);
}

// The channel mutex with a time limit.  An abandoned mutex is taken over:
// the block it guards is rewritten by every exchange.
bool LockChannel(NamedMutex* mutex, uint32_t timeoutMs)
{
    return NamedMutexWaitTimed(mutex, timeoutMs) != NamedMutexWaitResult::Failed;
}

void UnlockChannel(NamedMutex* mutex)
{
    NamedMutexRelease(mutex);
}

void ComputePrefix(CConfig* config)
{
    static_assert(trace_settings::kSharedPrefix.room == SHARED_PREFIX_MAX + 1, "the prefix fits its room");
    char configured[SHARED_PREFIX_MAX + 1] = "";
    // Without a configured prefix the objects go to the global namespace,
    // as on every Windows since 6.0.
    if (config)
        CSettingsReader(config).Text(trace_settings::kSharedPrefix, configured, sizeof(configured));
    else
    {
        CConfig global;
        const bool opened = global.OpenGlobal(0) == CKR_OK;
        CSettingsReader(opened ? &global : nullptr)
            .Text(trace_settings::kSharedPrefix, configured, sizeof(configured));
    }
    const char* base = configured;
    const int n = std::snprintf(g_prefix, sizeof(g_prefix), "%s%s0", base, ProductIdentityPrefix());
    if (n < 0 || static_cast<size_t>(n) >= sizeof(g_prefix))
        g_prefix[0] = 0;
}

} // namespace

bool HelperGetSharedPrefix(CConfig* config, char* buffer, size_t size)
{
    std::lock_guard<std::mutex> guard(g_prefixLock);
    if (!g_prefixDone)
    {
        ComputePrefix(config);
        g_prefixDone = true;
    }
    const size_t length = std::strlen(g_prefix);
    if (buffer && length < size)
        std::memcpy(buffer, g_prefix, length + 1);
    return length != 0;
}

void HelperResetSharedPrefix()
{
    std::lock_guard<std::mutex> guard(g_prefixLock);
    g_prefixDone = false;
    g_prefix[0] = 0;
}

bool HelperSharedObjectName(const char* channel, const char* suffix, char* buffer, size_t size)
{
    char prefix[SHARED_PREFIX_MAX + 1];
    if (!channel || !suffix || !buffer || !HelperGetSharedPrefix(nullptr, prefix, sizeof(prefix)))
        return false;
    const int n = std::snprintf(buffer, size, "%s-%s-%s", prefix, channel, suffix);
    return n > 0 && n <= SHARED_OBJECT_NAME_MAX && static_cast<size_t>(n) < size;
}

bool HelperOpenSharedChannel(const char* channel, bool server, SharedChannel* out)
{
    if (!out)
        return false;
    *out = SharedChannel{};
    char name[4][SHARED_OBJECT_NAME_MAX + 1];
    for (int i = 0; i < 4; ++i)
    {
        const char suffix[2] = {static_cast<char>('0' + i), 0};
        if (!HelperSharedObjectName(channel, suffix, name[i], sizeof(name[i])))
            return false;
    }
    SharedChannel opened;
    opened.mutex = NamedMutexOpen(name[0]);
    opened.request = server ? NamedEventCreate(name[1]) : NamedEventOpen(name[1]);
    opened.reply = server ? NamedEventCreate(name[2]) : NamedEventOpen(name[2]);
    opened.memory = server ? SharedMemoryCreate(name[3], SHARED_CHANNEL_SIZE) : SharedMemoryOpen(name[3]);
    if (!opened.mutex || !opened.request || !opened.reply || !opened.memory)
    {
        HelperCloseSharedChannel(&opened);
        return false;
    }
    *out = opened;
    return true;
}

void HelperCloseSharedChannel(SharedChannel* channel)
{
    if (!channel)
        return;
    NamedMutexClose(channel->mutex);
    NamedEventClose(channel->request);
    NamedEventClose(channel->reply);
    SharedMemoryClose(channel->memory);
    *channel = SharedChannel{};
}

SharedChannelResult SharedChannelExchange(SharedChannel* channel, const char* message, size_t length,
                                          char* reply, size_t replySize, uint32_t timeoutMs)
{
    if (!channel || !channel->mutex || !channel->request || !channel->reply || !channel->memory)
        return SharedChannelResult::Failed;
    const size_t blockSize = SharedMemorySize(channel->memory);
    if (blockSize < 4)
        return SharedChannelResult::Failed;
    if (!LockChannel(channel->mutex, timeoutMs))
        return SharedChannelResult::MutexTimeout;
    auto* block = static_cast<unsigned char*>(SharedMemoryData(channel->memory));
    size_t sent = message ? length : 0;
    if (sent > SHARED_CHANNEL_MESSAGE_MAX)
        sent = SHARED_CHANNEL_MESSAGE_MAX;
    if (sent > blockSize - 4)
        sent = blockSize - 4;
    WriteLength(block, static_cast<uint32_t>(sent));
    if (sent)
        std::memcpy(block + 4, message, sent);
    NamedEventReset(channel->reply);
    NamedEventSet(channel->request);
    if (!NamedEventWait(channel->reply, timeoutMs))
    {
        // Nobody waits for this message any more: withdraw it, so that a
        // server that comes up late does not act on it.
        NamedEventReset(channel->request);
        UnlockChannel(channel->mutex);
        return SharedChannelResult::ReplyTimeout;
    }
    if (reply && replySize)
    {
        // The length comes from the server: it is believed only as far as
        // the block and the caller's buffer reach.
        size_t answered = ReadLength(block);
        if (answered > blockSize - 4)
            answered = blockSize - 4;
        if (answered > replySize - 1)
            answered = replySize - 1;
        std::memcpy(reply, block + 4, answered);
        reply[answered] = 0;
    }
    NamedEventReset(channel->reply);
    UnlockChannel(channel->mutex);
    return SharedChannelResult::Replied;
}

bool SharedChannelLock(SharedChannel* channel, uint32_t timeoutMs)
{
    return channel && channel->mutex && LockChannel(channel->mutex, timeoutMs);
}

void SharedChannelUnlock(SharedChannel* channel)
{
    if (channel && channel->mutex)
        UnlockChannel(channel->mutex);
}

bool SharedChannelServeOne(SharedChannel* channel, uint32_t timeoutMs, SharedChannelHandler handler,
                           void* context)
{
    if (!channel || !channel->request || !channel->reply || !channel->memory)
        return false;
    if (!NamedEventWait(channel->request, timeoutMs))
        return false;
    NamedEventReset(channel->request);
    const size_t blockSize = SharedMemorySize(channel->memory);
    auto* block = static_cast<unsigned char*>(SharedMemoryData(channel->memory));
    size_t length = ReadLength(block);
    if (length > blockSize - 4)
        length = blockSize - 4;
    // The message is copied out first, as the reply overwrites it.
    std::vector<char> message(block + 4, block + 4 + length);
    message.push_back(0);
    if (handler)
    {
        const long answered =
            handler(context, message.data(), length, reinterpret_cast<char*>(block + 4), blockSize - 4);
        if (answered >= 0)
            WriteLength(block, static_cast<uint32_t>(
                                   static_cast<size_t>(answered) < blockSize - 4 ? answered : blockSize - 4));
    }
    NamedEventSet(channel->reply);
    return true;
}

bool TraceServerChannelName(char* buffer, size_t size)
{
    std::string name;
    {
        std::lock_guard<std::mutex> guard(g_channelNameLock);
        name = g_channelName;
    }
    if (name.empty())
    {
        name = ProductIdentityAgentName();
        for (char& c : name)
            if (c == ' ' || c == '\\')
                c = '-';
        name += "-Trace";
    }
    if (!buffer || name.size() >= size)
        return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

void TraceServerSetChannelName(const char* name)
{
    std::lock_guard<std::mutex> guard(g_channelNameLock);
    g_channelName = name ? name : "";
}

NamedEvent* TraceServerAliveEvent(bool create, const char* channel)
{
    char name[SHARED_OBJECT_NAME_MAX + 1];
    if (!HelperSharedObjectName(channel, "alive", name, sizeof(name)))
        return nullptr;
    return create ? NamedEventCreate(name) : NamedEventOpen(name);
}

bool TraceServerOpenChannel(SharedChannel* channel)
{
    if (!channel)
        return false;
    *channel = SharedChannel{};
    char name[SHARED_OBJECT_NAME_MAX + 1];
    if (!TraceServerChannelName(name, sizeof(name)))
        return false;
    // The alive event exists only while a server has it open, so a server
    // that ended, even without cleaning up, is seen as not running.
    NamedEvent* alive = TraceServerAliveEvent(false, name);
    const bool serving = alive && NamedEventWait(alive, 0);
    NamedEventClose(alive);
    return serving && HelperOpenSharedChannel(name, false, channel);
}

void TraceServerCloseChannel(SharedChannel* channel)
{
    HelperCloseSharedChannel(channel);
}

namespace
{

// The channel a process keeps open for its trace lines while the server
// that serves it runs: opening the five objects for every line would cost
// ten times the exchange itself.
struct CachedChannel
{
    SharedChannel channel;
    NamedMutex* serving = nullptr;
    std::string name; // of the serving mutex
    pid_t pid = 0;
};

std::mutex g_cacheLock;
CachedChannel g_cache;

// True while a server holds its serving mutex.  The mutex is robust: a
// server that ended, even killed, leaves it free (after an owner's death it
// is made consistent again, for the next server).
bool Serving(NamedMutex* serving)
{
    pthread_mutex_t* native = NamedMutexNative(serving);
    const int rc = pthread_mutex_trylock(native);
    if (rc == EBUSY)
        return true;
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(native);
    if (rc == 0 || rc == EOWNERDEAD)
        pthread_mutex_unlock(native);
    return false;
}

void DropCache()
{
    // A forked child has copies of the parent's handles: it leaves them as
    // they are rather than closing objects the parent still uses.
    if (g_cache.pid == getpid())
    {
        NamedMutexClose(g_cache.serving);
        HelperCloseSharedChannel(&g_cache.channel);
    }
    g_cache = CachedChannel{};
}

// At the process's end the kept channel is closed, so that its names go
// with the last handle (a process that ends otherwise leaves names that the
// next opener finds unheld and removes).
struct CacheCloser
{
    ~CacheCloser()
    {
        std::lock_guard<std::mutex> guard(g_cacheLock);
        DropCache();
    }
} g_cacheCloser;

// The cached channel when its server still serves, else a newly opened one
// that is kept when its server holds the serving mutex.  Null when no
// server runs, or when one runs that does not serve through the mutex
// (opened is then that channel, to be closed after the exchange).
SharedChannel* LineChannel(SharedChannel* opened, bool* keep)
{
    *keep = false;
    char channelName[SHARED_OBJECT_NAME_MAX + 1];
    char serving[SHARED_OBJECT_NAME_MAX + 1];
    if (!TraceServerChannelName(channelName, sizeof channelName) ||
        !HelperSharedObjectName(channelName, "serve", serving, sizeof serving))
        return nullptr;
    if (g_cache.serving && (g_cache.pid != getpid() || g_cache.name != serving || !Serving(g_cache.serving)))
        DropCache();
    if (g_cache.serving)
    {
        *keep = true;
        return &g_cache.channel;
    }
    if (!TraceServerOpenChannel(opened))
        return nullptr;
    NamedMutex* mutex = NamedMutexOpen(serving);
    if (mutex && Serving(mutex))
    {
        g_cache.channel = *opened;
        *opened = SharedChannel{};
        g_cache.serving = mutex;
        g_cache.name = serving;
        g_cache.pid = getpid();
        *keep = true;
        return &g_cache.channel;
    }
    NamedMutexClose(mutex);
    return opened;
}

} // namespace

bool TraceServerSend(const char* message, size_t length, char* reply, size_t replySize)
{
    if (g_serverDead.load())
        return false;
    const uint32_t timeout =
        message && length > 5 && std::memcmp(message, "-tpm ", 5) == 0 ? kLongTimeoutMs : kTimeoutMs;
    SharedChannel opened;
    SharedChannel* channel = &opened;
    bool kept = false;
    // Trace lines go over the kept channel; commands, which may hold the
    // channel for minutes, open their own.
    std::unique_lock<std::mutex> cache(g_cacheLock, std::defer_lock);
    if (message && length && message[0] == '[')
    {
        cache.lock();
        channel = LineChannel(&opened, &kept);
        if (!channel)
            return false;
    }
    else if (!TraceServerOpenChannel(&opened))
        return false;
    const SharedChannelResult result =
        SharedChannelExchange(channel, message, length, reply, replySize, timeout);
    if (result == SharedChannelResult::MutexTimeout || result == SharedChannelResult::ReplyTimeout ||
        result == SharedChannelResult::Failed)
    {
        g_serverDead = true;
        if (kept)
            DropCache();
    }
    TraceServerCloseChannel(&opened);
    return result == SharedChannelResult::Replied;
}

bool TraceServerIsDead()
{
    return g_serverDead.load();
}

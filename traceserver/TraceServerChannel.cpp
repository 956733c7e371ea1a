// The trace server's channel and run; see TraceServerChannel.h.
#include "traceserver/TraceServerChannel.h"

#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceHooks.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "traceserver/CTraceServer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

namespace
{

// Serves the trace channel from a receive thread that owns its CTraceServer. TraceServerStart
// builds a record with the shared objects and waits until the thread has opened its server or
// given up. The thread takes the serving mutex, then answers one request at a time through the
// channel's single block, which carries both message and reply. TraceServerRun keeps such a record
// alive until the thread ends or a stop is requested. The record must outlive the thread, so it is
// joined before the record is freed.
std::atomic<bool> g_stopRequested{false};

// The server whose process's own trace lines go straight into its buffer:
// sent over the channel they would wait for the reply of the very thread
// that is tracing.
std::atomic<CTraceServer*> g_ownServer{nullptr};

// True means the line was taken. Without a registered server, or for text that does not start with
// '[', it returns false and queues nothing.
bool OwnLine(const char* message, size_t length, bool)
{
    CTraceServer* server = g_ownServer.load();
    if (!server || !message || length == 0 || message[0] != '[')
        return false;
    server->AppendOwn(message, length);
    return true;
}

// Big-endian: the bytes 0, 0, 1, 44 read as 300. The casts keep a first byte of 128 or more from
// being shifted into the sign bit of an int.
uint32_t ReadLength(const unsigned char* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void Sleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Closes what a record holds and frees it.
void FreeRecord(TraceServerRecord* record)
{
    if (record->serving)
        NamedMutexClose(record->serving);
    NamedEventClose(record->alive);
    HelperCloseSharedChannel(&record->channel);
    // The thread must be joined or never started by now: destroying a joinable std::thread
    // terminates the process.
    delete record;
}

} // namespace

void TraceServerHandleMessage(CTraceServer& server, unsigned char* block, size_t blockSize)
{
    if (!block || blockSize < 4)
        return;
    size_t length = ReadLength(block);
    // The length field comes from another process. In a block of 100 bytes, 97 already reads as 0,
    // because the four length bytes count too.
    if (length + 4 > blockSize || length + 4 > SHARED_CHANNEL_SIZE)
        length = 0;
    // A copy, since the reply overwrites the block. The added zero terminates the command and
    // keeps text[0] valid for an empty message.
    std::vector<char> text(block + 4, block + 4 + length);
    text.push_back(0);
    if (length && text[0] == '-')
    {
        const size_t room = blockSize - 4 < TRACE_SERVER_REPLY_ROOM ? blockSize - 4 : TRACE_SERVER_REPLY_ROOM;
        std::vector<char> reply(room + 1, 0);
        const size_t answered = server.Command(text.data(), length, reply.data(), room);
        // The length sent is cut to the room, so the copy below stays within both the reply and
        // the block.
        const uint32_t n = static_cast<uint32_t>(answered < room ? answered : room);
        block[0] = static_cast<unsigned char>(n >> 24);
        block[1] = static_cast<unsigned char>(n >> 16);
        block[2] = static_cast<unsigned char>(n >> 8);
        block[3] = static_cast<unsigned char>(n);
        std::memcpy(block + 4, reply.data(), n);
    }
    else if (length && text[0] == '[')
        server.Append(text.data(), length);
}

void TraceServerReceive(TraceServerRecord* record)
{
    CTraceServer* server = new (std::nothrow) CTraceServer();
    if (server && server->Open())
    {
        record->server = server;
        CTraceServer* none = nullptr;
        // Only the first server in the process gets the own lines; "own" remembers this, so that
        // another server ending does not unhook it.
        const bool own = g_ownServer.compare_exchange_strong(none, server);
        if (own)
            TraceHooksSetServerSend(OwnLine);
        record->running = true;
        bool serving = false;
        while (!record->stop.load())
        {
            // A second server of the channel waits until the first ends.
            if (!serving)
            {
                serving = NamedMutexWaitTimed(record->serving, TRACE_SERVER_WAIT_MS) !=
                          NamedMutexWaitResult::Failed;
                if (serving)
                {
                    NamedEventSet(record->alive);
                    TraceWrite("Trace - Serving");
                }
                continue;
            }
            if (!NamedEventWait(record->channel.request, TRACE_SERVER_WAIT_MS))
                continue;
            // Reset before the message is handled: a request signalled meanwhile stays set for the
            // next round, where a later reset would lose it.
            NamedEventReset(record->channel.request);
            TraceServerHandleMessage(*server,
                                     static_cast<unsigned char*>(SharedMemoryData(record->channel.memory)),
                                     SharedMemorySize(record->channel.memory));
            NamedEventSet(record->channel.reply);
        }
        if (serving)
        {
            // Clients that keep the channel open see the end at once; a
            // server standing by sets the event again when it serves.
            NamedEventReset(record->alive);
            NamedMutexRelease(record->serving);
        }
        if (own)
        {
            TraceHooksSetServerSend(nullptr);
            g_ownServer = nullptr;
        }
        record->server = nullptr;
        server->Close();
    }
    delete server;
    record->running = false;
    record->ended = true;
}

bool TraceServerStart(TraceServerRecord** out)
{
    if (!out)
        return false;
    *out = nullptr;
    auto* record = new (std::nothrow) TraceServerRecord();
    if (!record)
        return false;
    char name[SHARED_OBJECT_NAME_MAX + 1];
    char serving[SHARED_OBJECT_NAME_MAX + 1];
    if (!TraceServerChannelName(name, sizeof name) ||
        !HelperOpenSharedChannel(name, true, &record->channel) ||
        !HelperSharedObjectName(name, "serve", serving, sizeof serving) ||
        !(record->serving = NamedMutexOpen(serving)) ||
        !(record->alive = TraceServerAliveEvent(true, name)) || !NamedEventSet(record->alive))
    {
        FreeRecord(record);
        return false;
    }
    try
    {
        record->thread = std::thread(TraceServerReceive, record);
    }
    catch (...)
    {
        FreeRecord(record);
        return false;
    }
    // Either flag ends the wait: "running" once the server is open, "ended" when it could not be
    // created or opened.
    while (!record->running.load() && !record->ended.load())
        Sleep(10);
    if (!record->running.load())
    {
        record->thread.join();
        FreeRecord(record);
        return false;
    }
    *out = record;
    return true;
}

void TraceServerStop(TraceServerRecord** record)
{
    if (!record || !*record)
        return;
    TraceServerRecord* stopped = *record;
    *record = nullptr;
    // The thread sees this between waits, so the join can last about TRACE_SERVER_WAIT_MS plus the
    // message in hand.
    stopped->stop = true;
    if (stopped->thread.joinable())
        stopped->thread.join();
    FreeRecord(stopped);
}

bool TraceServerRun(bool)
{
    TraceServerRecord* record = nullptr;
    if (!TraceServerStart(&record))
    {
        TraceWrite("Trace - The server did not start");
        return false;
    }
    TraceWrite("Trace - Server running");
    while (record->running.load() && !g_stopRequested.load())
        Sleep(TRACE_SERVER_RUN_STEP_MS);
    TraceWrite("Trace - Server stopping");
    // Needed even when the thread ended by itself, as the record still holds the thread and the
    // channel.
    TraceServerStop(&record);
    // Cleared only after the run, so a request that arrives during the start still ends it at the
    // loop's first check.
    g_stopRequested = false;
    return true;
}

void TraceServerRequestStop()
{
    g_stopRequested = true;
}

// The trace server's channel: the named channel of the trace library
// (foundation/trace/TraceChannel.h) served by a receive thread that hands
// trace lines and commands to a CTraceServer, and the run of a server in a
// process.
#pragma once

#include "foundation/trace/TraceChannel.h"

#include <atomic>
#include <thread>

class CTraceServer;
struct NamedEvent;
struct NamedMutex;

// Room of a command's reply: the channel's block less its length field.
#define TRACE_SERVER_REPLY_ROOM 262140u
// The receive thread's wait for a request, and the run loop's step.
#define TRACE_SERVER_WAIT_MS 333u
#define TRACE_SERVER_RUN_STEP_MS 111u

// One running server.
struct TraceServerRecord
{
    std::thread thread;
    SharedChannel channel;
    NamedEvent* alive = nullptr;
    // Held by the receive thread that serves: a second server of the same
    // channel waits for it, so that no message is handled twice.
    NamedMutex* serving = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    // The server, while the receive thread has it.
    std::atomic<CTraceServer*> server{nullptr};
};

// Creates (or, when another process has them, opens) the channel's objects
// and the alive event, sets it and starts the receive thread; true when the
// thread runs.  *out is the record (null on failure).
bool TraceServerStart(TraceServerRecord** out);
// The receive thread.
void TraceServerReceive(TraceServerRecord* record);
// Stops the receive thread, waits for it, closes the channel and frees the
// record; *record is cleared.
void TraceServerStop(TraceServerRecord** record);
// Starts a server and keeps it until the receive thread ends or
// TraceServerRequestStop is called (SIGTERM); then stops it.  The service
// condition (service set) is not served on this system: the run ends the
// same way.
bool TraceServerRun(bool service);
// Asks a running TraceServerRun to end; safe in a signal handler.
void TraceServerRequestStop();

// Handles one message of the channel (length N, text): a command ("-"
// first) gets its reply written in the same form over the message; a trace
// line ("[" first) goes to the server; anything else is ignored.  A length
// field that says more than the block holds reads as an empty message.
void TraceServerHandleMessage(CTraceServer& server, unsigned char* block, size_t blockSize);

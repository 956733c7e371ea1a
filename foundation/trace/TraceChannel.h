// The named channel between processes of the system and a server (the trace
// server, the cached-card server): a mutex that gives one client at a time
// the channel, a request event, a reply event and a shared-memory block that
// holds one message, plus the server's alive event.  Object names are the
// shared prefix, "-", the channel name, "-" and "0" (mutex), "1" (request),
// "2" (reply), "3" (memory), "alive" or "serve" (held by the server that
// serves the channel).  A message in the block is a 4-byte
// big-endian length and that many bytes, without terminator.
#pragma once

#include <cstddef>
#include <cstdint>

class CConfig;
struct NamedEvent;
struct NamedMutex;
struct SharedMemory;

// Longest shared prefix and longest object name, in characters.
#define SHARED_PREFIX_MAX 63
#define SHARED_OBJECT_NAME_MAX 127
// Size of the channel's memory block and the longest message it holds.
#define SHARED_CHANNEL_SIZE 0x40000u
#define SHARED_CHANNEL_MESSAGE_MAX (SHARED_CHANNEL_SIZE - 4u)

// The four objects of a channel; each null when not open.
struct SharedChannel
{
    NamedMutex* mutex = nullptr;
    NamedEvent* request = nullptr;
    NamedEvent* reply = nullptr;
    SharedMemory* memory = nullptr;
};

// Copies the shared prefix (computed once per process) when it fits with
// its terminator; true when it is not empty.  The prefix is [SingleSignOn]
// SharedPrefix of the configuration (the configuration given, else the local
// and global one), else "Global\", followed by the product prefix and "0".
bool HelperGetSharedPrefix(CConfig* config, char* buffer, size_t size);
// Forgets the computed prefix, so that the next call computes it again
// (tests).
void HelperResetSharedPrefix();
// The name of one channel object: prefix + "-" + channel + "-" + suffix;
// false when the prefix is empty or the name exceeds 127 characters.
bool HelperSharedObjectName(const char* channel, const char* suffix, char* buffer, size_t size);

// Creates (server) or opens (client) the four objects of the channel: all
// four or none (the outputs are then all null).  True on success.
bool HelperOpenSharedChannel(const char* channel, bool server, SharedChannel* out);
// Closes whichever objects are open and clears them.
void HelperCloseSharedChannel(SharedChannel* channel);

enum class SharedChannelResult
{
    Replied,      // the server answered
    MutexTimeout, // another client held the channel for the whole time-out
    ReplyTimeout, // the server did not answer in time
    Failed        // the memory block is missing or too small
};

// One client exchange on an open channel: takes the mutex, writes the
// message (cut to SHARED_CHANNEL_MESSAGE_MAX bytes), signals the request,
// waits for the reply and, with a reply buffer, copies the answer (at most
// replySize - 1 bytes, and never beyond the block) and terminates it.
SharedChannelResult SharedChannelExchange(SharedChannel* channel, const char* message, size_t length,
                                          char* reply, size_t replySize, uint32_t timeoutMs);

// Takes the channel's mutex for a client that lays out the memory block
// itself: waits up to timeoutMs; an abandoned mutex is taken over.  True
// when held; SharedChannelUnlock releases it.
bool SharedChannelLock(SharedChannel* channel, uint32_t timeoutMs);
void SharedChannelUnlock(SharedChannel* channel);

// Answers one message.  The reply goes to reply (room replySize); the
// return value is its length, or a negative value to write no reply.
typedef long (*SharedChannelHandler)(void* context, const char* message, size_t length, char* reply,
                                     size_t replySize);
// Server side: waits up to timeoutMs for a request, reads the message,
// calls the handler and signals the reply.  False when no request came.
bool SharedChannelServeOne(SharedChannel* channel, uint32_t timeoutMs, SharedChannelHandler handler,
                           void* context);

// The trace server's channel name: the product name with every blank and
// backslash replaced by "-", then "-Trace".  A name set with
// TraceServerSetChannelName (tests, null restores) takes its place.
bool TraceServerChannelName(char* buffer, size_t size);
void TraceServerSetChannelName(const char* name);
// The alive event of a channel: created when create is set, else opened.
// Null when the name would be too long or the shared prefix is empty.
NamedEvent* TraceServerAliveEvent(bool create, const char* channel);
// Opens the trace server's channel as client, only when its alive event
// exists and is signalled.
bool TraceServerOpenChannel(SharedChannel* channel);
void TraceServerCloseChannel(SharedChannel* channel);

// Sends a message to the trace server; with a reply buffer the answer is
// copied there and terminated.  True when the server answered.  A server
// that is not running fails each send at once; one that does not answer in
// time is not tried again by this process.  For trace lines the process
// keeps the channel open while the server holds the channel's robust
// "serve" mutex (prefix-channel-"serve"), so that a line costs one
// exchange; it lets the channel go at its first line after the server has
// ended (even killed) and at its own end.  Commands open the channel each
// time.
bool TraceServerSend(const char* message, size_t length, char* reply, size_t replySize);
// True once a send has timed out.
bool TraceServerIsDead();
// Sends a command text (such as "-tpm ...", which gets 299,700 ms) and
// takes the reply.  The text may carry secrets: only its first word and
// the names of its options are traced.
bool TraceServerCommand(const char* command, char* reply, size_t replySize);

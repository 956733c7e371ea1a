// The TCP trace listener: relays trace lines that other machines send over
// TCP into this process's trace target.  It runs only when the console
// command starts it; nothing starts it by itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// Room of one connection's receive buffer; a line must leave at least one
// byte of it free.
#define TRACE_LISTEN_BUFFER_SIZE 65536u
// Connections served at the same time; further ones are closed at once.
#define TRACE_LISTEN_MAX_CONNECTIONS 16
// Time one accept wait lasts before the stop flag is looked at again.
#define TRACE_LISTEN_POLL_MS 333

// Resolves the listening address: an empty address or "localhost" (any
// case) stands for this computer's host name; the first IPv4 address of the
// name with the port (decimal, 1 to 65535).  Refuses 0.0.0.0 and 127.0.0.1.
bool HelperResolveAddress(const char* address, const char* port, sockaddr_in* out);

// Makes a listening TCP socket on the address (backlog 0); -1 on failure,
// with the reason traced.
int TraceListenSocket(const sockaddr_in& address);
// Accepts connections on a listening socket until *stop is set, each one
// served by TraceListenConnection on its own thread; closes the socket.
void TraceListenLoop(int listener, std::atomic<bool>* stop);
// Serves one connection: every complete line is traced with this process's
// header in front; ends with the connection, or when a line fills the whole
// buffer.  Closes the socket.
void TraceListenConnection(int socket);
// Connections being served now.
int TraceListenConnections();

// Traces into target, resolves address and port, listens and serves until
// *stop is set.  The stop flag is cleared when listening starts.
bool TraceListen(const char* address, const char* port, const char* target, std::atomic<bool>* stop);
// The listener of the console command: address "-address", else [Trace
// Server] Address, else "localhost"; port "-port", else [Trace Server] Port,
// else "8888"; target "-trace", else [Trace] File, else "server".
bool TraceListenRun(const char* commandLine, std::atomic<bool>* stop);

// What the console command hands its listener thread.
struct TraceListenRequest
{
    std::string commandLine;
    std::atomic<bool> stop{false};
};
// Thread routine of the console command: TraceListenRun with the request's
// command line and stop flag.
void TraceListenThread(TraceListenRequest* request);

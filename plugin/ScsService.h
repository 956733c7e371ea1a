// The local HTTP signing service: a small HTTP/1.1 server on a loopback
// address that answers the cross-origin JSON requests of web pages
// ("/version", "/sign", the CORS pre-flight) with the plug-in engine
// behind it.  It runs in the calling thread ("-signsrv run") or in a
// thread of its own ("-signsrv start"); "-signsrv stop" ends it from any
// process by removing the [SCS] Host entry it wrote.
//
// Limits: only loopback addresses are listened on; a connection is served
// only when its peer socket belongs to the user the service runs as; at
// most kScsMaxConnections are served at once, an idle connection is closed
// after kScsIdleSeconds, a request not whole kScsRequestSeconds after its
// first byte is dropped with its connection, and at stop the connections
// are closed and their threads joined.  Requests are framed as RFC 9112
// says (ScsReadFraming): a head whose body length is in doubt is answered
// 400 (411 for a POST without one) and the connection closed, and
// "Connection: close" or HTTP/1.0 closes it after the answer.
#pragma once

#include <cstdint>

// Connections served at once; more are closed at accept.
constexpr unsigned kScsMaxConnections = 16;
// An idle keep-alive connection is closed after this time.
constexpr unsigned kScsIdleSeconds = 30;
// A request's head and body must have come this long after its first byte;
// else it is dropped unprocessed and its connection closed.
constexpr unsigned kScsRequestSeconds = 5;

// Reads [SCS] of the global configuration and serves in the calling thread
// until [SCS] Host of the local configuration is removed; 0 after serving,
// 1 when the service could not start.
int ScsRun(const char* commandLine);
// The thread body of "-signsrv start": takes a malloc'ed copy of the
// command line, serves while the process's host-known flag is set, frees
// the copy and clears the service-thread mark.
uint32_t ScsServiceThread(void* commandLineCopy);
// "-signsrv start": a copy of the line to a new ScsServiceThread; false
// (the copy freed) when no thread starts or one runs already.
bool ScsStart(const char* commandLine);
// With both, writes [SCS] Host = address ":" port to the local
// configuration and sets the host-known flag; with either missing, deletes
// the key and clears the flag (the flag follows even when the
// configuration cannot be written).
void ScsSetHost(const char* address, const char* port);
// "-signsrv stop": ScsSetHost without a host, then waits while a service
// thread of this process runs, at most 100 times 99 ms.
void ScsStop();
// True while a service thread of this process runs.
bool ScsServiceThreadRunning();
// "-signsrv test": "-in FILE -out FILE" answers the request file into the
// response file without a socket; "thread " + arguments does it on a
// thread of its own while the caller waits.  0, or 1 on failure.
int ScsTestCommand(const char* arguments);

// The trace server's collector: trace lines of every process that traces
// to the target "server" arrive here, get this server's clock in their time
// field and go into one file.  A 64 KiB buffer takes the lines; a flush
// thread writes it out about once a second (earlier when it fills; the
// file is opened at most about once a second), rolls
// the file over to "<file>.bak" past [Trace] MaxSize MiB and re-reads the
// [Trace] settings every tenth flush.  Commands of other processes switch
// the file, copy it and tell its name.
#pragma once

#include "foundation/util/CCritical.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Room of the line buffer.
#define TRACE_SERVER_BUFFER_SIZE 65536u
// Longest path of the server's file, in characters.
#define TRACE_SERVER_PATH_MAX 259u

class CTraceServer
{
public:
    CTraceServer();
    virtual ~CTraceServer();

    CTraceServer(const CTraceServer&) = delete;
    CTraceServer& operator=(const CTraceServer&) = delete;

    // Makes the buffer, reads the settings and starts the flush thread (a
    // server that has a file already only answers its state).  The running
    // flag.
    virtual bool Open();
    // Stops and joins the flush thread, writes what is still buffered and
    // frees the buffer; the file path is cleared.
    virtual void Close();
    virtual bool IsRunning();
    // Writes the buffered lines to the file, then rolls the file over when
    // it has grown past the maximum size.
    virtual void Flush();
    // Runs one command ("-enable <file>", "-disable", "-clear", "-active",
    // "-copy <file>", "-script ...", "-tpm ..."); the reply (terminated) goes
    // to reply.  The reply's length.
    virtual size_t Command(const char* command, size_t length, char* reply, size_t replySize);
    // Adds one received line (re-stamped with the server's clock).
    virtual void Append(const char* line, size_t length);
    // Milliseconds since midnight: local time with [Trace] UseLocalTime,
    // else UTC.
    virtual uint32_t CurrentTime();
    // Reads the [Trace] settings; with keepFile the file path stays.
    virtual void ReadConfig(bool keepFile);
    virtual bool StartFlushThread();

    // A line of the server process's own trace.  It does not take the
    // buffer lock (the process's trace lock may be held by the caller while
    // a command holds the buffer lock and traces): it waits in a queue of
    // its own until the next append or flush moves it into the buffer.
    void AppendOwn(const char* line, size_t length);

    // The state, for the server's channel and for tests.
    std::string Path();
    uint64_t SizeCounter() const { return m_sizeCounter.load(); }
    uint64_t MaxSize();
    size_t Buffered();

protected:
    // Re-stamps a line in the buffer: when the character 13 places after
    // its first blank is a blank too, the 12 characters between them become
    // the server's time.  Bounded by the line's length.
    void Restamp(char* line, size_t length);

private:
    // Moves the queued own lines into the buffer when they fit; the buffer
    // lock and the queue's lock are held.
    void TakeOwnLines();
    void FlushThread();
    // Writes bytes to the end of the file (line feeds as CR LF, as the
    // trace library writes its files); the file lock is held.
    void WriteFile(const std::string& path, const char* data, size_t length);
    // Closes the file held open between writes; the file lock is held.
    void CloseFile();
    // The commands' pieces; the buffer lock is held.
    bool SetServerFile(const char* file);
    void Copy(const char* target);

    std::atomic<bool> m_useLocalTime{false};
    std::thread m_flushThread;
    std::atomic<bool> m_running{false};
    std::string m_path;
    char* m_buffer = nullptr;
    size_t m_used = 0;
    size_t m_capacity = 0;
    std::atomic<uint64_t> m_sizeCounter{0};
    uint64_t m_maxSize = 0;
    uint64_t m_flushCount = 0;
    CCritical m_bufferLock;
    CCritical m_fileLock;
    // The file as last opened, under the file lock.
    int m_fd = -1;
    std::string m_fdPath;
    std::chrono::steady_clock::time_point m_fdOpened;

    // Wakes the flush thread when the server closes.
    std::mutex m_wakeLock;
    std::condition_variable m_wake;

    // The own lines of the server process, a queue of at most one buffer.
    std::mutex m_ownLock;
    std::string m_own;
};

// True when a file may be named by "-enable" or "-copy": its name ends in
// ".txt" or ".log" and its folder exists and is named "temp" or "tmp" (any
// letter case), it is shorter than TRACE_SERVER_PATH_MAX + 1 characters,
// and nothing but a regular file of this user is at the path.
bool TraceServerFileAllowed(const char* file);

// Services the trace takes from outside: the trace-server channel, the
// product prefix, the folder of data dumps and the clock.  Each is
// a replaceable function; the component that provides the service installs
// its own at start, tests install fixed ones.  Passing null to a setter
// restores the built-in default.
#pragma once

#include <cstddef>
#include <cstdint>

// The moment of a trace line.
struct TraceTime
{
    uint64_t epochSeconds; // seconds since 1970-01-01 UTC
    uint32_t utcMsOfDay;   // milliseconds since midnight UTC
    // Local wall-clock time.
    int year;
    int month; // 1 to 12
    int day;
    int hour;
    int minute;
    int second;
    int millisecond;
};

// Fills in the current time.  Default: the system clock and local time zone.
typedef void (*TraceClockFunction)(TraceTime* now);
// Sends a trace line (or a command) to the trace server; true when the
// server took it.  Default: TraceServerSend over the named channel.
typedef bool (*TraceServerSendFunction)(const char* message, size_t length, bool wantReply);
// The product prefix that names the component files.  Default: the product
// identity's prefix.
typedef const char* (*TraceProductPrefixFunction)();
// The folder of data dumps when the trace target names none, ending in a
// separator; true when it fits.  Default: "<prefix>/" in the user's cache
// folder (the known folder InternetCache), created owner-only: a folder of
// the user alone, never the shared temp folder.
typedef bool (*TraceDataFolderFunction)(char* path, size_t size);

void TraceHooksSetClock(TraceClockFunction function);
void TraceHooksSetServerSend(TraceServerSendFunction function);
void TraceHooksSetProductPrefix(TraceProductPrefixFunction function);
void TraceHooksSetDataFolder(TraceDataFolderFunction function);

// Calls through the installed functions.
void TraceHookNow(TraceTime* now);
bool TraceHookServerSend(const char* message, size_t length, bool wantReply);
const char* TraceHookProductPrefix();
bool TraceHookDataFolder(char* path, size_t size);

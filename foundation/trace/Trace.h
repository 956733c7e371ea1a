// The process-wide trace: printf-style lines with process id, thread id and
// time, written to a file, to the trace server and/or to a host callback.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// A trace argument: one pointer-sized word, as the format's conversions read
// them.  Floating-point values travel as their bit pattern.
struct TraceArg
{
    uint64_t word;

    template <typename T> TraceArg(T value) : word(ToWord(value)) {}

private:
    template <typename T> static uint64_t ToWord(T value)
    {
        if constexpr (std::is_same_v<T, std::nullptr_t>)
            return 0;
        else if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<uintptr_t>(value);
        else if constexpr (std::is_enum_v<T>)
            return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
        else if constexpr (std::is_floating_point_v<T>)
            return std::bit_cast<uint64_t>(static_cast<double>(value));
        else
        {
            static_assert(std::is_integral_v<T>, "trace arguments are numbers, pointers or texts");
            return static_cast<uint64_t>(value); // signed values are sign-extended
        }
    }
};

// Host callback: the line and its length.
typedef void (*TraceCallback)(const char* line, int32_t length);

// Formats and writes one line from a format and up to 10 argument words
// (further words are ignored; a format that needs more writes
// "INTERNAL PROBLEM, TOO MANY ARGUMENTS").
void TraceWriteArgs(const char* format, const TraceArg* args, size_t count);

template <typename... Args> inline void TraceWrite(const char* format, Args... args)
{
    if constexpr (sizeof...(Args) == 0)
        TraceWriteArgs(format, nullptr, 0);
    else
    {
        const TraceArg words[] = {TraceArg(args)...};
        TraceWriteArgs(format, words, sizeof...(Args));
    }
}

// True when a line written now would reach a file, the trace server or the
// callback (a target or callback is set and the line budget allows a line).
// Callers that build trace text from data (templates, dumps) ask first, so
// that with tracing off their data is not looked at.
bool TraceIsOn();
// One line of the message followed by the block in upper-case hexadecimal:
// " 0x" and the digits up to 1,023 bytes, else a line feed and lines of
// 1,024 digits.  Nothing for a null or empty block.
void TraceData(const char* message, const void* data, size_t length);
// Writes a block to the binary file "~" + product prefix + name in the
// user's own data folder of TraceHookDataFolder (the user's cache folder),
// whatever folder the trace file is in.  The file is created owner-only; a
// symbolic link or a file of another user at the path is refused and left as
// it is.
void TraceWriteDataFile(const char* name, const void* data, size_t length);
// Sets the trace target: a ".txt" or ".log" file, "server" or
// "server,<fallback file>"; "%NAME%" environment strings are expanded.  An
// invalid target leaves the current one.  Null or empty closes tracing.
void TraceOpen(const char* target);
// Makes a file the trace target of the lines that follow, creating the
// trace lock when needed.  Mode 1: a call-trace copy, whose lines are
// written whatever the call-trace line allowance says; mode 0: the
// ordinary target.  Null or empty clears the target name and mode (the
// trace lock stays).  A name that is not a ".txt" or ".log" file or a
// server target leaves the target as it is.
void TraceSetFile(const char* path, int mode);
// The current target name (terminated, cut to size) and its mode.
int TraceGetTarget(char* buffer, size_t size);
// True while a host callback is installed.
bool TraceHasCallback();
// Installs (or with null removes) the host callback.  While one is
// installed, files and the callback get the message without the header.
void TraceSetCallback(TraceCallback callback);
// Reads the configured target of a component ([Trace] <component>, else
// [Trace] File, else, when callTrace is given, [Trace Call] <component>) and
// [Trace] UseLocalTime.  True when a target was found.
bool TraceReadSettings(const char* component, char* target, size_t size, bool* callTrace);
// Starts or re-targets tracing from the configuration of a component.
void TraceStart(const char* component);
// In call-trace mode lets exactly the next line through.
void TraceAllowOneLine();
// Switches the clock of this process's lines between local time of day
// and the time since the first line (what [Trace] UseLocalTime says).
void TraceSetLocalTime(bool localTime);
// Opens a trace or dump file for writing (open flags added to
// O_WRONLY | O_CREAT), creating it readable by the owner alone.  A symbolic
// link at the path is not followed, and a file that is not a plain file of
// the calling user with one name is refused; an own file that others may
// read is made private.  The descriptor, or -1 when refused.
int TraceOpenOwnFile(const char* path, int flags);
// The time field of the next line, in milliseconds: local time of day with
// [Trace] UseLocalTime, else the time since the first line of the process.
uint32_t TraceClockMilliseconds();

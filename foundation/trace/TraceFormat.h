// The message formatter of the trace: printf-style conversions read from
// pointer-sized argument words.
#pragma once

#include "foundation/trace/Trace.h"

#include <cstddef>

// Longest part of a format that is formatted; the rest is dropped.
constexpr size_t kTraceFormatCut = 127;
// Most argument words one message consumes.
constexpr size_t kTraceMaxArgs = 10;

// Formats the first 127 characters of format followed by a line feed into
// out (size bytes, always terminated when size > 0) and returns the length
// written.  Each conversion takes one word, plus one for a "*" width and one
// for a ".*" precision; missing words read as 0.  A plain "%s" with a null
// word prints "[null]", any other text conversion "(null)".  When the format
// needs more than 10 words the message is "INTERNAL PROBLEM, TOO MANY
// ARGUMENTS".  A result cut to fit still ends with a line feed.
size_t TraceFormatMessage(char* out, size_t size, const char* format, const TraceArg* args, size_t count);

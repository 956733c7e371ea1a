// The entries of a trace file as read back by the offline trace tools: one
// doubly linked list of the file's lines, into which the call analysis
// inserts process and call nodes.
#pragma once

#include <cstdint>
#include <string>

// Kinds of entries.
#define TRACE_ENTRY_LINE 0
#define TRACE_ENTRY_PROCESS 1
#define TRACE_ENTRY_WEB 2
#define TRACE_ENTRY_CSP 3
#define TRACE_ENTRY_PKCS11 4
#define TRACE_ENTRY_MINIDRIVER 5
#define TRACE_ENTRY_SUPERVISOR 9
#define TRACE_ENTRY_KSP 10

struct TraceEntry
{
    uint32_t processId = 0;
    // Read as hexadecimal digits and written back the same way, so the digits
    // stay those of the file.
    uint32_t threadId = 0;
    // A line: its time of day in milliseconds; a call node: the result
    // line's time minus the entry line's time (wrapping past midnight).
    uint32_t time = 0;
    // The message of a line; empty for process and call nodes.
    std::string text;
    uint32_t kind = TRACE_ENTRY_LINE;
    // Running number of a call node within its kind.
    uint32_t index = 0;
    // Process node: the calling program's path or "UNKNOWN"; call node: the
    // function name.
    std::string name;
    // Call node: the result text (parentheses around it removed).
    std::string result;
    TraceEntry* next = nullptr;
    TraceEntry* previous = nullptr;
    // Call node: the line that carries its result.
    TraceEntry* match = nullptr;
};

// Reads a trace file; the head of a new list of its lines, or null when the
// file cannot be opened or holds no line with a header and a message.
TraceEntry* TraceParseFile(const char* path);

// A new entry with copies of the texts.  Without before it is linked after
// the anchor and returned; with before it is linked before the anchor and
// the head of the list is returned.  A null anchor starts a new list.
TraceEntry* TraceEntryInsert(TraceEntry* anchor, bool before, uint32_t processId, uint32_t threadId,
                             uint32_t time, const char* text, uint32_t kind, uint32_t index, const char* name,
                             const char* result, TraceEntry* match);

// Unlinks an entry from its list (its neighbours are joined); the entry
// itself stays allocated.
void TraceEntryUnlink(TraceEntry* entry);

// Frees a list from its head.
void TraceEntryFree(TraceEntry* head);

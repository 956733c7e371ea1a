// The call analysis of a read-back trace: the processes that wrote it and
// the API calls of each component, paired from their entry line
// ("<Component> - <Function> ...") and their result line in the same thread.
//
// Each pass takes the list head and returns it (nodes may be inserted in
// front of the head).
#pragma once

#include "foundation/trace/TraceEntry.h"

#include <cstddef>
#include <string>

// A table of function names, ended by a null.
typedef const char* const* TraceNameTable;

extern const char* const kTracePkcs11Names[];
extern const char* const kTraceCspNames[];
extern const char* const kTraceKspNames[];
extern const char* const kTraceMiniDriverNames[];
extern const char* const kTraceSupervisorNames[];
extern const char* const kTraceWebNames[];

// True when the line is the entry line of a function of the table: it holds
// " - ", ends with " ..." (at most 5 characters from its first " ..."), and
// the word after the first " - " is a name of the table, given in name.
// With second, the word after the name (when a blank follows it) is given
// there too.
bool TraceMatchFunction(const std::string& line, TraceNameTable table, std::string& name,
                        std::string* second);

// Inserts a process node at the head for every process of the list: named by
// its "Calling application: '<path>'" line, else "UNKNOWN".
TraceEntry* TraceFindProcesses(TraceEntry* head);

// The call passes, one per component; each inserts before an entry line the
// call node of every entry whose result line is found.
TraceEntry* TraceFindPkcs11Calls(TraceEntry* head);
TraceEntry* TraceFindCspCalls(TraceEntry* head);
TraceEntry* TraceFindKspCalls(TraceEntry* head);
TraceEntry* TraceFindWebCalls(TraceEntry* head);
TraceEntry* TraceFindMiniDriverCalls(TraceEntry* head);
TraceEntry* TraceFindSupervisorCalls(TraceEntry* head);

// Moves the entries of other threads of the same process that lie between a
// call's entry and result lines to just after its result line, in order, so
// that each call's own lines are contiguous.
void TraceGroupCallLines(TraceEntry* head);

// Reads a trace file and runs every pass over it: processes, the calls of
// each component, then the grouping of each call's lines.  Null when the
// file cannot be read.
TraceEntry* TraceAnalyseFile(const char* path);

// The HTML call report of a trace file, the offline tool behind the
// administration option "-traceparse ".
//
// Report pages show the trace's own texts (messages, function names,
// results, program names) as text: every one is HTML-escaped, so markup in
// a trace line never becomes an element of the page.
#pragma once

#include "foundation/trace/TraceEntry.h"

#include <string>

// Pages nest calls down to this depth; deeper calls are plain lines.
#define TRACE_REPORT_MAX_DEPTH 4

// The text with &, <, >, " and ' replaced by their character references.
std::string TraceHtmlEscape(const std::string& text);

// Appends the text and a line feed to the file (opened and closed for each
// line); a file that cannot be opened loses the line.
void TraceAppendLine(const char* path, const char* text);

// Writes the page of a process or call node into folder (ending in "/"):
// "index.html" for a process node, else "<kind>_<index>[<depth>].html";
// the page's file name goes to link.  Child calls below the maximum depth
// get pages of their own, written first.
void TraceWriteCallPage(const std::string& folder, const TraceEntry* node, unsigned depth, std::string& link);

// Writes "style.css", "index.html" and one folder per process (named by its
// id, replaced when present) into folder (ending in "/").
void TraceWriteReport(const TraceEntry* head, const std::string& folder);

// Reads the trace file, pairs its calls and writes the report beside it (in
// the own module's folder when the path names no folder).
void TraceSummaryCommand(const char* path);

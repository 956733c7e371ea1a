/*
 * Splits one parsed trace file into several text files, picked by the process or thread of each
 * line. The parser hands over a linked list of entries; the loop walks it in list order, builds a
 * file name and a line header for each entry and appends the text. The list is freed at the end.
 */
#include "foundation/trace/TraceSplit.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/trace/TraceEntry.h"
#include "foundation/trace/TraceReport.h"

#include <cstdio>
#include <string>

namespace
{

// The path without its extension: cut at the first dot after the last "/"
// or "\"; a path without either is kept whole.
std::string BaseOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return path;
    // For "logs.d/trace.1.txt" the search starts behind the slash, so the result is
    // "logs.d/trace".
    const size_t dot = path.find('.', slash + 1);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

} // namespace

void TraceSplitByThread(const char* path, bool byThread)
{
    TraceEntry* head = TraceParseFile(path);
    if (!head)
        return;
    const std::string base = BaseOf(path);
    bool first = true;
    for (const TraceEntry* entry = head; entry; entry = entry->next)
    {
        char suffix[48];
        if (byThread)
            std::snprintf(suffix, sizeof suffix, "_%.4u_%.4x.txt", entry->processId, entry->threadId);
        else
            std::snprintf(suffix, sizeof suffix, "_%.4u.txt", entry->processId);
        const std::string target = base + suffix;
        if (first)
            HelperRemoveFile(target.c_str());
        first = false;
        // The time counts milliseconds: 3723004 becomes 01.02.03.004. Hours wrap at 100 to keep
        // two digits.
        const uint32_t time = entry->time;
        char header[64];
        std::snprintf(header, sizeof header, "[%.4u:%.4x] %.2u.%.2u.%.2u.%.3u ", entry->processId,
                      entry->threadId, (time / 3600000u) % 100u, time / 60000u % 60u, time / 1000u % 60u,
                      time % 1000u);
        TraceAppendLine(target.c_str(), (header + entry->text).c_str());
    }
    TraceEntryFree(head);
}

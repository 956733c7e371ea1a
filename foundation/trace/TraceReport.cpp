/*
 * Turns a trace file into linked HTML pages: an index of processes, and for each process a folder
 * with a page for the process and pages for its nested calls. The file is read into one linked
 * list of entries, where a call's match points to its result line. The page writer walks that list
 * and calls itself for child calls, so a child page is complete before its link is added to the
 * parent. Pages grow by appending, so an old file must be removed before its first line is
 * written.
 */
#include "foundation/trace/TraceReport.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/TraceCalls.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <map>

namespace
{

const char kStyleSheet[] =
    "BODY { font-weight: normal; font-size: 9px; font-family: courier new, arial, sans-serif; "
    "background-color: white; color: black }\n"
    "A:link { font-size: 12px; font-weight: bold; text-decoration: none; color: blue }\n"
    "A:visited { font-size: 12px; font-weight: bold; text-decoration: none; color: blue }\n"
    "A:hover { font-size: 12px; font-weight: bold; text-decoration: none; color: white; background-color: "
    "blue }\n"
    "A:active { font-size: 12px; font-weight: bold; text-decoration: none; color: navy }\n";

// Tells whether an entry has a call's kind, not whether the call has a result; the page writer
// checks the match separately.
bool IsCall(const TraceEntry* entry)
{
    return entry->kind != TRACE_ENTRY_LINE && entry->kind != TRACE_ENTRY_PROCESS;
}

// The label is put directly before the function name, so kinds without one show the bare name.
const char* LabelOf(uint32_t kind)
{
    switch (kind)
    {
    case TRACE_ENTRY_CSP:
        return "Crypt";
    case TRACE_ENTRY_KSP:
        return "NCrypt";
    case TRACE_ENTRY_SUPERVISOR:
        return "Vexlo|Pkcs11|Supervisor|";
    default:
        return "";
    }
}

// The result as the page shows it: success texts plain, anything else red.
std::string ResultHtml(const std::string& result)
{
    // The whole result is compared, ignoring case: "ok" is plain, while "OK, cached" is red. The
    // returned text is already HTML with its trace text escaped, so callers must not escape it
    // again.
    static const char* const kSuccess[] = {"OK", "CKR_OK", "done", "0x00000000, OK", "0"};
    if (result.empty())
        return "<FONT COLOR=red>!!! NO RETURN FOR FUNCTION !!!</FONT>";
    for (const char* success : kSuccess)
        if (StrCompareNoCase(result.c_str(), success) == 0)
            return TraceHtmlEscape(result);
    return "<FONT COLOR=red>" + TraceHtmlEscape(result) + "</FONT>";
}

// The file name after the last "\" or "/"; "UNKNOWN" when empty.
std::string ProgramName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "UNKNOWN" : name;
}

// The time of the process's outermost calls of the API kinds; a call's inner
// calls are not added again.
uint32_t ProcessDuration(const TraceEntry* process)
{
    std::map<uint32_t, const TraceEntry*> openUntil; // thread -> result line of its counted call
    uint32_t total = 0;
    for (const TraceEntry* entry = process->next; entry; entry = entry->next)
    {
        // The list mixes the entries of all processes, so those of others are passed over.
        if (entry->processId != process->processId)
            continue;
        auto open = openUntil.find(entry->threadId);
        if (open != openUntil.end())
        {
            // While a counted call is open on a thread, its entries are skipped up to and
            // including the result line. An outer call of 30 ms with an inner one of 20 ms adds
            // 30, not 50.
            if (open->second == entry)
                openUntil.erase(open);
            continue;
        }
        const uint32_t kind = entry->kind;
        if (kind == TRACE_ENTRY_WEB || kind == TRACE_ENTRY_CSP || kind == TRACE_ENTRY_PKCS11 ||
            kind == TRACE_ENTRY_MINIDRIVER || kind == TRACE_ENTRY_KSP)
        {
            total += entry->time;
            // A call without a result line adds its time but opens nothing, as no later entry
            // would ever close it and the thread's remaining calls would be lost.
            if (entry->match)
                openUntil[entry->threadId] = entry->match;
        }
    }
    return total;
}

} // namespace

std::string TraceHtmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Each input character is looked at once, so the ampersands added here are not escaped
        // again. Escaping a text twice would show the references themselves on the page.
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void TraceAppendLine(const char* path, const char* text)
{
    // Append mode creates a missing file and keeps the content of an existing one, so whoever
    // starts a page has to delete the old one first.
    FILE* file = std::fopen(path, "a");
    if (!file)
        return;
    std::fputs(text, file);
    std::fputc('\n', file);
    std::fclose(file);
}

void TraceWriteCallPage(const std::string& folder, const TraceEntry* node, unsigned depth, std::string& link)
{
    const bool process = node->kind == TRACE_ENTRY_PROCESS;
    if (process)
        link = "index.html";
    else
    {
        char name[64];
        // Kind 3, index 12 at depth 1 gives "3_12[1].html".
        std::snprintf(name, sizeof name, "%u_%u[%u].html", node->kind, node->index, depth);
        link = name;
    }
    const std::string page = folder + link;
    HelperRemoveFile(page.c_str());
    TraceAppendLine(page.c_str(), "<HTML>");
    TraceAppendLine(page.c_str(), "<LINK REL='stylesheet' TYPE='text/css' HREF='../style.css'>");
    TraceAppendLine(page.c_str(), "<BODY>");

    // A call's page ends at its result line. A process page has no stop entry and runs to the end
    // of the list, picking out its own entries.
    const TraceEntry* const stop = process ? nullptr : node->match;
    bool done = false;
    for (const TraceEntry* entry = node->next; entry && !done; entry = entry->next)
    {
        // A process page shows all threads of the process, a call page just the thread that made
        // the call.
        const bool own =
            entry->processId == node->processId && (process || entry->threadId == node->threadId);
        // A call at the depth limit or without a result line falls through and is printed as a
        // plain line. Without a match there would be no entry at which its page could end.
        if (own && IsCall(entry) && depth < TRACE_REPORT_MAX_DEPTH && entry->match)
        {
            std::string child;
            TraceWriteCallPage(folder, entry, depth + 1, child);
            char thread[16];
            // At least four hexadecimal digits, zero-filled: thread 26 shows as [001a].
            std::snprintf(thread, sizeof thread, "[%.4x] ", entry->threadId);
            std::string line = std::string(thread) + "<A HREF='" + child + "'>";
            for (unsigned level = 0; level < depth; ++level)
                line += "&#160;&#160;";
            line += TraceHtmlEscape(LabelOf(entry->kind)) + TraceHtmlEscape(entry->name) + " (" +
                    ResultHtml(entry->result) + ")</A> " + std::to_string(entry->time) + " ms<BR>";
            TraceAppendLine(page.c_str(), line.c_str());
            // Go on after the call's result line; a page's own result line
            // may lie inside a badly nested child call.
            const TraceEntry* skip = entry;
            // Relies on the match coming later in the same list, since the walk ends only there.
            // The lines passed over belong to the child's page.
            while (skip != entry->match)
            {
                if (skip == stop)
                    done = true;
                skip = skip->next;
            }
            if (skip == stop)
                done = true;
            // The loop's own step then moves past the result line, so it is not printed a second
            // time on this page.
            entry = skip;
            continue;
        }
        if (own)
            TraceAppendLine(page.c_str(), (TraceHtmlEscape(entry->text) + "<BR>").c_str());
        // Tested after printing, so the page's own result line is still shown as its last entry.
        if (entry == stop)
            done = true;
    }
    TraceAppendLine(page.c_str(), "</BODY>\n</HTML>");
}

void TraceWriteReport(const TraceEntry* head, const std::string& folder)
{
    const std::string style = folder + "style.css";
    // The size leaves out the string's terminator, which would otherwise end up in the file.
    HelperWriteFile(kStyleSheet, sizeof kStyleSheet - 1, style.c_str());
    const std::string index = folder + "index.html";
    HelperRemoveFile(index.c_str());
    TraceAppendLine(index.c_str(), "<HTML>");
    TraceAppendLine(index.c_str(), "<LINK REL='stylesheet' TYPE='text/css' HREF='style.css'>");
    TraceAppendLine(index.c_str(), "<BODY>");
    for (const TraceEntry* node = head; node; node = node->next)
    {
        if (node->kind != TRACE_ENTRY_PROCESS)
            continue;
        const std::string id = std::to_string(node->processId);
        const std::string processFolder = folder + id + "/";
        // The old folder goes first, because an earlier report may have left pages that this one
        // does not write again.
        HelperDeletePath((folder + id).c_str());
        HelperCreatePath(processFolder.c_str());
        std::string link;
        // Depth 0 is the process page. It has to be written before the index line, which uses the
        // link it returns.
        TraceWriteCallPage(processFolder, node, 0, link);
        const std::string line = "<A HREF='" + id + "/" + link + "'>" +
                                 TraceHtmlEscape(ProgramName(node->name)) + "</A> [" + id + "] " +
                                 std::to_string(ProcessDuration(node)) + " ms<BR>";
        TraceAppendLine(index.c_str(), line.c_str());
    }
    TraceAppendLine(index.c_str(), "</BODY>\n</HTML>");
}

void TraceSummaryCommand(const char* path)
{
    // Without an entry list nothing is written, so an existing report stays as it was.
    TraceEntry* head = TraceAnalyseFile(path);
    if (!head)
        return;
    const std::string trace = path;
    const size_t slash = trace.find_last_of("\\/");
    std::string folder;
    // Keeps the separator, because the report functions join folder and file name directly:
    // "logs/a.txt" gives "logs/".
    if (slash != std::string::npos)
        folder = trace.substr(0, slash + 1);
    else
    {
        char own[kHelperMaxPath] = {};
        // If the module's folder cannot be found, the folder stays empty and the report goes to
        // the current directory.
        if (OsGetModuleFolder(own, sizeof own))
            folder = own;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
    }
    TraceWriteReport(head, folder);
    // The pages read the entries in place, so the list is released only once the report is
    // complete.
    TraceEntryFree(head);
}

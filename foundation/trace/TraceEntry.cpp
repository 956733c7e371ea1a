/*
 * Turns the text of a trace file into a doubly linked list of entries and provides the operations
 * that edit and free such a list. The file is read whole and cut at line feeds; each line's header
 * is taken apart by small readers that move one shared pointer forward, and lines that do not fit
 * the pattern are dropped. Accepted lines are appended through the same insert function that
 * callers use for further nodes. There is no separate list object: the caller holds the head and
 * must keep it current when an entry is put before it or the head itself is unlinked.
 */
#include "foundation/trace/TraceEntry.h"

#include "foundation/helper/FileUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Moves p past the digits it reads. Without a leading digit both p and value stay as they were; a
// number beyond 32 bits wraps.
bool ReadDecimal(const char*& p, uint32_t& value)
{
    if (*p < '0' || *p > '9')
        return false;
    value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    return true;
}

// Stops at the first character that is not a hexadecimal digit and leaves p there: "1a4]" gives 1,
// 26, then 420, with p on "]". With more than eight digits only the last eight count.
bool ReadHex(const char*& p, uint32_t& value)
{
    value = 0;
    bool any = false;
    for (;; ++p)
    {
        const char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return any;
        value = value << 4 | digit;
        any = true;
    }
}

// Dotted numbers of a time word ("13.45.07.123" or "3.250"); missing parts
// read as 0.
void ReadDotted(const std::string& word, uint32_t* parts, size_t count)
{
    const char* p = word.c_str();
    for (size_t i = 0; i < count; ++i)
    {
        parts[i] = 0;
        if (!ReadDecimal(p, parts[i]))
            return;
        if (*p != '.')
            return;
        ++p;
    }
}

uint32_t TimeOfWord(const std::string& word)
{
    const size_t length = word.size();
    if (length <= 6)
        return 0;
    // Zeroed because ReadDotted returns at the first missing part without writing those after it.
    uint32_t parts[4] = {};
    if (length == 12 && word[length - 7] == '.')
    {
        ReadDotted(word, parts, 4);
        return parts[0] * 3600000u + parts[1] * 60000u + parts[2] * 1000u + parts[3] % 1000u;
    }
    ReadDotted(word, parts, 2);
    return parts[0] * 1000u + parts[1] % 1000u;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One line "[pid:tid] word message"; false when the header is incomplete or
// the message is empty.
bool ParseLine(const std::string& line, uint32_t& processId, uint32_t& threadId, uint32_t& time,
               std::string& message)
{
    const char* p = line.c_str();
    // Each test consumes what it matched, so the order is that of the header. The terminator
    // matches none of them, which ends the chain on a short line before anything beyond it is
    // read.
    if (*p++ != '[' || !ReadDecimal(p, processId) || *p++ != ':' || !ReadHex(p, threadId) || *p++ != ']')
        return false;
    while (IsSpace(*p))
        ++p;
    const char* word = p;
    while (*p && !IsSpace(*p))
        ++p;
    if (p == word)
        return false;
    time = TimeOfWord(std::string(word, p));
    while (IsSpace(*p))
        ++p;
    message = p;
    // Removes the carriage returns that remain when lines end in CR LF, since the file is cut at
    // the line feed only.
    while (!message.empty() && message.back() == '\r')
        message.pop_back();
    return !message.empty();
}

} // namespace

// The caller owns the new entry. The match pointer is stored as given and is not followed here.
TraceEntry* TraceEntryInsert(TraceEntry* anchor, bool before, uint32_t processId, uint32_t threadId,
                             uint32_t time, const char* text, uint32_t kind, uint32_t index, const char* name,
                             const char* result, TraceEntry* match)
{
    TraceEntry* entry = new TraceEntry;
    entry->processId = processId;
    entry->threadId = threadId;
    entry->time = time;
    entry->text = text ? text : "";
    entry->kind = kind;
    entry->index = index;
    entry->name = name ? name : "";
    entry->result = result ? result : "";
    entry->match = match;
    if (!anchor)
        return entry;
    if (before)
    {
        entry->previous = anchor->previous;
        entry->next = anchor;
        if (anchor->previous)
            anchor->previous->next = entry;
        anchor->previous = entry;
        // The anchor may be anywhere in the list, so the head is found by walking back; the cost
        // grows with the distance to it.
        TraceEntry* head = entry;
        while (head->previous)
            head = head->previous;
        return head;
    }
    // The anchor's old successor has to be read and joined to the new entry before anchor->next is
    // overwritten.
    entry->previous = anchor;
    entry->next = anchor->next;
    if (anchor->next)
        anchor->next->previous = entry;
    anchor->next = entry;
    return entry;
}

// Clears both links, so a caller that unlinks the head must fetch its next entry beforehand. Match
// pointers of other entries that lead here are not changed.
void TraceEntryUnlink(TraceEntry* entry)
{
    if (entry->previous)
        entry->previous->next = entry->next;
    if (entry->next)
        entry->next->previous = entry->previous;
    entry->previous = entry->next = nullptr;
}

void TraceEntryFree(TraceEntry* head)
{
    while (head)
    {
        // Read before the delete, because the entry's memory is gone afterwards.
        TraceEntry* next = head->next;
        delete head;
        head = next;
    }
}

TraceEntry* TraceParseFile(const char* path)
{
    char* data = nullptr;
    const size_t size = path ? HelperReadFile(&data, path) : 0;
    if (!data)
        return nullptr;
    TraceEntry* head = nullptr;
    TraceEntry* tail = nullptr;
    size_t start = 0;
    while (start < size)
    {
        const char* end = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
        // A last line without a line feed runs to the end of the data; start then becomes size +
        // 1, which ends the loop.
        const size_t stop = end ? static_cast<size_t>(end - data) : size;
        const std::string line(data + start, stop - start);
        start = stop + 1;
        uint32_t processId = 0, threadId = 0, time = 0;
        std::string message;
        if (!ParseLine(line, processId, threadId, time, message))
            continue;
        // Inserting after the tail appends without walking the list, and the null tail of the
        // first accepted line starts it.
        tail = TraceEntryInsert(tail, false, processId, threadId, time, message.c_str(), TRACE_ENTRY_LINE, 0,
                                nullptr, nullptr, nullptr);
        if (!head)
            head = tail;
    }
    std::free(data);
    return head;
}

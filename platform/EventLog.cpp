/*
 * Reports events to syslog and, when an environment variable names a file, also as one
 * tab-separated line in it. A source handle carries just the name given at registration, and it
 * must be passed to DeregisterEventSource to be freed. ReportEventA builds the message through the
 * installed formatter, sends a one-line summary to syslog and then appends the full record. The
 * formatter is the only state shared between sources.
 */
#include "platform/EventLog.h"

#include "platform/LastError.h"
#include "platform/Process.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct EventSourceObject
{
    std::string name;
};

namespace
{

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;

// Atomic, so that the formatter can be installed or removed while other threads report events.
std::atomic<EventLogMessageFormatter> g_formatter{nullptr};

const char* TypeWord(uint16_t type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
        return "error";
    case EVENTLOG_WARNING_TYPE:
        return "warning";
    case EVENTLOG_AUDIT_SUCCESS:
        return "audit success";
    case EVENTLOG_AUDIT_FAILURE:
        return "audit failure";
    default:
        // Covers EVENTLOG_SUCCESS and unknown types as well as plain information.
        return "information";
    }
}

int Priority(uint16_t type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
    // A failed audit is logged as an error, while a successful one falls to the default and is
    // informational.
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

bool AppendRecord(const char* path, const std::string& line)
{
    const int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    // One write per record: appends of several processes never interleave.
    const ssize_t written = write(file, line.data(), line.size());
    close(file);
    // A short write counts as a failure, although part of the line may then be in the file.
    return written == static_cast<ssize_t>(line.size());
}

} // namespace

EventSourceHandle RegisterEventSourceA(const char* server, const char* sourceName)
{
    if (server && *server)
    {
        SetLastError(kErrorNotSupported);
        return nullptr;
    }
    if (!sourceName || !*sourceName)
    {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    EventSourceObject* source = new (std::nothrow) EventSourceObject;
    if (!source)
        return nullptr;
    // Copying the name can run out of memory; the object is then deleted and null returned, so no
    // exception reaches the caller.
    try
    {
        source->name = sourceName;
    }
    catch (...)
    {
        delete source;
        return nullptr;
    }
    return source;
}

bool DeregisterEventSource(EventSourceHandle source)
{
    if (!source)
    {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    delete source;
    return true;
}

bool ReportEventA(EventSourceHandle source, uint16_t type, uint16_t category, uint32_t eventId,
                  const char* userSid, uint16_t stringCount, uint32_t, const char** strings, const void*)
{
    if (!source)
    {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (stringCount && !strings)
    {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // Building the texts allocates memory, and the formatter is outside code; what they throw
    // becomes a false result.
    try
    {
        const char* empty = "";
        // Null entries are replaced by empty texts, so neither the formatter nor the loops below
        // meet a null pointer.
        std::vector<const char*> texts(stringCount);
        for (uint16_t i = 0; i < stringCount; ++i)
            texts[i] = strings[i] ? strings[i] : empty;
        std::string message;
        const EventLogMessageFormatter formatter = g_formatter.load();
        // Cleared because a formatter that answers false may have left part of a text behind.
        if (!formatter || !formatter(source->name.c_str(), eventId, texts.data(), texts.size(), message))
            message.clear();

        char id[16];
        // Pads to eight digits: 0x1F becomes "0000001F".
        std::snprintf(id, sizeof id, "%.8X", eventId);
        std::string summary = message;
        // Without a message the strings stand in for it: "a" and "b" give "a; b".
        if (summary.empty())
            for (const char* text : texts)
                summary += (summary.empty() ? "" : "; ") + std::string(text);
        // Only the syslog copy is flattened to one line; the record file gets the original
        // message, escaped.
        for (char& c : summary)
            if (c == '\n' || c == '\r' || c == '\t')
                c = ' ';
        syslog(LOG_USER | Priority(type), "%s: event 0x%s (%s)%s%s: %s", source->name.c_str(), id,
               TypeWord(type), userSid ? " user " : "", userSid ? userSid : "", summary.c_str());

        // Syslog already has the event at this point, so a false result from here on concerns only
        // the record file.
        const char* path = std::getenv(EVENTLOG_FILE_VARIABLE);
        if (!path || !*path)
            return true;
        // The string count comes before the strings, so a reader knows how many fields to take
        // before the final message field.
        std::string line = ProcessEscapeRecordField(source->name) + '\t' + TypeWord(type) + '\t' +
                           std::to_string(category) + '\t' + id + '\t' +
                           ProcessEscapeRecordField(userSid ? userSid : "") + '\t' +
                           std::to_string(stringCount);
        for (const char* text : texts)
            line += '\t' + ProcessEscapeRecordField(text);
        line += '\t' + ProcessEscapeRecordField(message) + '\n';
        if (!AppendRecord(path, line))
        {
            SetLastError(kErrorWriteFault);
            return false;
        }
        return true;
    }
    catch (...)
    {
        SetLastError(14); // out of memory
        return false;
    }
}

void EventLogSetMessageFormatter(EventLogMessageFormatter formatter)
{
    g_formatter.store(formatter);
}

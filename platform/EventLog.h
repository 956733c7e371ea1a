// Stand-in for the Windows event log (RegisterEventSource, ReportEvent,
// DeregisterEventSource of advapi32).  Each event goes to syslog (facility
// user, priority by the event type) and, when the environment variable
// UVN_EVENTLOG names a file, is appended to that file as one line that tests
// and administrators read:
//   <source> TAB <type> TAB <category> TAB <event id, 8 hex digits> TAB
//   <user SID or empty> TAB <string count> TAB <strings...> TAB <message>
// with tab, line feed and "\" inside a field written as "\t", "\n" and "\\".
// The message is the event's text with its insertion strings filled in; as
// this system has no message files, the program that reports the events
// installs the formatter of its message table (EventLogSetMessageFormatter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Event types, with the system's numbers.
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

// The variable that names the event record file.
#define EVENTLOG_FILE_VARIABLE "UVN_EVENTLOG"

struct EventSourceObject;
typedef EventSourceObject* EventSourceHandle;

// Opens an event source by name (the server must be null or empty: only the
// local log exists).  Null (last error set) for a missing name or a remote
// server.
EventSourceHandle RegisterEventSourceA(const char* server, const char* sourceName);
// Closes the source; false for null.
bool DeregisterEventSource(EventSourceHandle source);
// Writes one event.  userSid is the SID in its text form, or null; strings
// are stringCount insertion strings (a null entry counts as empty); the
// binary data are not kept.  False (last error set) for a null source or
// strings, or when the record file cannot be written.
bool ReportEventA(EventSourceHandle source, uint16_t type, uint16_t category, uint32_t eventId,
                  const char* userSid, uint16_t stringCount, uint32_t dataSize, const char** strings,
                  const void* data);

// The text of an event from the reporting program's message table: the
// source, the event id and the insertion strings; false when the table has
// no text for it (the record then carries the strings only).
typedef bool (*EventLogMessageFormatter)(const char* source, uint32_t eventId, const char** strings,
                                         size_t count, std::string& message);
// Installs the formatter (null removes it).
void EventLogSetMessageFormatter(EventLogMessageFormatter formatter);

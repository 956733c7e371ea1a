/*
 * Turns a result code into an entry of the system event log and registers the product as an event
 * source in the registry. A command line is split into a result and texts; the result picks a row
 * with event id and type, and the texts become the insertion strings of the event. A formatter
 * installed before each report joins those strings with the fixed text of the event id. The two
 * tables therefore have to agree on their ids. The one variable kept between calls is the serial
 * number callback, an atomic pointer, so it can be set while another thread reports.
 */
#include "foundation/helper/EventLog.h"

#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/UserNames.h"
#include "foundation/helper/Workstation.h"
#include "foundation/trace/Trace.h"
#include "platform/EventLog.h"
#include "platform/Security.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr const char kSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The top two bits of an event id are its severity: 01 here is informational, while the 0xC000000x
// ids have 11, error.
constexpr uint32_t kInformationEvent = 0x40000005;

struct EventRow
{
    int64_t result;
    uint32_t eventId;
    uint16_t type;
};

// Type 1 for result 0 although its id has informational severity: the
// events of a completed operation are logged as errors.
const EventRow kEvents[] = {
    {0xA0, 0xC0000001, EVENTLOG_ERROR_TYPE},
    {0xA4, 0xC0000002, EVENTLOG_ERROR_TYPE},
    {0xA1, 0xC0000003, EVENTLOG_ERROR_TYPE},
    {0xA2, 0xC0000004, EVENTLOG_ERROR_TYPE},
    {-1, kInformationEvent, EVENTLOG_INFORMATION_TYPE},
    {0, kInformationEvent, EVENTLOG_ERROR_TYPE},
};

// An id used in kEvents needs a row here too, since FormatMessage gives no text for an id it does
// not find.
struct MessageRow
{
    uint32_t eventId;
    const char* text; // null: the information text (%3)
};

// The message table of the product's source (English).
const MessageRow kMessages[] = {
    {0xC0000001, "Password is incorrect. (E6)"},
    {0xC0000002, "Password is locked. (E9)"},
    {0xC0000003, "Password is invalid. (E7)"},
    {0xC0000004, "Password too short or too long. (E8)"},
    {kInformationEvent, nullptr},
};

std::atomic<EventLogSerialNumberSource> g_serialNumberSource{nullptr};

std::string SourceKey()
{
    return std::string(kSourceKey) + ProductIdentityAgentName();
}

bool FormatMessage(const char* source, uint32_t eventId, const char** strings, size_t count,
                   std::string& message)
{
    // Events of another source, or without one, get no text from this table.
    if (!source || std::strcmp(source, ProductIdentityAgentName()) != 0)
        return false;
    for (const MessageRow& row : kMessages)
        if (row.eventId == eventId)
        {
            // A missing or null string reads as empty, so a count below three is not indexed past
            // its end.
            auto text = [&](size_t i) { return i < count && strings[i] ? strings[i] : ""; };
            // Index 2 is the third string, %3. For 0x40000005 with the strings "app", "12" and
            // "Done" the message is "Done", then "Application: app", then "Card serial number:
            // 12".
            message = row.text ? row.text : text(2);
            message += std::string("\nApplication: ") + text(0) + "\nCard serial number: " + text(1);
            return true;
        }
    return false;
}

// The text form of the current user's SID; false when the account is not
// found.
bool CurrentUserSid(char* buffer, size_t size)
{
    char user[256] = {};
    if (!HelperGetUserPrincipalName(user, sizeof user))
        return false;
    // Three steps have to succeed in turn: the account's name, the SID found for that name, and
    // the SID's text.
    SecuritySid sid{};
    return SecurityLookupAccountName(user, sid) && HelperFormatSid(&sid, buffer, size);
}

// Gives the value of an option, or an empty string when it is absent, so callers cannot tell an
// absent option from an empty value. The buffer has one byte more than the maximum for the
// terminating NUL.
std::string Option(const char* commandLine, const char* option, size_t maximum)
{
    std::string value(maximum + 1, '\0');
    if (!HelperGetOption(commandLine, option, value.data(), value.size()))
        return std::string();
    // Cuts the string at the NUL; without this it would keep its zero padding and its full size.
    value.resize(std::strlen(value.c_str()));
    return value;
}

} // namespace

bool EventLogRegister(bool registerSource)
{
    const std::string key = SourceKey();
    if (!registerSource)
    {
        RegistryDelete(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
        return true;
    }
    char folder[kHelperMaxPath] = {};
    GetInstallDirectory(folder, sizeof folder);
    const std::string file = std::string(folder) + ProductIdentityName(PRODUCT_MAIN_LIBRARY);
    // The size of a REG_SZ value counts the terminating NUL, hence size() + 1.
    if (RegistryWrite(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", REG_SZ, file.c_str(),
                      static_cast<uint32_t>(file.size() + 1)) != ERROR_SUCCESS)
    {
        TraceWrite("EventLog - Failed to set event message file");
        return false;
    }
    const uint32_t types = 1;
    if (RegistryWrite(HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported", REG_DWORD, &types, sizeof types) !=
        ERROR_SUCCESS)
    {
        TraceWrite("EventLog - Failed to set supported event types");
        return false;
    }
    return true;
}

void EventLogReport(int64_t result, const char* application, const char* serialNumber, const char* info)
{
    const EventRow* row = nullptr;
    // The loop runs on after a match; each result stands in the table once, so the order of the
    // rows does not matter.
    for (const EventRow& candidate : kEvents)
        if (candidate.result == result)
            row = &candidate;
    if (!row)
        return;
    // The order is that of %1, %2 and %3, which FormatMessage reads by index.
    const char* strings[3] = {application ? application : "", serialNumber ? serialNumber : "",
                              info ? info : ""};
    char sid[HELPER_SID_TEXT_SIZE] = {};
    if (!CurrentUserSid(sid, sizeof sid))
    {
        TraceWrite("EventLog - Failed to get user sid");
        // Whatever the failed lookup left in the buffer is dropped, so the report below passes a
        // null SID instead of partial text.
        sid[0] = 0;
    }
    EventLogSetMessageFormatter(FormatMessage);
    EventSourceHandle source = RegisterEventSourceA(nullptr, ProductIdentityAgentName());
    const bool reported = source && ReportEventA(source, row->type, 0, row->eventId, sid[0] ? sid : nullptr,
                                                 3, 0, strings, nullptr);
    // The error text is fetched before the source is closed, as that call could change the last
    // error. It covers a source that did not open as well as a failed report.
    if (!reported)
        TraceWrite("EventLog - Failed to report (%s)", HelperLastErrorText(false));
    if (source)
        DeregisterEventSource(source);
}

void EventLogReportCommand(const char* commandLine)
{
    if (!commandLine)
        return;
    // A "-result" without a value counts as absent.
    const std::string resultText = Option(commandLine, "-result", 31);
    // The value is read as decimal: "-result 160" is 0xA0 and selects event 0xC0000001.
    const int64_t result = resultText.empty() ? -1 : std::strtoll(resultText.c_str(), nullptr, 10);
    const std::string info = Option(commandLine, "-info", 255);
    const std::string application = Option(commandLine, "-app", 259);
    std::string number = Option(commandLine, "-number", 63);
    // With no buffer, the call only asks whether the option is there. A slot takes precedence over
    // "-number".
    if (HelperGetOption(commandLine, "-slot", nullptr, 0))
    {
        const uint32_t slot =
            static_cast<uint32_t>(std::strtoul(Option(commandLine, "-slot", 31).c_str(), nullptr, 10));
        char serial[64] = {};
        // Loaded once, so that the null check and the call use the same pointer even if it is
        // replaced in between.
        const EventLogSerialNumberSource source = g_serialNumberSource.load();
        if (source && source(slot, serial, sizeof serial))
            number = serial;
        else
        {
            TraceWrite("EventLog - Failed to get serial number of slot %u", slot);
            // A number from "-number" is dropped too, so the event does not name a card that was
            // not read from the slot.
            number.clear();
        }
    }
    EventLogReport(result, application.c_str(), number.c_str(), info.c_str());
}

void EventLogSetSerialNumberSource(EventLogSerialNumberSource source)
{
    g_serialNumberSource.store(source);
}

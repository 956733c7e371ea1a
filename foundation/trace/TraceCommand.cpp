// Commands for the trace server that may carry secrets (TraceChannel.h).
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"

#include <cstring>
#include <string>

bool TraceServerCommand(const char* command, char* reply, size_t replySize)
{
    if (!command)
        return false;
    // The first word and the option names, never the values.
    std::string shown;
    const char* at = command;
    bool first = true;
    while (*at)
    {
        while (*at == ' ')
            ++at;
        const char* end = at;
        if (*at == '"')
        {
            end = std::strchr(at + 1, '"');
            end = end ? end + 1 : at + std::strlen(at);
        }
        else
            while (*end && *end != ' ')
                ++end;
        if (first || (*at == '-' && end > at + 1))
            shown += (shown.empty() ? "" : " ") + std::string(at, end);
        first = false;
        at = end;
    }
    TraceWrite("Trace - Server command %s", shown.c_str());
    return TraceServerSend(command, std::strlen(command), reply, replySize);
}

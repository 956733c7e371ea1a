#include "agent/AdminCommandFilter.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <string>

namespace
{

constexpr size_t kMaxCommandLength = 65536;
constexpr size_t kMaxWordLength = 256;
// The list is read up to 256 bytes; a longer value is cut there, never
// taken as "not configured".
constexpr size_t kListSize = 256;
constexpr size_t kFieldLength = 32;

} // namespace

bool AdminIsCommandAllowed(CConfig& config, const char* command)
{
    if (!command || strnlen(command, kMaxCommandLength) >= kMaxCommandLength)
        return false;
    if (!*command)
        return true;
    const char* start = *command == '-' ? command + 1 : command;
    const char* blank = std::strchr(start, ' ');
    const std::string word(start, blank ? size_t(blank - start) : std::strlen(start));
    if (word.size() < kMaxWordLength)
    {
        // Room for more than the list's 256 bytes, so that a longer value
        // is cut rather than refused by the read.
        char list[4096] = {};
        if (config.GetString("General", "AllowedCommands", list, sizeof list, false) != CKR_OK)
            return true;
        list[kListSize - 1] = 0;
        if (!*list)
            return true;
        for (const char* field = list; *field && *field != ';';)
        {
            const char* end = std::strchr(field, ';');
            std::string entry(field, end ? size_t(end - field) : std::strlen(field));
            if (entry.size() > kFieldLength)
                entry.resize(kFieldLength);
            if (entry == word)
                return true;
            if (!end)
                break;
            field = end + 1;
        }
    }
    TraceWrite("Admin - Command '%s' BLOCKED", word.c_str());
    return false;
}

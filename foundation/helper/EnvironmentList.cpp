/*
 * Edits environment variables that hold ";"-lists; setting a variable means removing it and then
 * adding to the empty list.
 */
#include "foundation/helper/EnvironmentList.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool IsItem(const char* list, const char* value)
{
    const size_t length = std::strlen(value);
    for (const char* at = list;;)
    {
        const char* end = std::strchr(at, ';');
        const size_t itemLength = end ? static_cast<size_t>(end - at) : std::strlen(at);
        // Compares whole items, so "/usr" is not found in "/usr/bin;/lib".
        if (itemLength == length && std::strncmp(at, value, length) == 0)
            return true;
        if (!end)
            return false;
        at = end + 1;
    }
}

bool ValidName(const char* name)
{
    return name && *name && !std::strchr(name, '=');
}

} // namespace

bool HelperAddEnvironmentListItem(const char* name, const char* value)
{
    if (!ValidName(name))
        return false;
    if (!value)
        value = "";
    const char* current = std::getenv(name);
    // Copied because setenv may invalidate the pointer from getenv.
    const std::string old = current ? current : "";
    if (!old.empty() && IsItem(old.c_str(), value))
        return true;
    std::string text = value;
    // "a" in front of "b;c" gives "a;b;c"; an empty side adds no separator.
    if (!text.empty() && !old.empty())
        text += ';';
    text += old;
    if (text.empty())
        return unsetenv(name) == 0;
    return setenv(name, text.c_str(), 1) == 0;
}

bool HelperSetEnvironment(const char* name, const char* value)
{
    // With the old text gone, the add below stores value alone.
    if (!ValidName(name) || unsetenv(name) != 0)
        return false;
    return HelperAddEnvironmentListItem(name, value);
}

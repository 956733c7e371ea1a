/*
 * Expands "%NAME%" references by scanning from one percent sign to the next and collecting the
 * text in a string, which is copied out only if it fits whole.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

uint32_t ExpandEnvironmentStrings(const char* source, char* destination, uint32_t size)
{
    if (!source)
        return 0;
    std::string result;
    try
    {
        const char* p = source;
        while (*p)
        {
            const char* percent = std::strchr(p, '%');
            if (!percent)
            {
                result.append(p);
                break;
            }
            result.append(p, percent);
            const char* close = std::strchr(percent + 1, '%');
            if (!close)
            {
                result.append(percent);
                break;
            }
            const std::string name(percent + 1, close);
            // A variable that is set but empty gives a non-null value, so its reference disappears
            // from the result.
            const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
            if (value)
            {
                result.append(value);
                p = close + 1;
            }
            else
            {
                // Not a variable: keep the text, and let the closing percent
                // sign open the next name.
                result.append(percent, close);
                // With X unset and HOME set to "/r", "%X%HOME%" first keeps "%X", then reads
                // "%HOME%" and ends as "%X/r".
                p = close;
            }
        }
    }
    catch (...)
    {
        if (destination && size)
            destination[0] = 0;
        return 0;
    }
    // The terminator is counted, so "abc" needs a size of 4.
    const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
    if (destination && size)
    {
        if (needed <= size)
            std::memcpy(destination, result.c_str(), needed);
        else
            destination[0] = 0;
    }
    return needed;
}

/*
 * Keeps a ";"-separated list in an environment variable free of repeated items, putting new ones
 * in front: "A;B" and "C" give "C;A;B".
 */
#include "pkcs11/frontend/Pkcs11Environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Compares whole items, so "AB" does not hold "A"; an empty list counts as one empty item.
bool HoldsItem(const std::string& list, const std::string& item)
{
    size_t start = 0;
    while (true)
    {
        const size_t end = list.find(';', start);
        const std::string current =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (current == item)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

} // namespace

bool Pkcs11AddEnvironmentValue(const char* name, const char* value)
{
    if (!name || !*name)
        return false;
    try
    {
        const char* current = std::getenv(name);
        // Copied because setenv may invalidate the text getenv returned.
        const std::string old = current ? current : "";
        const std::string item = value ? value : "";
        if (current && HoldsItem(old, item))
            return true;
        std::string updated = item;
        if (!old.empty() && !item.empty())
            updated += ";" + old;
        // Reached only with an empty item: the variable is removed, not set to an empty text.
        if (updated.empty())
            return unsetenv(name) == 0;
        return setenv(name, updated.c_str(), 1) == 0;
    }
    catch (...)
    {
        return false;
    }
}

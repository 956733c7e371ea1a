/*
 * Two look-ups give the caller a bare user name, both through one copy step that refuses a text
 * that does not fit instead of cutting it. The principal look-up asks an installed source first
 * and takes the login name when there is none.
 */
#include "foundation/helper/UserNames.h"

#include "platform/Security.h"

#include <atomic>
#include <cstring>
#include <string>

namespace
{
std::atomic<PrincipalNameFunction> g_principal{nullptr};

bool CopyIfShorter(const std::string& text, char* buffer, size_t size)
{
    if (!buffer || text.size() >= size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}
} // namespace

bool HelperGetSessionUserName(char* buffer, size_t size)
{
    std::string name;
    return SecurityCurrentUserName(name) && CopyIfShorter(name, buffer, size);
}

bool HelperGetUserPrincipalName(char* buffer, size_t size)
{
    char principal[256] = "";
    if (PrincipalNameFunction source = g_principal.load())
    {
        if (!source(principal, sizeof principal))
            return false;
        // Ends the text whatever the source wrote, so that the search for '@' stays inside the
        // array.
        principal[sizeof principal - 1] = 0;
    }
    else
    {
        std::string name;
        if (!SecurityCurrentUserName(name) || name.size() >= sizeof principal)
            return false;
        std::memcpy(principal, name.c_str(), name.size() + 1);
    }
    if (char* at = std::strchr(principal, '@'))
        *at = 0;
    return CopyIfShorter(principal, buffer, size);
}

void HelperSetPrincipalNameFunction(PrincipalNameFunction function)
{
    g_principal.store(function);
}

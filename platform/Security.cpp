#include "platform/Security.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
const char kUserPrefix[] = "S-1-22-1-";
const char kGroupPrefix[] = "S-1-22-2-";

// Looks up a password entry, growing the work buffer while it is too small.
template <typename Use> bool WithPasswordEntry(uid_t uid, Use use)
{
    try
    {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? size_t(hint) : 1024);
        for (int round = 0; round < 8; ++round)
        {
            passwd entry{};
            passwd* found = nullptr;
            const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
            if (error == ERANGE)
            {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (error != 0 || !found)
                return false;
            return use(*found);
        }
    }
    catch (...)
    {
    }
    return false;
}
} // namespace

std::string SecurityUserSid(uid_t uid)
{
    return kUserPrefix + std::to_string(uint32_t(uid));
}

std::string SecurityGroupSid(gid_t gid)
{
    return kGroupPrefix + std::to_string(uint32_t(gid));
}

std::string SecurityCurrentUserSid()
{
    return SecurityUserSid(getuid());
}

bool SecurityParseSid(const char* text, bool* isGroup, uint32_t* id)
{
    if (!text)
        return false;
    bool group;
    if (std::strncmp(text, kUserPrefix, sizeof kUserPrefix - 1) == 0)
        group = false;
    else if (std::strncmp(text, kGroupPrefix, sizeof kGroupPrefix - 1) == 0)
        group = true;
    else
        return false;
    const char* digits = text + sizeof kUserPrefix - 1;
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    if (*end != 0 || errno != 0 || value > 0xFFFFFFFFull)
        return false;
    if (isGroup)
        *isGroup = group;
    if (id)
        *id = uint32_t(value);
    return true;
}

bool SecurityUserName(uid_t uid, std::string& name)
{
    name.clear();
    return WithPasswordEntry(uid,
                             [&](const passwd& entry)
                             {
                                 if (!entry.pw_name || !*entry.pw_name)
                                     return false;
                                 name = entry.pw_name;
                                 return true;
                             });
}

bool SecurityCurrentUserName(std::string& name)
{
    return SecurityUserName(getuid(), name);
}

bool SecurityUserFullName(uid_t uid, std::string& name)
{
    name.clear();
    return WithPasswordEntry(uid,
                             [&](const passwd& entry)
                             {
                                 if (!entry.pw_gecos)
                                     return false;
                                 const char* comma = std::strchr(entry.pw_gecos, ',');
                                 name.assign(entry.pw_gecos, comma ? size_t(comma - entry.pw_gecos)
                                                                   : std::strlen(entry.pw_gecos));
                                 return !name.empty();
                             });
}

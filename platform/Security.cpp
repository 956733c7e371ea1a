/*
 * Maps Unix users, groups and processes onto Windows-style SIDs, tokens and security descriptors.
 * Account look-ups share one helper that owns the work buffer and passes the found entry to a
 * callback, which copies out what it needs. SIDs exist as text and as a binary record, both built
 * from the numeric id without asking the account database. SDDL text is only checked against a
 * grammar by a chain of small predicates; the resulting descriptor does not depend on what the
 * text grants.
 */
#include "platform/Security.h"

#include "platform/Process.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace
{
// Both prefixes must have the same length, because SecurityParseSid finds the digits of either
// kind by the length of this one.
const char kUserPrefix[] = "S-1-22-1-";
const char kGroupPrefix[] = "S-1-22-2-";

// Runs one of the reentrant database look-ups (getpwuid_r, getpwnam_r,
// getgrnam_r) with a work buffer that grows while it is too small, and hands
// the entry found to use.
template <typename Entry, typename Key, typename Lookup, typename Use>
bool WithEntry(int sizeHint, Lookup lookup, Key key, Use use)
{
    // The strings of the entry point into buffer, which dies on return, so use must copy what it
    // keeps. An exception, from the buffer or from use, becomes false.
    try
    {
        long hint = sysconf(sizeHint);
        std::vector<char> buffer(hint > 0 ? size_t(hint) : 1024);
        // Starting from 1024 bytes, the eight rounds try sizes up to 131072; after that the
        // look-up counts as failed.
        for (int round = 0; round < 8; ++round)
        {
            Entry entry{};
            Entry* found = nullptr;
            // These functions return the error number instead of setting errno; 0 with a null
            // found means that there is no such entry.
            const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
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

// A password entry by user id.
template <typename Use> bool WithPasswordEntry(uid_t uid, Use use)
{
    return WithEntry<passwd>(_SC_GETPW_R_SIZE_MAX, getpwuid_r, uid, use);
}

// A password entry by name.
template <typename Use> bool WithPasswordEntryNamed(const char* name, Use use)
{
    return WithEntry<passwd>(_SC_GETPW_R_SIZE_MAX, getpwnam_r, name, use);
}

// A group entry by name.
template <typename Use> bool WithGroupEntry(const char* name, Use use)
{
    return WithEntry<group>(_SC_GETGR_R_SIZE_MAX, getgrnam_r, name, use);
}

// The Unix accounts authority: S-1-22-<kind>-<id>.
SecuritySid UnixSid(uint32_t kind, uint32_t id)
{
    // Zeroing the record first clears the five high authority bytes and the unused
    // sub-authorities. The authority is big-endian, so 22 belongs in the last byte.
    SecuritySid sid{};
    sid.revision = 1;
    sid.subAuthorityCount = 2;
    sid.authority[5] = 22;
    sid.subAuthority[0] = kind;
    sid.subAuthority[1] = id;
    return sid;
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

// Accepts exactly one of the two prefixes followed by a decimal id that fits 32 bits:
// "S-1-22-2-100" gives a group with id 100, while 4294967296 is refused. The outputs may be null
// and are written only on success.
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
    // strtoull would itself accept leading spaces and a sign, so the first character has to be a
    // digit.
    if (*digits < '0' || *digits > '9')
        return false;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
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
                                 // Text before the first comma is the name: "Front Desk,Room 5"
                                 // gives "Front Desk", and ",Room 5" gives an empty name and
                                 // false.
                                 const char* comma = std::strchr(entry.pw_gecos, ',');
                                 name.assign(entry.pw_gecos, comma ? size_t(comma - entry.pw_gecos)
                                                                   : std::strlen(entry.pw_gecos));
                                 return !name.empty();
                             });
}

size_t SecuritySidLength(const SecuritySid* sid)
{
    if (!sid || sid->subAuthorityCount > SECURITY_MAX_SUB_AUTHORITIES)
        return 0;
    return 8 + 4 * size_t(sid->subAuthorityCount);
}

SecuritySid SecurityUserSidOf(uid_t uid)
{
    return UnixSid(1, uint32_t(uid));
}

SecuritySid SecurityGroupSidOf(gid_t gid)
{
    return UnixSid(2, uint32_t(gid));
}

// Users are tried before groups, so a name found in both databases yields the user's SID. sid is
// left untouched on failure.
bool SecurityLookupAccountName(const char* name, SecuritySid& sid)
{
    if (!name || !*name)
    {
        errno = ENOENT;
        return false;
    }
    if (WithPasswordEntryNamed(name,
                               [&](const passwd& entry)
                               {
                                   sid = SecurityUserSidOf(entry.pw_uid);
                                   return true;
                               }))
        return true;
    if (WithGroupEntry(name,
                       [&](const group& entry)
                       {
                           sid = SecurityGroupSidOf(entry.gr_gid);
                           return true;
                       }))
        return true;
    errno = ENOENT;
    return false;
}

SecurityToken SecurityOwnToken()
{
    return SecurityToken{getuid(), getgid()};
}

// A process that is gone leaves the stream unopened, so no line is read and the result is false.
// Both ids must be found; token may already hold one of them when this fails.
bool SecurityProcessToken(pid_t pid, SecurityToken& token)
{
    if (pid <= 0)
        return false;
    try
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool haveUser = false;
        bool haveGroup = false;
        while (std::getline(status, line))
        {
            // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
            unsigned long value = 0;
            // The blank in the format matches the tab, and the single conversion stops after the
            // first number, which is the real id.
            if (std::sscanf(line.c_str(), "Uid: %lu", &value) == 1)
            {
                token.uid = uid_t(value);
                haveUser = true;
            }
            else if (std::sscanf(line.c_str(), "Gid: %lu", &value) == 1)
            {
                token.gid = gid_t(value);
                haveGroup = true;
            }
        }
        return haveUser && haveGroup;
    }
    catch (...)
    {
        return false;
    }
}

bool SecurityMayActFor(const SecuritySid& sid)
{
    if (geteuid() == 0)
        return true;
    const SecuritySid own = SecurityUserSidOf(getuid());
    // The lengths are compared first, so a count above 15 (length 0) cannot match. A user SID has
    // two sub-authorities, hence memcmp covers 8 + 4 * 2 = 16 bytes and ignores the unused array
    // entries.
    return SecuritySidLength(&sid) == SecuritySidLength(&own) &&
           std::memcmp(&sid, &own, SecuritySidLength(&own)) == 0;
}

bool SecurityStartProcess(const SecurityToken* token, const char* path,
                          const std::vector<std::string>& arguments)
{
    ProcessLaunchOptions options;
    options.searchPath = true;
    options.closeHandles = true;
    // The program gets the caller's environment, whoever it runs as.
    options.userEnvironment = false;
    // Both real and effective ids are compared: a caller with real uid 1000 and effective uid 0
    // still switches for a token of uid 1000, so that the program does not keep the effective
    // identity. A null token means no switch.
    options.switchUser = token && (token->uid != getuid() || token->uid != geteuid() ||
                                   token->gid != getgid() || token->gid != getegid());
    if (options.switchUser)
    {
        options.uid = token->uid;
        options.gid = token->gid;
    }
    return ProcessLaunch(path, arguments, options) > 0;
}

namespace
{

// Two-letter SID aliases of SDDL.
const char* const kTrusteeAliases[] = {"AN", "AO", "AU", "BA", "BG", "BO", "BU", "CA", "CG",
                                       "CO", "DA", "DG", "DU", "IU", "LA", "LG", "LS", "NS",
                                       "NU", "OW", "PU", "RC", "SO", "SU", "SY", "WD", "WR"};
const char* const kRightCodes[] = {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP",
                                   "WP", "CC", "DC", "LC", "SW", "LO", "DT", "CR", "FA",
                                   "FR", "FW", "FX", "KA", "KR", "KW", "KX"};
const char* const kAceFlagCodes[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};

// N is deduced from the array, so a table can grow without a count to update.
template <size_t N> bool IsOneOf(const std::string& text, const char* const (&codes)[N])
{
    for (const char* code : codes)
        if (text == code)
            return true;
    return false;
}

// A text made only of the two-letter codes of a set (empty allowed).
template <size_t N> bool IsCodeList(const std::string& text, const char* const (&codes)[N])
{
    if (text.size() % 2 != 0)
        return false;
    // Codes are read at even positions only: "CIOI" is split into "CI" and "OI".
    for (size_t at = 0; at < text.size(); at += 2)
        if (!IsOneOf(text.substr(at, 2), codes))
            return false;
    return true;
}

bool IsDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "S-" revision "-" authority and at least one "-" sub-authority, or an alias.
bool IsTrustee(const std::string& text)
{
    if (IsOneOf(text, kTrusteeAliases))
        return true;
    if (text.compare(0, 2, "S-") != 0)
        return false;
    size_t parts = 0;
    size_t start = 2;
    while (start <= text.size())
    {
        // An empty part fails IsDigits, which refuses doubled and trailing dashes. The loop
        // condition allows start == size so that a trailing dash is still seen as an empty part.
        size_t end = text.find('-', start);
        if (end == std::string::npos)
            end = text.size();
        if (!IsDigits(text.substr(start, end - start)))
            return false;
        ++parts;
        start = end + 1;
    }
    // Revision, authority and one sub-authority make three parts: "S-1-5-18" passes, "S-1-5" does
    // not.
    return parts >= 3;
}

bool IsRights(const std::string& text)
{
    // Ten characters are "0x" plus eight hex digits, the most a 32-bit mask can need. A bare "0x"
    // falls through to the code list and fails there.
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0))
        return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos && text.size() <= 10;
    return !text.empty() && IsCodeList(text, kRightCodes);
}

// Splits at every semicolon and keeps empty fields, so "A;;GA;;;WD" gives the required six. The
// two object fields must be empty.
bool IsAce(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(';', start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (fields.size() != 6)
        return false;
    const std::string& type = fields[0];
    if (type != "A" && type != "D" && type != "AU" && type != "AL")
        return false;
    return IsCodeList(fields[1], kAceFlagCodes) && IsRights(fields[2]) && fields[3].empty() &&
           fields[4].empty() && IsTrustee(fields[5]);
}

bool IsComponentStart(const char* p)
{
    // p[1] is read only when p[0] is one of the letters, so the test never looks past the
    // terminating zero.
    return (p[0] == 'O' || p[0] == 'G' || p[0] == 'D' || p[0] == 'S') && p[1] == ':';
}

// Walks the text one component at a time and needs at least one. Components may come in any order,
// and repeats are not refused.
bool IsSddl(const char* p)
{
    if (!*p)
        return false;
    while (*p)
    {
        if (!IsComponentStart(p))
            return false;
        const char kind = *p;
        p += 2;
        if (kind == 'O' || kind == 'G')
        {
            const char* start = p;
            // An owner or group has no closing mark; it ends where the next component starts. In
            // "O:BAG:SY" the scan stops at "G:" and checks "BA".
            while (*p && !IsComponentStart(p))
                ++p;
            if (!IsTrustee(std::string(start, p)))
                return false;
            continue;
        }
        // Control flags of the access list, then its entries.
        const char* start = p;
        while (*p && *p != '(' && !IsComponentStart(p))
            ++p;
        const std::string flags(start, p);
        // Flags have different lengths, so each match moves on by its own: "PAI" is read as "P"
        // and then "AI". compare shortens its range at the end of the string.
        for (size_t at = 0; at < flags.size();)
        {
            if (flags.compare(at, 17, "NO_ACCESS_CONTROL") == 0)
                at += 17;
            else if (flags.compare(at, 2, "AI") == 0 || flags.compare(at, 2, "AR") == 0)
                at += 2;
            else if (flags[at] == 'P')
                at += 1;
            else
                return false;
        }
        // Entries follow each other directly; anything else after a ")" must start a new component
        // or the outer loop refuses it. No entry at all is accepted.
        while (*p == '(')
        {
            const char* close = std::strchr(p, ')');
            if (!close || !IsAce(std::string(p + 1, close)))
                return false;
            p = close + 1;
        }
    }
    return true;
}

} // namespace

bool SecurityDescriptorFromSddl(const char* sddl, uint32_t revision, SecurityDescriptor& descriptor)
{
    try
    {
        if (!sddl || revision != 1 || !IsSddl(sddl))
        {
            errno = EINVAL;
            return false;
        }
    }
    catch (...)
    {
        // The checks build temporary strings, so running out of memory is reported apart from a
        // malformed text.
        errno = ENOMEM;
        return false;
    }
    // Reached only after the text passed, so a failed call leaves descriptor unchanged.
    descriptor.revision = revision;
    descriptor.owner = geteuid();
    descriptor.mode = kSecurityOwnerOnlyMode;
    return true;
}

#include "platform/Security.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

extern char** environ;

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
// The same for a group entry by name.
template <typename Use> bool WithGroupEntry(const char* name, Use use)
{
    try
    {
        long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? size_t(hint) : 1024);
        for (int round = 0; round < 8; ++round)
        {
            group entry{};
            group* found = nullptr;
            const int error = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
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

// The same for a password entry by name.
template <typename Use> bool WithPasswordEntryNamed(const char* name, Use use)
{
    try
    {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? size_t(hint) : 1024);
        for (int round = 0; round < 8; ++round)
        {
            passwd entry{};
            passwd* found = nullptr;
            const int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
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

// The Unix accounts authority: S-1-22-<kind>-<id>.
SecuritySid UnixSid(uint32_t kind, uint32_t id)
{
    SecuritySid sid{};
    sid.revision = 1;
    sid.subAuthorityCount = 2;
    sid.authority[5] = 22;
    sid.subAuthority[0] = kind;
    sid.subAuthority[1] = id;
    return sid;
}

// ---- Starting programs ----

// The program of a path: as it is with a "/", else the first executable
// regular file of that name in the folders of PATH.
bool FindProgram(const char* path, std::string& program)
{
    if (std::strchr(path, '/'))
    {
        program = path;
        return true;
    }
    const char* folders = std::getenv("PATH");
    std::string list = folders && *folders ? folders : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        const std::string candidate = folder + "/" + path;
        struct stat info
        {
        };
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
        {
            program = candidate;
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

// The supplementary groups of a user (at least the primary group).
std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid)
{
    std::string name;
    std::vector<gid_t> groups;
    if (SecurityUserName(uid, name))
    {
        int count = 16;
        for (int round = 0; round < 8; ++round)
        {
            groups.resize(size_t(count));
            int got = count;
            if (getgrouplist(name.c_str(), gid, groups.data(), &got) >= 0)
            {
                groups.resize(size_t(got));
                return groups;
            }
            count = got > count ? got : count * 2;
        }
    }
    groups.assign(1, gid);
    return groups;
}

// Closes every descriptor from first on except keep.  Runs between fork and
// exec, so only system calls.
void CloseDescriptorsFrom(int first, int keep, int fallbackLimit)
{
    bool closed = true;
    if (keep > first && close_range(unsigned(first), unsigned(keep - 1), 0) != 0)
        closed = false;
    if (closed && close_range(unsigned(keep + 1), UINT_MAX, 0) != 0)
        closed = false;
    if (!closed)
        for (int fd = first; fd < fallbackLimit; ++fd)
            if (fd != keep)
                close(fd);
}

// Writes the errno of the failed step to the report pipe and ends the child.
[[noreturn]] void ReportAndExit(int report)
{
    const int error = errno;
    ssize_t written = write(report, &error, sizeof error);
    (void)written;
    _exit(127);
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
    return SecuritySidLength(&sid) == SecuritySidLength(&own) &&
           std::memcmp(&sid, &own, SecuritySidLength(&own)) == 0;
}

bool SecurityStartProcess(const SecurityToken* token, const char* path,
                          const std::vector<std::string>& arguments)
{
    if (!path || !*path)
    {
        errno = EINVAL;
        return false;
    }
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<gid_t> groups;
    const bool switchUser = token && (token->uid != getuid() || token->uid != geteuid() ||
                                      token->gid != getgid() || token->gid != getegid());
    try
    {
        if (!FindProgram(path, program))
            return false;
        words.reserve(arguments.size() + 1);
        words.emplace_back(path);
        words.insert(words.end(), arguments.begin(), arguments.end());
        argv.reserve(words.size() + 1);
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (switchUser)
            groups = GroupsOf(token->uid, token->gid);
    }
    catch (...)
    {
        errno = ENOMEM;
        return false;
    }
    rlimit limit{};
    int fallbackLimit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        fallbackLimit = limit.rlim_cur > 65536 ? 65536 : int(limit.rlim_cur);
    // The grandchild writes the error of a failed step into the pipe; a
    // successful exec closes it (close-on-exec) with nothing written.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    // Between fork and exec only async-signal-safe calls: the caller may
    // have other threads.
    const pid_t child = fork();
    if (child < 0)
    {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return false;
    }
    if (child == 0)
    {
        const pid_t grandchild = fork();
        if (grandchild == 0)
        {
            close(report[0]);
            CloseDescriptorsFrom(3, report[1], fallbackLimit);
            if (switchUser)
            {
                const uid_t uid = token->uid;
                const gid_t gid = token->gid;
                if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
                    setresuid(uid, uid, uid) != 0)
                    ReportAndExit(report[1]);
                uid_t r = 0, e = 0, s = 0;
                gid_t rg = 0, eg = 0, sg = 0;
                if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid ||
                    getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid)
                {
                    errno = EPERM;
                    ReportAndExit(report[1]);
                }
            }
            execve(program.c_str(), argv.data(), environ);
            ReportAndExit(report[1]);
        }
        if (grandchild < 0)
        {
            const int error = errno;
            ssize_t written = write(report[1], &error, sizeof error);
            (void)written;
        }
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    int error = 0;
    ssize_t got;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error))
    {
        errno = error;
        return false;
    }
    return true;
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
        size_t end = text.find('-', start);
        if (end == std::string::npos)
            end = text.size();
        if (!IsDigits(text.substr(start, end - start)))
            return false;
        ++parts;
        start = end + 1;
    }
    return parts >= 3;
}

bool IsRights(const std::string& text)
{
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0))
        return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos && text.size() <= 10;
    return !text.empty() && IsCodeList(text, kRightCodes);
}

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
    return (p[0] == 'O' || p[0] == 'G' || p[0] == 'D' || p[0] == 'S') && p[1] == ':';
}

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
        errno = ENOMEM;
        return false;
    }
    descriptor.revision = revision;
    descriptor.owner = geteuid();
    descriptor.mode = kSecurityOwnerOnlyMode;
    return true;
}

#include "platform/SystemActions.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace
{

// Appends one line to the recorder file; false (errno set) when there is no
// recorder or the line could not be written whole.
bool Record(const std::string& line)
{
    const char* path = std::getenv(SYSTEM_ACTIONS_VARIABLE);
    if (!path || !*path)
    {
        errno = ENOSYS;
        return false;
    }
    std::string text;
    text.reserve(line.size() + 1);
    // A name with a line break would forge a second record.
    for (char c : line)
        text += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    text += '\n';
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ssize_t written;
    do
        written = write(fd, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size()))
    {
        errno = written < 0 ? error : EIO;
        return false;
    }
    return true;
}

const char* DesktopState()
{
    const char* state = std::getenv(SYSTEM_DESKTOP_VARIABLE);
    return state ? state : "";
}

bool ParseStatus(const std::string& text, uint32_t& status)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || errno != 0 || value > 0xFFFFFFFFull)
        return false;
    status = static_cast<uint32_t>(value);
    return true;
}

bool ListConfigured(const char* list, std::vector<SystemConnection>& connections)
{
    std::string rest = list;
    size_t start = 0;
    while (start <= rest.size())
    {
        size_t end = rest.find(';', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string entry = rest.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        const size_t equal = entry.rfind('=');
        SystemConnection connection{entry, SYSTEM_CONNECTION_DISCONNECTED};
        if (equal != std::string::npos)
        {
            connection.name = entry.substr(0, equal);
            if (!ParseStatus(entry.substr(equal + 1), connection.status))
                return false;
        }
        connections.push_back(connection);
    }
    return true;
}

bool ListInterfaces(std::vector<SystemConnection>& connections)
{
    DIR* folder = opendir("/sys/class/net");
    if (!folder)
        return false;
    while (const dirent* entry = readdir(folder))
    {
        if (entry->d_name[0] == '.')
            continue;
        SystemConnection connection{entry->d_name, SYSTEM_CONNECTION_DISCONNECTED};
        std::ifstream flags(std::string("/sys/class/net/") + entry->d_name + "/flags");
        std::string text;
        if (flags >> text)
        {
            const unsigned long value = std::strtoul(text.c_str(), nullptr, 0);
            if (value & 1u) // IFF_UP
                connection.status = SYSTEM_CONNECTION_CONNECTED;
        }
        connections.push_back(connection);
    }
    closedir(folder);
    return true;
}

} // namespace

bool SystemOpenDesktop(const char* name)
{
    if (!name || std::strcmp(name, "Default") != 0)
        return false;
    return std::strcmp(DesktopState(), "none") != 0;
}

bool SystemSwitchDesktop(const char* name)
{
    return SystemOpenDesktop(name) && std::strcmp(DesktopState(), "locked") != 0;
}

bool SystemLockWorkstation()
{
    try
    {
        return Record("lock");
    }
    catch (...)
    {
        return false;
    }
}

bool SystemDisconnectSession()
{
    try
    {
        return Record("disconnect");
    }
    catch (...)
    {
        return false;
    }
}

bool SystemEnableShutdownPrivilege()
{
    try
    {
        return Record("privilege SeShutdownPrivilege");
    }
    catch (...)
    {
        return false;
    }
}

bool SystemExitWindows(uint32_t flags, uint32_t reason)
{
    char line[64];
    std::snprintf(line, sizeof line, "exit flags=0x%08X reason=0x%08X", flags, reason);
    try
    {
        return Record(line);
    }
    catch (...)
    {
        return false;
    }
}

bool SystemSuspend(bool hibernate, bool force, bool disableWakeEvents)
{
    char line[64];
    std::snprintf(line, sizeof line, "suspend hibernate=%d force=%d wake=%d", hibernate ? 1 : 0,
                  force ? 1 : 0, disableWakeEvents ? 0 : 1);
    try
    {
        return Record(line);
    }
    catch (...)
    {
        return false;
    }
}

bool SystemListConnections(std::vector<SystemConnection>& connections)
{
    connections.clear();
    try
    {
        if (const char* list = std::getenv(SYSTEM_CONNECTIONS_VARIABLE))
            return ListConfigured(list, connections);
        return ListInterfaces(connections);
    }
    catch (...)
    {
        connections.clear();
        return false;
    }
}

bool SystemSetConnection(const char* name, bool connect)
{
    if (!name)
    {
        errno = EINVAL;
        return false;
    }
    try
    {
        return Record(std::string(connect ? "connect " : "disconnect-network ") + name);
    }
    catch (...)
    {
        return false;
    }
}

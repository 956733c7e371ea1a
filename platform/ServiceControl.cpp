/*
 * Answers service control calls by looking at the running system each time, and stores no service
 * state of its own. A caller opens a manager handle, uses it to get a service handle and passes
 * that to the query, start or control call, which checks the handle's kind first. Start and
 * control both build on QueryServiceStatus and then refuse, choosing the error from the state it
 * found. The one piece of shared state is the replaceable process name and socket path, read and
 * written under its own lock.
 */
#include "platform/ServiceControl.h"

#include "platform/LastError.h"
#include "platform/Process.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct ServiceHandleObject
{
    // Must equal kHandleMagic for a handle to be accepted.
    uint32_t magic;
    // Tells the two kinds apart, so a manager handle is refused where a service handle is wanted,
    // and the reverse.
    bool isManager;
};

namespace
{

constexpr uint32_t kHandleMagic = 0x53435356; // "SCSV"
constexpr const char* kSmartCardService = "SCardSvr";
constexpr const char* kPcscdProcess = "pcscd";
constexpr const char* kPcscdSocket = "/run/pcscd/pcscd.comm";

struct Identity
{
    std::mutex lock;
    // The two flags separate "not replaced" from "replaced by an empty text"; while a flag is
    // false, its string is not read.
    bool processSet = false;
    std::string process;
    bool socketSet = false;
    std::string socket;
};

Identity& TestIdentity()
{
    static Identity identity;
    return identity;
}

std::string ProcessName()
{
    Identity& identity = TestIdentity();
    std::lock_guard<std::mutex> hold(identity.lock);
    // The copy is made while the lock is held, so a concurrent change of identity cannot alter the
    // name the caller goes on to use.
    return identity.processSet ? identity.process : std::string(kPcscdProcess);
}

// The socket pcsc-lite's client library would connect to.
std::string SocketPath()
{
    Identity& identity = TestIdentity();
    {
        std::lock_guard<std::mutex> hold(identity.lock);
        if (identity.socketSet)
            return identity.socket;
    }
    const char* variable = std::getenv("PCSCLITE_CSOCK_NAME");
    // A variable that is set but empty counts as unset.
    return variable && *variable ? std::string(variable) : std::string(kPcscdSocket);
}

// The kernel's command name of a process (/proc/<id>/comm, readable for the
// processes of every user, unlike the program path).
bool CommandName(pid_t pid, std::string& name)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read)
        return false;
    // The kernel ends the name with a newline; left in place, it would make the comparison in
    // ProcessRuns fail.
    text[std::strcspn(text, "\n")] = 0;
    name = text;
    return true;
}

bool ProcessRuns(const std::string& name)
{
    if (name.empty())
        return false;
    std::vector<pid_t> ids;
    if (!ProcessListIds(ids))
        return false;
    // The kernel keeps at most 15 characters of a command name.
    const std::string wanted = name.substr(0, 15);
    std::string found;
    // A process that ended after the listing fails in CommandName and is passed over.
    for (pid_t id : ids)
        if (CommandName(id, found) && found == wanted)
            return true;
    return false;
}

bool SocketAnswers(const std::string& path)
{
    sockaddr_un address{};
    // The terminating null must fit too: with the 108 bytes of sun_path on Linux, a path of 107
    // characters is accepted and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result;
    do
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    // The connection was only a test and carries no data; the verdict is already in result, so
    // closing cannot change it.
    close(fd);
    return result == 0;
}

uint32_t CurrentState()
{
    // The socket is tried only when no process matches, since the first true answer settles the
    // state.
    return ProcessRuns(ProcessName()) || SocketAnswers(SocketPath()) ? SERVICE_RUNNING : SERVICE_STOPPED;
}

bool IsHandle(SC_HANDLE handle, bool manager)
{
    // Null is tested first because the other two tests read through the pointer.
    return handle && handle->magic == kHandleMagic && handle->isManager == manager;
}

SC_HANDLE NewHandle(bool manager)
{
    try
    {
        return new ServiceHandleObject{kHandleMagic, manager};
    }
    catch (...)
    {
        return nullptr;
    }
}

} // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* /*database*/, uint32_t /*access*/)
{
    if (machine && *machine)
    {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    return NewHandle(true);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t /*access*/)
{
    if (!IsHandle(manager, true))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name || strcasecmp(name, kSmartCardService) != 0)
    {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // The new handle keeps no link to the manager, so the two can be closed in either order.
    return NewHandle(false);
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    if (!IsHandle(service, false) || !status)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // An exception during the look-up, such as a failed allocation, reads as stopped, and the call
    // still succeeds.
    try
    {
        status->dwCurrentState = CurrentState();
    }
    catch (...)
    {
        status->dwCurrentState = SERVICE_STOPPED;
    }
    // No control is accepted from us: the service is the system's.
    status->dwControlsAccepted = 0;
    return true;
}

bool StartServiceA(SC_HANDLE service, uint32_t /*argumentCount*/, const char** /*arguments*/)
{
    SERVICE_STATUS status;
    // A failed query has already set the last error, so it is left as it is.
    if (!QueryServiceStatus(service, &status))
        return false;
    SetLastError(status.dwCurrentState == SERVICE_RUNNING ? ERROR_SERVICE_ALREADY_RUNNING
                                                          : ERROR_ACCESS_DENIED);
    return false;
}

bool ControlService(SC_HANDLE service, uint32_t /*control*/, SERVICE_STATUS* status)
{
    SERVICE_STATUS current;
    if (!QueryServiceStatus(service, &current))
        return false;
    if (status)
        *status = current;
    SetLastError(current.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_ACCESS_DENIED);
    return false;
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    // The kind is not tested, because both kinds are closed here.
    if (!handle || handle->magic != kHandleMagic)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    handle->magic = 0;
    delete handle;
    return true;
}

void ServiceControlSetPcscdIdentity(const char* processName, const char* socketPath)
{
    Identity& identity = TestIdentity();
    std::lock_guard<std::mutex> hold(identity.lock);
    // Each call replaces both parts, so null for one restores its default even if an earlier call
    // had set it.
    identity.processSet = processName != nullptr;
    identity.process = processName ? processName : "";
    identity.socketSet = socketPath != nullptr;
    identity.socket = socketPath ? socketPath : "";
}

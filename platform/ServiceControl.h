// Stand-in for the Windows service control manager calls (OpenSCManager,
// OpenService, QueryServiceStatus, StartService, ControlService,
// CloseServiceHandle) for the one service the system watches: the
// smart-card service "SCardSvr", which on Linux is pcsc-lite's pcscd.
//
// pcscd belongs to the system (systemd starts it, usually on demand through
// its socket), so this layer only observes it: the service counts as
// running while a process named "pcscd" runs or while its socket accepts a
// connection, and as stopped otherwise.  Starting and stopping are refused
// with ERROR_ACCESS_DENIED; waiting for the service is all a caller can do.
//
// The socket is the one pcsc-lite's client library connects to: the path in
// the environment variable PCSCLITE_CSOCK_NAME when set, else
// /run/pcscd/pcscd.comm.  Results follow the Windows calls: handles or null,
// true or false, with the reason in the thread's last error (LastError.h).
#pragma once

#include <cstdint>

struct ServiceHandleObject;
typedef ServiceHandleObject* SC_HANDLE;

// Access rights (accepted, not enforced: every caller may observe).
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service states.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;

// Windows error codes set by the calls.
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_SERVICE_ALREADY_RUNNING
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#endif
#ifndef ERROR_SERVICE_DOES_NOT_EXIST
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#endif
#ifndef ERROR_SERVICE_NOT_ACTIVE
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#endif
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

struct SERVICE_STATUS
{
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

// The manager of the local machine; a machine name other than null or ""
// gives null (RPC_S_SERVER_UNAVAILABLE).
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, uint32_t access);
// A service of the manager by name (any letter case); null with
// ERROR_SERVICE_DOES_NOT_EXIST for a service other than "SCardSvr".
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t access);
// The service's current state: SERVICE_RUNNING or SERVICE_STOPPED.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Refused: ERROR_SERVICE_ALREADY_RUNNING when it runs, else
// ERROR_ACCESS_DENIED.
bool StartServiceA(SC_HANDLE service, uint32_t argumentCount, const char** arguments);
// Refused: the status is filled; ERROR_SERVICE_NOT_ACTIVE when it is
// stopped, else ERROR_ACCESS_DENIED.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
// Closes a manager or service handle; false (ERROR_INVALID_HANDLE) for null.
bool CloseServiceHandle(SC_HANDLE handle);

// Tests only: observe another process name and socket path instead of
// pcscd's (null restores the default of that part; an empty text disables
// that check).
void ServiceControlSetPcscdIdentity(const char* processName, const char* socketPath);

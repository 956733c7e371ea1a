// System actions: the desktop test, locking, disconnecting and ending the
// user's session, shutting down, suspending, and switching network
// connections on or off.  Stands in for OpenDesktop/SwitchDesktop,
// LockWorkStation, the terminal-services disconnect program, the shutdown
// privilege, ExitWindowsEx, SetSuspendState and the network connection
// manager of netshell.
//
// Nothing real ever happens here.  When the environment variable
// UVN_SYSTEM_ACTIONS names a file, every request is appended to it as one
// line (one write, so that lines of several processes never interleave):
//   "lock"
//   "disconnect"
//   "privilege SeShutdownPrivilege"
//   "exit flags=0x%08X reason=0x%08X"
//   "suspend hibernate=%d force=%d wake=%d"
//   "connect <name>" / "disconnect-network <name>"
// and the request counts as accepted.  Without that file nothing is
// accepted: every request fails (errno ENOSYS, or the error of writing the
// file), so no caller ever reports an action as done that did not happen.
//
// The desktop state is read from UVN_DESKTOP: "none" (no desktop can be
// opened), "locked" (the desktop opens but another desktop has the input),
// anything else or unset: the desktop opens and has the input.
//
// The network connections are the entries of UVN_NETWORK_CONNECTIONS when it
// is set ("name=status;name=status", status in decimal or 0x hex), else the
// interfaces of /sys/class/net, connected (2) when up and disconnected (0)
// when down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define SYSTEM_ACTIONS_VARIABLE "UVN_SYSTEM_ACTIONS"
#define SYSTEM_DESKTOP_VARIABLE "UVN_DESKTOP"
#define SYSTEM_CONNECTIONS_VARIABLE "UVN_NETWORK_CONNECTIONS"

// Connection states of the connection manager.
#define SYSTEM_CONNECTION_DISCONNECTED 0u
#define SYSTEM_CONNECTION_CONNECTED 2u

// True when the desktop of that name can be opened for switching.
bool SystemOpenDesktop(const char* name);
// True when the opened desktop could take the input, that is when no other
// desktop (the secure logon desktop of a locked workstation) has it.
bool SystemSwitchDesktop(const char* name);

// Requests; true when accepted (recorded).
bool SystemLockWorkstation();
bool SystemDisconnectSession();
bool SystemEnableShutdownPrivilege();
bool SystemExitWindows(uint32_t flags, uint32_t reason);
bool SystemSuspend(bool hibernate, bool force, bool disableWakeEvents);

struct SystemConnection
{
    std::string name;
    uint32_t status;
};
// The network connections; false when they cannot be listed.
bool SystemListConnections(std::vector<SystemConnection>& connections);
// Connects or disconnects one connection by its name; true when accepted.
bool SystemSetConnection(const char* name, bool connect);

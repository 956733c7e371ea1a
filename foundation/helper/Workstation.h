// Users, security attributes and workstation control: textual SIDs of
// users, starting a program in the interactive user's session from a
// service, the one security descriptor every shared kernel object of the
// product is made with, the workstation lock state with the lock,
// disconnect, log-off, shut-down and suspend actions, a registry report of
// card events for other software, and switching network connections on or
// off.  The operating system's side of all this is platform/Security.h and
// platform/SystemActions.h.
#pragma once

#include "foundation/helper/AdminDispatch.h"
#include "platform/Security.h"

#include <cstddef>
#include <cstdint>

// Buffer size, in characters, that HelperGetProcessUserSid needs.
#define HELPER_SID_TEXT_SIZE 520

// Exit flags of HelperExitWindows.
#define HELPER_EXIT_LOGOFF 0u
#define HELPER_EXIT_SHUTDOWN 1u
#define HELPER_EXIT_REBOOT 2u
#define HELPER_EXIT_FORCE 4u
#define HELPER_EXIT_POWEROFF 8u

// Session-change codes the agent receives.
#define HELPER_SESSION_CONSOLE_DISCONNECT 2
#define HELPER_SESSION_REMOTE_DISCONNECT 4
#define HELPER_SESSION_LOCK 7
#define HELPER_SESSION_UNLOCK 8

// ---- SIDs ----------------------------------------------------------------------

// The standard text of a SID: "S-" revision "-" authority, then "-" and each
// sub-authority in unsigned decimal; the authority in decimal when its two
// high bytes are zero, else as "0x" and its six bytes in hex.  True when the
// text fits the buffer.
bool HelperFormatSid(const SecuritySid* sid, char* buffer, size_t size);
// A copy of the token's user SID in a new block (free() it); true when copied.
bool HelperGetTokenUserSid(const SecurityToken* token, SecuritySid** sid);
// The SID text of the process's user into a buffer of at least
// HELPER_SID_TEXT_SIZE characters.
bool HelperGetProcessUserSid(char* buffer);
// The SID text of an account name; true when it was found and is shorter
// than the buffer.
bool HelperGetUserSid(const char* account, char* buffer, size_t size);

// ---- Programs in the user's session --------------------------------------------

// The identity of the desktop user (the owner of the process "explorer.exe")
// in a new token (HelperCloseToken), or null.
SecurityToken* HelperGetDesktopUserToken();
void HelperCloseToken(SecurityToken* token);
// Starts a command line (its first word is the program; the words become
// the argument vector, no shell reads them) without waiting.  With the flag
// and a caller running as SYSTEM, the program runs as the desktop user; in
// every other case as the caller.  The program inherits no descriptors
// beyond standard input, output and error.  True when a program started.
bool HelperCreateProcessAsUser(bool asDesktopUser, const char* commandLine);

// ---- Shared security attributes ------------------------------------------------

// The one record for every named mutex, event and file mapping another
// process of the user opens: built at the first call, then the same record;
// null when it could not be built (and for the rest of the process).  Its
// descriptor maps to owner-only objects (kSecurityOwnerOnlyMode).
SECURITY_ATTRIBUTES* HelperSecurityAttributes();
// Forgets the record and builds the next one from the SDDL text given (null:
// the product's own text); tests only.
void HelperResetSecurityAttributes(const char* sddl);

// ---- Workstation state -----------------------------------------------------------

// Keeps the last session-change code in the process and in [Temp]
// WorkstationStatus of the local configuration.
void HelperSetWorkstationStatus(int32_t code);
// The code; while the process has none, [Temp] WorkstationStatus (-1 when
// absent).
int32_t HelperGetWorkstationStatus();
// Forgets the process's code (tests only).
void HelperResetWorkstationStatus();
// Locked when the status says so (2, 4, 7); with an unknown status, or when
// forced, when the desktop "Default" cannot take the input.
bool HelperIsWorkstationLocked(bool forceDesktopTest);

// ---- Actions ---------------------------------------------------------------------

// Each blocks for up to about 30 seconds while it retries.
bool HelperLockWorkstation();
bool HelperDisconnectWorkstation();
bool HelperExitWindows(uint32_t flags, bool force);
bool HelperSuspendWindows(bool hibernate, bool force);
// The pause between retries (999 ms); tests shorten it.
void HelperSetWorkstationRetryPause(unsigned milliseconds);

// ---- Registry report and network connections -------------------------------------

// Writes "UserName", "Event" and "CardNumber" of a "-report ... -registry
// <root>\<key>" command into that key.  Writing into another user's hive
// (HKEY_CURRENT_USER of a user named in "-info") needs the right to act for
// that user.
void HelperRegistryReportCommand(const char* commandLine);
// Connects or disconnects every network connection whose name contains the
// text (ASCII letters folded; empty or null: all).  True when at least one
// changed.
bool HelperSetConnection(const char* name, bool connect);

// The life of the module: the initialisation counter of C_Initialize and
// C_Finalize with its lock, the settings read at the first C_Initialize, and
// the load and unload entry.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CCritical;

// Values read by Pkcs11ReadConfiguration (the PIN digit limits and the
// service wait length go to the module helpers).
struct Pkcs11ModuleSettings
{
    bool enableExternalMutex;
    // Seconds after each C_Login until the login expires; 0 = none.
    int64_t loginTimeout;
    bool alwaysLoginForSsl;
    // Text appended to the report program of a failed login; empty = none.
    char pinReportError[256];
    bool randomDisabled;
    // The calling program is listed in DisableNonRep / DisableDuplicate.
    bool disableNonRep;
    bool disableDuplicate;
    bool resetTempFiles;
    bool traceExecuteTime;
};

// The settings of the last first C_Initialize (all off before it).
const Pkcs11ModuleSettings& Pkcs11Settings();
// Reads the settings of the table above, runs the temp-file reset and the
// wait for the smart-card service; returns whether EnableExternalMutex is on.
// When the configuration cannot be opened nothing changes.
bool Pkcs11ReadConfiguration();

// The initialisation counter: C_Initialize calls that succeeded more often
// than C_Finalize.
uint64_t Pkcs11InitializeCount();
bool Pkcs11IsInitialized();
// The lock of C_Initialize, C_Finalize and C_Reinitialize.
CCritical& Pkcs11InitLock();

// The calls inside the core: an export that passes the initialisation check
// is counted from before the check until it leaves, and C_Finalize frees
// the core only when every counted call of other threads has left (a call
// that starts meanwhile finds the module finalised).  Calls of the same
// thread (an application's callback calling C_Finalize) are not waited for.
void Pkcs11EnterCall();
void Pkcs11LeaveCall();
// Waits until no other thread is inside a call; false when timeoutMs (< 0:
// no limit) passed first.
bool Pkcs11WaitForCalls(int64_t timeoutMs);
// The calling program's path, filled at the first C_Initialize.
const char* Pkcs11ApplicationPath();

// The operating system's reasons for the module entry.
#define PKCS11_PROCESS_DETACH 0
#define PKCS11_PROCESS_ATTACH 1
#define PKCS11_THREAD_ATTACH 2
#define PKCS11_THREAD_DETACH 3

// The module entry: attach keeps the instance and builds the process-wide
// locks; detach (once) finalises while the counter is not 0, traces the
// unload, closes the trace and frees the locks.  Always 1.
//
// The loader runs attach before the module's own objects with dynamic
// initialisation are built, so the rest of the start (product identity,
// trace start, version trace) is completed by Pkcs11CompleteAttach at the
// first export call.
int Pkcs11DllMain(void* instance, uint32_t reason, void* reserved);
// Completes the start of an attached module once; nothing in a program
// that links the library without the module entry.
void Pkcs11CompleteAttach();

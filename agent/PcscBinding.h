// The agent's own binding of the PC/SC library, for the reader watcher.
//
// The agent runs in the main library, which reaches the module only by
// loading uvnp11.so, so it loads pcsc-lite itself: the library named by
// [SmartCardReader PCSC] Library ("winscard", the default, means
// libpcsclite.so.1), and the five calls the watcher needs.
#pragma once

#include <winscard.h>

#include <cstddef>
#include <string>

struct AgentPcsc
{
    void* library = nullptr;
    LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) = nullptr;
    LONG (*releaseContext)(SCARDCONTEXT) = nullptr;
    LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) = nullptr;
    LONG (*getStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) = nullptr;
    const char* (*stringifyError)(LONG) = nullptr;
};

// Loads the library and binds its calls; false (and nothing held) when the
// library or one of the four context calls is missing.
bool AgentPcscLoad(const std::string& configured, AgentPcsc* pcsc);
void AgentPcscUnload(AgentPcsc* pcsc);
// The library's name of an error code, or "unknown".
const char* AgentPcscErrorName(const AgentPcsc& pcsc, LONG code);

/*
 * Loads a PC/SC library at run time and fills a table of function pointers for the caller.
 * AgentPcscLoad picks the library and binds the calls, and AgentPcscUnload closes it and clears
 * the table. The pointers are valid only between the two, so the caller must not keep copies past
 * the unload.
 */
#include "agent/PcscBinding.h"

#include "foundation/trace/Trace.h"

#include <dlfcn.h>
#include <strings.h>

namespace
{

// A symbol that isn't found leaves a null pointer, which AgentPcscLoad tests once all are bound.
template <typename Function> void Bind(void* library, const char* name, Function* function)
{
    *function = reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

bool AgentPcscLoad(const std::string& configured, AgentPcsc* pcsc)
{
    *pcsc = AgentPcsc();
    // An empty name and both winscard spellings, in any letter case, select the system library;
    // other text goes to dlopen unchanged.
    const bool system = configured.empty() || strcasecmp(configured.c_str(), "winscard") == 0 ||
                        strcasecmp(configured.c_str(), "winscard.dll") == 0;
    const std::string name = system ? "libpcsclite.so.1" : configured;
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        TraceWrite("TokenEvent - PC/SC library '%s' not loaded", name.c_str());
        return false;
    }
    pcsc->library = library;
    Bind(library, "SCardEstablishContext", &pcsc->establishContext);
    Bind(library, "SCardReleaseContext", &pcsc->releaseContext);
    Bind(library, "SCardListReaders", &pcsc->listReaders);
    Bind(library, "SCardGetStatusChange", &pcsc->getStatusChange);
    Bind(library, "pcsc_stringify_error", &pcsc->stringifyError);
    // The error text call is left out of this test, as AgentPcscErrorName copes without it.
    if (!pcsc->establishContext || !pcsc->releaseContext || !pcsc->listReaders || !pcsc->getStatusChange)
    {
        TraceWrite("TokenEvent - PC/SC library '%s' lacks a call", name.c_str());
        AgentPcscUnload(pcsc);
        return false;
    }
    return true;
}

void AgentPcscUnload(AgentPcsc* pcsc)
{
    // Clearing the table afterwards makes a second unload do nothing.
    if (pcsc->library != nullptr)
        dlclose(pcsc->library);
    *pcsc = AgentPcsc();
}

const char* AgentPcscErrorName(const AgentPcsc& pcsc, LONG code)
{
    const char* name = pcsc.stringifyError ? pcsc.stringifyError(code) : nullptr;
    return name != nullptr ? name : "unknown";
}

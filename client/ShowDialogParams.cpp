/*
 * Keeps one process-wide PIN logon function and forwards PIN requests to it; without one, a
 * request gives 2, as a cancel does.
 */
#include "client/ShowDialogParams.h"

#include "foundation/trace/Trace.h"

#include <atomic>

namespace
{
std::atomic<HelperPinLogonFunction> g_logon{nullptr};
} // namespace

void HelperSetPinLogon(HelperPinLogonFunction logon)
{
    g_logon.store(logon);
}

int HelperPinLogon(UiWindow parent, ShowDialogParams* params)
{
    // Loaded once, so the pointer tested is the one called even if another thread replaces it
    // meanwhile.
    const HelperPinLogonFunction logon = g_logon.load();
    if (!logon)
    {
        TraceWrite("Helper - No PIN dialog in this process");
        return 2;
    }
    return logon(parent, params);
}

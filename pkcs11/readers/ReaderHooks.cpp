/*
 * Keeps one atomic pointer per request, so that installing a function and calling it may happen on
 * different threads without a lock. Each request loads its pointer once and then tests and calls
 * that copy.
 */
#include "pkcs11/readers/ReaderHooks.h"

#include "foundation/trace/Trace.h"

#include <atomic>

namespace
{

std::atomic<ReaderResetFunction> g_reset{nullptr};
std::atomic<ReaderRestartFunction> g_restart{nullptr};
std::atomic<ReaderVerifyFunction> g_verify{nullptr};

} // namespace

void ReaderSetResetFunction(ReaderResetFunction function)
{
    g_reset = function;
}

void ReaderSetRestartFunction(ReaderRestartFunction function)
{
    g_restart = function;
}

void ReaderSetVerifyFunction(ReaderVerifyFunction function)
{
    g_verify = function;
}

void ReaderReportCardReset(const char* readerName)
{
    // Testing g_reset and loading it again for the call could meet a null stored in between.
    if (ReaderResetFunction reset = g_reset.load())
        reset(readerName);
    else
        TraceWrite("Reader - Card reset of '%s' not reported", readerName);
}

void ReaderRestartService()
{
    if (ReaderRestartFunction restart = g_restart.load())
        restart();
    else
        TraceWrite("Reader - Service restart not available");
}

void ReaderVerifyReaders()
{
    if (ReaderVerifyFunction verify = g_verify.load())
        verify();
    else
        TraceWrite("Reader - Reader check not available");
}

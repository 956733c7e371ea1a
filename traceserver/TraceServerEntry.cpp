// The trace server library's administration entry: forwards commands to
// the running server, runs the server or the TCP trace listener in this
// process, and (once the service layer is there) installs the service.
#include "traceserver/TraceServerEntry.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/trace/TraceTcp.h"
#include "traceserver/TraceServerChannel.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>

namespace
{

std::atomic<bool> g_listenStop{false};
std::atomic<bool> g_signalled{false};

void OnStopSignal(int)
{
    g_signalled = true;
    TraceServerRequestStop();
}

// SIGTERM and SIGINT end the server or the listener of this process in an
// orderly way: the file gets its last lines and the named objects go.
void CatchStopSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool StartsWith(const std::string& line, const char* word)
{
    return strncasecmp(line.c_str(), word, std::strlen(word)) == 0;
}

void Send(const std::string& command)
{
    if (!TraceServerSend(command.data(), command.size(), nullptr, 0))
        std::fprintf(stderr, "no trace server answered\n");
}

void Listen(const std::string& line)
{
    CatchStopSignals();
    std::atomic<bool> done{false};
    std::thread listener(
        [&]
        {
            TraceListenRun(line.c_str(), &g_listenStop);
            done = true;
        });
    while (!done.load())
    {
        // The listener clears its flag when it starts listening, so the
        // request is repeated until it ends.
        if (g_signalled.load())
            g_listenStop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(TRACE_SERVER_RUN_STEP_MS));
    }
    listener.join();
}

} // namespace

int TraceServerInstall(bool install, const char* commandLine)
{
    TraceStart("trace");
    HelperLogVersion(nullptr, 0);
    char* shown = HelperMaskSecrets(commandLine ? commandLine : "");
    TraceWrite("Trace - Command: '%s'", shown ? shown : "");
    std::free(shown);
    // The service of the product's trace is installed through the service
    // control layer, which this system does not have yet.
    TraceWrite("Trace - Service not available (%s)", install ? "install" : "uninstall");
    return 0;
}

extern "C" __attribute__((visibility("default"))) int EntryAdmin(void*, void*, const char* commandLine, int)
{
    try
    {
        ProductIdentityInit();
        char* converted = nullptr;
        Utf8ToAnsiIfValid(commandLine ? commandLine : "", &converted);
        const std::string line = converted ? converted : "";
        std::free(converted);

        if (HelperGetOption(line.c_str(), "-install", nullptr, 0))
            return TraceServerInstall(true, line.c_str());
        if (HelperGetOption(line.c_str(), "-uninstall", nullptr, 0))
            return TraceServerInstall(false, line.c_str());
        TraceStart("trace");
        if (StartsWith(line, "-enable "))
            Send(line);
        else if (StartsWith(line, "-disable"))
            Send("-disable");
        else if (StartsWith(line, "-copy "))
            Send(line);
        else if (StartsWith(line, "ServiceMain"))
            TraceWrite("Trace - Service not available");
        else if (StartsWith(line, "-listen"))
            Listen(line);
        else if (StartsWith(line, "-run") || line.empty())
        {
            // Without the service layer the empty line runs the server as
            // "-run" does.
            CatchStopSignals();
            TraceServerRun(false);
        }
    }
    catch (...)
    {
    }
    return 0;
}

// The signing service in a program of its own, as "-signsrv" runs it:
//   scs_host run            serves in this thread until [SCS] Host is removed
//   scs_host stop           removes [SCS] Host and waits for a service thread
//   scs_host start SECONDS  serves in a thread of its own, then stops it
//   scs_host test ARGUMENTS answers a request file without a socket
// The configuration comes from UVN_CONFIG_GLOBAL and uvnconfiglocal; the
// engine is the main library named by [Install] Directory.
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "plugin/ScsService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    ProductIdentityInitFrom(UVN_BIN_DIR "/uvn.so");
    // As the administration commands do before they run.
    TraceStart("Admin");
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run")
        return ScsRun("-signsrv run");
    if (command == "stop")
    {
        ScsStop();
        return 0;
    }
    if (command == "start" && argc > 2)
    {
        if (!ScsStart("-signsrv start"))
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        ScsStop();
        return ScsServiceThreadRunning() ? 1 : 0;
    }
    if (command == "test" && argc > 2)
    {
        std::string arguments;
        for (int i = 2; i < argc; ++i)
            arguments += std::string(i > 2 ? " " : "") + argv[i];
        return ScsTestCommand(arguments.c_str());
    }
    std::fprintf(stderr, "usage: scs_host run|stop|start SECONDS|test ARGUMENTS\n");
    return 2;
}

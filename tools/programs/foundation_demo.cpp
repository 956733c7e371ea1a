// Shows the foundation at work: tracing switched on by the local
// configuration file, trace lines written by several threads under one lock,
// a secret kept in a wiping buffer, and a logged command line with its
// secrets masked.
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/CStore.h"
#include "foundation/util/Thread.h"

#include <cstdio>
#include <cstdlib>

namespace
{
CCriticalCounter g_busy;

uint32_t Worker(void* parameter)
{
    uint64_t busy = 0;
    g_busy.Increment(&busy);
    TraceWrite("Demo - Worker %d started, %u worker(s) busy",
               static_cast<int>(reinterpret_cast<intptr_t>(parameter)), static_cast<unsigned>(busy));
    g_busy.Decrement();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <local configuration file> <trace file ending in .txt or .log>\n",
                     argv[0]);
        return 2;
    }
    // The local configuration names the trace target of the component "demo".
    setenv("uvnconfiglocal", argv[1], 1);
    if (ConfigSetLocalString("Trace", "demo", argv[2]) != 0)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    TraceStart("demo");
    TraceWrite("Demo - Foundation demo, tracing started from '%s'", argv[1]);

    const char* commandLine = "-tokeninit -label \"My Token\" -sopin 87654321 -pin 1234";
    char* masked = HelperMaskSecrets(commandLine);
    TraceWrite("Demo - Command line: %s", masked);
    char label[64] = {};
    HelperGetOption(commandLine, "-label", label, sizeof(label));
    TraceWrite("Demo - Option label: '%s'", label);
    std::free(masked);

    CBuffer pin;
    pin.AppendString("1234");
    TraceWrite("Demo - PIN held in a wiping buffer of %u bytes: %s", static_cast<unsigned>(pin.length),
               "********");
    pin.Free();

    CStore store;
    CK_ULONG handle = 0;
    store.Add(&pin, &handle);
    TraceWrite("Demo - Handle store gave out handle %lu", handle);

    ThreadHandle* threads[3];
    for (intptr_t i = 0; i < 3; ++i)
        threads[i] = StartThread(Worker, reinterpret_cast<void*>(i + 1));
    for (ThreadHandle* thread : threads)
        while (thread && !WaitThread(thread))
        {
        }

    unsigned char data[40];
    for (unsigned i = 0; i < sizeof(data); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    TraceData("Demo - Data block", data, sizeof(data));
    TraceWrite("Demo - Null text prints %s", static_cast<const char*>(nullptr));
    TraceWrite("Demo - Done");
    TraceOpen(nullptr);
    std::printf("Trace written to %s\n", argv[2]);
    return 0;
}

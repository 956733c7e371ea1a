// Traces a number of numbered lines through the process's own trace
// ([Trace] File of the configuration, "server" in the trace-server tests):
//   trace_flood <count> [<bytes of filler>]
// Each line is "flood <pid> <n> <filler> end"; the process ends when the
// last line has been handed to the trace.  It traces as a program of the
// product named "uvn" does.
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const long count = std::strtol(argv[1], nullptr, 10);
    const long filler = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 64;
    // The product's prefix comes from the program's name, and this test
    // program is not named like one of the product's.
    ProductIdentityInitFrom("/usr/lib/uvn/uvn");
    TraceStart("flood");
    const std::string text(static_cast<size_t>(filler > 0 ? filler : 1), 'f');
    for (long i = 0; i < count; ++i)
        TraceWrite("flood %u %ld %s end", static_cast<unsigned>(getpid()), i, text.c_str());
    return 0;
}

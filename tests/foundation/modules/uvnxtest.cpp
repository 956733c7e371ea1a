// A sibling component for the tests: its EntryAdmin (and the same call under
// the name RecordCall) appends one line to the file named by "-out":
// "<name>|<window null>|<instance set>|<show>|<command line>", and returns
// the number given by "-exit" (0 without one).  "-dispatch" instead passes
// the rest of the line to the administration dispatcher as an
// administrator's command line.
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
int Record(const char* name, void* window, void* instance, const char* commandLine, int show)
{
    if (!commandLine)
        return 90;
    if (std::strncmp(commandLine, "-dispatch ", 10) == 0)
        return AdminEntryCommandLine(window, instance, commandLine + 10, show);
    char out[512] = {};
    if (!HelperGetOption(commandLine, "-out", out, sizeof out) || !out[0])
        return 91;
    FILE* file = std::fopen(out, "a");
    if (!file)
        return 92;
    std::fprintf(file, "%s|%d|%d|%d|%s\n", name, window == nullptr, instance != nullptr, show, commandLine);
    std::fclose(file);
    char exitCode[16] = {};
    HelperGetOption(commandLine, "-exit", exitCode, sizeof exitCode);
    return std::atoi(exitCode);
}
} // namespace

extern "C" __attribute__((visibility("default"))) int EntryAdmin(void* window, void* instance,
                                                                 const char* commandLine, int show)
{
    return Record("EntryAdmin", window, instance, commandLine, show);
}

extern "C" __attribute__((visibility("default"))) int RecordCall(void* window, void* instance,
                                                                 const char* commandLine, int show)
{
    return Record("RecordCall", window, instance, commandLine, show);
}

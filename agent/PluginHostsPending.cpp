// The plug-in hosts are built in the plug-in layer; until they are part of
// this tree, their commands run nothing.
#include "foundation/trace/Trace.h"
#include "plugin/PluginHosts.h"

void PluginProcessFile(FILE*, FILE*)
{
    TraceWrite("Admin - Command not available");
}

void PluginRunScript(const char*)
{
    TraceWrite("Admin - Command not available");
}

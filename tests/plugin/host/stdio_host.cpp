// The stdio host on the standard streams of a program of its own, with the
// main library's identity: what "-plugin stdio" serves, for drivers that
// speak the frames from another process.
#include "foundation/helper/ProductIdentity.h"
#include "plugin/PluginHosts.h"

#include <cstdio>

int main()
{
    ProductIdentityInitFrom(UVN_BIN_DIR "/uvn.so");
    return PluginProcessFile(stdin, stdout);
}

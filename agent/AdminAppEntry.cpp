// The load and unload entry of the main library.  Nothing in the library
// refers to this file, so only the shared library (built from the whole
// layers) contains it; programs that link the layers keep their own start
// and end.
#include "agent/AdminApp.h"

namespace
{

__attribute__((constructor)) void LibraryLoad()
{
    AdminAppLoad();
}

__attribute__((destructor)) void LibraryUnload()
{
    AdminAppUnload();
}

} // namespace

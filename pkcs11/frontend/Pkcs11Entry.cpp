// The load and unload entry of the shared module: the system runs the
// module entry with "process attach" when the module is loaded and with
// "process detach" when it is unloaded or the process ends.  Nothing in the
// library refers to this file, so only the module (built from the whole
// library) contains it; programs that link the library keep their own start
// and end.
#include "pkcs11/frontend/Pkcs11Module.h"

#include <dlfcn.h>

namespace
{

void* OwnModuleBase()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnModuleBase), &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

__attribute__((constructor)) void ModuleLoad()
{
    Pkcs11DllMain(OwnModuleBase(), PKCS11_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleUnload()
{
    Pkcs11DllMain(OwnModuleBase(), PKCS11_PROCESS_DETACH, nullptr);
}

} // namespace

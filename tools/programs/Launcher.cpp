// The launcher program: loads a library of the product and runs one
// administration command through its EntryAdmin.
//
//   uvn [library] options...
//
// A first argument that does not begin with "-" names the library (a bare
// name is looked for beside this program, in the install directory and in
// the system folder); without one the main library is used.  The remaining
// arguments, joined into one command line, go to EntryAdmin; its result is
// the exit code.
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr int kLauncherFailed = 1;
}

int main(int argc, char** argv)
{
    try
    {
        ProductIdentityInit();
        TraceStart("Launcher");
        int first = 1;
        std::string library = ProductIdentityName(PRODUCT_MAIN_LIBRARY);
        if (argc > 1 && argv[1][0] != '-')
        {
            library = argv[1];
            first = 2;
        }
        const std::vector<std::string> words(argv + first, argv + argc);
        const std::string commandLine = HelperJoinCommandLine(words);

        CLibrary component;
        if (!component.Load(library.c_str()))
        {
            std::fprintf(stderr, "%s: cannot load '%s'\n", argv[0], library.c_str());
            return kLauncherFailed;
        }
        auto entry = reinterpret_cast<EntryAdminFunction>(component.GetProc(ENTRY_ADMIN_NAME));
        if (!entry)
        {
            std::fprintf(stderr, "%s: '%s' has no %s\n", argv[0], component.Path(), ENTRY_ADMIN_NAME);
            return kLauncherFailed;
        }
        return entry(nullptr, component.Module(), commandLine.c_str(), 0);
    }
    catch (...)
    {
        std::fprintf(stderr, "%s: failed\n", argv[0]);
        return kLauncherFailed;
    }
}

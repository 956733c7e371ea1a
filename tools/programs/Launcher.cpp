// The launcher program: loads a library of the product and runs one
// administration command through its EntryAdmin.
//
//   uvn [library] command [options...]
//
// A first argument that does not begin with "-" names the library, unless it
// is "ServiceMain", the command of an installed service (a bare
// name is looked for beside this program, in the install directory and in
// the system folder); without one the main library is used.  The remaining
// arguments are joined into one command line whose words read back as the
// arguments, whatever they hold (HelperJoinCommandLineWords), and go to
// EntryAdmin.
//
// Exit code: the command's result (a result outside 0..255 gives 1, so that
// its low byte cannot read as success); 1 when its work failed, it was
// refused or it is not available here, or the library cannot be used; 2,
// with "unknown command" on standard error, when it matches no command.
// "-help", "--help" and no command print the commands that run something
// (the library's EntryAdminUsage); with no command the exit code is 2.
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace
{
constexpr int kLauncherFailed = 1;
constexpr int kLauncherUsage = 2;
constexpr size_t kUsageWidth = 78;

void PrintUsage(FILE* out, const char* program, CLibrary& component)
{
    std::fprintf(out, "usage: %s [library] command [options...]\n", program);
    auto usage = reinterpret_cast<EntryAdminUsageFunction>(component.GetProc(ENTRY_ADMIN_USAGE_NAME));
    if (!usage)
        return;
    std::fprintf(out, "commands:\n");
    std::string line = " ";
    const char* text = usage();
    while (text && *text)
    {
        const char* end = std::strchr(text, '\n');
        const std::string option(text, end ? size_t(end - text) : std::strlen(text));
        text = end ? end + 1 : text + option.size();
        if (line.size() > 1 && line.size() + 2 + option.size() > kUsageWidth)
        {
            std::fprintf(out, "%s,\n", line.c_str());
            line = " ";
        }
        line += (line.size() > 1 ? ", " : " ") + option;
    }
    if (line.size() > 1)
        std::fprintf(out, "%s\n", line.c_str());
}

int ExitCode(int result)
{
    return result >= 0 && result <= 255 ? result : kLauncherFailed;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        ProductIdentityInit();
        TraceStart("Launcher");
        int first = 1;
        std::string library = ProductIdentityName(PRODUCT_MAIN_LIBRARY);
        if (argc > 1 && argv[1][0] != '-' && strcasecmp(argv[1], "ServiceMain") != 0)
        {
            library = argv[1];
            first = 2;
        }
        const std::vector<std::string> words(argv + first, argv + argc);
        const bool help = words.size() == 1 && (words[0] == "-help" || words[0] == "--help");

        CLibrary component;
        if (!component.Load(library.c_str()))
        {
            std::fprintf(stderr, "%s: cannot load '%s'\n", argv[0], library.c_str());
            return kLauncherFailed;
        }
        if (help || words.empty())
        {
            PrintUsage(help ? stdout : stderr, argv[0], component);
            return help ? 0 : kLauncherUsage;
        }
        const std::string commandLine = HelperJoinCommandLineWords(words);
        if (auto entry =
                reinterpret_cast<EntryAdminOutcomeFunction>(component.GetProc(ENTRY_ADMIN_OUTCOME_NAME)))
        {
            int outcome = ADMIN_OUTCOME_DONE;
            const int result = entry(nullptr, component.Module(), commandLine.c_str(), 0, &outcome);
            const char* command = words[0].c_str();
            switch (outcome)
            {
            case ADMIN_OUTCOME_DONE:
                return ExitCode(result);
            case ADMIN_OUTCOME_UNKNOWN:
                std::fprintf(stderr, "%s: unknown command '%s'\n", argv[0], command);
                return kLauncherUsage;
            case ADMIN_OUTCOME_REFUSED:
                std::fprintf(stderr, "%s: command '%s' refused by the configuration\n", argv[0], command);
                return kLauncherFailed;
            case ADMIN_OUTCOME_NOT_AVAILABLE:
                std::fprintf(stderr, "%s: command '%s' is not available\n", argv[0], command);
                return kLauncherFailed;
            default:
                std::fprintf(stderr, "%s: command '%s' failed\n", argv[0], command);
                return result != 0 ? ExitCode(result) : kLauncherFailed;
            }
        }
        auto entry = reinterpret_cast<EntryAdminFunction>(component.GetProc(ENTRY_ADMIN_NAME));
        if (!entry)
        {
            std::fprintf(stderr, "%s: '%s' has no %s\n", argv[0], component.Path(), ENTRY_ADMIN_NAME);
            return kLauncherFailed;
        }
        return ExitCode(entry(nullptr, component.Module(), commandLine.c_str(), 0));
    }
    catch (...)
    {
        std::fprintf(stderr, "%s: failed\n", argv[0]);
        return kLauncherFailed;
    }
}

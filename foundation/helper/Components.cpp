/*
 * Names, finds and runs the product's component files and carries administration commands to them.
 * A command goes through the dispatcher in process, into a sibling component's library or program,
 * or to an install directory program that is started and not waited for. The last two ways refuse
 * a line that mentions an external call before they load or start anything; HelperCallExternal
 * makes such calls, for one source only. Where a command line is traced here, it passes through
 * Masked first.
 */
#include "foundation/helper/Components.h"

#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <thread>

namespace
{

// Longest component name HelperCallComponentAdmin accepts.
constexpr size_t kMaxComponentName = 15;
// A started component program is waited for up to this many polls.
constexpr unsigned kComponentPolls = 60;
// With 60 polls this gives 60 x 999 = 59940 milliseconds, just under a minute.
constexpr unsigned kComponentPollMilliseconds = 999;

// The list must end with a null pointer, which is what stops the loop.
bool IsOneOf(const char* name, const char* const* names)
{
    for (; *names; ++names)
        if (StrCompareNoCase(name, *names) == 0)
            return true;
    return false;
}

// The command line with secrets masked, for traces.
std::string Masked(const char* commandLine)
{
    // The mask is allocated with malloc, so it is released with free. The returned string is a
    // copy made before that happens, and a null mask gives an empty text.
    std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(commandLine), &std::free);
    return masked ? masked.get() : "";
}

// A test of the beginning only, not of a whole word: "-signature" also starts with "-sign".
bool StartsWithNoCase(const char* text, const char* start)
{
    return StrCompareNoCaseN(text, start, std::strlen(start)) == 0;
}

// The library stays loaded just for the call. A library that does not load, a missing entry point
// and a nonzero result all give false, so the caller cannot tell them apart.
bool CallLibraryEntryAdmin(const std::string& library, const char* commandLine)
{
    void* module = HelperLoadLibrary(library.c_str());
    if (!module)
    {
        TraceWrite("Helper - Unable to load '%s' (%s)", library.c_str(), Masked(commandLine).c_str());
        return false;
    }
    bool ok = false;
    auto entry = reinterpret_cast<EntryAdminFunction>(HelperGetProcAddress(module, ENTRY_ADMIN_NAME));
    if (entry)
        ok = entry(nullptr, module, commandLine, 0) == 0;
    else
        TraceWrite("Helper - Unable to find 'EntryAdmin' address (%s)", library.c_str());
    HelperFreeLibrary(module);
    return ok;
}

// Succeeds only when the program started, ended within the wait and returned 0. The exit code
// starts at -1 so that it cannot pass for success by itself.
bool RunProgramAndWait(const std::string& program, const char* commandLine)
{
    const pid_t pid = HelperSpawnProgram(program.c_str(), HelperSplitCommandLine(commandLine));
    int exitCode = -1;
    return pid > 0 && HelperWaitProgram(pid, kComponentPolls, kComponentPollMilliseconds, &exitCode) &&
           exitCode == 0;
}

// The program of the install directory that owns a command (file name only).
std::string AdminProgramFor(const char* commandLine)
{
    // The order of the tests decides the owner: configuration commands first, then signing
    // commands, each only when the owning program's file is found. Otherwise the choice falls
    // through to the running program or the launcher.
    if ((StartsWithNoCase(commandLine, "-applyconfig") || StartsWithNoCase(commandLine, "-mergeconfig")) &&
        HelperHasComponentFile(ProductIdentityName(PRODUCT_CUSTOMISE)))
        return ProductIdentityName(PRODUCT_CUSTOMISE);
    static const char* const kSigning[] = {"-encrypt", "-decrypt", "-sign", "-verify", nullptr};
    for (const char* const* option = kSigning; *option; ++option)
        if (StartsWithNoCase(commandLine, *option) &&
            HelperHasComponentFile(ProductIdentityName(PRODUCT_ADMIN)))
            return ProductIdentityName(PRODUCT_ADMIN);
    char path[kHelperMaxPath];
    if (HelperGetApplicationPath(path, sizeof path))
    {
        const std::string own(PathFileNameOf(path));
        const char* prefix = ProductIdentityPrefix();
        // The running program takes the command itself when its name begins with the prefix in the
        // same letter case, is under 64 characters and starts with none of the three excluded
        // names. In every other case the launcher is used.
        if (StrCompareN(own.c_str(), prefix, std::strlen(prefix)) == 0 &&
            StrCompareNoCaseN(own.c_str(), ProductIdentityName(PRODUCT_ADMIN), 7) != 0 &&
            StrCompareNoCaseN(own.c_str(), "uvnxwatch", 9) != 0 &&
            StrCompareNoCaseN(own.c_str(), "uvnxweb", 7) != 0 && own.size() < 64)
            return own;
    }
    return ProductIdentityName(PRODUCT_LAUNCHER);
}

} // namespace

// ---- Component names ---------------------------------------------------------

bool HelperGetComponentName(const char* path, char* buffer, size_t size)
{
    if (!buffer || !size)
        return false;
    // Emptied first, so each later failure leaves the caller an empty text.
    buffer[0] = 0;
    if (!path)
        return false;
    const std::string_view file = PathFileNameOf(path);
    const char* prefix = ProductIdentityPrefix();
    const size_t prefixLength = std::strlen(prefix);
    if (file.size() < prefixLength || StrCompareNoCaseN(file.data(), prefix, prefixLength) != 0)
        return false;
    size_t start = prefixLength;
    // With the prefix "uvn", "uvnxtrace.so" has its "x" at 3, so the name runs from 4 to the dot
    // at 9 and gives "trace". The main library "uvn.so" leaves nothing, and the result is false.
    if (start < file.size() && (file[start] == 'x' || file[start] == 'X'))
        ++start;
    size_t end = file.find('.', start);
    if (end == std::string_view::npos)
        end = file.size();
    size_t length = end - start;
    // A name that is too long is cut and still counts as success; a buffer of one character can
    // hold only the terminator and gives false.
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, file.data() + start, length);
    buffer[length] = 0;
    return length > 0;
}

bool HelperGetOwnModuleName(char* buffer, size_t size)
{
    char path[kHelperMaxPath];
    if (!OsGetModulePath(path, sizeof path))
    {
        // Keeps the promise of HelperGetComponentName that a failure leaves an empty text, since
        // that function is not reached here.
        if (buffer && size)
            buffer[0] = 0;
        return false;
    }
    return HelperGetComponentName(path, buffer, size);
}

bool HelperHasComponentFile(const char* fileName)
{
    if (!fileName || !*fileName)
        return false;
    bool found = false;
    char folder[kHelperMaxPath];
    if (OsGetModuleFolder(folder, sizeof folder))
    {
        std::string path(folder);
        PathAddSeparator(path);
        found = HelperFileExists((path + fileName).c_str());
    }
    // The buffer is used again for the second place, which is asked only when the file was not
    // beside the own module.
    folder[0] = 0;
    if (!found && GetInstallDirectory(folder, sizeof folder))
    {
        std::string path(folder);
        PathAddSeparator(path);
        found = HelperFileExists((path + fileName).c_str());
    }
    TraceWrite("Helper - Has component '%s': %s", fileName, found ? "YES" : "NO");
    return found;
}

bool HelperHasComponent(const char* suffix)
{
    if (!suffix)
        return false;
    // No "x" is added here, so for a companion component the suffix must bring it: "xtrace" finds
    // "uvnxtrace.so".
    const std::string file = std::string(ProductIdentityPrefix()) + suffix + ".so";
    return HelperHasComponentFile(file.c_str());
}

bool HelperIsUnusedLogonComponent(const char* path)
{
    // A name cut to 31 characters cannot equal "gina", so the small buffer does not change the
    // answer. The file counts with or without the "x" marker.
    char name[32];
    return HelperGetComponentName(path, name, sizeof name) && StrCompareNoCase(name, "gina") == 0;
}

std::string HelperComponentLibraryPath(const char* folder, const char* name)
{
    // The folder is put in front as it stands and must bring its own separator. A null folder
    // leaves a bare file name.
    static const char* const kPlain[] = {"csp", "ksp", "gui", "p11", "plg", nullptr};
    return std::string(folder ? folder : "") + ProductIdentityPrefix() + (IsOneOf(name, kPlain) ? "" : "x") +
           name + ".so";
}

std::string HelperComponentProgramPath(const char* folder, const char* name)
{
    // Unlike the library list this one has no "ksp": with the prefix "uvn" the library is
    // "uvnksp.so" but the program is "uvnxksp".
    static const char* const kPlain[] = {"csp", "gui", "p11", "plg", nullptr};
    return std::string(folder ? folder : "") + ProductIdentityPrefix() + (IsOneOf(name, kPlain) ? "" : "x") +
           name;
}

// ---- Command lines and programs ------------------------------------------------

std::vector<std::string> HelperSplitCommandLine(const char* commandLine)
{
    return ProcessSplitCommandLine(commandLine);
}

std::string HelperJoinCommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
    {
        if (!line.empty())
            line += ' ';
        // An empty word needs its quotes or it would vanish when the line is split again. The
        // words a, an empty one and "b c" give: a "" "b c".
        if (word.empty() || word.find_first_of(" \t") != std::string::npos)
            line += '"' + word + '"';
        else
            line += word;
    }
    return line;
}

pid_t HelperSpawnProgram(const char* path, const std::vector<std::string>& arguments)
{
    if (!path || !*path)
        return -1;
    // The trace on failure names the program and errno but not the arguments, which may hold
    // secrets.
    const pid_t pid = ProcessStart(path, arguments);
    if (pid < 0)
        TraceWrite("Helper - Failed to start '%s' (%d)", path, errno);
    return pid;
}

bool HelperSpawnDetached(const char* path, const std::vector<std::string>& arguments)
{
    if (!path || !*path)
        return false;
    if (ProcessStartDetached(path, arguments))
        return true;
    TraceWrite("Helper - Failed to start '%s' (%d)", path, errno);
    return false;
}

bool HelperWaitProgram(pid_t pid, unsigned polls, unsigned pollMilliseconds, int* exitCode)
{
    // Multiplied in 64 bits, where two unsigned factors cannot overflow, then capped because the
    // wait takes an int: 3000 polls of 1000000 ms are 3000000000, above INT_MAX, and become
    // INT_MAX.
    const uint64_t limit = uint64_t(polls) * pollMilliseconds;
    int code = 0;
    if (!ProcessWait(pid, limit > INT_MAX ? INT_MAX : static_cast<int>(limit), &code))
        return false;
    // The caller may pass null when the code does not matter; after a failed wait its variable is
    // left untouched.
    if (exitCode)
        *exitCode = code;
    return true;
}

// ---- EntryAdmin calls ------------------------------------------------------------

int HelperCallEntryAdmin(const char* commandLine)
{
    // Command lines are UTF-8 already.
    return AdminDispatch(commandLine, ADMIN_SOURCE_INTERNAL);
}

int HelperCallEntryAdminSecret(const char* commandLine, const char* secret)
{
    return AdminDispatchSecret(commandLine, ADMIN_SOURCE_INTERNAL, secret);
}

bool HelperCallComponentAdmin(const char* name, const char* commandLine)
{
    try
    {
        if (!commandLine)
            commandLine = "";
        while (*commandLine == ' ')
            ++commandLine;
        std::string component;
        if (name)
            component = name;
        else
        {
            // "trace -debug on" gives the component "trace" and the line "-debug on". Without a
            // blank the pointer moves to the terminator, so the component gets an empty line.
            const char* blank = std::strchr(commandLine, ' ');
            component.assign(commandLine, blank ? size_t(blank - commandLine) : std::strlen(commandLine));
            commandLine = blank ? blank + 1 : commandLine + component.size();
        }
        // A slash would let the name lead out of the application folder, so it is refused along
        // with empty and overlong names.
        if (component.empty() || component.size() > kMaxComponentName ||
            component.find('/') != std::string::npos)
            return false;
        if (AdminMentionsCallExternal(commandLine))
        {
            TraceWrite("Helper - External call refused for component '%s'", component.c_str());
            return false;
        }
        char folder[kHelperMaxPath];
        const bool hasFolder = HelperGetApplicationFolder(folder, sizeof folder);
        bool ok = false;
        const std::string library = HelperComponentLibraryPath(hasFolder ? folder : "", component.c_str());
        // Without a folder the bare library name is left to the loader and no program is tried.
        // With one, an existing library decides the result even when its call fails; the program
        // is used only when the library file is absent.
        if (!hasFolder || HelperFileExists(library.c_str()))
            ok = CallLibraryEntryAdmin(library, commandLine);
        else
        {
            const std::string program = HelperComponentProgramPath(folder, component.c_str());
            ok = HelperFileExists(program.c_str()) && RunProgramAndWait(program, commandLine);
        }
        if (std::strstr(commandLine, "-debug"))
            TraceWrite("Helper - Extended call %s", ok ? "OK" : "FAILED");
        return ok;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

int HelperRunAdminCommand(const char* commandLine, bool separateProcess)
{
    if (!commandLine)
        return 0;
    try
    {
        // In process the answer is 1 once the command has been dispatched; the command's own
        // result is dropped.
        if (!separateProcess)
        {
            HelperCallEntryAdmin(commandLine);
            return 1;
        }
        if (AdminMentionsCallExternal(commandLine))
        {
            TraceWrite("Helper - External call refused in a separate process");
            return 0;
        }
        const std::string programName = AdminProgramFor(commandLine);
        // One program form exists here, so the 32-bit or 64-bit choice only
        // drops its marker.
        if (StrCompareN(commandLine, "-32 ", 4) == 0 || StrCompareN(commandLine, "-64 ", 4) == 0)
            commandLine += 4;
        char folder[kHelperMaxPath] = {};
        if (!GetInstallDirectory(folder, sizeof folder))
            return 0;
        std::string program(folder);
        PathAddSeparator(program);
        program += programName;
        TraceWrite("Helper - Run '%s' %s", program.c_str(), Masked(commandLine).c_str());
        const pid_t pid = HelperSpawnProgram(program.c_str(), HelperSplitCommandLine(commandLine));
        if (pid <= 0)
            return 0;
        // Nobody waits for the command; a thread of its own reaps the
        // program when it ends, so no defunct process stays behind.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return 1;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return 0;
    }
}

bool HelperCallExternal(const char* text, AdminSource source)
{
    if (!text)
        return false;
    TraceWrite("Helper - Call external ...");
    // Checked before the text is read, so a refused source never gets a library loaded.
    if (source != ADMIN_SOURCE_COMMAND_LINE)
    {
        TraceWrite("Helper - Call external refused: not an administration command line");
        return false;
    }
    bool ok = false;
    try
    {
        // "lib.so,Run a b" splits into the library "lib.so", the function "Run" and the arguments
        // "a b". The first comma ends the path, and the blank is required even when no arguments
        // follow it.
        const char* comma = std::strchr(text, ',');
        const char* blank = comma ? std::strchr(comma + 1, ' ') : nullptr;
        if (comma && blank && comma != text && blank != comma + 1)
        {
            const std::string library(text, size_t(comma - text));
            const std::string function(comma + 1, size_t(blank - comma - 1));
            void* module = HelperLoadLibrary(library.c_str());
            if (!module)
                TraceWrite("Helper - Failed to load '%s'", library.c_str());
            else
            {
                auto entry =
                    reinterpret_cast<EntryAdminFunction>(HelperGetProcAddress(module, function.c_str()));
                if (entry)
                {
                    // The function's result is ignored, because success here means that it was
                    // called. The module must stay loaded until it returns.
                    entry(nullptr, module, blank + 1, 0);
                    ok = true;
                }
                HelperFreeLibrary(module);
            }
        }
    }
    catch (...)
    {
        ok = false;
    }
    TraceWrite("Helper - Call external ... %s", ok ? "OK" : "FAILED");
    return ok;
}

/*
 * Takes a command line through checks, conversion and redirects to the handler of its table row.
 * The exports and EntryHandler all end in AdminEntryOutcome, which hands a command that was not
 * redirected to Dispatch, and RunRow turns the handler's answer into a result and an outcome. The
 * result is 0 for most endings, failures included, so only the outcome tells them apart. A
 * per-thread counter limits how deep commands may start further commands.
 */
#include "agent/EntryAdmin.h"

#include "agent/AdminApp.h"

#include "agent/AdminCommandFilter.h"
#include "agent/AdminCommandRedirect.h"
#include "agent/AdminCommands.h"
#include "agent/AdminSettings.h"
#include "client/CWrapperPkcs11.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CodePage.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

namespace
{

constexpr size_t kCommandAdminSize = 256;
// "Unexpected error in underlying security system."
constexpr uint32_t kCryptoKiFailedText = 2000;

// How deep EntryAdmin calls nest on this thread.
thread_local int t_nesting = 0;

class NestingHold
{
public:
    NestingHold() { ++t_nesting; }
    ~NestingHold() { --t_nesting; }
    NestingHold(const NestingHold&) = delete;
    NestingHold& operator=(const NestingHold&) = delete;
    // The constructor has already counted this call, so with a limit of 8 the eighth nested call
    // still runs and the ninth is refused.
    bool TooDeep() const { return t_nesting > ADMIN_MAX_NESTING; }
};

void TraceCommand(const char* line, const char* secret)
{
    // The mask knows the secret options of every command, "-decrypt "'s
    // password among them.
    const std::string traced = AdminMaskCommand(line, secret);
    TraceWrite("Admin - Command: '%s'", traced.c_str());
}

// Runs a row's handler: a result row gives its handler's result; any other
// row gives 0, and its handler's non-zero answer is a failure of its work.
int RunRow(const AdminCommand& row, const AdminCommandCall& call, AdminOutcome* outcome)
{
    // This does not end the call: the row still goes to AdminRunCommand, and for a row without a
    // result a non-zero answer replaces this outcome with failed.
    if (!row.handler)
        *outcome = ADMIN_OUTCOME_NOT_AVAILABLE;
    const int result = AdminRunCommand(row, call);
    if (row.result)
        return result;
    if (result != 0)
        *outcome = ADMIN_OUTCOME_FAILED;
    return 0;
}

// The row is looked up by the converted line, while the call also carries the command as it came
// in (raw). Rows of the first group run before the client is touched, so they work even when it
// cannot be initialised.
int Dispatch(void* window, void* instance, const char* raw, const char* line, int show, AdminSource source,
             AdminOutcome* outcome)
{
    const AdminCommandCall call{
        reinterpret_cast<UiWindow>(window), instance, show, source, raw, line, "", line};
    const AdminCommand* row = AdminFindCommand(line);
    if (row && row->group == ADMIN_GROUP_FIRST)
        return RunRow(*row, call, outcome);
    CWrapperPkcs11& client = WrapperPkcs11();
    // This comes before the test for a missing row, so an unknown command is reported as unknown
    // only when the client initialises; otherwise it counts as failed.
    if (client.C_Initialize(nullptr) != CKR_OK)
    {
        TraceWrite("Admin - Failed to initialize CryptoKi");
        MessageBoxWarning(call.window, kCryptoKiFailedText);
        *outcome = ADMIN_OUTCOME_FAILED;
        return 0;
    }
    int result = 0;
    try
    {
        if (row)
            result = RunRow(*row, call, outcome);
        else
            *outcome = ADMIN_OUTCOME_UNKNOWN;
    }
    catch (...)
    {
        // Each successful C_Initialize is paired with one C_Finalize, on this path too. The
        // exception then goes on to AdminEntryOutcome, which turns it into a failed outcome.
        client.C_Finalize(nullptr);
        throw;
    }
    client.C_Finalize(nullptr);
    return result;
}

// Gives commands from inside the library the same path as the exports, with no window, the
// library's own handle and show 0, but with the caller's source and secret kept.
int EntryHandler(const char* commandLine, AdminSource source, const char* secret)
{
    return AdminEntry(nullptr, AdminOwnInstance(), commandLine, 0, source, secret);
}

// Every command handed to the foundation's dispatch in this library
// (HelperCallEntryAdmin from the dialogs, the links actions, the PIN
// reports) runs through EntryAdmin, filter and all.
[[maybe_unused]] const bool g_handlerInstalled = (AdminSetEntryHandler(&EntryHandler), true);

} // namespace

void* AdminOwnInstance()
{
    // The handle of the library that holds this code; it stays loaded for
    // the life of the process, so the reference is given back at once.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&AdminOwnInstance), &info) || !info.dli_fname)
        return nullptr;
    // RTLD_NOLOAD only looks up a library that is already loaded, so this cannot bring in a second
    // copy; it gives null when the path matches none.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle;
}

// For callers that need only the handler's result; the outcome is dropped.
int AdminEntry(void* window, void* instance, const char* commandLine, int show, AdminSource source,
               const char* secret)
{
    AdminOutcome outcome = ADMIN_OUTCOME_DONE;
    return AdminEntryOutcome(window, instance, commandLine, show, source, secret, &outcome);
}

// outcome must not be null, as it is written before anything else. It starts as done, and only the
// steps that go wrong change it.
int AdminEntryOutcome(void* window, void* instance, const char* commandLine, int show, AdminSource source,
                      const char* secret, AdminOutcome* outcome)
{
    *outcome = ADMIN_OUTCOME_DONE;
    AdminAppStart();
    NestingHold nesting;
    try
    {
        if (nesting.TooDeep())
        {
            TraceWrite("Admin - Command nested too deeply");
            *outcome = ADMIN_OUTCOME_FAILED;
            return 0;
        }
        AdminInitialize();
        const char* command = commandLine;
        // Declared outside the configuration's block because command may point into it until the
        // end of the call.
        char fallback[kCommandAdminSize] = {};
        bool refused = false;
        {
            // The block closes the configuration before the command runs, so it is not held open
            // during a handler or a nested command.
            CConfig config;
            if (config.OpenGlobal(0) == CKR_OK)
            {
                if ((!command || !*command) &&
                    config.GetString("Command", "Admin", fallback, sizeof fallback, false) == CKR_OK)
                    command = fallback;
                // The filter judges the command after the fallback is taken, so a configured
                // default command is checked like a given one.
                refused = !AdminIsCommandAllowed(config, command);
                config.Close(true);
            }
        }
        if (!command || refused)
        {
            *outcome = refused ? ADMIN_OUTCOME_REFUSED : ADMIN_OUTCOME_UNKNOWN;
            TraceWrite("Admin - done");
            return 0;
        }
        char* converted = nullptr;
        Utf8ToAnsiIfValid(command, &converted);
        // Owns the converted text from here on, so it is freed with free() on every return and
        // when a handler throws.
        std::unique_ptr<char, decltype(&std::free)> line(converted, &std::free);
        if (!line)
        {
            *outcome = ADMIN_OUTCOME_FAILED;
            TraceWrite("Admin - done");
            return 0;
        }
        // Building the masked copy is work only the trace needs, so it is skipped when tracing is
        // off.
        if (TraceIsOn())
            TraceCommand(line.get(), secret);
        int result = 0;
        // When the redirect takes the command, no row runs here: the result stays 0 and the
        // outcome stays done.
        if (!AdminCommandRedirect(line.get(), source))
            result = Dispatch(window, instance, command, line.get(), show, source, outcome);
        TraceWrite("Admin - done");
        return result;
    }
    catch (...)
    {
        // Exceptions from the steps above end here, so they do not pass through the C exports into
        // the launcher.
        TraceWrite("Admin - Exception");
        *outcome = ADMIN_OUTCOME_FAILED;
        return 0;
    }
}

extern "C" __attribute__((visibility("default"))) int EntryAdmin(void* window, void* instance,
                                                                 const char* commandLine, int show)
{
    return AdminEntry(window, instance, commandLine, show, ADMIN_SOURCE_COMMAND_LINE, nullptr);
}

extern "C" __attribute__((visibility("default"))) int
EntryAdminOutcome(void* window, void* instance, const char* commandLine, int show, int* outcome)
{
    // The local outcome lets the caller pass null, and turns the enumeration into the plain int of
    // the C interface.
    AdminOutcome own = ADMIN_OUTCOME_DONE;
    const int result =
        AdminEntryOutcome(window, instance, commandLine, show, ADMIN_SOURCE_COMMAND_LINE, nullptr, &own);
    if (outcome)
        *outcome = own;
    return result;
}

extern "C" __attribute__((visibility("default"))) const char* EntryAdminUsage()
{
    // Built on the first call and kept, so the returned pointer stays valid between calls and the
    // caller must not free it.
    static const std::string usage = AdminCommandUsage();
    return usage.c_str();
}

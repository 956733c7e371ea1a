/*
 * Matches a command text against two tables of option prefixes and runs the operation of the first
 * row that fits, handing it the text behind the prefix. An installed entry handler takes the
 * command before any of this; otherwise the command is traced in masked form, then looked up among
 * the added options and after those in the built-in table. The source travels along to the
 * operation, which decides whether it matters. Added rows are guarded by a lock and the handler is
 * atomic, so both can change while other threads dispatch.
 */
#include "foundation/helper/AdminDispatch.h"

#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/EventLog.h"
#include "foundation/helper/ResourceCommands.h"
#include "foundation/helper/Workstation.h"
#include "foundation/language/Language.h"
#include "foundation/language/StringTableCommands.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceReport.h"
#include "foundation/trace/TraceSplit.h"
#include "foundation/util/StringUtil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// How a secret shows in the trace.
constexpr char kSecretMask[] = "********";

// Returns 0 so that "-setstrings " counts as done; without its row the dispatcher would answer
// ADMIN_RESULT_UNKNOWN.
int AcceptWithoutAction(const char*, AdminSource)
{
    return 0;
}

int WriteStrings(const char* rest, AdminSource)
{
    LanguageWriteStrings(rest);
    return 0;
}

int StringTableFiles(const char* rest, AdminSource)
{
    // Passes on the command's own result, where WriteStrings returns 0 for having run.
    return LanguageStringsCommand(rest);
}

int TraceSplitThreads(const char* rest, AdminSource)
{
    TraceSplitByThread(rest, true);
    return 0;
}

int TraceSplitProcesses(const char* rest, AdminSource)
{
    TraceSplitByThread(rest, false);
    return 0;
}

int TraceParse(const char* rest, AdminSource)
{
    TraceSummaryCommand(rest);
    return 0;
}

// Runs a command that takes no arguments or its options after one blank.
template <void (*Command)(const char*)> int OptionalBlank(const char* rest, AdminSource)
{
    // The brand options stand in the table without a blank, so rest may begin with one: " x" is
    // passed as "x", an empty rest stays empty.
    Command(*rest == ' ' ? rest + 1 : rest);
    return 0;
}

template <void (*Command)(const char*)> int Options(const char* rest, AdminSource)
{
    Command(rest);
    return 0;
}

int WriteCodes(const char*, AdminSource)
{
    LanguageWriteCodes();
    return 0;
}

int CallExternal(const char* rest, AdminSource source)
{
    // Names the one source allowed rather than those refused, so a source value added later is
    // refused as well.
    if (source != ADMIN_SOURCE_COMMAND_LINE)
    {
        TraceWrite("Admin - Call external refused (source %d)", static_cast<int>(source));
        return ADMIN_RESULT_REFUSED;
    }
    return HelperCallExternal(rest, source) ? 0 : ADMIN_RESULT_FAILED;
}

int EnableConnection(const char* rest, AdminSource)
{
    HelperSetConnection(rest, true);
    return 0;
}

int DisableConnection(const char* rest, AdminSource)
{
    HelperSetConnection(rest, false);
    return 0;
}

constexpr const char kReportOption[] = "-report ";

// "-report " serves more than one report; the registry report takes the
// whole command, as its event is the value of "-report" itself, and so does
// the event-log report.
int Report(const char* rest, AdminSource)
{
    // Steps back over the 8 characters of "-report " to the start of the command, so rest must
    // point into the full text right behind that option, not at a copy of the remainder.
    const char* command = rest - (sizeof kReportOption - 1);
    if (HelperGetOption(command, "-registry", nullptr, 0))
        HelperRegistryReportCommand(command);
    else if (HelperGetOption(command, "-eventlog", nullptr, 0))
        EventLogReportCommand(command);
    else
        return ADMIN_RESULT_UNKNOWN;
    return 0;
}

struct AdminOption
{
    const char* option; // compared as a case-insensitive prefix of the command
    AdminOperation operation;
};

// In order: the first matching row wins, so a longer option that begins
// with a shorter one must come before it.
const AdminOption kOptions[] = {
    {"-json ", StringTableFiles},
    // "-tracesplit thread " begins like "-tracesplit ", so it comes first.
    {"-tracesplit thread ", TraceSplitThreads},
    {"-tracesplit ", TraceSplitProcesses},
    {"-traceparse ", TraceParse},
    {"-loadresource ", Options<HelperLoadResourceCommand>},
    {"-extractresource ", Options<HelperExtractResourceCommand>},
    {"-loadbrand", OptionalBlank<HelperLoadBrandCommand>},
    {"-extractbrand", OptionalBlank<HelperExtractBrandCommand>},
    {"-loadmanifest ", Options<HelperLoadManifestCommand>},
    {"-extractmanifest ", Options<HelperExtractManifestCommand>},
    {"-strings ", WriteStrings},
    {"-codes", WriteCodes},
    {"-setstrings ", AcceptWithoutAction},
    {ADMIN_OPTION_CALL_EXTERNAL, CallExternal},
    {"-EnableConnection", EnableConnection},
    {"-DisableConnection", DisableConnection},
    {kReportOption, Report},
};

// Options added by other libraries, in the order they were added.
constexpr size_t kMaxAdded = 16;
AdminOption g_added[kMaxAdded];
size_t g_addedCount = 0;
std::mutex g_addedLock;

// The dispatcher that owns the commands of this library, when one is
// installed.
std::atomic<AdminEntryHandler> g_entryHandler{nullptr};

const AdminOption* FindOption(const char* commandLine, const AdminOption* rows, size_t count)
{
    // Compares only as many characters as the option has, so "-CODES now" matches "-codes". For
    // g_added the caller must hold g_addedLock.
    for (size_t i = 0; i < count; ++i)
        if (StrCompareNoCaseN(commandLine, rows[i].option, std::strlen(rows[i].option)) == 0)
            return &rows[i];
    return nullptr;
}

} // namespace

bool AdminRegisterOption(const char* option, AdminOperation operation)
{
    // An empty option would compare zero characters and so match any command, hiding the built-in
    // table.
    if (!option || !*option || !operation)
        return false;
    std::lock_guard<std::mutex> guard(g_addedLock);
    if (g_addedCount == kMaxAdded)
        return false;
    // Only the pointer is kept, so the option text must outlive its use in dispatching; a string
    // literal does. An option added twice takes two rows, and the first is used.
    g_added[g_addedCount++] = AdminOption{option, operation};
    return true;
}

int AdminDispatch(const char* commandLine, AdminSource source)
{
    return AdminDispatchSecret(commandLine, source, nullptr);
}

AdminOperation AdminFoundationOperation(const char* option)
{
    if (!option)
        return nullptr;
    for (const AdminOption& row : kOptions)
        if (std::strcmp(row.option, option) == 0)
            return row.operation;
    return nullptr;
}

void AdminSetEntryHandler(AdminEntryHandler handler)
{
    // Pairs with the acquire load in AdminDispatchSecret: a thread that sees the handler also sees
    // what was set up before it was installed.
    g_entryHandler.store(handler, std::memory_order_release);
}

std::string AdminMaskCommand(const char* commandLine, const char* secret)
{
    std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(commandLine), &std::free);
    std::string traced = masked ? masked.get() : "";
    // The search resumes behind the inserted mask, not at its start; otherwise a secret such as
    // "*" would be found in its own mask and the loop would never end.
    if (secret && *secret)
        for (size_t at = traced.find(secret); at != std::string::npos;
             at = traced.find(secret, at + std::strlen(kSecretMask)))
            traced.replace(at, std::strlen(secret), kSecretMask);
    return traced;
}

int AdminDispatchSecret(const char* commandLine, AdminSource source, const char* secret)
{
    // The handler gets the command as it came, null included, and nothing is traced here. A
    // handler that gave the command back to AdminDispatch would be called again without end;
    // AdminFoundationOperation is its way to the built-in operations.
    if (const AdminEntryHandler handler = g_entryHandler.load(std::memory_order_acquire))
        return handler(commandLine, source, secret);
    if (!commandLine)
        return ADMIN_RESULT_UNKNOWN;
    try
    {
        TraceWrite("Admin - Command '%s'", AdminMaskCommand(commandLine, secret).c_str());
        // The matching row is copied so that the lock is released before the operation runs; an
        // operation may then add options or dispatch another command without a deadlock.
        AdminOption row{};
        {
            std::lock_guard<std::mutex> guard(g_addedLock);
            if (const AdminOption* added = FindOption(commandLine, g_added, g_addedCount))
                row = *added;
        }
        if (!row.operation)
            if (const AdminOption* own =
                    FindOption(commandLine, kOptions, sizeof(kOptions) / sizeof(kOptions[0])))
                row = *own;
        if (!row.operation)
            return ADMIN_RESULT_UNKNOWN;
        return row.operation(commandLine + std::strlen(row.option), source);
    }
    catch (...)
    {
        TraceWrite("Admin - Exception");
        return ADMIN_RESULT_FAILED;
    }
}

bool AdminMentionsCallExternal(const char* commandLine)
{
    // The option word without its blank, anywhere: a launcher takes a
    // library name in front of the option.
    return commandLine && StrFindNoCase(commandLine, "-callexternal") != nullptr;
}

// Marks the text as typed by an administrator, which opens "-callexternal ", so text from
// elsewhere must go through AdminDispatch with its own source.
int AdminEntryCommandLine(void*, void*, const char* commandLine, int)
{
    return AdminDispatch(commandLine, ADMIN_SOURCE_COMMAND_LINE);
}

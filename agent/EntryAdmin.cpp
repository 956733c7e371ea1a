#include "agent/EntryAdmin.h"

#include "agent/AdminCommandFilter.h"
#include "agent/AdminCommandRedirect.h"
#include "agent/AdminCommands.h"
#include "client/CWrapperPkcs11.h"
#include "dialogs/AdminSettings.h"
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
    bool TooDeep() const { return t_nesting > ADMIN_MAX_NESTING; }
};

// Masks the value of the option word "-p" (the password of "-decrypt "):
// a quoted value up to its closing quote, else up to the next blank; a
// value that begins with '-' is the next option.
void MaskPasswordOption(std::string& line)
{
    for (size_t at = 0; at + 2 < line.size(); ++at)
    {
        const bool word = (at == 0 || line[at - 1] == ' ') && line[at] == '-' &&
                          (line[at + 1] == 'p' || line[at + 1] == 'P') && line[at + 2] == ' ';
        if (!word)
            continue;
        size_t value = at + 3;
        if (value >= line.size() || line[value] == '-')
            continue;
        size_t end = value;
        if (line[value] == '"')
        {
            ++value;
            end = value;
            while (end < line.size() && line[end] != '"')
                ++end;
        }
        else
            while (end < line.size() && line[end] != ' ')
                ++end;
        for (size_t i = value; i < end; ++i)
            line[i] = '*';
        at = end;
    }
}

void TraceCommand(const char* line, const char* secret)
{
    std::string traced = AdminMaskCommand(line, secret);
    if (StrCompareNoCaseN(line, "-decrypt ", 9) == 0)
        MaskPasswordOption(traced);
    TraceWrite("Admin - Command: '%s'", traced.c_str());
}

int Dispatch(void* window, void* instance, const char* raw, const char* line, int show, AdminSource source)
{
    const AdminCommandCall call{
        reinterpret_cast<UiWindow>(window), instance, show, source, raw, line, "", line};
    const AdminCommand* row = AdminFindCommand(line);
    if (row && row->group == ADMIN_GROUP_FIRST)
    {
        const int result = AdminRunCommand(*row, call);
        return row->result ? result : 0;
    }
    CWrapperPkcs11& client = WrapperPkcs11();
    if (client.C_Initialize(nullptr) != CKR_OK)
    {
        TraceWrite("Admin - Failed to initialize CryptoKi");
        MessageBoxWarning(call.window, kCryptoKiFailedText);
        return 0;
    }
    int result = 0;
    try
    {
        if (row)
        {
            result = AdminRunCommand(*row, call);
            if (!row->result)
                result = 0;
        }
    }
    catch (...)
    {
        client.C_Finalize(nullptr);
        throw;
    }
    client.C_Finalize(nullptr);
    return result;
}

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
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle;
}

int AdminEntry(void* window, void* instance, const char* commandLine, int show, AdminSource source,
               const char* secret)
{
    NestingHold nesting;
    try
    {
        if (nesting.TooDeep())
        {
            TraceWrite("Admin - Command nested too deeply");
            return 0;
        }
        AdminInitialize();
        const char* command = commandLine;
        char fallback[kCommandAdminSize] = {};
        bool refused = false;
        {
            CConfig config;
            if (config.OpenGlobal(0) == CKR_OK)
            {
                if ((!command || !*command) &&
                    config.GetString("Command", "Admin", fallback, sizeof fallback, false) == CKR_OK)
                    command = fallback;
                refused = !AdminIsCommandAllowed(config, command);
                config.Close(true);
            }
        }
        if (!command || refused)
        {
            TraceWrite("Admin - done");
            return 0;
        }
        char* converted = nullptr;
        Utf8ToAnsiIfValid(command, &converted);
        std::unique_ptr<char, decltype(&std::free)> line(converted, &std::free);
        if (!line)
        {
            TraceWrite("Admin - done");
            return 0;
        }
        if (TraceIsOn())
            TraceCommand(line.get(), secret);
        int result = 0;
        if (!AdminCommandRedirect(line.get(), source))
            result = Dispatch(window, instance, command, line.get(), show, source);
        TraceWrite("Admin - done");
        return result;
    }
    catch (...)
    {
        TraceWrite("Admin - Exception");
        return 0;
    }
}

extern "C" __attribute__((visibility("default"))) int EntryAdmin(void* window, void* instance,
                                                                 const char* commandLine, int show)
{
    return AdminEntry(window, instance, commandLine, show, ADMIN_SOURCE_COMMAND_LINE, nullptr);
}

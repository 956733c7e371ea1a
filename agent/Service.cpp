// The agent's installation as a service of the service manager or as a
// background program started at login, its start, stop and control, and
// the service side: the dispatcher, the procedure and the control handler.
#include "agent/Service.h"

#include "agent/EntryAdmin.h"
#include "client/CardLogon.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/Version.h"
#include "foundation/helper/Workstation.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/LastError.h"
#include "platform/ServiceManager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Holds the command line of each background agent as a value named after the agent.
constexpr const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Counts characters without the terminating null, so name buffers are one larger.
constexpr size_t kMaxServiceName = 63;

// The process-wide name (empty: the product name), the command line of the
// running service and its status record.
std::mutex g_serviceLock;
// Read and written under g_serviceLock, like the two strings after it.
char g_name[kMaxServiceName + 1] = {};
std::string g_commandLine;
// The name ServiceSetStatus reports under; it is filled while the dispatcher of ServiceMainCommand
// runs and is empty otherwise.
std::string g_dispatched;
// Atomic so that ServiceCurrentState can read it without the lock; 0 means no status has been
// accepted yet.
std::atomic<uint32_t> g_state{0};

std::string CurrentName()
{
    char name[kMaxServiceName + 1] = {};
    return ServiceGetName(name, sizeof name);
}

// A name the command lines can carry between double quotes.
bool SafeName(const char* name)
{
    if (!name || !*name)
        return false;
    // The bytes are compared as unsigned, so those of a UTF-8 name, 0x80 and above, aren't taken
    // for control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '"' || *p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// The text helper reads the thread's last error, so the code is stored there first and replaces
// what was there.
std::string SystemErrorText(uint32_t error)
{
    SetLastError(error);
    return HelperLastErrorText(false);
}

// [General] UseService, read once a process.
bool UseService()
{
    static std::once_flag once;
    static bool service = false;
    // A change of the setting after the first call goes unnoticed until the process restarts, and
    // a value that can't be read counts as false.
    std::call_once(once,
                   []
                   {
                       bool value = false;
                       if (ConfigGetBool("General", "UseService", &value) == 0 && value)
                           service = true;
                       if (service)
                           TraceWrite("Service - Will be running as service");
                   });
    return service;
}

// [General] UseService of the global configuration present and negative.
bool ServiceRefused()
{
    // A value of -1 refuses the service; 0, a positive number, a word without a leading number or
    // a missing value does not.
    std::string value;
    return ConfigReadGlobalValue("General", "UseService", value) &&
           std::strtol(value.c_str(), nullptr, 0) < 0;
}

// A value that is missing or can't be read gives an empty string, which callers take as not
// installed.
std::string RunValue(const char* name)
{
    char value[261] = {};
    uint32_t size = sizeof value;
    if (RegistryGetString(HKEY_LOCAL_MACHINE, kRunKey, name, value, &size) != 0)
        return "";
    return value;
}

std::string AutostartPath(const char* name)
{
    // The environment variable replaces the folder when set and not empty. Install, uninstall and
    // ServiceGetAutostartLinkPath must see the same setting to mean the same file.
    const char* configured = std::getenv("UVN_AUTOSTART_DIR");
    const std::string folder = configured && *configured ? configured : "/etc/xdg/autostart";
    return folder + "/" + name + ".desktop";
}

// A word of an Exec value: quoted when it holds a reserved character, the
// quoted form's '"', '`', '$' and '\' escaped, '%' doubled (no field code).
std::string ExecWord(const std::string& word)
{
    static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty word must be quoted too, or it would vanish from the command line.
    const bool quote = word.empty() || word.find_first_of(kReserved) != std::string::npos;
    for (char c : word)
    {
        // Inside quotes these four get a backslash, while '%' is doubled with or without quotes:
        // the word a b$5% comes out as "a b\$5%%".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        out += c;
        if (c == '%')
            out += '%';
    }
    return quote ? "\"" + out + "\"" : out;
}

// A string value of a desktop entry: '\' and line ends escaped.
std::string EntryString(const std::string& text)
{
    // For the Exec value this is a second layer on top of ExecWord: a '$' that became \$ there is
    // written as \\$ in the file, and the reader undoes the two layers in turn.
    std::string out;
    for (char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// Writes the autostart entry of the command line whole (a temporary file
// renamed into place).
bool WriteAutostartEntry(const char* name, const std::string& description, const std::string& commandLine)
{
    // The command line is split into words and each is quoted anew, because the quoting rules of a
    // desktop entry differ from those of the stored command line.
    std::string exec;
    for (const std::string& word : HelperCommandLineWords(commandLine.c_str()))
        exec += (exec.empty() ? "" : " ") + ExecWord(word);
    // A comment that repeats the name is no comment (the validators say so).
    const std::string comment = description == name ? "" : "Comment=" + EntryString(description) + "\n";
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryString(name) + "\n" + comment +
                             "Exec=" + EntryString(exec) + "\nTerminal=false\nNoDisplay=true\n";
    const std::string path = AutostartPath(name);
    const std::string temporary = path + ".tmp";
    // The temporary file lies beside the target so that the rename stays within one file system
    // and replaces the old entry in one step. O_NOFOLLOW refuses a symbolic link at the temporary
    // name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        TraceWrite("Service - Failed to write '%s' (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    // A short write counts as a failure. The fsync comes before the rename so that the final name
    // does not point at content that hasn't reached the disk.
    const bool written =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        TraceWrite("Service - Failed to write '%s' (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The command line of an installed agent: the folder and program in double
// quotes, then the arguments.
std::string InstalledCommandLine(const char* name, const char* folder, const char* commandText, int type,
                                 bool asService)
{
    std::string directory;
    // Without a folder the program is taken from the install directory; a missing final slash is
    // added below for either source.
    if (folder && *folder)
        directory = folder;
    else
    {
        char install[kHelperMaxPath] = {};
        GetInstallDirectory(install, sizeof install);
        directory = install;
    }
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    std::string program, arguments;
    if (commandText && *commandText)
    {
        // The first blank ends the program name, so that name can't contain one. The arguments
        // keep their leading blank and can be appended directly: folder /opt/a with the text "run
        // -x" gives "/opt/a/run" -x, the path in quotes.
        const char* blank = std::strchr(commandText, ' ');
        program = blank ? std::string(commandText, blank) : std::string(commandText);
        arguments = blank ? std::string(blank) : std::string();
        // A text that ends in nothing but blanks counts as having no arguments and gets the
        // default ones.
        if (arguments.find_first_not_of(' ') == std::string::npos)
        {
            arguments.clear();
            // The background form names its agent whether chosen (type 2)
            // or automatic: the launcher without a command runs nothing.
            if (asService)
                arguments = type == 1 ? std::string(" ServiceMain -s \"") + name + "\"" : " ServiceMain";
            else
                arguments = std::string(" -b \"") + name + "\"";
        }
    }
    else
    {
        program = ProductIdentityName(PRODUCT_LAUNCHER);
        if (asService)
            arguments = " ServiceMain";
    }
    return "\"" + directory + program + "\"" + arguments;
}

} // namespace

// ---- The name -----------------------------------------------------------------------

char* ServiceGetName(char* buffer, size_t size)
{
    // The caller's buffer is returned in each case; a null or zero-sized one is left untouched.
    if (!buffer || size == 0)
        return buffer;
    // The name is copied under the lock and the product name is looked up after its release. A
    // result longer than the buffer is cut.
    std::string name;
    {
        std::lock_guard<std::mutex> hold(g_serviceLock);
        name = g_name;
    }
    if (name.empty())
    {
        char product[kMaxServiceName + 1] = {};
        name = GetProductName(product, sizeof product);
    }
    std::snprintf(buffer, size, "%s", name.c_str());
    return buffer;
}

void ServiceSetName(const char* name)
{
    // An over-long name is ignored and the previous one stays in force, rather than being cut to a
    // different service's name. Null or empty goes back to the product name.
    if (name && std::strlen(name) > kMaxServiceName)
        return;
    std::lock_guard<std::mutex> hold(g_serviceLock);
    std::snprintf(g_name, sizeof g_name, "%s", name ? name : "");
}

// ---- "-setup" ----------------------------------------------------------------------

int ServiceCommand(const char* options)
{
    // Zeroed, so that an option that fills nothing in reads as an empty string, which the
    // functions called below treat as not given.
    char directory[261] = {}, argument[261] = {}, name[65] = {}, component[33] = {};
    HelperGetOption(options, "-directory", directory, sizeof directory);
    HelperGetOption(options, "-argument", argument, sizeof argument);
    HelperGetOption(options, "-name", name, sizeof name);
    HelperGetOption(options, "-component", component, sizeof component);
    // With both options given, -service wins. With neither, type 0 leaves the choice to the
    // UseService setting in ServiceInstall.
    const int type = HelperGetOption(options, "-service", nullptr, 0)      ? 1
                     : HelperGetOption(options, "-background", nullptr, 0) ? 2
                                                                           : 0;
    // Installing takes precedence when both actions are given; a text with neither does nothing
    // and returns 0.
    if (HelperGetOption(options, "-install", nullptr, 0))
        return ServiceInstallComponent(component, name, directory, argument, type);
    if (HelperGetOption(options, "-uninstall", nullptr, 0))
        return ServiceUninstall(name);
    return 0;
}

// Puts together the launcher's command text and starts the agent after installing it. Component C,
// name N and type 1 give the launcher's name followed by -call C ServiceMain -s "N", with the
// extra argument last.
int ServiceInstallComponent(const char* component, const char* name, const char* folder, const char* argument,
                            int type)
{
    std::string text = ProductIdentityName(PRODUCT_LAUNCHER);
    if (component && *component)
        text += std::string(" -call ") + component;
    if (type == 1)
    {
        text += " ServiceMain";
        if (name && *name)
            text += std::string(" -s \"") + name + "\"";
    }
    if (argument && *argument)
        text += std::string(" ") + argument;
    const int result = ServiceInstall(name, folder, text.c_str(), type);
    // The outcome of the start does not change the result, which speaks for the installation
    // alone. Without a name the null selects the product name, not a name set earlier with
    // ServiceSetName.
    if (result == 0)
        ServiceStartNamed(name && *name ? name : nullptr);
    return result;
}

int ServiceInstall(const char* name, const char* folder, const char* commandText, int type)
{
    const std::string serviceName = name && *name ? std::string(name) : CurrentName();
    TraceWrite("Service - Install '%s' ...", serviceName.c_str());
    // The name is placed between double quotes in the command lines and must fit g_name, so it is
    // checked before anything is removed or written.
    if (!SafeName(serviceName.c_str()) || serviceName.size() > kMaxServiceName)
    {
        TraceWrite("Service - Invalid service name");
        TraceWrite("Service - Install '%s' ... %s", serviceName.c_str(), "FAILED");
        return -1;
    }
    char program[kHelperMaxPath] = {};
    char product[kMaxServiceName + 1] = {};
    bool ignored = false;
    // A refusal in the configuration applies to the product's own service name only; an agent
    // installed under another name is not held back by it.
    if (HelperGetApplicationPath(program, sizeof program) && !HelperGetBinaryType(program))
    {
        TraceWrite("Service - Ignore 32-bit executable running in 64-bit environment");
        ignored = true;
    }
    else if (serviceName == GetProductName(product, sizeof product) && ServiceRefused())
        ignored = true;
    // Ignoring counts as success, and it is decided before the uninstall below, so an existing
    // installation is left as it was.
    if (ignored)
    {
        TraceWrite("Service - Installation ignored");
        return 0;
    }
    // Type 1 forces a service and type 2 the background form; type 0 follows the configuration.
    const bool asService = type == 1 || (type == 0 && UseService());
    // Removes both forms under this name first, so changing from background to service, or back,
    // doesn't leave the agent registered twice.
    ServiceUninstall(serviceName.c_str());
    char description[256] = {};
    char module[kHelperMaxPath] = {};
    OsGetModulePath(module, sizeof module);
    // Without a file description the service name stands in, and WriteAutostartEntry then leaves
    // out the comment line.
    if (!HelperGetVersionValue(module, "FileDescription", description, sizeof description) || !*description)
        std::snprintf(description, sizeof description, "%s", serviceName.c_str());
    const std::string commandLine =
        InstalledCommandLine(serviceName.c_str(), folder, commandText, type, asService);
    int result = -1;
    if (asService)
    {
        const uint32_t error =
            ServiceManagerCreate(serviceName.c_str(), serviceName.c_str(), commandLine.c_str(), nullptr);
        if (error == 0)
        {
            // The description is not part of the create call and goes into the service's registry
            // key, so it is stored once the service has been created.
            RegistrySetString(HKEY_LOCAL_MACHINE, ServiceManagerKey(serviceName.c_str()).c_str(),
                              "Description", description);
            result = 0;
        }
        else
            TraceWrite("Service - Failed to install service (%s)", SystemErrorText(error).c_str());
    }
    else
    {
        const int32_t error =
            RegistrySetString(HKEY_LOCAL_MACHINE, kRunKey, serviceName.c_str(), commandLine.c_str());
        if (error != 0)
            TraceWrite("Service - Failed to open registry key (%s)",
                       SystemErrorText(static_cast<uint32_t>(error)).c_str());
        // The desktop session's own start at login, beside the Run value.
        const bool entry = WriteAutostartEntry(serviceName.c_str(), description, commandLine);
        // Either place is enough for success: with the Run value refused but the desktop entry
        // written, the result is still 0.
        result = error == 0 || entry ? 0 : -1;
    }
    TraceWrite("Service - Install '%s' ... %s", serviceName.c_str(), result == 0 ? "OK" : "FAILED");
    return result;
}

// Looks for each form separately, since nothing records which one was used, and removes all it
// finds. Failures are traced, and the result is 0 in every case, also when nothing was installed.
int ServiceUninstall(const char* name)
{
    const std::string serviceName = name && *name ? std::string(name) : CurrentName();
    TraceWrite("Service - Uninstall '%s' ...", serviceName.c_str());
    if (ServiceManagerExists(serviceName.c_str()))
    {
        // Stopped before it is deleted, because the stop looks the service up in the service
        // manager.
        ServiceStopNamed(serviceName.c_str());
        const uint32_t error = ServiceManagerDelete(serviceName.c_str());
        if (error != 0)
            TraceWrite("Service - Failed to delete service (%s)", SystemErrorText(error).c_str());
    }
    else
        TraceWrite("Service - Not installed (as service)");
    // A value of fewer than two characters counts as no installation and is left in place.
    if (RunValue(serviceName.c_str()).size() >= 2)
    {
        ServiceStopNamed(serviceName.c_str());
        RegistryDelete(HKEY_LOCAL_MACHINE, kRunKey, serviceName.c_str());
    }
    else
        TraceWrite("Service - Not installed (as background)");
    struct stat status;
    const std::string entry = AutostartPath(serviceName.c_str());
    // lstat looks at the entry itself, so a symbolic link whose target is gone is found as well,
    // and unlink removes the link, not the target.
    if (lstat(entry.c_str(), &status) == 0)
        unlink(entry.c_str());
    TraceWrite("Service - Uninstall '%s' ... %s", serviceName.c_str(), "OK");
    return 0;
}

bool ServiceGetAutostartLinkPath(char* buffer, size_t size)
{
    const std::string path = AutostartPath(CurrentName().c_str());
    // The path needs one byte more for its null: a path of 40 characters fits a buffer of 41, not
    // of 40. Nothing is cut; the answer is false instead.
    if (!buffer || path.size() >= size)
        return false;
    std::snprintf(buffer, size, "%s", path.c_str());
    return true;
}

// ---- Start, stop, control -----------------------------------------------------------

bool ServiceIsInstalled()
{
    // Knows the service form only; a background agent counts as not installed here.
    return ServiceManagerExists(CurrentName().c_str());
}

// For a service the work goes to ServiceControl and the result is 0 however that ends. For a
// background agent the process is created from its Run value, and 0 means it was seen running
// within waitCount polls. With waitCount 0 nothing is polled, so the result is -1 even though the
// process was created.
int ServiceStart(uint32_t waitCount)
{
    TraceWrite("Service - Start ...");
    int result = -1;
    const std::string name = CurrentName();
    if (ServiceIsInstalled())
    {
        ServiceControl(false);
        result = 0;
    }
    else
    {
        const std::string commandLine = RunValue(name.c_str());
        if (commandLine.empty())
            TraceWrite("Service - Configuration missing for '%s'", name.c_str());
        else if (!HelperCreateProcessAsUser(true, commandLine.c_str()))
            TraceWrite("Service - Failed to create process");
        else
        {
            TraceWrite("Service - Process created");
            for (uint32_t poll = 0; poll < waitCount && result != 0; ++poll)
            {
                if (ServiceIsRunning(nullptr))
                {
                    TraceWrite("Service - Running");
                    result = 0;
                }
                else
                    ServiceSleep(999);
            }
        }
    }
    TraceWrite("Service - Start ... done");
    return result;
}

int ServiceStop()
{
    TraceWrite("Service - Stop ...");
    // The window is tried first for both forms; the service manager is asked only when that
    // reports false and a service of this name exists.
    if (!ServiceStopWindow() && ServiceIsInstalled())
        ServiceControl(true);
    TraceWrite("Service - Stop ... done");
    return 0;
}

namespace
{

// Runs a function with the process-wide name exchanged and puts the old one back afterwards. The
// lock is released before the function runs, because the function takes it again through
// CurrentName and the mutex is not recursive. Other threads see the exchanged name in the
// meantime.
template <typename Run> int WithName(const char* name, Run run)
{
    char kept[kMaxServiceName + 1] = {};
    {
        std::lock_guard<std::mutex> hold(g_serviceLock);
        std::snprintf(kept, sizeof kept, "%s", g_name);
    }
    // Null selects the product name, while a name that is too long is ignored, so the function
    // would then run for the current one.
    ServiceSetName(name);
    const int result = run();
    ServiceSetName(kept);
    return result;
}

} // namespace

int ServiceStartNamed(const char* name)
{
    // With no polls to wait for, the caller isn't held up until a background agent appears.
    return WithName(name, [] { return ServiceStart(0); });
}

int ServiceStopNamed(const char* name)
{
    return WithName(name, [] { return ServiceStop(); });
}

// Brings the installed service to running or stopped and waits a limited time for it. The outcome
// is traced but not returned, so a caller that needs it must query the state itself.
void ServiceControl(bool stop)
{
    TraceWrite("Service - Update ...");
    const std::string name = CurrentName();
    if (ServiceIsInstalled())
    {
        SERVICE_STATUS status{};
        const uint32_t wanted = stop ? SERVICE_STOPPED : SERVICE_RUNNING;
        uint32_t error = ServiceManagerQuery(name.c_str(), &status);
        if (error != 0)
            TraceWrite("Service - Failed to query service (%s)", SystemErrorText(error).c_str());
        else if (status.dwCurrentState == wanted)
            TraceWrite("Service - Already have wanted status");
        else
        {
            error = stop ? ServiceManagerControl(name.c_str(), SERVICE_CONTROL_STOP, &status)
                         : ServiceManagerStart(name.c_str());
            if (error != 0)
                TraceWrite("Service - Failed to update service (%s)", SystemErrorText(error).c_str());
            // The request may return before the service has changed state, so the state is queried
            // up to ten times with a pause after each miss. A refused request is polled as well,
            // as the state may still change by other means.
            for (int poll = 0; poll < 10; ++poll)
            {
                if (ServiceManagerQuery(name.c_str(), &status) == 0 && status.dwCurrentState == wanted)
                {
                    TraceWrite("Service - Wanted status");
                    break;
                }
                ServiceSleep(999);
            }
        }
    }
    TraceWrite("Service - Update ... done");
}

// ---- The service side ---------------------------------------------------------------

int ServiceMainCommand(const char* text)
{
    // Reads an optional -s name, keeps the rest as the agent's command line and hands control to
    // the dispatcher, which is given ServiceProcedure to run. The text -s "My Agent" -x gives the
    // name My Agent and the command line -x.
    TraceWrite("Service - Main ...");
    const char* p = text ? text : "";
    while (*p == ' ')
        ++p;
    TraceWrite("Service - Argument: '%s'", p);
    std::string name;
    // The test of p[3] makes sure a character follows the option, so a bare "-s " is not read as
    // an empty name; it stays in the command line.
    if (StrCompareNoCaseN(p, "-s ", 3) == 0 && p[3])
    {
        // The installed lines quote the name; the launcher hands its words
        // on re-joined, where a name without blanks stands unquoted and ends
        // at the next blank.
        const bool quoted = p[3] == '"' || p[3] == '\'';
        const char delimiter = quoted ? p[3] : ' ';
        const char* start = quoted ? p + 4 : p + 3;
        const char* end = std::strchr(start, delimiter);
        // Without a closing quote or a following blank, the name runs to the end of the text.
        if (!end)
            end = start + std::strlen(start);
        name.assign(start, std::min<size_t>(static_cast<size_t>(end - start), 256));
        // Steps over the delimiter but not over the terminating null, which would leave p outside
        // the text.
        p = *end ? end + 1 : end;
        // The agent inside the service answers to the service's name.
        ServiceSetName(name.c_str());
    }
    else
        name = CurrentName();
    while (*p == ' ')
        ++p;
    {
        // Both must be in place before the dispatcher starts: ServiceProcedure reads the command
        // line, and ServiceSetStatus needs the name to report under.
        std::lock_guard<std::mutex> hold(g_serviceLock);
        g_commandLine = p;
        g_dispatched = name;
    }
    const uint32_t error = ServiceManagerRunDispatcher(name.c_str(), ServiceProcedure, nullptr);
    if (error != 0)
        TraceWrite("Service - Failed to start service (%s)", SystemErrorText(error).c_str());
    {
        // Cleared once the dispatcher has returned, so a status reported after this point carries
        // no service name.
        std::lock_guard<std::mutex> hold(g_serviceLock);
        g_commandLine.clear();
        g_dispatched.clear();
    }
    TraceWrite("Service - Main ... done");
    return 0;
}

// The service's life from start to end: it registers the control handler, reports running, runs
// the agent through EntryAdmin and reports stopped when that returns.
void ServiceProcedure(const char* name, void*)
{
    TraceWrite("Service - Procedure ...");
    // The handler comes before the running status, so a stop request that follows the report finds
    // someone to answer it. Without a handler the agent is not started.
    if (!ServiceManagerRegisterHandler(name, ServiceControlHandler, nullptr))
    {
        TraceWrite("Service - Failed to register service control handler (%s)",
                   SystemErrorText(ERROR_SERVICE_DOES_NOT_EXIST).c_str());
        return;
    }
    if (!ServiceSetStatus(SERVICE_RUNNING, 0, 0))
        TraceWrite("Service - Failed to report status service control manager (%s)",
                   HelperLastErrorText(false));
    else
    {
        TraceWrite("Service - Entry ...");
        std::string commandLine;
        {
            // Copied so that the lock is free while EntryAdmin runs. Holding it would block the
            // control handler, whose status reports take the same lock.
            std::lock_guard<std::mutex> hold(g_serviceLock);
            commandLine = g_commandLine;
        }
        EntryAdmin(nullptr, nullptr, commandLine.c_str(), 0);
        TraceWrite("Service - Entry ... done");
    }
    // Reached also when the running status was refused, so the last state reported is stopped on
    // both paths.
    ServiceSetStatus(SERVICE_STOPPED, 0, 0);
    TraceWrite("Service - Procedure ... done");
}

// Answers the service manager's requests while ServiceProcedure is inside EntryAdmin. Stopping is
// just begun here: the final stopped status comes from ServiceProcedure after the agent has
// returned.
void ServiceControlHandler(uint32_t control, void*)
{
    switch (control)
    {
    case SERVICE_CONTROL_STOP:
        TraceWrite("Service - SERVICE_CONTROL_STOP");
        // Reported before the window is told to stop, so the manager knows the stop is under way;
        // the wait hint is in milliseconds, here three seconds.
        ServiceSetStatus(SERVICE_STOP_PENDING, 1, 3000);
        ServiceStopWindow();
        // Returns rather than breaks, as the report at the end would turn the pending stop back
        // into running.
        return;
    case SERVICE_CONTROL_PAUSE:
        // Pause and continue are traced and nothing more; the agent keeps working and the state
        // stays running.
        TraceWrite("Service - SERVICE_CONTROL_PAUSE");
        break;
    case SERVICE_CONTROL_CONTINUE:
        TraceWrite("Service - SERVICE_CONTROL_CONTINUE");
        break;
    case SERVICE_CONTROL_INTERROGATE:
        TraceWrite("Service - SERVICE_CONTROL_INTERROGATE");
        HelperDumpCachedCards();
        break;
    default:
        TraceWrite("Service - Invalid service control code %d", static_cast<int>(control));
        break;
    }
    // Each request other than stop, unknown codes included, is answered with the running state.
    ServiceSetStatus(SERVICE_RUNNING, 0, 0);
}

bool ServiceSetStatus(uint32_t state, uint32_t checkpoint, uint32_t waitHint)
{
    std::string name;
    {
        std::lock_guard<std::mutex> hold(g_serviceLock);
        name = g_dispatched;
    }
    // Stop is the one control announced as accepted. The two zeros are the exit codes, so each
    // report carries no error, a stopped one included.
    const SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, checkpoint, waitHint};
    if (!ServiceManagerSetStatus(name.c_str(), status))
    {
        // Leaves a reason in the last error, from which ServiceProcedure builds its trace text.
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        TraceWrite("Service - Failed to set service status");
        return false;
    }
    // Stored after the manager has accepted the status, so a refused report leaves the previous
    // state visible to ServiceCurrentState.
    g_state.store(state);
    TraceWrite("Service - Service status updated (%d)", static_cast<int>(state));
    return true;
}

uint32_t ServiceCurrentState()
{
    return g_state.load();
}

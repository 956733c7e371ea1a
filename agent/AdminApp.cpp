/*
 * Runs the commands that open or steer the URL window, starts the administration and sets up the
 * process's trace. The window functions come from installed hosts, which are copied under
 * g_hostLock and called after that lock is released. A second lock covers g_urlWindow, the link
 * between a thread that shows the window and another that sends it a word. HelperStartAdmin works
 * apart from these: it turns a configured link into a command and runs it here, through the
 * launcher or not at all.
 */
#include "agent/AdminApp.h"

#include "client/CWrapperPkcs11.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/BrowserEmulation.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceControl.h"
#include "foundation/util/StringUtil.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Guards the two host tables below. Users copy them and let go, so a host function may install
// hosts without waiting for itself.
std::mutex g_hostLock;
AdminUrlWindowHost g_urlHost{};
AdminNamedWindows g_named{};
void (*g_sleep)(unsigned) = nullptr;

// The URL window of this process while "-url" shows one; the most recent
// when several run.
std::mutex g_windowLock;
// Not owned: AdminRunUrlWindow creates and destroys the window and keeps it here only in between.
// Whoever uses it holds g_windowLock for the whole use, so it cannot be destroyed meanwhile.
void* g_urlWindow = nullptr;

constexpr unsigned kLookupPause = 999;

void Pause(unsigned milliseconds)
{
    if (g_sleep)
        g_sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string OwnPath()
{
    // Zeroed, so that a look-up that fails without writing gives an empty text.
    char path[kHelperMaxPath] = {};
    OsGetModulePath(path, sizeof path);
    return path;
}

// Needs a command line whose first nine characters the caller has matched: skipping the 5 of "-url
// " leaves the 4 of "stop", "hide" or "show". The result is 0 whether or not a window was reached.
int ControlWindow(const char* commandLine)
{
    const std::string word(commandLine + 5, 4);
    AdminUrlWindowHost host;
    AdminNamedWindows named;
    {
        std::lock_guard<std::mutex> hold(g_hostLock);
        host = g_urlHost;
        named = g_named;
    }
    std::lock_guard<std::mutex> hold(g_windowLock);
    if (g_urlWindow)
    {
        // A window of this process ends the search even when the host has no control function; the
        // named windows are then not tried.
        if (host.control)
            host.control(g_urlWindow, word.c_str());
        return 0;
    }
    char name[65] = {};
    if (!HelperGetOption(commandLine, "-unique", name, sizeof name) || !*name)
        return 0;
    char timeout[32] = {};
    // Base 0 lets the text choose its notation: "16" and "0x10" both give 16. Without the option
    // there is one look-up and no pause.
    const unsigned long retries = HelperGetOption(commandLine, "-timeout", timeout, sizeof timeout)
                                      ? std::strtoul(timeout, nullptr, 0)
                                      : 0;
    if (!named.find)
    {
        TraceWrite("Admin - No named window look-up for '%s'", name);
        return 0;
    }
    // The first look-up is outside the loop, so "-timeout 3" makes up to 4 look-ups with 3 pauses,
    // 2997 ms in all. The loop ends as soon as a window is found.
    void* window = named.find(name);
    for (unsigned long tries = 0; !window && tries < retries; ++tries)
    {
        Pause(kLookupPause);
        window = named.find(name);
    }
    if (window && named.sendWord)
        named.sendWord(window, word.c_str());
    return 0;
}

} // namespace

void AdminSetUrlWindowHost(const AdminUrlWindowHost* host)
{
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_urlHost = host ? *host : AdminUrlWindowHost{};
}

void AdminSetNamedWindows(const AdminNamedWindows* windows)
{
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_named = windows ? *windows : AdminNamedWindows{};
}

void AdminSetUrlSleep(void (*sleep)(unsigned milliseconds))
{
    g_sleep = sleep;
}

int AdminRunUrlWindow(const char* commandLine)
{
    if (!commandLine)
        return 0;
    if (std::strncmp(commandLine, "-url stop", 9) == 0 || std::strncmp(commandLine, "-url hide", 9) == 0 ||
        std::strncmp(commandLine, "-url show", 9) == 0)
        return ControlWindow(commandLine);

    AdminUrlWindowHost host;
    {
        std::lock_guard<std::mutex> hold(g_hostLock);
        host = g_urlHost;
    }
    // These three are required together, since a window that could be created but not run or
    // destroyed would be left over. A missing control function does not prevent the window.
    if (!host.create || !host.runModal || !host.destroy)
    {
        TraceWrite("Admin - No URL window host");
        return 0;
    }
    char text[8] = {};
    const uint32_t version =
        HelperGetOption(commandLine, "-version", text, 4) ? uint32_t(std::strtoul(text, nullptr, 10)) : 0;
    const std::string own = OwnPath();
    // Switched on before the window is created and off after it is destroyed, with the same path
    // and version. A failed creation does not return early, so the second call is made then too.
    HelperSetBrowserEmulation(true, true, own.c_str(), version);
    void* window = nullptr;
    {
        // Creation and registration share one hold of the lock, so ControlWindow finds either no
        // window or a finished one.
        std::lock_guard<std::mutex> hold(g_windowLock);
        window = host.create(HelperGetOption(commandLine, "-system", nullptr, 0) != 0);
        g_urlWindow = window;
    }
    // Runs without g_windowLock; holding it would keep "stop" from another thread waiting until
    // the window had closed by itself.
    const int result = window ? host.runModal(window, commandLine) : 0;
    {
        std::lock_guard<std::mutex> hold(g_windowLock);
        // A window opened later may have taken the place; it must stay registered when this older
        // one closes.
        if (g_urlWindow == window)
            g_urlWindow = nullptr;
    }
    // Only after the entry is cleared, so that no later command can pick up a destroyed window.
    if (window)
        host.destroy(window);
    HelperSetBrowserEmulation(false, true, own.c_str(), version);
    return result;
}

void HelperStartAdmin(bool start, const char* name)
{
    // An empty name counts like null.
    const char* which = name && *name ? name : "Admin";
    char link[261] = {};
    {
        CConfig config;
        if (config.OpenGlobal(0) == CKR_OK)
        {
            // A failed read may leave part of a text in the buffer; emptying it leads to the
            // branch for no link.
            if (config.GetString("Links", which, link, sizeof link, false) != CKR_OK)
                *link = '\0';
            config.Close(true);
        }
    }
    // In this process an "-admin" link for "Admin" is treated as no link, so the separate program
    // is started below.
    if (!start && StrCompareNoCase(which, "Admin") == 0 && StrCompareNoCase(link, "-admin") == 0)
        *link = '\0';
    char folder[kHelperMaxPath] = {};
    GetInstallDirectory(folder, sizeof folder);
    if (!*link)
    {
        // The parts are joined without a separator, so the folder text has to end in a slash.
        const std::string program = std::string(folder) + ProductIdentityPrefix() + "xadm";
        if (HelperFileExists(program.c_str()))
            HelperStartApplication(nullptr, program.c_str(), "", 0, true, false);
        else
            TraceWrite("Admin - No administration program '%s'", program.c_str());
        return;
    }
    // A link "home" becomes "-view home", while "-admin" is passed unchanged.
    const std::string command = link[0] == '-' ? std::string(link) : "-view " + std::string(link);
    if (start)
    {
        const std::string launcher = std::string(folder) + ProductIdentityPrefix();
        if (HelperFileExists(launcher.c_str()))
            HelperStartApplication(nullptr, launcher.c_str(), command.c_str(), 0, true, false);
        return;
    }
    // Reached with "-admin" only when the name is not "Admin"; nothing is run then.
    if (StrCompareNoCase(link, "-admin") != 0)
        HelperCallEntryAdmin(command.c_str());
}

namespace
{

// The module's trace file, switched with the own one.
unsigned long ModuleTraceFile(const char* path)
{
    return WrapperPkcs11().C_SetTraceFile(path);
}

void AdminAppEnd()
{
    // Written before TraceOpen changes the target, so that the line still goes to the trace in
    // use.
    TraceWrite("Helper - Application unloaded: '%s' (%s)", OwnPath().c_str(), "Admin");
    TraceOpen("");
}

} // namespace

void AdminAppStart()
{
    static std::once_flag started;
    // Callers that arrive during the first run wait until it is finished. If a step throws, the
    // flag stays unset and the next call starts over.
    std::call_once(started,
                   []
                   {
                       ProductIdentityInit();
                       TraceStart("Admin");
                       TraceSetModuleFileFunction(&ModuleTraceFile);
                       char program[kHelperMaxPath] = {};
                       HelperLogVersion(program, sizeof program);
                       // Registered once the objects it uses exist, so it runs before they go.
                       std::atexit(&AdminAppEnd);
                   });
}

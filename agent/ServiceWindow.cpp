// The agent's main window: created, found, commanded and closed by name.
#include "agent/AdminApp.h"
#include "agent/Service.h"

#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "platform/AgentWindow.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#ifndef WM_SETTEXT
#define WM_SETTEXT 0x000Cu
#endif

namespace
{

// The limit leaves out the terminator, which is why the checks below use sizeof minus 1. " -
// Window" takes 9 characters, so a name of up to 246 can be created or found.
constexpr size_t kMaxWindowName = 255;
constexpr const char kWindowSuffix[] = " - Window";

void RealSleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Guards both the set of found names and g_pollSleep, which different threads may use at once.
std::mutex g_foundLock;
void (*g_pollSleep)(unsigned) = RealSleep;
// The names of the windows found: a found window's handle is its name,
// which stays valid for the process's life.
std::set<std::string> g_found;

ServiceWindow Intern(const std::string& name)
{
    // Entries are never erased and a std::set does not move its nodes, so the returned pointer
    // stays valid however many names follow. The same name gives the same pointer again.
    std::lock_guard<std::mutex> hold(g_foundLock);
    return g_found.insert(name).first->c_str();
}

// The main window's name of the current service name: null when it does not
// fit, the suffix left out when only the suffix does not.
bool MainWindowName(const char* suffix, std::string& name)
{
    char service[64] = {};
    ServiceGetName(service, sizeof service);
    name = service;
    if (name.size() + sizeof kWindowSuffix - 1 > kMaxWindowName)
        return false;
    // The 3 is the length of " - ". With a service name of 63 characters, a suffix of up to 255 -
    // 63 - 3 - 9 = 180 characters is added; a longer one is dropped and the window gets the plain
    // name.
    if (suffix && *suffix &&
        name.size() + 3 + std::strlen(suffix) + sizeof kWindowSuffix - 1 <= kMaxWindowName)
        name += std::string(" - ") + suffix;
    name += kWindowSuffix;
    return true;
}

void TraceLayer(const char* text)
{
    TraceWrite("%s", text);
}

// What the other parts of the library reach the agent through.
struct Installer
{
    // Runs during static initialisation through g_installer, so the hooks are set without an
    // explicit call.
    Installer()
    {
        AgentWindowSetTrace(TraceLayer);
        HelperAgentServices services{};
        services.isRunning = [] { return ServiceIsRunning(nullptr); };
        services.sendCommand = [](uint32_t command) -> intptr_t
        {
            // A failed send and an answer of 0 look the same to the caller. The clear flag makes
            // the command's second parameter 1.
            intptr_t answer = 0;
            return ServiceSendCommand(false, command, &answer) ? answer : 0;
        };
        services.start = [](uint32_t waitSteps) { return ServiceStart(waitSteps); };
        services.stop = [] { return ServiceStop(); };
        HelperSetAgentServices(&services);
        AdminNamedWindows named{};
        // The handle is the interned name itself; its const is cast away to pass through void*,
        // and sendWord casts it back.
        named.find = [](const char* name) -> void* { return const_cast<char*>(ServiceFindWindow(name)); };
        named.sendWord = [](void* window, const char* word)
        {
            intptr_t answer = 0;
            if (window && word)
                AgentWindowSendText(static_cast<const char*>(window), WM_SETTEXT, 0, word, &answer);
        };
        AdminSetNamedWindows(&named);
    }
} g_installer;

} // namespace

void ServiceSetSleep(void (*sleep)(unsigned))
{
    std::lock_guard<std::mutex> hold(g_foundLock);
    g_pollSleep = sleep ? sleep : RealSleep;
}

void ServiceSleep(unsigned milliseconds)
{
    void (*sleep)(unsigned);
    {
        // The pointer is copied under the lock but called after its release: a pause held under
        // the lock would block Intern, and an installed function that calls ServiceSetSleep would
        // deadlock.
        std::lock_guard<std::mutex> hold(g_foundLock);
        sleep = g_pollSleep;
    }
    sleep(milliseconds);
}

AgentWindow* ServiceCreateMainWindow(ServiceWindowProcedure procedure, const char* suffix)
{
    std::string name;
    if (!MainWindowName(suffix, name))
        return nullptr;
    TraceWrite("Service - Create main window '%s'", name.c_str());
    // errno tells an existing window from the other failures, so no call that could change it may
    // come between the creation and the checks.
    AgentWindow* window =
        AgentWindowCreate(name.c_str(), procedure ? procedure : ServiceWindowProc, nullptr, 10000);
    if (!window && errno == EEXIST)
        TraceWrite("Service - Window already exist");
    else if (!window)
        TraceWrite("Service - Failed to create main window (%s)", std::strerror(errno));
    return window;
}

ServiceWindow ServiceFindWindow(const char* name)
{
    // The creation's limit: a name that may be created may be found.
    if (!name || std::strlen(name) + sizeof kWindowSuffix - 1 > kMaxWindowName)
        return nullptr;
    // For "Agent" this looks for "Agent - Window" first and tries the bare "Agent" when that is
    // missing.
    const std::string suffixed = std::string(name) + kWindowSuffix;
    std::string found;
    if (AgentWindowExists(suffixed.c_str()))
        found = suffixed;
    else if (AgentWindowExists(name))
        found = name;
    TraceWrite("Service - Window '%s' is %s", found.empty() ? suffixed.c_str() : found.c_str(),
               found.empty() ? "missing" : "available");
    return found.empty() ? nullptr : Intern(found);
}

ServiceWindow ServiceFindMainWindow()
{
    char service[64] = {};
    return ServiceFindWindow(ServiceGetName(service, sizeof service));
}

bool ServiceIsRunning(ServiceWindow* window)
{
    const ServiceWindow found = ServiceFindMainWindow();
    if (window)
        *window = found;
    return found != nullptr;
}

bool ServiceStopWindow()
{
    TraceWrite("Service - Window stop ...");
    ServiceWindow window = nullptr;
    const bool found = ServiceIsRunning(&window);
    // Existence is checked before each pause, so a window that closes at once costs no wait and a
    // stuck one about 10 * 999 = 9,990 ms. The result is true even if the window is still there
    // afterwards, so it does not prove that the window closed.
    if (found && AgentWindowPost(window, WM_CLOSE, 0, 0))
    {
        for (int attempt = 1; attempt <= 10; ++attempt)
        {
            if (!AgentWindowExists(window))
                break;
            TraceWrite("Service - Try to stop main window (%d)", attempt);
            ServiceSleep(999);
        }
    }
    TraceWrite("Service - Window stop ... done");
    return found;
}

bool ServiceSendCommand(bool flag, uint32_t command, intptr_t* answer)
{
    ServiceWindow window = nullptr;
    if (!ServiceIsRunning(&window))
        return false;
    intptr_t result = 0;
    // On failure *answer is left untouched, so callers set their own default first.
    if (!AgentWindowSend(window, WM_COMMAND, command ? command : 9, flag ? 0 : 1, &result))
        return false;
    if (answer)
        *answer = result;
    return true;
}

intptr_t ServiceWindowProc(AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam, void*)
{
    switch (message)
    {
    case WM_CREATE:
        return 0;
    case WM_CLOSE:
        // This ends the loop but does not destroy the window; ServiceRunMainWindow does that once
        // AgentWindowRunLoop has returned.
        AgentWindowQuit(window, 0);
        return 0;
    case WM_ENDSESSION:
        // The system account's agent outlives the user's session.
        if (!HelperIsSystemUser(nullptr, 0))
            AgentWindowQuit(window, 0);
        return 0;
    case WM_COMMAND:
        TraceWrite("Service - Window command %lu (%ld)", static_cast<unsigned long>(wParam),
                   static_cast<long>(lParam));
        return 0;
    default:
        return 0;
    }
}

int ServiceRunMainWindow()
{
    AgentWindow* window = ServiceCreateMainWindow(nullptr, nullptr);
    if (!window)
        return -1;
    TraceWrite("Service - Main window '%s' running", AgentWindowName(window));
    AgentWindowRunLoop(window);
    AgentWindowDestroy(window);
    TraceWrite("Service - Main window closed");
    return 0;
}

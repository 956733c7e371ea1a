// The background agent's name, its main window and its installation as a
// service or as a background program started at login.
//
// Every agent is addressed by a service name (the product name unless set):
// its hidden main window is "<name> - Window" (an agent window of the
// platform layer, found and commanded by other processes), the service of
// the service manager and the Run value carry the same name.  Both installed
// forms run the launcher program, which calls EntryAdmin with its command
// line; the service form's line begins with "ServiceMain", whose dispatcher
// calls EntryAdmin again with the rest inside the service.
#pragma once

#include <cstddef>
#include <cstdint>

struct AgentWindow;

// ---- The name -----------------------------------------------------------------------

// The current service name into buffer (size bytes); returns buffer.
char* ServiceGetName(char* buffer, size_t size);
// Sets the name; a name longer than 63 characters is ignored (null: back to
// the product name).
void ServiceSetName(const char* name);

// ---- The main window ------------------------------------------------------------------

// A window found by name: its name, valid for the process's life.
typedef const char* ServiceWindow;

// The window procedure of an agent's main window.
typedef intptr_t (*ServiceWindowProcedure)(AgentWindow* window, uint32_t message, uintptr_t wParam,
                                           intptr_t lParam, void* context);

// The main window of the current name (with " - <suffix>" when given and it
// fits), or null when the name does not fit 255 characters or a window of
// that name already exists ("Service - Window already exist").  The
// creation is serialised across processes by the name's lock (10,000 ms).
AgentWindow* ServiceCreateMainWindow(ServiceWindowProcedure procedure, const char* suffix);
// "<name> - Window", else the bare name of an older agent; null for a null
// name, one that does not fit 255 characters, or when neither answers.
ServiceWindow ServiceFindWindow(const char* name);
ServiceWindow ServiceFindMainWindow();
// True when the main window of the current name exists.
bool ServiceIsRunning(ServiceWindow* window);
// Closes the main window (WM_CLOSE) and waits up to 10 times 999 ms for it
// to go; true when a window was found.
bool ServiceStopWindow();
// Sends WM_COMMAND (command 0 means 9, the refresh), second parameter 1 when
// the flag is clear, else 0; true when a main window took it, with its
// answer in *answer when given.
bool ServiceSendCommand(bool flag, uint32_t command, intptr_t* answer = nullptr);
// The default procedure: WM_CLOSE ends the window's loop; WM_ENDSESSION ends
// it unless the agent runs as the system account; commands are traced.
intptr_t ServiceWindowProc(AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                           void* context);
// The empty command until the tray agent exists: keeps the main window of
// the current name with ServiceWindowProc and runs its loop until it is
// closed; 0, or -1 when the window exists already.
int ServiceRunMainWindow();

// ---- Installation and control -------------------------------------------------------

// "-setup <options>": "-directory", "-argument", "-name", "-component",
// "-service", "-background", "-install", "-uninstall".
int ServiceCommand(const char* options);
// Install type: 0 automatic, 1 service, 2 background.
int ServiceInstallComponent(const char* component, const char* name, const char* folder, const char* argument,
                            int type);
int ServiceInstall(const char* name, const char* folder, const char* commandText, int type);
int ServiceUninstall(const char* name);
int ServiceStart(uint32_t waitCount);
int ServiceStartNamed(const char* name);
int ServiceStop();
int ServiceStopNamed(const char* name);
void ServiceControl(bool stop);
bool ServiceIsInstalled();
// The freedesktop autostart entry of the background form (the stand-in for
// the Autostart shortcut): <folder>/<service name>.desktop, the folder being
// UVN_AUTOSTART_DIR or /etc/xdg/autostart.
bool ServiceGetAutostartLinkPath(char* buffer, size_t size);

// "ServiceMain [-s "<name>"] [command]": runs the service dispatcher.
int ServiceMainCommand(const char* text);
// The service manager's calls into the service.
void ServiceProcedure(const char* name, void* context);
void ServiceControlHandler(uint32_t control, void* context);
bool ServiceSetStatus(uint32_t state, uint32_t checkpoint, uint32_t waitHint);
// The current state of the service this process runs (0 when none): the
// tray agent's rounds read it.
uint32_t ServiceCurrentState();

// The pause between two polls (999 ms); tests install their own, null
// restores it.
void ServiceSleep(unsigned milliseconds);
void ServiceSetSleep(void (*sleep)(unsigned milliseconds));

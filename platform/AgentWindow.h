// Named agent windows: the stand-in for the hidden top-level windows by
// which background agents are found and commanded (RegisterClass /
// CreateWindow / FindWindow / SendMessage / PostMessage / GetMessage).
//
// A window is a Unix stream socket of the user's own in the window folder
// ($XDG_RUNTIME_DIR/uvn, else ~/.cache/uvn/run; 0700, owner checked, never
// reached through a link), named by the window name with every byte outside
// [A-Za-z0-9_-] written as %XX, or by a digest of the name when that path
// would not fit a socket address.  The endpoint answers its full name, so a
// look-up never mistakes another window for the one asked for.
//
// Windows keeps a session's windows to itself; a socket folder does not, so
// the endpoint serves only peers of its own uid (SO_PEERCRED): any other
// connection is closed unanswered and reported to the trace hook.
//
// Messages are a 32-bit message number with two parameters; a sent message
// waits for the window procedure's answer, a posted one only for its
// receipt.  The procedure runs on the thread that runs the window's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef WM_CREATE
#define WM_CREATE 0x0001u
#endif
#ifndef WM_CLOSE
#define WM_CLOSE 0x0010u
#endif
#ifndef WM_ENDSESSION
#define WM_ENDSESSION 0x0016u
#endif
#ifndef WM_COMMAND
#define WM_COMMAND 0x0111u
#endif

struct AgentWindow;

// The window procedure: message, parameters, the context given at creation.
typedef intptr_t (*AgentWindowProc)(AgentWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                    void* context);

// Where the diagnostics of the layer go (refused peers); null: nowhere.
void AgentWindowSetTrace(void (*trace)(const char* text));

// The folder of the windows (made owner-only when missing); false when it
// cannot be made or is not a real folder of this user.
bool AgentWindowFolder(std::string& folder);
// The socket path of a window name; false for an empty name or no folder.
bool AgentWindowPath(const char* name, std::string& path);

// Creates the window of that name under the name's lock (<path>.lock, held
// at most lockTimeoutMs while waiting) and sends it WM_CREATE.  Null with
// errno EEXIST when a window of that name already answers, ETIMEDOUT when
// the lock was not had in time, or the error of the socket calls.
AgentWindow* AgentWindowCreate(const char* name, AgentWindowProc proc, void* context, uint32_t lockTimeoutMs);
// Removes the window (its socket goes; finders no longer see it).
void AgentWindowDestroy(AgentWindow* window);
const char* AgentWindowName(const AgentWindow* window);

// Serves messages until AgentWindowQuit; the exit code given to it.
int AgentWindowRunLoop(AgentWindow* window);
// Ends the loop after the message being handled (any thread).
void AgentWindowQuit(AgentWindow* window, int exitCode);

// True when a window of exactly that name answers.
bool AgentWindowExists(const char* name);
// Sends the message and waits (at most timeoutMs) for the procedure's
// answer; false when no window of that name took it.
bool AgentWindowSend(const char* name, uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result,
                     uint32_t timeoutMs = 30000);
// Sends the message with a text: the procedure gets the text's address (in
// its own process) as lParam, valid while it runs.
bool AgentWindowSendText(const char* name, uint32_t message, uintptr_t wParam, const char* text,
                         intptr_t* result);
// Queues the message for the window; false when no window took it.
bool AgentWindowPost(const char* name, uint32_t message, uintptr_t wParam, intptr_t lParam);

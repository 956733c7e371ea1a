// The dialog manager's own state, shared by its sources (UiDialog.cpp, the
// queues in UiDialogQueue.cpp, the controls in UiDialogControls.cpp,
// painting in UiPaint.cpp): the dialogs with their controls, fonts and the
// backend.  One lock
// guards all of it; it is never held while a dialog procedure or the
// backend runs.
#pragma once

#include "platform/UiBackend.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A message sent from another thread, waiting for its result.
struct UiSentMessage
{
    UiMsg message;
    intptr_t result = 0;
    bool done = false;
    struct UiThreadQueue* sender = nullptr;
};

// The messages of one thread.
struct UiThreadQueue
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<UiMsg> posted;
    std::deque<UiSentMessage*> sent;
    bool quit = false;
    int quitCode = 0;
    // Set with a notice that is no message: a dialog ended, a box answered.
    bool poked = false;
    // Answers of the message boxes this thread waits for, by token.
    std::map<uintptr_t, int> answers;
};

struct UiListItem
{
    std::string text;
    intptr_t data = 0;
};

struct UiControlState
{
    UiWindow handle = 0;
    uint32_t id = 0;
    UiControlKind kind = UiControlKind::Static;
    uint32_t style = 0;
    bool visible = true;
    bool enabled = true;
    int check = BST_UNCHECKED;
    char passwordChar = 0;
    std::vector<UiListItem> items;
    int selected = -1;
    int32_t low = 0, high = 100, position = 0;
    UiRect rect{}; // client pixels
    intptr_t font = 0;
};

struct UiDialogState
{
    UiWindow handle = 0;
    UiWindow parent = 0;
    const UiDialogTemplate* source = nullptr;
    UiDialogProc proc = nullptr;
    std::shared_ptr<UiThreadQueue> queue;
    std::thread::id owner;
    bool modal = false;
    bool ended = false;
    intptr_t code = 0;
    bool visible = false;
    bool enabled = true;
    bool topmost = false;
    UiRect rect{}; // screen pixels
    int32_t charWidth = 0, charHeight = 0;
    std::vector<UiControlState> controls;
    std::set<uintptr_t> timers;
    std::set<uintptr_t> timersQueued;
    intptr_t font = 0;
    UiFont ownFont = 0; // the template's font, freed with the dialog
    std::vector<UiPaintOp> painted, painting;
    bool paintQueued = false;
    uint32_t cursor = UI_CURSOR_ARROW;
    intptr_t icons[2] = {0, 0}; // ICON_SMALL, ICON_BIG

    UiControlState* Control(UiWindow window);
    UiControlState* ControlById(uint32_t id);
};

// Backend calls collected under the lock and made after it is released.
typedef std::vector<std::function<void()>> UiDeferred;

struct UiManager
{
    std::mutex lock;
    std::map<UiWindow, std::unique_ptr<UiDialogState>> dialogs;
    std::map<UiWindow, UiWindow> controlDialog; // control -> its dialog
    std::map<uintptr_t, std::shared_ptr<UiThreadQueue>> boxWaiters;
    // The paths of answered choosers, by token.
    std::map<uintptr_t, std::string> chosenPaths;
    std::map<UiFont, UiFontSpec> fonts;
    UiFont nextFont = 0x100;
    uintptr_t nextToken = 1;
    const UiBackend* backend = nullptr;
    bool backendChosen = false;
    bool headlessForced = false;
    UiBackend module{};
    void* moduleHandle = nullptr;

    // The dialog of a dialog or control window; null when neither.
    UiDialogState* DialogOf(UiWindow window);
};

UiManager& UiManagerState();
// The backend, chosen at the first call (the headless one when a test
// asked for it, else uvngtk.so when a display is present); null when none
// can show dialogs.
const UiBackend* UiActiveBackend();
// This thread's queue, made at first use.
std::shared_ptr<UiThreadQueue> UiCurrentQueue();

// Queues on the window's thread; under the lock of the manager.
bool UiPostLocked(UiManager& manager, UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Delivers a message on the current thread, which owns the window.
intptr_t UiDeliver(const UiMsg& message);
// Waits for the next message of this thread and dispatches sent ones while
// waiting: 1 with a posted message, 0 for WM_QUIT, -1 when stalled.  Stops
// waiting, with 2, as soon as done() holds (checked without the lock).
int UiWaitMessage(UiMsg& message, const std::function<bool()>& done);
// The control procedure: a message to a control, under the lock.
intptr_t UiControlMessage(UiDialogState& dialog, UiControlState& control, uint32_t message, uintptr_t wParam,
                          intptr_t lParam, UiDeferred& deferred);
// The font of a dialog's template.
UiFontSpec UiTemplateFont(const UiDialogTemplate& source);
// The items of a list as the backend takes them.
void UiDeferItems(const UiControlState& control, UiDeferred& deferred);
void UiRunDeferred(UiDeferred& deferred);

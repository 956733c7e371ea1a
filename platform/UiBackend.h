// The seam between the dialog manager (UiDialog.cpp) and what shows its
// dialogs.  The manager keeps the whole state (windows, texts, checks,
// lists, timers, queues) and runs every dialog procedure; a backend only
// mirrors that state on a screen and reports what the person did through
// the host's calls.  The GTK backend is a shared object loaded by name: it
// exports UiBackendOpen and sees nothing of this library but this header,
// so the structures here are plain data and function pointers.
//
// The manager calls the backend never while it holds its own lock, and a
// backend may call the host from any thread at any time.
#pragma once

#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <cstddef>
#include <cstdint>
#include <string>

#define UI_BACKEND_VERSION 3u

// One control as the backend makes it: its rectangle in client pixels.
struct UiBackendControl
{
    UiWindow handle;
    uint32_t id;
    UiControlKind kind;
    int32_t x, y, cx, cy;
    uint32_t style;
    const char* text;
};

// One dialog: its position on the screen and client size in pixels.
struct UiBackendDialog
{
    UiWindow handle;
    UiWindow parent; // 0 or a dialog of the same backend
    const char* title;
    int32_t x, y, cx, cy;
    uint32_t style;
    const char* fontFace;
    uint32_t fontPoints;
    bool modal;
    const UiBackendControl* controls;
    size_t controlCount;
};

// One painting operation (UiPaint.h) as plain data.
struct UiBackendPaintOp
{
    UiPaintKind kind;
    UiRect rect;
    uint32_t colour;
    const UiFontSpec* font;
    const char* text;
    uint32_t iconId;
    const uint32_t* pixels; // (right - left) x (bottom - top)
};

// A file or folder chooser as plain data.
enum UiBackendChooserKind : int
{
    UI_CHOOSER_OPEN = 0,
    UI_CHOOSER_SAVE = 1,
    UI_CHOOSER_FOLDER = 2,
};
struct UiBackendChooser
{
    UiBackendChooserKind kind;
    const char* title;
    const char* folder;   // start folder, may be empty
    const char* fileName; // proposed name, may be empty
    // Display texts and patterns ("*.cer;*.crt") of the filter entries.
    const char* const* filterNames;
    const char* const* filterPatterns;
    size_t filterCount;
};

// What the backend reports; each call may come from any thread.
struct UiBackendHost
{
    uint32_t version;
    // Queues a message for the window's thread (WM_CLOSE from the close
    // box, WM_COMMAND from a button or from Enter and Escape).
    void (*post)(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The person changed a control: the new text of an edit (followed by
    // EN_CHANGE), the state of a check or radio button (followed by
    // BN_CLICKED, but for a radio button turned off), the selected item of a list (followed by its
    // selection-change notice).
    void (*textChanged)(UiWindow control, const char* text);
    void (*checkChanged)(UiWindow control, int state);
    void (*selectionChanged)(UiWindow control, int index);
    // Mouse messages (WM_SETCURSOR first) and WM_PAINT are posted too.
    // A timer is due: WM_TIMER is queued unless one is still waiting.
    void (*timerDue)(UiWindow window, uintptr_t id);
    // The answer of a message box opened with that token.
    void (*messageBoxAnswered)(uintptr_t token, int code);
    // The path chosen in the chooser opened with that token; null when it
    // was cancelled.
    void (*chooserAnswered)(uintptr_t token, const char* path);
};

// A backend's operations.  Every operation but metrics may work
// asynchronously, in the order of the calls.
struct UiBackend
{
    uint32_t version;
    const char* name;
    // Average character width and height of a font in pixels, the base of
    // dialog units (x = units * width / 4, y = units * height / 8).
    void (*metrics)(const char* fontFace, uint32_t points, int32_t* charWidth, int32_t* charHeight);
    // Width and height of one line of text in pixels.
    void (*textExtent)(const UiFontSpec* font, const char* text, int32_t* cx, int32_t* cy);
    void (*screen)(int32_t* width, int32_t* height);
    bool (*createDialog)(const UiBackendDialog* dialog);
    void (*destroyDialog)(UiWindow dialog);
    void (*setText)(UiWindow window, const char* text);
    void (*setVisible)(UiWindow window, bool visible);
    void (*setEnabled)(UiWindow window, bool enabled);
    void (*setCheck)(UiWindow control, int state);
    void (*setPosition)(UiWindow window, int32_t x, int32_t y, int32_t cx, int32_t cy);
    void (*setProgress)(UiWindow control, int32_t low, int32_t high, int32_t position);
    // The items of a list or combo box, in their order, and the selection
    // (-1 none).
    void (*setItems)(UiWindow control, const char* const* texts, size_t count, int selected);
    void (*setPasswordChar)(UiWindow control, char character);
    void (*raise)(UiWindow dialog);
    void (*setTopmost)(UiWindow dialog, bool topmost);
    void (*startTimer)(UiWindow window, uintptr_t id, uint32_t interval);
    void (*stopTimer)(UiWindow window, uintptr_t id);
    // A control's font (WM_SETFONT).
    void (*setFont)(UiWindow control, const UiFontSpec* font);
    // What the dialog painted, drawn below its controls until the next list.
    void (*paint)(UiWindow dialog, const UiBackendPaintOp* ops, size_t count);
    void (*setCursor)(UiWindow dialog, uint32_t cursor);
    // The window's icon: size x size BGRA pixels (null: none).
    void (*setIcon)(UiWindow dialog, bool big, const uint32_t* pixels, int32_t size);
    // Opens a message box; the answer comes through messageBoxAnswered.
    bool (*messageBox)(uintptr_t token, UiWindow parent, const char* text, const char* caption,
                       uint32_t type);
    // Opens a file or folder chooser (null: the backend has none); the
    // answer comes through chooserAnswered.
    bool (*chooser)(uintptr_t token, UiWindow parent, const UiBackendChooser* chooser);
    // The dimmed wall behind a dialog that asks for secrets (null: none).
    // A copy of the whole screen as BGRA pixels in a new malloc() block
    // that the caller frees; false when it cannot be read.
    bool (*captureScreen)(uint32_t** pixels, int32_t* width, int32_t* height);
    // A full-screen, undecorated window above the others showing the
    // pixels (null: a plain one) that takes no focus; the dialogs made
    // afterwards stay above it.  0 when it cannot be made.
    uintptr_t (*wallOpen)(const uint32_t* pixels, int32_t width, int32_t height);
    // Grabs keyboard and pointer for this process while the wall shows, so
    // that input reaches this process's dialogs only; false when refused.
    bool (*wallGrab)(uintptr_t wall);
    // Ungrabs and closes the wall.
    void (*wallClose)(uintptr_t wall);
};

// The entry point of a backend module: fills backend, keeps host; false
// when it cannot show windows (no display).
extern "C" typedef bool (*UiBackendOpenFunction)(const UiBackendHost* host, UiBackend* backend);
#define UI_BACKEND_OPEN_NAME "UiBackendOpen"

// Inside this library: the headless backend (UiHeadless.cpp).
const UiBackend* UiHeadlessBackend(const UiBackendHost* host);
// The headless backend's part of a thread's wait: performs the next step of
// the script for one of this thread's dialogs; true when it did one.
bool UiHeadlessStep();
// How long a headless loop without a step waits for a message, in
// milliseconds, before it is stalled; and the record of a stall.
uint32_t UiHeadlessStallTime();
void UiHeadlessStalled();
// The host calls of the manager.
const UiBackendHost* UiDialogHost();
// Shows the chooser on the active backend and waits for it (the thread's
// other windows go on meanwhile): 1 with the chosen path, 0 when it was
// cancelled, -1 when the backend has no choosers.
int UiBackendShowChooser(const UiBackendChooser& chooser, std::string& chosen);

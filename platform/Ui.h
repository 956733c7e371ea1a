// Windows, clipboard and the file and folder choosers as the system's
// dialogs use them.  Stands in for the clipboard API (OpenClipboard,
// SetClipboardData, GetClipboardData), GetOpenFileName/GetSaveFileName,
// SHBrowseForFolder, and the window walk (EnumWindows, EnumChildWindows,
// GetWindowThreadProcessId, GetClassName, GetWindowText), with the window
// stations and desktops above the top-level windows and the few actions on
// another program's dialog that typing a password into it takes
// (EnumWindowStations, EnumDesktops, EnumDesktopWindows, GetWindowLong,
// WM_SETTEXT, SetFocus, WM_COMMAND, SendInput).  This is the headless
// backend: the clipboard is a process-wide text, each chooser takes the next
// answer that a test scripted (no answer: the user cancels), recording what
// it was asked to show, and the windows of the desktops are a table that
// tests fill.  With a display, the desktop walk also sees the X11 windows
// through the GTK module (UiDesktop.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---- Clipboard --------------------------------------------------------------------

// Opens the clipboard for this caller; false while it is open already.
bool UiClipboardOpen();
// Closes it (nothing when it is not open).
void UiClipboardClose();
// Empties the open clipboard; false when it is not open.
bool UiClipboardEmpty();
// Places a plain text on the open clipboard; false when it is not open.
bool UiClipboardSetText(const std::string& text);
// The plain text of the open clipboard; false when it is not open or holds
// no text.
bool UiClipboardGetText(std::string& text);

// ---- Choosers -------------------------------------------------------------------------

// What a file chooser is asked to show.
struct UiFileChooserRequest
{
    bool open = true;
    std::string title;
    std::string folder;   // start folder
    std::string fileName; // proposed file name
    std::string defaultExtension;
    // Display text and pattern ("*.cer;*.crt") of each filter entry.
    std::vector<std::pair<std::string, std::string>> filters;
    uint32_t flags = 0;
};

// The choosers answer what the test script queued (UiScriptChooserAnswer);
// without a queued answer, a process whose environment names a path in
// UVN_UI_CHOOSER confirms that path (another process driven by a script),
// else the chooser is cancelled.
#define UI_CHOOSER_VARIABLE "UVN_UI_CHOOSER"

// Shows a file chooser; true with the chosen full path when the user
// confirmed.
bool UiShowFileChooser(const UiFileChooserRequest& request, std::string& chosen);
// Shows a folder chooser with the title above the tree; true with the chosen
// folder when the user confirmed.
bool UiShowFolderChooser(const std::string& title, uint32_t flags, std::string& chosen);

// ---- Windows ----------------------------------------------------------------------------

// Copies the text into a caller's buffer of size bytes, cut to fit and
// terminated; the number of characters copied (0 without a buffer).
inline int UiCopyText(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    const size_t length = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
    text.copy(buffer, length);
    buffer[length] = 0;
    return int(length);
}

// A window handle; 0 is no window.
typedef uintptr_t UiWindow;

// Called for each window of an enumeration; false stops it.
typedef bool (*UiWindowEnumProc)(UiWindow window, intptr_t parameter);

// Calls proc for each top-level window, in the order they were made.  True
// when the walk ran to its end, false when proc stopped it.
bool UiEnumWindows(UiWindowEnumProc proc, intptr_t parameter);
// Calls proc for every window below parent - children and their
// descendants, each child followed by its own descendants, as
// EnumChildWindows does.  False when proc stopped the walk or parent is not
// a window.
bool UiEnumChildWindows(UiWindow parent, UiWindowEnumProc proc, intptr_t parameter);
// The id of the process that owns the window; false when it is not a window.
bool UiGetWindowProcessId(UiWindow window, uint32_t* processId);
// The window's class name and title, cut to fit size (terminated); the
// number of characters copied, 0 when it is not a window.
int UiGetClassName(UiWindow window, char* buffer, int size);
int UiGetWindowText(UiWindow window, char* buffer, int size);
// The first top-level window, in the order they were made, whose class name
// and title equal these (null: any); 0 when there is none.
UiWindow UiFindWindow(const char* className, const char* title);

// ---- Stations, desktops and other programs' dialogs -----------------------------

// Window styles read by the desktop walk.
#define UI_WS_VISIBLE 0x10000000u
#define UI_ES_PASSWORD 0x0020u
#define UI_ES_READONLY 0x0800u
// The station and desktop a process starts on.
#define UI_DEFAULT_STATION "WinSta0"
#define UI_DEFAULT_DESKTOP "Default"

// Called for each name of an enumeration; false stops it.
typedef bool (*UiNameEnumProc)(const char* name, intptr_t parameter);

// Calls proc for each window station, in the order they were made.
bool UiEnumWindowStations(UiNameEnumProc proc, intptr_t parameter);
// Makes the station the process's own: the desktops then enumerated and
// opened are its.  False when there is no such station.
bool UiSetProcessWindowStation(const char* station);
// The process's station.
std::string UiGetProcessWindowStation();
// Calls proc for each desktop of the station; false when the station does
// not exist.
bool UiEnumDesktops(const char* station, UiNameEnumProc proc, intptr_t parameter);
// Calls proc for each top-level window of the desktop of the process's
// station (null: the process's own desktop).  False, with *error set (5
// access denied, 2 not found), when it cannot be opened.
bool UiEnumDesktopWindows(const char* desktop, UiWindowEnumProc proc, intptr_t parameter, uint32_t* error);
// The window's style and extended style (UI_WS_VISIBLE, UI_ES_...); false
// when it is not a window.
bool UiGetWindowStyle(UiWindow window, uint32_t* style, uint32_t* exStyle);
// The window's parent (0 for a top-level window or not a window).
UiWindow UiWalkGetParent(UiWindow window);
// The window's control id (0 for none or not a window).
int UiWalkGetCtrlId(UiWindow window);
// The window's text as WM_SETTEXT sets it; false when it is not a window.
bool UiWalkSetText(UiWindow window, const char* text);
// Selects all of an edit's text and clears it; false when it is not a
// window.
bool UiClearEdit(UiWindow window);
// Gives the window the focus and brings its top-level window to the
// foreground.
bool UiSetForegroundFocus(UiWindow window);
// Sends the dialog WM_COMMAND with the id and the control.
bool UiSendCommand(UiWindow dialog, uint32_t id, UiWindow control);
// One press of the Enter key to the window that has the focus.
bool UiSendEnterKey();

// ---- Script of the headless backend (tests) --------------------------------------

// An action on a window of the table, as the desktop walk made it.
struct UiScriptAction
{
    enum Kind
    {
        CLEAR,
        SET_TEXT,
        FOCUS,
        COMMAND,
        ENTER
    } kind;
    UiWindow window; // the window (the dialog of a command, the focus of Enter)
    UiWindow control;
    uint32_t id;
    std::string text;
};

// Adds a station and desktop (made by the first window on them too); a
// desktop that cannot be opened answers the error to UiEnumDesktopWindows.
void UiScriptAddDesktop(const std::string& station, const std::string& desktop, uint32_t openError = 0);
// Adds a top-level window on that station and desktop.
UiWindow UiScriptAddDesktopWindow(const std::string& station, const std::string& desktop, uint32_t processId,
                                  const std::string& className, const std::string& title);
// Sets a window's style, extended style and control id (a new window is
// UI_WS_VISIBLE, 0, 0).
bool UiScriptSetWindowStyle(UiWindow window, uint32_t style, uint32_t exStyle, int id);
// The actions done on the table since the last call, in order.
std::vector<UiScriptAction> UiScriptTakeActions();

// Adds a window owned by the process, below parent (0: a top-level window);
// its handle, or 0 when parent is given but not a window.
UiWindow UiScriptAddWindow(UiWindow parent, uint32_t processId, const std::string& className,
                           const std::string& title);

// Queues the user's next answer to a chooser: confirm with that path, or
// cancel.
void UiScriptChooserAnswer(bool confirm, const std::string& path);
// The last file chooser request; false when none was shown.
bool UiLastFileChooserRequest(UiFileChooserRequest& request);
// Title and flags of the last folder chooser; false when none was shown.
bool UiLastFolderChooser(std::string& title, uint32_t& flags);
// Forgets the script, the recorded requests, the clipboard and the windows.
void UiResetScript();

// Windows, clipboard and the file and folder choosers as the system's
// dialogs use them.  Stands in for the clipboard API (OpenClipboard,
// SetClipboardData, GetClipboardData), GetOpenFileName/GetSaveFileName,
// SHBrowseForFolder, and the window walk (EnumWindows, EnumChildWindows,
// GetWindowThreadProcessId, GetClassName, GetWindowText).  This is the
// headless backend: the clipboard is a process-wide text, each chooser takes
// the next answer that a test scripted (no answer: the user cancels),
// recording what it was asked to show, and the windows of the desktop are a
// table that tests fill.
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

// Shows a file chooser; true with the chosen full path when the user
// confirmed.
bool UiShowFileChooser(const UiFileChooserRequest& request, std::string& chosen);
// Shows a folder chooser with the title above the tree; true with the chosen
// folder when the user confirmed.
bool UiShowFolderChooser(const std::string& title, uint32_t flags, std::string& chosen);

// ---- Windows ----------------------------------------------------------------------------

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

// ---- Script of the headless backend (tests) --------------------------------------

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

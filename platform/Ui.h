// Windows, clipboard and the file and folder choosers as the system's
// dialogs use them.  Stands in for the clipboard API (OpenClipboard,
// SetClipboardData, GetClipboardData), GetOpenFileName/GetSaveFileName and
// SHBrowseForFolder.  This is the headless backend: the clipboard is a
// process-wide text, and each chooser takes the next answer that a test
// scripted (no answer: the user cancels), recording what it was asked to
// show.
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

// ---- Script of the headless backend (tests) --------------------------------------

// Queues the user's next answer to a chooser: confirm with that path, or
// cancel.
void UiScriptChooserAnswer(bool confirm, const std::string& path);
// The last file chooser request; false when none was shown.
bool UiLastFileChooserRequest(UiFileChooserRequest& request);
// Title and flags of the last folder chooser; false when none was shown.
bool UiLastFolderChooser(std::string& title, uint32_t& flags);
// Forgets the script, the recorded requests and the clipboard.
void UiResetScript();

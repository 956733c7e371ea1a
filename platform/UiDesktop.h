// The seam between the desktop walk of Ui.h and the X11 windows of a real
// display.  The GTK module (bin/uvngtk.so) exports UiDesktopOpen, which
// fills these plain functions over its own connection to the display; the
// walk then sees one station and desktop holding the display's top-level
// windows.  X11 shows no child fields of a GTK window, so a window's
// focused field stands for its password field: typing and Enter go to it
// through the XTest extension.
#pragma once

#include <cstddef>
#include <cstdint>

#define UI_DESKTOP_VERSION 1u

struct UiDesktopBackend
{
    uint32_t version;
    // The top-level windows (children of the root), bottom to top; the
    // count, at most room written.
    size_t (*topLevel)(uint64_t* out, size_t room);
    // _NET_WM_NAME, else WM_NAME, and the class of WM_CLASS (terminated,
    // cut to size); the length, 0 when there is none.
    int (*title)(uint64_t window, char* buffer, int size);
    int (*className)(uint64_t window, char* buffer, int size);
    // _NET_WM_PID of a window whose WM_CLIENT_MACHINE is this host; false
    // when the window names none, or another host.
    bool (*processId)(uint64_t window, uint32_t* processId);
    // Mapped and viewable.
    bool (*visible)(uint64_t window);
    // Raises the window and gives it the input focus.
    bool (*focus)(uint64_t window);
    // Selects all of the focused field (Ctrl+A) and deletes it.
    bool (*clearFocused)();
    // Types the text into the focused window, key by key.
    bool (*typeText)(const char* text);
    // One press of Return.
    bool (*pressEnter)();
};

extern "C" typedef bool (*UiDesktopOpenFunction)(UiDesktopBackend* desktop);
#define UI_DESKTOP_OPEN_NAME "UiDesktopOpen"

// Inside the platform layer: the symbol of the GTK module (loaded when a
// display is present and UVN_UI allows it), null otherwise.
void* UiModuleSymbol(const char* name);

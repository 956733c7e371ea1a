// The display's windows for the desktop walk (UiDesktop.h): the root's
// children with their titles, classes and owners, and typing into the
// focused field through the XTest extension.  One connection of its own,
// used under a lock, so the walk never touches the GTK thread's.
#include "platform/Ui.h"
#include "platform/UiDesktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

std::mutex g_lock;
Display* g_display = nullptr;

XErrorHandler g_previousHandler = nullptr;

// Errors of this connection (a window that went away during the walk) are
// ignored; those of any other connection go to the handler before.
int IgnoreOwnErrors(Display* display, XErrorEvent* event)
{
    if (display == g_display || !g_previousHandler)
        return 0;
    return g_previousHandler(display, event);
}

// A property of the window as bytes (8-bit) or 32-bit items; empty when
// the window has none.
bool ReadProperty(Window window, const char* name, Atom type, int format, std::string& out)
{
    const Atom property = XInternAtom(g_display, name, False);
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(g_display, window, property, 0, 4096, False, type, &actualType, &actualFormat,
                           &count, &after, &data) != Success ||
        !data)
        return false;
    const bool matches = actualFormat == format && count > 0;
    if (matches)
        out.assign(reinterpret_cast<const char*>(data), format == 8 ? count : count * sizeof(long));
    XFree(data);
    return matches;
}

size_t TopLevel(uint64_t* out, size_t room)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(g_display, DefaultRootWindow(g_display), &root, &parent, &children, &count))
        return 0;
    size_t used = 0;
    for (unsigned int i = 0; i < count && used < room; ++i)
        out[used++] = children[i];
    if (children)
        XFree(children);
    return used;
}

int Title(uint64_t window, char* buffer, int size)
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::string text;
    if (!ReadProperty(Window(window), "_NET_WM_NAME", XInternAtom(g_display, "UTF8_STRING", False), 8, text))
        ReadProperty(Window(window), "WM_NAME", XA_STRING, 8, text);
    return UiCopyText(text, buffer, size);
}

int ClassName(uint64_t window, char* buffer, int size)
{
    std::lock_guard<std::mutex> hold(g_lock);
    XClassHint hint{};
    std::string text;
    if (XGetClassHint(g_display, Window(window), &hint))
    {
        if (hint.res_class)
            text = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return UiCopyText(text, buffer, size);
}

// A process id names a process only on the host the window's client runs
// on (WM_CLIENT_MACHINE): a window of another host, or of none it names,
// has no owner here.
bool ProcessId(uint64_t window, uint32_t* processId)
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::string machine, data;
    char host[256] = {};
    if (!ReadProperty(Window(window), "WM_CLIENT_MACHINE", XA_STRING, 8, machine) ||
        gethostname(host, sizeof host - 1) != 0 || machine.c_str() != std::string(host))
        return false;
    if (!ReadProperty(Window(window), "_NET_WM_PID", XA_CARDINAL, 32, data) || data.size() < sizeof(long))
        return false;
    long value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    if (processId)
        *processId = static_cast<uint32_t>(value);
    return value > 0;
}

bool Visible(uint64_t window)
{
    std::lock_guard<std::mutex> hold(g_lock);
    XWindowAttributes attributes{};
    return XGetWindowAttributes(g_display, Window(window), &attributes) && attributes.map_state == IsViewable;
}

bool Focus(uint64_t window)
{
    std::lock_guard<std::mutex> hold(g_lock);
    XRaiseWindow(g_display, Window(window));
    XSetInputFocus(g_display, Window(window), RevertToParent, CurrentTime);
    XSync(g_display, False);
    return true;
}

// Presses and releases a key, with Shift or Control held when asked.
void Key(KeyCode code, KeyCode modifier)
{
    if (modifier)
        XTestFakeKeyEvent(g_display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(g_display, code, True, CurrentTime);
    XTestFakeKeyEvent(g_display, code, False, CurrentTime);
    if (modifier)
        XTestFakeKeyEvent(g_display, modifier, False, CurrentTime);
    XSync(g_display, False);
    // The client reads the events in order; a short breath keeps a busy
    // toolkit from merging them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool ClearFocused()
{
    std::lock_guard<std::mutex> hold(g_lock);
    const KeyCode control = XKeysymToKeycode(g_display, XK_Control_L);
    Key(XKeysymToKeycode(g_display, XK_a), control);
    Key(XKeysymToKeycode(g_display, XK_BackSpace), 0);
    return true;
}

// Types nothing unless every character has a key: a password typed in part
// would be wrong and half given away.
bool TypeText(const char* text)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const KeyCode shift = XKeysymToKeycode(g_display, XK_Shift_L);
    std::vector<std::pair<KeyCode, bool>> keys;
    for (const char* at = text; *at; ++at)
    {
        const unsigned char c = static_cast<unsigned char>(*at);
        // Printable ASCII characters are their own key symbols.
        const KeySym symbol = c;
        const KeyCode code = c >= 0x20 && c < 0x7F ? XKeysymToKeycode(g_display, symbol) : 0;
        if (!code)
            return false;
        keys.emplace_back(code, XkbKeycodeToKeysym(g_display, code, 0, 0) != symbol);
    }
    for (const auto& [code, shifted] : keys)
        Key(code, shifted ? shift : 0);
    return true;
}

bool PressEnter()
{
    std::lock_guard<std::mutex> hold(g_lock);
    Key(XKeysymToKeycode(g_display, XK_Return), 0);
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool UiDesktopOpen(UiDesktopBackend* desktop)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!desktop)
        return false;
    if (!g_display)
    {
        XInitThreads();
        g_display = XOpenDisplay(nullptr);
        if (!g_display)
            return false;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(g_display, &event, &error, &major, &minor))
        {
            XCloseDisplay(g_display);
            g_display = nullptr;
            return false;
        }
        // A window that goes away during the walk gives an error, not an
        // exit.
        g_previousHandler = XSetErrorHandler(IgnoreOwnErrors);
    }
    *desktop = {UI_DESKTOP_VERSION, TopLevel, Title,     ClassName, ProcessId, Visible, Focus,
                ClearFocused,       TypeText, PressEnter};
    return true;
}

// The main library's application object: what runs when the library is
// loaded and unloaded, the URL window of the "-url" command, and the start
// of the administration program.
//
// The URL window itself (the HTML host window) and the look-up of another
// process's named window belong to other parts of the library; they are
// handed down here through the hosts below, which those parts install.
// Without them "-url <page>" gives 0 (traced "Admin - No URL window host")
// and "-unique" finds no window.
#pragma once

// The HTML host window of "-url <page>".
struct AdminUrlWindowHost
{
    // A new window; system is set when the command holds "-system".
    void* (*create)(bool system);
    // Shows the window modally with the command line (the window reads its
    // own options from it); the window's "rv" value, 0 when it has none.
    int (*runModal)(void* window, const char* commandLine);
    // "stop" (quit), "hide" or "show" for the running window.
    void (*control)(void* window, const char* word);
    void (*destroy)(void* window);
};
// Installs the host (copied); null removes it.
void AdminSetUrlWindowHost(const AdminUrlWindowHost* host);

// The named window of another process ("-url stop|hide|show -unique NAME").
struct AdminNamedWindows
{
    // The window of that name ("NAME - Window", else "NAME"), or null.
    void* (*find)(const char* name);
    // Sets the window's text to the word and brings it to the front.
    void (*sendWord)(void* window, const char* word);
};
void AdminSetNamedWindows(const AdminNamedWindows* windows);

// The pause between two look-ups of a named window (999 ms); tests install
// a virtual clock.  Null restores the real sleep.
void AdminSetUrlSleep(void (*sleep)(unsigned milliseconds));

// "-url stop|hide|show [-unique NAME -timeout N]" drives the URL window of
// this process, else the named window of another (looked for 1 + N times,
// 999 ms apart); 0.  Any other "-url" line shows the URL window modally and
// gives its "rv" value.
int AdminRunUrlWindow(const char* commandLine);

// Starts the administration: [Links] Admin as "-view <link>" (a link that
// begins with '-' as it stands), run in this process, or with start set
// through the launcher program; without a link the administration program
// (uvnxadm in the install directory).  Name null means "Admin".
void HelperStartAdmin(bool start, const char* name);

// The application object's start: identity, the "Admin" trace and the
// version lines, once a process, at the library's first command; its end,
// at the process's exit (or the library's unload), traces "Helper -
// Application unloaded" and closes the trace target.  (The library's own
// load-time hooks would run before its static objects are set up, so the
// object starts with the first command instead.)
void AdminAppStart();

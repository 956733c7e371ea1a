// Dialog commands of the main library run in a fresh process of the
// launcher program (build/bin/uvn runs the command through the main
// library's EntryAdmin), or handed to the running agent through its
// internal event, and waited for.
//
// The private desktop of the system this code came from is not part of it
// here: a secure-desktop value goes to the process as UVN_UI_WALL, whose
// dialog then shows over a dimmed wall of its own, with the longer wait a
// secure desktop gets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The environment variable that carries the window geometry to the started
// process ("<width>x<height>+<x>+<y>" in pixels) for its dialog backend.
#define DLG_GEOMETRY_VARIABLE "UVN_UI_GEOMETRY"
// The prefix of a command handed to the running agent.
#define DLG_INTERNAL_EVENT_PREFIX "-event INTERNAL "

// True when "INTERNAL" (any letter case) is one of the ';'-separated names
// of [General] EventList (each up to 99 characters).
bool DlgHasInternalEvent();

// The command text of a dialog command: the arguments, " -timeout " and the
// time-out in seconds (600 for 0), " -config " and the local configuration
// path in double quotes.
std::string DlgNewProcessText(const char* arguments, uint32_t timeoutSeconds, const char* localConfigPath);

// The geometry of a window size ((width << 16) | height, 0 = the screen):
// the size with a border of 3 pixels each side, at 0, 0; "" when the size
// is unknown.
std::string DlgNewProcessGeometry(uint32_t windowSize);

// Runs the command: with no secure desktop, the internal event allowed and
// DlgHasInternalEvent, "-event INTERNAL " and the text go to the dispatcher
// of this process (true when it answered 0).  Otherwise the program starts
// with the words of the text as its arguments (no shell) and is polled every
// 999 ms for as many rounds as the time-out has seconds (600 for 0; 2 more
// with a secure desktop).  True when it ended in that time; a program still
// running is left running (and reaped when it ends).  The started process
// goes to startedProcess when given (-1 when none was started).  With input
// the program gets it on its standard input (ProcessStartWith: at most 4096
// bytes), never in its arguments; such a command is never handed to the
// agent, which has no standard input of the caller.
bool DlgRunInNewProcess(uint32_t secureDesktop, bool internalEventAllowed, const char* program,
                        const char* arguments, uint32_t timeoutSeconds, uint32_t windowSize,
                        pid_t* startedProcess = nullptr, const std::string* input = nullptr);

// The launcher program: the install directory and the product prefix
// (build/bin/uvn).  False, with the path empty, when there is no install
// directory.
bool DlgGetLauncherPath(std::string& path);

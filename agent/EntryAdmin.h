// The main library's single command entry.  Every administrative command
// that is not a PKCS#11, provider or plug-in call arrives here as one
// command line: from the launcher program, from the system's own code
// (HelperCallEntryAdmin, which this library routes here), from sibling
// components and from configured redirects.
//
// Each call refreshes the administration settings, takes [Command] Admin
// for a missing command, applies the command filter ([General]
// AllowedCommands), traces the command with its secrets masked, applies the
// command redirects and runs the first row of the option table that
// matches (AdminCommands.h).  A command that re-enters EntryAdmin (a
// redirect, "-event INTERNAL ") passes all of these steps again with the
// inner command; a nesting deeper than a few levels is refused, so that a
// redirect that matches its own target cannot recurse without end.
#pragma once

#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Components.h"

// The export: an administrator's command line (rundll form).  0, or the
// handler's result for the rows that give one.
extern "C" int EntryAdmin(void* window, void* instance, const char* commandLine, int show);

// The same with the source of the command, which the rows that run named
// code check, and an extra secret that the trace masks (or null).
int AdminEntry(void* window, void* instance, const char* commandLine, int show, AdminSource source,
               const char* secret);

// AdminEntry that also tells what became of the command: unknown, refused
// by the filter, not available, or a row whose work failed (a row without a
// result whose handler answered non-zero, or a second-group row when the
// client could not be initialised).
int AdminEntryOutcome(void* window, void* instance, const char* commandLine, int show, AdminSource source,
                      const char* secret, AdminOutcome* outcome);

// The launcher's forms of the export: EntryAdmin with its outcome, and the
// option words of the rows that run something (AdminCommandUsage).
extern "C" int EntryAdminOutcome(void* window, void* instance, const char* commandLine, int show,
                                 int* outcome);
extern "C" const char* EntryAdminUsage();

// The main library's module handle (what the launcher hands in as the
// instance), for the calls the library makes of its own entry.
void* AdminOwnInstance();

// How deep EntryAdmin calls may nest on one thread.
#define ADMIN_MAX_NESTING 8

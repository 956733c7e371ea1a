// The product's component files and the calls of a component's EntryAdmin
// command entry point, in process or by starting the component's program.
//
// Component files are named from the product prefix: prefix + suffix + ".so"
// for libraries (no "lib" in front), prefix + suffix for programs; the main
// library is prefix + ".so".  Companion components carry an "x" between the
// prefix and their name (uvnxtrace.so), except csp, ksp, gui, p11 and plg.
#pragma once

#include "foundation/helper/AdminDispatch.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// The command entry point every component may export, in the rundll form:
// window handle (null here), the library's module handle, the command line
// as UTF-8 text and the show flag.  0 on success.
extern "C" typedef int (*EntryAdminFunction)(void* window, void* instance, const char* commandLine, int show);
#define ENTRY_ADMIN_NAME "EntryAdmin"

// What a library's command entry did with a command line, beside its
// result: the launcher's exit code and message follow it.
enum AdminOutcome : int
{
    ADMIN_OUTCOME_DONE = 0,
    // The command's work failed (or could not start).
    ADMIN_OUTCOME_FAILED = 1,
    // The line matched no command.
    ADMIN_OUTCOME_UNKNOWN = 2,
    // The command filter refused it.
    ADMIN_OUTCOME_REFUSED = 3,
    // The command is known but this system does not have it.
    ADMIN_OUTCOME_NOT_AVAILABLE = 4,
};
// EntryAdmin with its outcome (never null); the result is EntryAdmin's.
extern "C" typedef int (*EntryAdminOutcomeFunction)(void* window, void* instance, const char* commandLine,
                                                    int show, int* outcome);
#define ENTRY_ADMIN_OUTCOME_NAME "EntryAdminOutcome"
// The commands that run something, one option text a line.
extern "C" typedef const char* (*EntryAdminUsageFunction)();
#define ENTRY_ADMIN_USAGE_NAME "EntryAdminUsage"

// ---- Component names ---------------------------------------------------------

// The component part of a module file name: the folder removed, the prefix
// (letter case ignored) and then one "x" or "X" skipped, the rest up to the
// first dot; only for names that begin with the prefix.  At most size - 1
// characters; true when not empty.
bool HelperGetComponentName(const char* path, char* buffer, size_t size);
// HelperGetComponentName of the own module's path.
bool HelperGetOwnModuleName(char* buffer, size_t size);
// True when the file exists beside the own module, else in the install
// directory.
bool HelperHasComponentFile(const char* fileName);
// HelperHasComponentFile of prefix + suffix + ".so".
bool HelperHasComponent(const char* suffix);
// True for a logon component that this system version does not use: "gina"
// (the system is always newer than the one that used it); "cp" is used.
bool HelperIsUnusedLogonComponent(const char* path);

// The files HelperCallComponentAdmin looks for: folder + prefix + ("x"
// unless the name is csp, ksp, gui, p11 or plg; for the program csp, gui,
// p11 or plg) + name (+ ".so" for the library).
std::string HelperComponentLibraryPath(const char* folder, const char* name);
std::string HelperComponentProgramPath(const char* folder, const char* name);

// ---- Command lines and programs ------------------------------------------------

// Splits a command line into words at blanks; a double-quoted part belongs
// to its word, without the quotes.
std::vector<std::string> HelperSplitCommandLine(const char* commandLine);
// Joins words with blanks; a word that is empty or holds a blank is quoted.
std::string HelperJoinCommandLine(const std::vector<std::string>& words);
// Starts a program with an argument vector (no shell; arguments exclude the
// program itself); the process id or -1.
pid_t HelperSpawnProgram(const char* path, const std::vector<std::string>& arguments);
// Starts a program that is not waited for (no shell); it leaves no child
// behind to reap.  False (traced) when it could not be started.
bool HelperSpawnDetached(const char* path, const std::vector<std::string>& arguments);
// Waits for a started program, polling up to polls times pollMilliseconds;
// true and its exit code when it ended normally in time.
bool HelperWaitProgram(pid_t pid, unsigned polls, unsigned pollMilliseconds, int* exitCode);

// ---- EntryAdmin calls ------------------------------------------------------------

// Runs an administration command in process through the own dispatcher (the
// library's EntryAdmin where one is installed, AdminSetEntryHandler), as a
// command that the system itself composed (not an administrator's command
// line); its result.
int HelperCallEntryAdmin(const char* commandLine);
// The same for a command that carries a secret (a PIN the system pasted
// into it): the secret is traced as "********".
int HelperCallEntryAdminSecret(const char* commandLine, const char* secret);
// Runs a command in a sibling component: with no name, the first word of the
// command line names it.  The library beside the calling program is loaded
// and its EntryAdmin called (success when it returns 0); when only the
// component's program is there, it is started with the command line and
// waited for (success when it exits with 0).  A command that asks for an
// external call is refused.  True on success.
bool HelperCallComponentAdmin(const char* name, const char* commandLine);
// Runs an administration command line in process (1), or starts the program
// of the install directory that owns it without waiting (1 when started,
// else 0).  "-32 " and "-64 " in front are dropped (one program form here).
// A command that asks for an external call is refused (0).
int HelperRunAdminCommand(const char* commandLine, bool separateProcess);

// Calls a function of any library: the text is a library path, a comma, a
// function name, a blank and the argument text; the function is called in
// the rundll form (null window, the library's handle, the arguments, 0).
// True when it was called.
//
// This runs code named by its caller.  It may serve administration command
// lines only, typed by an administrator: it refuses every source except
// ADMIN_SOURCE_COMMAND_LINE, and no path that carries input from the
// plug-in host, web pages, dialogs or other processes may pass that source.
bool HelperCallExternal(const char* text, AdminSource source);

// The dispatcher behind a component's EntryAdmin: administration options,
// compared as case-insensitive prefixes of the command text (the first
// match wins), are passed with the rest of the text to their operations.
//
// Every command carries where it came from.  Options that run code named in
// the command ("-callexternal ") serve only an administrator's command line;
// a command composed by the system itself or derived from outside input
// (plug-in host, web pages, other processes) is refused them.
#pragma once

#include <cstddef>
#include <string>

enum AdminSource : int
{
    // Typed by an administrator: the launcher's arguments, an EntryAdmin
    // export called by the system's rundll-style launcher.
    ADMIN_SOURCE_COMMAND_LINE = 1,
    // Composed by the system's own code (HelperCallEntryAdmin).
    ADMIN_SOURCE_INTERNAL = 2,
    // Derived from outside input: plug-in host, web requests, messages.
    ADMIN_SOURCE_OUTSIDE = 3,
};

// Results besides 0 (done).
#define ADMIN_RESULT_UNKNOWN 1 // no option matched
#define ADMIN_RESULT_REFUSED 2 // not allowed from this source
#define ADMIN_RESULT_FAILED 3  // the operation failed

// The option that calls a function of any library (HelperCallExternal).
#define ADMIN_OPTION_CALL_EXTERNAL "-callexternal "

// An operation gets the text behind its option word.
typedef int (*AdminOperation)(const char* rest, AdminSource source);

// Adds an option served by a library that the foundation does not link (the
// web resource commands of the cryptography library); added options are
// tried before the built-in ones.  False when the table is full.
bool AdminRegisterOption(const char* option, AdminOperation operation);

// The operation of the foundation's own option of exactly that text (the
// blank included where the option has one), or null: a library's command
// table that holds the foundation's options runs them through this.
AdminOperation AdminFoundationOperation(const char* option);

// The dispatcher of a library that owns more commands than the foundation
// (the main library's EntryAdmin): once installed, every command handed to
// the foundation's dispatch (HelperCallEntryAdmin and its kin) goes to it
// with its source and its extra secret (or null), and its result is theirs.
// Null removes it.
typedef int (*AdminEntryHandler)(const char* commandLine, AdminSource source, const char* secret);
void AdminSetEntryHandler(AdminEntryHandler handler);

// The command line as it may be traced: the values of its secret options
// masked (HelperMaskSecrets) and, with a secret, every occurrence of it
// replaced by "********".
std::string AdminMaskCommand(const char* commandLine, const char* secret);

// Dispatches one command; 0 when an operation ran, else a result above.
int AdminDispatch(const char* commandLine, AdminSource source);
// The same for a command that carries a secret outside the options the
// trace masks anyway (a PIN pasted into a configured command): every
// occurrence of the secret is traced as "********".
int AdminDispatchSecret(const char* commandLine, AdminSource source, const char* secret);
// True when the command line asks anywhere for an external call; such lines
// are refused by every route that passes commands on for others.
bool AdminMentionsCallExternal(const char* commandLine);
// The body of an exported EntryAdmin: an administrator's command line.
int AdminEntryCommandLine(void* window, void* instance, const char* commandLine, int show);

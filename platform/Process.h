// Processes: start a program with an argument vector (posix_spawn, never a
// shell), wait for it with its exit code, and read the process list and the
// program path of a process from /proc; start a program as another user, and
// open files and links with the desktop's associations.  Stands in for
// CreateProcess, CreateProcessAsUser, WaitForSingleObject/GetExitCodeProcess,
// ShellExecuteEx and the process-status library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Starts path with the arguments (not counting the program itself) in the
// caller's environment; the process id, or -1 (errno set) when it could not
// be started.
pid_t ProcessStart(const char* path, const std::vector<std::string>& arguments);

// Starts path with the arguments as ProcessStart does, with these
// "NAME=value" entries added to (or replacing) the caller's environment, and
// with input (when given) on the program's standard input: a pipe that
// holds the whole input before the program starts and is closed after it,
// so the program reads the input and then the end of the file, and the
// caller never blocks on a program that does not read.  At most PIPE_BUF
// (4096) bytes of input; more gives -1 with EINVAL.  The process id, or -1
// (errno set).
pid_t ProcessStartWith(const char* path, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string* input);

// Starts path with the arguments as a grandchild that the caller never
// waits for: an intermediate child starts it and ends at once, so the
// program belongs to init and leaves no zombie behind in the caller.  True
// when the program was executed; false (errno set) when it could not be.
bool ProcessStartDetached(const char* path, const std::vector<std::string>& arguments);

// Waits for a started child: timeoutMilliseconds below 0 waits without limit.
// True with the exit code when the child ended normally in time; a child
// ended by a signal gives false with exitCode set to 128 + the signal.  A
// child still running at the time-out keeps running (wait again later).
bool ProcessWait(pid_t pid, int timeoutMilliseconds, int* exitCode);

// The ids of all running processes in ascending order; false when /proc
// cannot be read.
bool ProcessListIds(std::vector<pid_t>& ids);

// The program file of a process (the target of /proc/<id>/exe); false when
// the process is gone or may not be inspected (another user's process).
bool ProcessGetPath(pid_t pid, std::string& path);

// The id of the calling process.
pid_t ProcessCurrentId();

// How ProcessLaunch starts a program.
struct ProcessLaunchOptions
{
    // A path without "/" is looked up in the folders of PATH, as a command
    // line without a program path is on the system this code came from.
    bool searchPath = false;
    // The program inherits only standard input, output and error; every
    // other descriptor of the caller is closed in it.
    bool closeHandles = true;
    // Run as this user (with the user's supplementary groups) instead of the
    // caller's; needs the rights to switch users.  Groups, group and user
    // (real, effective and saved) are all switched and checked before the
    // program runs; when any step fails it does not run at all (EPERM for a
    // caller without the right), never with a mixed identity.
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // With switchUser: HOME, USER and LOGNAME name that user.  Off, the
    // program gets the caller's environment unchanged.
    bool userEnvironment = true;
};

// Starts path with the arguments (not counting the program itself, no shell)
// as a process that the caller never has to reap: an intermediate child
// starts it and ends at once, so the program belongs to init.  Returns the
// program's process id once it was executed; -1 (errno set) when it could
// not be started.  ProcessIsRunning tells when it has ended.
pid_t ProcessLaunch(const char* path, const std::vector<std::string>& arguments,
                    const ProcessLaunchOptions& options);

// Starts path with the arguments as the given user (the session user that
// asked for it), inheriting no descriptors beyond standard input, output and
// error.  The process id, or -1 (errno set).
pid_t ProcessStartAsUser(uid_t uid, gid_t gid, const char* path, const std::vector<std::string>& arguments);

// True while the process exists and has not ended (a process that ended but
// was not yet reaped by its parent counts as ended).
bool ProcessIsRunning(pid_t pid);

// The full path of a program name: a name with "/" as it is; otherwise the
// first executable file of that name in the folders of PATH.  Empty when
// there is none.
std::string ProcessFindProgram(const char* name);

// "Open with the shell" (the system's file and link associations).  Stands
// in for ShellExecuteEx.  When the environment variable
// UVN_SHELL_RECORD names a file, the request is only appended to it as one
// line "<verb>\t<target>\t<parameters>\t<show 0|1>" (tab, line feed and "\"
// in the fields written as "\t", "\n" and "\\") and 0 is returned: no process
// was started.  Otherwise the verb "open" runs xdg-open with the target as
// its one argument (xdg-open takes no parameters for the viewer), and the
// verb "runas" runs the target with the parameter words directly when the
// caller already is the administrator (uid 0), else through pkexec.
// Returns the process id, 0 when recorded, -1 when nothing could be started.
pid_t ProcessShellExecute(const char* verb, const char* target, const std::vector<std::string>& parameters,
                          bool show);

// The variable that names the record file of ProcessShellExecute.
#define PROCESS_SHELL_RECORD_VARIABLE "UVN_SHELL_RECORD"

// Escapes a field of a record line as described above (shared by the
// recording layers).
std::string ProcessEscapeRecordField(const std::string& field);

// The words of a command line: blanks separate, a double-quoted part
// belongs to its word, without the quotes.
std::vector<std::string> ProcessSplitCommandLine(const char* commandLine);

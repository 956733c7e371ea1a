// Starting other programs, opening files and links for the user, deciding
// which files, links and dialog resources may be opened at all, telling the
// running agent to reload, and moving text through the clipboard.
//
// Opening anything for the user is guarded by configurable lists: [View]
// (the kinds of file and the link schemes a viewer may open) and [Dialog]
// AllowedResource (the resources a dialog may load).  A blocked view or
// resource is only traced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Programs --------------------------------------------------------------------------

// Starts the program with the parameters (split into words as command lines
// are, never handed to a shell).  A program without "/" is taken from the
// own module's folder.  As administrator the start asks for elevation.  With
// a wait count, waits while the program runs, up to that many polls of
// 999 ms (a count of 1: 10 polls of 99 ms).  The show flag has no meaning
// without windows.  Non-zero when the program was started.
int HelperStartApplication(void* window, const char* program, const char* parameters, uint32_t waitCount,
                           bool show, bool asAdministrator);
// True while the process runs.
bool HelperIsProcessRunning(uint32_t processId);

// ---- Viewers and links ----------------------------------------------------------------

// Splits a file text into the file or link to open and its parameters: a
// text that starts with a double quote is the quoted part (the parameters
// follow the closing quote and a blank); any other text is the file itself.
void HelperSplitShellTarget(const char* text, std::string& target, std::string& parameters);
// Opens the file or link with the desktop's associations (HelperSplitShellTarget
// gives target and parameters); with wait, polls every 333 ms until the
// viewer has ended.  0.
int HelperShellOpen(void* window, const char* file, bool wait, bool show);
// Opens the file or link when its kind is allowed for the calling program
// ([View] <program path> or [View] FileExtension, default
// ".txt;.html;.htm;.cer;.crt;http;https"): the check and the open use the
// same parsed target.  With deleteAfter, waits for the viewer, then deletes
// the file (a temporary file shown to the user).  0.
int HelperViewFile(void* window, const char* file, bool deleteAfter, bool show);
// The scheme of a URL (the text before "://") or the extension of a file
// (from its last ".", dot included) into buffer (16 bytes); a quoted text
// counts only up to its closing quote.  True when found and shorter than 16.
bool HelperGetExtensionOrScheme(const char* text, char* buffer);
// Opens a support link under the [View] rules, without waiting.
void HelperOpenSupportLink(const char* link);
// Mails the current trace file to [Links] Mail; true when it was handed to
// the mail system.
bool HelperSendSupportMail();

// ---- Dialog resources -------------------------------------------------------------------

// The URL in the form the resource list is compared in: "%XX" escapes
// decoded, "\" turned into "/" and the "." and ".." segments of the path
// resolved (a ".." never climbs above the root).  Empty for a URL that
// decodes to a NUL or a control character or holds a broken escape.
std::string HelperNormalizeUrl(const char* url);
// True when a dialog may load the resource: without [Dialog]
// AllowedResource every resource passes; otherwise the normalised URL must
// begin with a normalised entry ("file:///" entries expanded first), and the
// resource's folder must validate.
bool HelperIsResourceAllowed(const char* url);
// The folder check of HelperIsResourceAllowed (the checksum validation of
// the web dialog files, which lives with the coders); each deliverable that
// shows dialogs installs it at its start.  Without one, a listed resource
// never passes: an unchecked folder is not taken as a valid one.
typedef bool (*HelperResourceValidator)(const char* folder);
void HelperSetResourceValidator(HelperResourceValidator validator);

// ---- Texts ------------------------------------------------------------------------------------

// Replaces in place (text of 256 bytes) each "%string<digits>%" (three or
// more digits, letter case ignored) by that language string without "&",
// when the result fits; other "%" stay.
void HelperExpandStringReferences(char* text);

// ---- Agent refresh ------------------------------------------------------------------------

// The running agent as HelperRefresh reaches it.  The defaults find no agent
// and start none; the agent's library installs the real ones.
struct HelperAgentServices
{
    // True when the agent's window exists.
    bool (*isRunning)();
    // Sends the agent a window command; its answer.
    intptr_t (*sendCommand)(uint32_t command);
    // Starts the agent, waiting up to that many steps; -1 on failure.
    int (*start)(uint32_t waitSteps);
    // Stops the agent; -1 on failure.
    int (*stop)() = nullptr;
};
// Installs the services (copied; null members keep the default); null
// restores the defaults.
void HelperSetAgentServices(const HelperAgentServices* services);
// The installed services' answers: does the agent run; start it, waiting
// up to that many steps (-1 on failure).
bool HelperAgentIsRunning();
int HelperAgentStart(uint32_t waitSteps);
// Stops the agent (-1 on failure, and without one installed).
int HelperAgentStop();
// Tells the agent to reload (command 0 = 9), unless [CSP] SkipRefresh says
// not to; without an agent, commands 0, 9 and 25 start it when the calling
// program may.  The answer, 0 when nothing was done.
intptr_t HelperRefresh(uint32_t command);

// ---- Users and sessions -------------------------------------------------------------------

// True when the process runs as the system account (user name beginning
// with "SYSTEM", A-Z folded); with a buffer the user name is copied (at most
// size - 1 characters).
bool HelperIsSystemUser(char* buffer, size_t size);
// Records the running process under [SSL Sessions] "slot<slot>" of the local
// configuration ("<id>;" entries of processes still running, under 256
// characters).  Nothing for slot 0 or a process that does not run.
void HelperRecordSslSession(uint32_t slot, uint32_t processId);

// ---- Clipboard ------------------------------------------------------------------------------

// Empties the clipboard and places the UTF-8 text on it; true when placed.
bool HelperSetClipboardText(const char* text);
// Reads the clipboard's text (opened by the caller, or here when nobody has
// it open) into a new malloc text (free()), and closes the clipboard; true
// when a text was read.
bool HelperGetClipboardText(char** text);

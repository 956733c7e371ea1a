/*
 * Starts programs, opens files and links, decides which resources may be loaded, expands string
 * references in texts, and passes refresh commands to an agent; smaller helpers deal with session
 * records and the clipboard. HelperViewFile is the filtered way to the shell: it picks the list
 * for the calling program and compares the target's kind with it before OpenTarget runs, while
 * HelperShellOpen calls OpenTarget directly. The resource validator and the agent functions are
 * process-wide and can be replaced at run time. Most exceptions end here as a trace line and a
 * plain failure result.
 */
#include "foundation/helper/Programs.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/UserNames.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceControl.h"
#include "foundation/util/StringUtil.h"
#include "platform/Process.h"
#include "platform/Ui.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr const char* kDefaultViewList = helper_settings::kViewFileExtension.text;

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Folds only A to Z, so the result does not depend on the locale, and bytes outside that range
// must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// True when the kind is one whole item of the ";"-list (letter case
// ignored): ".htm" does not admit ".h", nor "https" the scheme "ttp".
bool ListHoldsKind(const std::string& list, const char* kind)
{
    std::string_view rest(list);
    while (true)
    {
        const size_t semicolon = rest.find(';');
        std::string_view item = rest.substr(0, semicolon);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // The comparison comes before the test for the last semicolon, so a final item without one
        // still counts. With the list ".txt; .PDF" and the kind ".pdf", the second item loses its
        // blank and matches. Empty items, as in ";;", match nothing.
        if (!item.empty() && EqualNoCase(item, kind))
            return true;
        if (semicolon == std::string_view::npos)
            return false;
        rest.remove_prefix(semicolon + 1);
    }
}

// Opens a parsed target with the shell, waiting (polls of 333 ms) when
// asked.
void OpenTarget(const std::string& target, const std::string& parameters, bool wait, bool show)
{
    std::vector<std::string> words;
    // The parameter text is passed as a single word; it is not split at blanks here.
    if (!parameters.empty())
        words.push_back(parameters);
    const pid_t pid = ProcessShellExecute("open", target.c_str(), words, show);
    // Without a positive process id there is nothing to poll, so the call returns at once even
    // when waiting was asked for.
    if (wait && pid > 0)
        while (ProcessIsRunning(pid))
            Sleep(333);
}

// The [View] list that applies to the calling program.
std::string ViewListOfProgram()
{
    // Three sources in falling order: an entry whose key, once expanded, is the path of the
    // calling program; the general row of the section; the built-in list. The last also applies
    // when the configuration cannot be opened.
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return kDefaultViewList;
    char program[kHelperMaxPath] = "";
    const bool haveProgram = HelperCallingProgramPath(program, sizeof program);
    char key[kHelperMaxPath];
    char value[1024];
    // The cursor of the enumeration. The loop never changes it itself, so getting past a skipped
    // key depends on EnumEntries moving it on.
    uint32_t index = 0;
    while (haveProgram &&
           config.EnumEntries(true, helper_settings::kViewSection, key, sizeof key, &index) == CKR_OK)
    {
        // The key is expanded in a copy, because the value below has to be looked up under the key
        // as it is written in the configuration.
        char expanded[kHelperMaxPath];
        if (!PathCopyIfFits(key, expanded, sizeof expanded))
            continue;
        HelperExpandPath(expanded, sizeof expanded, true);
        if (StrCompareNoCase(expanded, program) == 0 &&
            config.GetString(helper_settings::kViewSection, key, value, sizeof value, false) == CKR_OK)
            return value;
    }
    if (config.GetString(helper_settings::kViewFileExtension.section, helper_settings::kViewFileExtension.key,
                         value, sizeof value, false) == CKR_OK)
        return value;
    return kDefaultViewList;
}

// ---- Resource checks ------------------------------------------------------------------

std::atomic<HelperResourceValidator> g_validator{nullptr};

// Resolves "." and ".." segments of a "/"-path (RFC 3986, 5.2.4).
std::string RemoveDotSegments(const std::string& path)
{
    // Keeps the segments as a stack. "/a/b/../c/." pushes a and b, drops b, pushes c, and ends on
    // "."; the result is "/a/c/".
    std::vector<std::string> segments;
    const bool absolute = !path.empty() && path.front() == '/';
    size_t start = absolute ? 1 : 0;
    bool trailing = false;
    // The limit includes the size itself, so that a path ending in "/" yields one last empty
    // segment. That segment puts the final slash back when the parts are joined.
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        const bool last = end == path.size();
        // A last "." or ".." names a folder, so the result gets a closing slash; in the middle of
        // a path these segments leave no trace.
        if (segment == ".")
            trailing = last;
        else if (segment == "..")
        {
            // At the top there is nothing left to drop, so "/../x" becomes "/x".
            if (!segments.empty())
                segments.pop_back();
            trailing = last;
        }
        else
        {
            segments.push_back(segment);
            trailing = false;
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i)
    {
        if (i)
            out += '/';
        out += segments[i];
    }
    if (trailing && !segments.empty())
        out += '/';
    return out;
}

// The folder of a resource as the validator reads it: a local path for a
// "file:///" resource, else the URL's folder.
std::string ValidatorFolder(const std::string& folder)
{
    if (folder.compare(0, 8, "file:///") == 0)
        return folder.substr(7);
    return folder;
}

// ---- Agent ----------------------------------------------------------------------------------

bool NoAgentRunning()
{
    return false;
}
intptr_t NoAgentAnswer(uint32_t)
{
    return 0;
}
int NoAgentStart(uint32_t)
{
    return -1;
}

int NoAgentStop()
{
    return -1;
}

std::mutex g_agentLock;
// Every member points to a function from the start, so callers need no null test. The defaults
// report no running agent, and their start and stop fail with -1.
HelperAgentServices g_agent{NoAgentRunning, NoAgentAnswer, NoAgentStart, NoAgentStop};

// Returns a copy, so the lock is already released when a caller runs one of the functions. A
// service may therefore call back into HelperSetAgentServices without a deadlock.
HelperAgentServices Agent()
{
    std::lock_guard<std::mutex> hold(g_agentLock);
    return g_agent;
}
} // namespace

// ---- Programs --------------------------------------------------------------------------

int HelperStartApplication(void*, const char* program, const char* parameters, uint32_t waitCount, bool show,
                           bool asAdministrator)
{
    try
    {
        const char* given = program ? program : "";
        const char* arguments = parameters ? parameters : "";
        {
            // The arguments are masked before they reach the trace. The masked text is a malloc
            // block, hence the free deleter, and a null one is traced as an empty text.
            std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(arguments), &std::free);
            TraceWrite("Helper - Start application: '%s' '%s'", given, masked ? masked.get() : "");
        }
        // waitCount is the number of polls: 5 waits about five seconds at most, and 0 does not
        // wait. The value 1 is turned into 10 polls of 99 ms, still about one second but noticing
        // an early end sooner.
        unsigned pollMilliseconds = 999;
        if (waitCount == 1)
        {
            waitCount = 10;
            pollMilliseconds = 99;
        }
        // A bare program name is one of ours, beside the own module.
        std::string path(given);
        // An empty path is left alone, because it means that the arguments name the program. When
        // the module folder cannot be found, the bare name stays as given.
        if (!path.empty() && path.find('/') == std::string::npos)
        {
            char folder[kHelperMaxPath];
            if (OsGetModuleFolder(folder, sizeof folder))
                path = std::string(folder) + path;
        }
        std::vector<std::string> words = HelperSplitCommandLine(arguments);

        pid_t pid = -1;
        if (asAdministrator && IsWindowsVersionAtLeast(6, 0))
        {
            // Without a program the first argument takes its place and must leave the list, or the
            // program would receive its own name as an argument.
            if (path.empty() && !words.empty())
            {
                path = words.front();
                words.erase(words.begin());
            }
            // This branch makes one attempt only; a negative process id ends the call with 0.
            pid = path.empty() ? -1 : ProcessShellExecute("runas", path.c_str(), words, show);
            if (pid < 0)
            {
                TraceWrite("Helper - Failed to runas administrator");
                return 0;
            }
        }
        else
        {
            // Up to three attempts follow, each made only while the process id is still negative.
            // The last one is skipped when path equals the given text, since it would repeat the
            // first.
            ProcessLaunchOptions options;
            // The program path as the program to run.
            if (!path.empty())
                pid = ProcessLaunch(path.c_str(), words, options);
            // The command line alone: its first word names the program,
            // looked up in PATH.
            if (pid < 0)
            {
                // With no program and the arguments "tool -a", the line holds "tool" and "-a";
                // "tool" is then searched for and "-a" remains as its argument. With a program,
                // the path itself comes first.
                std::vector<std::string> line{path};
                if (path.empty())
                    line.clear();
                line.insert(line.end(), words.begin(), words.end());
                if (!line.empty() && !line.front().empty())
                {
                    ProcessLaunchOptions search = options;
                    search.searchPath = true;
                    // Copied before the erase, which removes the element it comes from.
                    const std::string first = line.front();
                    line.erase(line.begin());
                    pid = ProcessLaunch(first.c_str(), line, search);
                }
            }
            // The program exactly as it was given.
            if (pid < 0 && *given && path != given)
                pid = ProcessLaunch(given, words, options);
            if (pid < 0)
            {
                TraceWrite("Helper - Failed to start application");
                return 0;
            }
        }
        // A process id of 0 passes the failure tests above but is not waited for. Running out of
        // polls is no failure either: the result is 1 even if the program is still running.
        for (uint32_t remaining = waitCount; remaining > 0 && pid > 0 && ProcessIsRunning(pid); --remaining)
        {
            TraceWrite("Helper - Wait for process finished (%d)", static_cast<int>(remaining));
            Sleep(pollMilliseconds);
        }
        return 1;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return 0;
    }
}

bool HelperIsProcessRunning(uint32_t processId)
{
    TraceWrite("Helper - Process %d running ...", static_cast<int>(processId));
    // pid_t is signed, so a number above 0x7FFFFFFF would turn negative. In POSIX calls such as
    // kill, zero and negative numbers do not stand for one single process, so they are rejected
    // first.
    const bool running = processId != 0 && processId <= 0x7FFFFFFFu && ProcessIsRunning(pid_t(processId));
    TraceWrite("Helper - Process %d running ... %s", static_cast<int>(processId), running ? "TRUE" : "FALSE");
    return running;
}

// ---- Viewers and links ----------------------------------------------------------------

void HelperSplitShellTarget(const char* text, std::string& target, std::string& parameters)
{
    // Cleared first, so a null text gives two empty results. The text "/tmp/a b.txt" -p 2, with
    // the quotes around the path, gives the target /tmp/a b.txt and the parameters -p 2.
    target.clear();
    parameters.clear();
    if (!text)
        return;
    // Without a leading quote the whole text is the target, blanks included, and there are no
    // parameters.
    if (*text != '"')
    {
        target = text;
        return;
    }
    const char* start = text + 1;
    const char* close = std::strchr(start, '"');
    // When the closing quote is absent, all that follows the opening one is the target.
    if (!close)
    {
        target = start;
        return;
    }
    target.assign(start, size_t(close - start));
    const char* rest = close + 1;
    // Drops one separating blank; further blanks stay part of the parameters.
    if (*rest == ' ')
        ++rest;
    parameters = rest;
}

int HelperShellOpen(void*, const char* file, bool wait, bool show)
{
    try
    {
        std::string target, parameters;
        HelperSplitShellTarget(file, target, parameters);
        if (!target.empty())
            OpenTarget(target, parameters, wait, show);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
    // The result is 0 whether or not something was opened, so a caller cannot read success from
    // it.
    return 0;
}

bool HelperGetExtensionOrScheme(const char* text, char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    if (!text)
        return false;
    std::string target, parameters;
    HelperSplitShellTarget(text, target, parameters);
    if (target.size() > 259)
        target.resize(259);
    const size_t scheme = target.find("://");
    std::string kind;
    if (scheme != std::string::npos)
        kind = target.substr(0, scheme);
    else
    {
        const size_t dot = target.rfind('.');
        if (dot == std::string::npos)
            return false;
        kind = target.substr(dot);
    }
    // At most 15 characters, so that the terminating zero still fits into the 16 bytes.
    if (kind.empty() || kind.size() >= 16)
        return false;
    std::memcpy(buffer, kind.c_str(), kind.size() + 1);
    return true;
}

int HelperViewFile(void*, const char* file, bool deleteAfter, bool show)
{
    if (!file || !*file)
        return 0;
    try
    {
        const std::string list = ViewListOfProgram();
        // Parsed once: the kind that is checked is the kind of the very
        // target that is opened; parameters never count as its extension.
        std::string target, parameters;
        HelperSplitShellTarget(file, target, parameters);
        char expanded[kHelperMaxPath];
        if (target.empty() || !PathCopyIfFits(target, expanded, sizeof expanded))
        {
            TraceWrite("Helper - View BLOCKED of '%s'", file);
            return 0;
        }
        // Expanded before the check, because the expanded text is also what the shell receives.
        HelperExpandPath(expanded, sizeof expanded, true);
        char kind[16];
        if (!HelperGetExtensionOrScheme(expanded, kind) || !ListHoldsKind(list, kind))
        {
            TraceWrite("Helper - View BLOCKED of '%s'", file);
            return 0;
        }
        // deleteAfter also serves as the wait flag, as the file has to outlast the process that
        // shows it.
        OpenTarget(expanded, parameters, deleteAfter, show);
        // A target with a scheme is not taken for a local file and is never removed. For the
        // others the pause keeps the file about a second longer, even when there was no process to
        // wait for.
        if (deleteAfter && !std::strstr(expanded, "://"))
        {
            Sleep(999);
            HelperRemoveFile(expanded);
        }
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
    return 0;
}

void HelperOpenSupportLink(const char* link)
{
    // The link passes the same kind check as a file, so its scheme has to be in the list that
    // applies to the calling program.
    HelperViewFile(nullptr, link, false, true);
}

bool HelperSendSupportMail()
{
    try
    {
        char traceFile[kHelperMaxPath];
        // The trace file is the attachment, so without one on disk the call ends before any
        // configuration is opened.
        if (!TraceGetFile(traceFile, sizeof traceFile, true, nullptr) || !HelperFileExists(traceFile))
            return false;
        CConfig config;
        if (config.OpenGlobal(0) != CKR_OK)
            return false;
        char address[helper_settings::kMailAddress.room] = "";
        CSettingsReader(&config).Text(helper_settings::kMailAddress, address, sizeof address);
        // The address is in a local buffer by now, so the configuration need not stay open while
        // the mail is sent.
        config.Close(true);
        const std::string product = HelperProductName();
        const std::string subject = product + " trace file";
        const std::string body = "The trace file of " + product + " is attached.";
        return HelperSendMail(address, subject.c_str(), body.c_str(), traceFile);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

// ---- Dialog resources -------------------------------------------------------------------

std::string HelperNormalizeUrl(const char* url)
{
    if (!url)
        return std::string();
    std::string decoded;
    for (const char* p = url; *p; ++p)
    {
        char c = *p;
        if (c == '%')
        {
            const int high = HexDigitValue(p[1]);
            // The second digit is read only after a valid first one, so a text that ends in "%" is
            // not read beyond its terminating zero.
            const int low = high < 0 ? -1 : HexDigitValue(p[2]);
            if (low < 0)
                return std::string();
            c = char(high * 16 + low);
            p += 2;
        }
        // Tested after decoding, so an escaped control character such as "%00" also gives the
        // empty result instead of cutting the text short.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::string();
        decoded += c == '\\' ? '/' : c;
    }
    // Scheme and authority stay; the path (up to a query or fragment) loses
    // its dot segments.
    size_t pathStart = 0;
    const size_t scheme = decoded.find("://");
    if (scheme != std::string::npos)
    {
        pathStart = decoded.find('/', scheme + 3);
        if (pathStart == std::string::npos)
            return decoded;
    }
    // Dots behind "?" or "#" are no path segments, so that part is appended unresolved.
    size_t pathEnd = decoded.find_first_of("?#", pathStart);
    if (pathEnd == std::string::npos)
        pathEnd = decoded.size();
    return decoded.substr(0, pathStart) + RemoveDotSegments(decoded.substr(pathStart, pathEnd - pathStart)) +
           decoded.substr(pathEnd);
}

// With a configured list, a resource has to pass two tests: its normalized form begins with a
// normalized entry, and the installed validator accepts its folder. With no list in force, neither
// test is applied. An exception blocks the resource.
bool HelperIsResourceAllowed(const char* url)
{
    const char* shown = url ? url : "";
    TraceWrite("Helper - Access '%s' ...", shown);
    bool allowed = false;
    try
    {
        const std::string resource = HelperNormalizeUrl(shown);
        char list[helper_settings::kAllowedResource.room] = "";
        CConfig config;
        const bool listed =
            config.OpenGlobal(0) == CKR_OK &&
            CSettingsReader(&config).Text(helper_settings::kAllowedResource, list, sizeof list) && list[0];
        config.Close(true);
        if (!listed)
            allowed = true;
        else if (!resource.empty())
        {
            std::string_view rest(list);
            while (!allowed && !rest.empty())
            {
                const size_t semicolon = rest.find(';');
                const std::string_view item = rest.substr(0, semicolon);
                // The rest moves on before any of the skips below; otherwise an empty or overlong
                // item would be read again without end.
                rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
                if (item.empty() || item.size() > 255)
                    continue;
                std::string entry(item);
                if (entry.compare(0, 8, "file:///") == 0)
                {
                    char path[kHelperMaxPath];
                    if (!PathCopyIfFits(entry.substr(7), path, sizeof path) ||
                        !HelperExpandPath(path, sizeof path, true))
                        continue;
                    entry = std::string("file://") + (path[0] == '/' ? "" : "/") + path;
                }
                TraceWrite("Helper - Allow '%s'", entry.c_str());
                // The entry goes through the same normalization as the resource, since the
                // comparison is by exact characters.
                const std::string normalized = HelperNormalizeUrl(entry.c_str());
                if (!normalized.empty() && resource.compare(0, normalized.size(), normalized) == 0)
                    allowed = true;
            }
        }
        if (allowed && listed)
        {
            const size_t slash = resource.find_last_of('/');
            const std::string folder =
                slash == std::string::npos ? std::string() : resource.substr(0, slash + 1);
            // Loaded once, so the null test and the call use the same pointer even if another
            // thread replaces it. While no validator is installed, listed resources are blocked.
            const HelperResourceValidator validator = g_validator.load();
            allowed = folder.size() >= 2 && folder.size() <= 254 && validator &&
                      validator(ValidatorFolder(folder).c_str());
        }
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        allowed = false;
    }
    TraceWrite("Helper - Access '%s' ... %s", shown, allowed ? "OK" : "BLOCKED");
    return allowed;
}

void HelperSetResourceValidator(HelperResourceValidator validator)
{
    g_validator.store(validator);
}

// ---- Texts ------------------------------------------------------------------------------------

void HelperExpandStringReferences(char* text)
{
    // The size that the caller's buffer must have, since the result may grow to 255 characters.
    // Longer input is cut to that length.
    constexpr size_t kSize = 256;
    if (!text)
        return;
    try
    {
        std::string out(text, strnlen(text, kSize - 1));
        size_t at = 0;
        while ((at = out.find('%', at)) != std::string::npos)
        {
            // Seven characters cover the percent sign and the word "string". In "%string100%" at
            // index 0 the digits start at 7, the closing sign is at 10, and all 11 characters are
            // replaced.
            size_t end = at + 7;
            if (out.size() < end || !EqualNoCase(std::string_view(out).substr(at + 1, 6), "string"))
            {
                ++at;
                continue;
            }
            while (end < out.size() && out[end] >= '0' && out[end] <= '9')
                ++end;
            const size_t digits = end - (at + 7);
            // Nine digits at most keep the number within 32 bits. A form that does not fit stays
            // as text, and the search goes on one character later, so its closing sign can still
            // open another reference.
            if (digits < 3 || digits > 9 || end >= out.size() || out[end] != '%')
            {
                ++at;
                continue;
            }
            const unsigned long id = std::strtoul(out.c_str() + at + 7, nullptr, 10);
            char value[kSize];
            if (!LanguageGetString(id, value, sizeof value))
            {
                ++at;
                continue;
            }
            // Ampersands mark the shortcut letter in menu and dialog texts and would show up in
            // running text.
            StrRemoveChars(value, "&");
            const size_t length = std::strlen(value);
            // Computes the length after the replacement; a value that would bring it to 256 or
            // more is not inserted and the reference stays visible.
            if (out.size() - (end + 1 - at) + length >= kSize)
            {
                ++at;
                continue;
            }
            out.replace(at, end + 1 - at, value);
            // Continues behind the inserted text, so a reference inside a value is not expanded; a
            // string that names itself would otherwise be expanded again and again.
            at += length;
        }
        std::memcpy(text, out.c_str(), out.size() + 1);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
}

// ---- Agent refresh ------------------------------------------------------------------------

void HelperSetAgentServices(const HelperAgentServices* services)
{
    std::lock_guard<std::mutex> hold(g_agentLock);
    // Starts from the defaults each time, so nothing of an earlier set remains: a null argument
    // removes the agent, and a null member falls back to its default.
    g_agent = HelperAgentServices{NoAgentRunning, NoAgentAnswer, NoAgentStart, NoAgentStop};
    if (services)
    {
        if (services->isRunning)
            g_agent.isRunning = services->isRunning;
        if (services->sendCommand)
            g_agent.sendCommand = services->sendCommand;
        if (services->start)
            g_agent.start = services->start;
        if (services->stop)
            g_agent.stop = services->stop;
    }
}

bool HelperAgentIsRunning()
{
    return Agent().isRunning();
}

int HelperAgentStart(uint32_t waitSteps)
{
    return Agent().start(waitSteps);
}

int HelperAgentStop()
{
    return Agent().stop();
}

// Passes the command to a running agent and returns its answer. With no agent running, the
// commands 0, 9 and 25 try to start one, which gives 1 or 0; for other commands the result is 0.
intptr_t HelperRefresh(uint32_t command)
{
    TraceWrite("Helper - Refresh ...");
    intptr_t result = 0;
    try
    {
        bool refresh = true;
        char program[kHelperMaxPath] = "";
        const bool haveProgram = HelperCallingProgramPath(program, sizeof program);
        {
            // An unreadable, empty or "0" setting leaves the refresh on, and "1" turns it off for
            // all programs. Any other value is a process list, which turns it off only for a
            // calling program that matches.
            CConfig config;
            char skip[helper_settings::kCspSkipRefresh.room] = "";
            if (config.OpenGlobal(0) == CKR_OK &&
                config.GetString(helper_settings::kCspSkipRefresh.section,
                                 helper_settings::kCspSkipRefresh.key, skip, sizeof skip, false) == CKR_OK &&
                skip[0] && std::strcmp(skip, "0") != 0)
                refresh =
                    std::strcmp(skip, "1") != 0 && !(haveProgram && HelperMatchProcessList(program, skip));
        }
        if (refresh)
        {
            // One copy serves the test and the call, so both belong to the same set even if the
            // services are replaced meanwhile.
            const HelperAgentServices agent = Agent();
            if (agent.isRunning())
            {
                // Command 0 is sent as 9.
                const uint32_t sent = command ? command : 9;
                TraceWrite("Helper - Send message %d", static_cast<int>(sent));
                result = agent.sendCommand(sent);
            }
            else if (command == 0 || command == 9 || command == 25)
            {
                // With an unknown calling program is64 is false, and HelperMapX86Path alone
                // decides whether the agent is started.
                const bool is64 = haveProgram && HelperGetBinaryType(program);
                if (is64 || !HelperMapX86Path(nullptr, 0))
                {
                    TraceWrite("Helper - Start service");
                    result = agent.start(10) != -1;
                }
                else
                    TraceWrite("Helper - Will not start service");
            }
        }
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        result = 0;
    }
    TraceWrite("Helper - Refresh ... %s", result ? "TRUE" : "FALSE");
    return result;
}

// ---- Users and sessions -------------------------------------------------------------------

bool HelperIsSystemUser(char* buffer, size_t size)
{
    char name[256] = "";
    HelperGetUserPrincipalName(name, sizeof name);
    // The name is handed out whatever the answer; StrCopyN takes a character count, so one byte is
    // kept for the zero.
    if (buffer && size)
        StrCopyN(buffer, name, size - 1);
    // Only the first six characters are compared, so "system@host" is accepted as well.
    return StrCompareNoCaseN(name, "SYSTEM", 6) == 0;
}

// Keeps a list of running process ids for each slot in the local configuration. Every call also
// tidies it: with "100;200;" stored, 200 ended and 300 reported, the new value is "100;300;". Slot
// 0 and processes that are not running are ignored.
void HelperRecordSslSession(uint32_t slot, uint32_t processId)
{
    if (slot == 0 || !HelperIsProcessRunning(processId))
        return;
    try
    {
        CConfig config;
        if (config.OpenLocal(1, false) != CKR_OK)
            return;
        char key[32];
        std::snprintf(key, sizeof key, "slot%u", slot);
        char stored[1024] = "";
        if (config.GetString(helper_settings::kSslSessionsSection, key, stored, sizeof stored, false) !=
            CKR_OK)
            stored[0] = 0;
        std::string list;
        bool present = false;
        std::string_view rest(stored);
        while (!rest.empty())
        {
            const size_t semicolon = rest.find(';');
            const std::string item(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            char* end = nullptr;
            const unsigned long id = std::strtoul(item.c_str(), &end, 10);
            // *end is not zero when something follows the digits, so "12a" is dropped. The upper
            // bound also keeps the cast to pid_t from turning negative.
            if (item.empty() || *end || id == 0 || id > 0x7FFFFFFFul || !ProcessIsRunning(pid_t(id)))
                continue;
            const std::string entry = item + ";";
            // The list stays below 256 characters; an entry that would reach this is left out,
            // while a shorter one after it may still fit.
            if (list.size() + entry.size() >= 256)
                continue;
            list += entry;
            present = present || id == processId;
        }
        const std::string own = std::to_string(processId) + ";";
        if (!present && list.size() + own.size() < 256)
            list += own;
        config.SetString(helper_settings::kSslSessionsSection, key, list.c_str(), false);
        config.Save();
        config.Close(true);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
}

// ---- Clipboard ------------------------------------------------------------------------------

bool HelperSetClipboardText(const char* text)
{
    if (!text)
        return false;
    try
    {
        if (!UiClipboardOpen())
            return false;
        // The local code page is UTF-8 here: the text is placed as it is.
        const bool placed = UiClipboardEmpty() && UiClipboardSetText(text);
        // The outcome is kept in placed, so the clipboard is closed after a failed step too.
        UiClipboardClose();
        return placed;
    }
    catch (...)
    {
        UiClipboardClose();
        return false;
    }
}

// On success the caller owns a malloc block and releases it with free(). The pointer is set to
// null first and filled only after the copy is complete, so every later failure leaves it null.
bool HelperGetClipboardText(char** text)
{
    if (!text)
        return false;
    *text = nullptr;
    try
    {
        UiClipboardOpen();
        std::string value;
        const bool read = UiClipboardGetText(value);
        UiClipboardClose();
        if (!read)
            return false;
        char* copy = static_cast<char*>(std::malloc(value.size() + 1));
        if (!copy)
            return false;
        std::memcpy(copy, value.c_str(), value.size() + 1);
        *text = copy;
        return true;
    }
    catch (...)
    {
        UiClipboardClose();
        return false;
    }
}

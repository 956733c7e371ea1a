// The commands of [TaskbarEvent Insert] and [TaskbarEvent Remove].  The
// variables come from the card and the reader (label, serial number, slot
// description), so they are filled inside the words of a command after it
// was split: a value can add no word, option or second command, and
// programs start without a shell with each word as one argument.
#include "agent/EntryAdmin.h"
#include "agent/TokenEvent.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandTemplate.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProcessHelper.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/Workstation.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "platform/AgentWindow.h"
#include "platform/Process.h"
#include "platform/Ui.h"
#include "platform/UiDialog.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <strings.h>
#include <thread>

namespace
{

constexpr size_t kCommandSize = 260;

// The record of the event whose commands run on this thread.
thread_local const TokenEventRecord* t_event = nullptr;
// Bounds the close rounds as well as the polls for a process to end; with kCloseWait, 30 polls
// take about 3 seconds.
constexpr int kCloseAttempts = 30;
constexpr auto kCloseWait = std::chrono::milliseconds(99);

std::vector<CommandVariable> Variables(const TokenEventRecord& record)
{
    char language[65] = {};
    if (LanguageGetName(language, sizeof language) && language[0])
        PercentEncodeInPlace(language, sizeof language);
    return {{"%SLOTID%", std::to_string(record.slotId)},
            {"%SLOT%", record.description},
            {"%TOKEN%", record.label},
            {"%NUMBER%", record.serialNumber},
            {"%LANGUAGE%", language}};
}

// The rest after the verb when the command begins with it (letter case
// ignored); null otherwise.
const char* AfterVerb(const char* command, const char* verb)
{
    // Verbs are passed with their closing blank, so "open a.txt" gives "a.txt" and "opening" does
    // not match.
    const size_t length = std::strlen(verb);
    return strncasecmp(command, verb, length) == 0 ? command + length : nullptr;
}

std::string ExpandEnvironment(std::string text)
{
    char buffer[kCommandSize + 1] = {};
    if (text.size() < sizeof buffer)
    {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        if (StrExpandEnvironment(buffer, sizeof buffer))
            text = buffer;
    }
    return text;
}

bool TokenEventEndProcess(uint32_t processId)
{
    TraceWrite("TokenEvent - End process %d", static_cast<int>(processId));
    // Id 0 is refused because kill would then signal the agent's whole process group. SIGKILL
    // cannot be caught, so the process gets no chance to clean up.
    return processId && ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

bool TokenEventStartApplication(const TokenEventRecord& record, const char* rest)
{
    const std::vector<std::string> words =
        HelperCommandWordTexts(HelperFillCommandWords(rest, Variables(record)));
    if (words.empty() || words[0].empty())
        return false;
    const std::string program = ProcessFindProgram(words[0].c_str());
    if (program.empty())
    {
        TraceWrite("TokenEvent - Program '%s' not found", words[0].c_str());
        return false;
    }
    // The first word is the program and is left out of the arguments. The result tells whether the
    // start worked, not how the program ended.
    return ProcessStartDetached(program.c_str(), std::vector<std::string>(words.begin() + 1, words.end()));
}

bool TokenEventOpenFile(const TokenEventRecord& record, const char* rest, bool show)
{
    const std::string file = ExpandEnvironment(TokenEventExpand(record, rest));
    // Only show differs between the "open" and "script" verbs. The outcome is not examined, so the
    // commands after it still run.
    HelperViewFile(nullptr, file.c_str(), false, show);
    return true;
}

// Handed to the enumeration callbacks as an intptr_t, so it has to live until UiEnumWindows
// returns. A found of 0 means no match.
struct CloseSearch
{
    std::string className;
    std::string title;
    bool classMode = false;
    UiWindow found = 0;
};

// The title matches as a part of the window text, with letter case; the class has to match whole,
// without case. With an empty title the class alone decides in class mode.
bool Matches(UiWindow window, const CloseSearch& search)
{
    char text[256] = {};
    UiGetWindowText(window, text, sizeof text);
    if (!std::strstr(text, search.title.c_str()))
        return false;
    if (!search.classMode)
        return true;
    char name[256] = {};
    UiGetClassName(window, name, sizeof name);
    return strcasecmp(name, search.className.c_str()) == 0;
}

bool FindChild(UiWindow window, intptr_t parameter)
{
    auto* search = reinterpret_cast<CloseSearch*>(parameter);
    if (!Matches(window, *search))
        return true;
    search->found = window;
    return false;
}

bool FindTop(UiWindow window, intptr_t parameter)
{
    auto* search = reinterpret_cast<CloseSearch*>(parameter);
    if (Matches(window, *search))
    {
        search->found = window;
        return false;
    }
    if (search->classMode)
        UiEnumChildWindows(window, &FindChild, parameter);
    return search->found == 0;
}

// Windows of the UI layer by title, or "class <class> <title>" (class mode;
// the agent's named windows count as windows of their name's class).
bool TokenEventCloseWindow(const TokenEventRecord& record, const char* rest)
{
    CloseSearch search;
    const std::string text = TokenEventExpand(record, rest);
    const char* blank = nullptr;
    // "class Foo My Title" gives class "Foo" and title "My Title", and "class Foo " an empty
    // title. Without a second blank, or with a class of 64 characters or more, the whole text is
    // taken as a title.
    if (strncasecmp(text.c_str(), "class ", 6) == 0 && (blank = std::strchr(text.c_str() + 6, ' ')) &&
        blank - (text.c_str() + 6) < 64)
    {
        search.classMode = true;
        search.className.assign(text.c_str() + 6, blank);
        search.title = blank + 1;
    }
    else
        search.title = text;
    // Each round searches afresh and closes one window, so several matching windows go one after
    // another until none is left. No match in the first round is a success as well.
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt)
    {
        search.found = 0;
        UiEnumWindows(&FindTop, reinterpret_cast<intptr_t>(&search));
        if (search.found)
        {
            TraceWrite("TokenEvent - Close window");
            uint32_t processId = 0;
            UiGetWindowProcessId(search.found, &processId);
            UiPostMessage(search.found, WM_CLOSE, 0, 0);
            // A process still running about 3 seconds after the close message is ended by force.
            // Class mode only posts the message, and the agent's own process is left out.
            if (!search.classMode && processId && processId != static_cast<uint32_t>(ProcessCurrentId()))
            {
                int polls = 0;
                while (HelperIsProcessRunning(processId) && polls++ < kCloseAttempts)
                    std::this_thread::sleep_for(kCloseWait);
                if (HelperIsProcessRunning(processId))
                    TokenEventEndProcess(processId);
            }
        }
        else if (search.classMode && search.title.empty() && AgentWindowExists(search.className.c_str()))
        {
            TraceWrite("TokenEvent - Close window");
            AgentWindowPost(search.className.c_str(), WM_CLOSE, 0, 0);
        }
        else
            return true;
        std::this_thread::sleep_for(kCloseWait);
    }
    // Giving up still returns true, so the remaining commands of the event run.
    TraceWrite("TokenEvent - Window still open after %d attempts", kCloseAttempts);
    return true;
}

bool TokenEventKill(const TokenEventRecord& record, const char* rest)
{
    const std::string name = ExpandEnvironment(TokenEventExpand(record, rest));
    if (name.empty())
        return true;
    std::set<uint32_t> ended;
    // Each search gives one id, so the loop repeats until the name is no longer found. The wait of
    // up to 30 times 10 ms lets an ended process leave the list before the next search.
    for (uint32_t id; (id = HelperFindProcess(name.c_str())) != 0;)
    {
        // An ended child of this process stays listed until it is reaped.
        if (ended.count(id) || !TokenEventEndProcess(id))
            break;
        ended.insert(id);
        for (int polls = 0; HelperIsProcessRunning(id) && polls < kCloseAttempts; ++polls)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool TokenEventLock(const char* rest)
{
    if (HelperIsWorkstationLocked(false))
    {
        TraceWrite("TokenEvent - Workstation already locked");
        return true;
    }
    if (std::strstr(rest, "-active"))
    {
        // Whether the logon token was taken out is not known here yet: it
        // counts as present, so nothing is locked.
        TraceWrite("TokenEvent - Logon token counted as present, nothing locked");
        return true;
    }
    // A failed lock returns false and so stops the commands that follow in TokenEventRun.
    return HelperLockWorkstation();
}

bool TokenEventSelf(const TokenEventRecord& record, const char* rest)
{
    std::string line;
    if (!HelperJoinAdminCommand(HelperFillCommandWords(rest, Variables(record)), line))
    {
        TraceWrite("TokenEvent - Command refused: a value reads as an option");
        return false;
    }
    // EntryAdmin takes one line, hence the joining of the filled words above. It runs on this
    // thread, and its result is not used.
    EntryAdmin(nullptr, nullptr, line.c_str(), 0);
    return true;
}

} // namespace

std::string TokenEventExpand(const TokenEventRecord& record, const char* command)
{
    return HelperFillPlaceholders(command ? command : "", Variables(record));
}

bool TokenEventExecute(const TokenEventRecord& record, const char* command)
{
    if (!command)
        return false;
    // The expanded text serves the trace alone; the verbs below get the unexpanded rest and fill
    // it themselves.
    TraceWrite("TokenEvent - Execute command: %s", TokenEventExpand(record, command).c_str());
    const char* rest = nullptr;
    if ((rest = AfterVerb(command, "parallel ")))
    {
        try
        {
            // The thread gets copies of the record and the text, because the caller's may be gone
            // before it runs. True means only that it started. t_event is thread_local and starts
            // as null there, so TokenEventKnownSerial does not see this event.
            std::thread([record, copy = std::string(rest)] { TokenEventExecute(record, copy.c_str()); })
                .detach();
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    if ((rest = AfterVerb(command, "application ")))
        return TokenEventStartApplication(record, rest);
    if ((rest = AfterVerb(command, "script ")))
        return TokenEventOpenFile(record, rest, false);
    if ((rest = AfterVerb(command, "open ")))
        return TokenEventOpenFile(record, rest, true);
    if ((rest = AfterVerb(command, "close ")))
        return TokenEventCloseWindow(record, rest);
    if ((rest = AfterVerb(command, "kill ")))
        return TokenEventKill(record, rest);
    // A bare "lock" has no closing blank, so AfterVerb misses it and rest is null; it runs with
    // empty options.
    if ((rest = AfterVerb(command, "lock ")) || strcasecmp(command, "lock") == 0)
        return TokenEventLock(rest ? rest : "");
    if ((rest = AfterVerb(command, "self ")))
        return TokenEventSelf(record, rest);
    return false;
}

void TokenEventRun(const char* prefix, const TokenEventRecord& record)
{
    if (!prefix)
        return;
    TraceWrite("TokenEvent - '%s' event %s '%s'", prefix, record.present ? "INSERT" : "REMOVE",
               record.description);
    // Both suffixes have 7 characters, so a prefix of 56 gives a section name of 63 and passes,
    // while 57 is refused.
    if (std::strlen(prefix) + 7 >= 64)
        return;
    const std::string section = std::string(prefix) + (record.present ? " Insert" : " Remove");
    // All commands are read before the first one runs, so the configuration is closed by then and
    // a command that edits it does not alter this run. Keys 1, 2 and 4 give two commands, as the
    // gap at 3 ends the reading.
    std::vector<std::string> commands;
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
        for (int key = 1; key <= 100; ++key)
        {
            char command[kCommandSize + 1] = {};
            if (config.GetString(section.c_str(), std::to_string(key).c_str(), command, sizeof command,
                                 false) != CKR_OK ||
                !command[0])
                break;
            commands.push_back(command);
        }
    config.Close(true);
    // Should a command lead to another TokenEventRun on this thread, the outer event is put back
    // when that one ends. The pointer must not outlast the caller's record.
    const TokenEventRecord* outer = t_event;
    t_event = &record;
    for (const std::string& command : commands)
        if (!TokenEventExecute(record, command.c_str()))
            break;
    t_event = outer;
}

// serial is written only when the answer is true. A record without a serial number gives false.
bool TokenEventKnownSerial(uint64_t slotId, std::string& serial)
{
    if (!t_event || t_event->slotId != slotId || !t_event->serialNumber[0])
        return false;
    serial = t_event->serialNumber;
    return true;
}

// The update checks of an installed system: the check itself, its
// schedule, results and action, the monitor and the "-update" command.
#include "agent/Update.h"

#include "agent/EntryAdmin.h"
#include "client/update/UpdatePaths.h"
#include "der/crypto/Random.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigLang.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CommandTemplate.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Net.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TimeText.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>

namespace
{

// Runs update checks on an installed system: it downloads an XML description, verifies it, starts
// the configured action and records when the next check is due. The local configuration is the
// shared state: a check writes TimeLast and TimeNext there, and the waiting loop reads TimeNext
// back, so a time changed elsewhere takes effect. UpdateWaitNext blocks until a check is due,
// Monitor alternates it with UpdateCheckNow, and UpdateCommand maps command lines onto these
// calls. Clock, sleep and dialog go through replaceable hooks. The stop flag ends the waits and
// stays set until UpdateResetStop.
constexpr const char* kSection = "Install Update";
// The waits test the stop flag and the clock between sleeps, so this step bounds how late a stop
// request is noticed.
constexpr uint32_t kStepMilliseconds = 999;

std::mutex g_hooksMutex;
// Empty members stand for the defaults, which Hooks() fills into its copy and not here.
UpdateHooks g_hooks;
// Set by the SIGTERM handler (a lock-free atomic is safe there) and read by
// the waiting thread.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

// Returns a copy, so the hooks run without the mutex held and a dialog that stays open does not
// block UpdateSetHooks.
UpdateHooks Hooks()
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    UpdateHooks hooks = g_hooks;
    if (!hooks.now)
        hooks.now = [] { return std::time(nullptr); };
    if (!hooks.sleep)
        hooks.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!hooks.dialog)
        hooks.dialog = [](const char* url)
        {
            // The update dialog comes with the dialogs; until then the URL is
            // traced and the dialog counts as not ended with OK.
            TraceWrite("Update - Dialog not available for '%s'", url);
            // False makes DialogAsAction fail, so a check that ends here is counted under code 3.
            return false;
        };
    return hooks;
}

// A value of the local (user) configuration; empty when absent.
std::string LocalValue(const char* section, const char* key)
{
    CConfig config;
    // Zeroed because a failed open returns this buffer as it is, which gives the empty value.
    char buffer[256] = {};
    if (config.OpenLocal(0, false) == CKR_OK)
        config.GetString(section, key, buffer, sizeof buffer, false);
    config.Close(true);
    return buffer;
}

// The time stamp of a time: local time, as HelperTimeStamp writes it.
std::string StampOf(time_t value)
{
    char buffer[20] = {};
    // The helper takes an offset from the current time, not a time: a value one hour ahead is
    // passed as 3600.
    if (!HelperTimeStamp(buffer, static_cast<int64_t>(value - std::time(nullptr)), false))
        return {};
    return buffer;
}

// Sleeps up to the given seconds in steps; false when stopped.
bool SleepSeconds(const UpdateHooks& hooks, uint64_t seconds)
{
    // The end is fixed once by the clock, so steps that run long do not add up. With 0 seconds the
    // loop is skipped and only the stop flag decides the result.
    const time_t end = hooks.now() + static_cast<time_t>(seconds);
    while (!g_stop && hooks.now() < end)
        hooks.sleep(kStepMilliseconds);
    return !g_stop;
}

// Tests existence only; UpdateIsRequired verifies the content itself before relying on it. The
// caller gets the path in its buffer as well.
bool DescriptionPresent(char* path, size_t size)
{
    return UpdateGetXmlPath(path, size) && HelperFileExists(path);
}

// The update dialog on the description or the check URL: false without a
// URL; *ok tells whether it ended with OK.
bool ShowDialog(bool search, bool* ok)
{
    char path[kUpdatePathSize];
    char url[kUpdateUrlSize + 8] = {};
    *ok = false;
    if (!search && DescriptionPresent(path, sizeof path))
        std::snprintf(url, sizeof url, "file:///%s", path[0] == '/' ? path + 1 : path);
    else if (!UpdateGetPackageUrl(url, sizeof url))
        return false;
    *ok = Hooks().dialog(url);
    return true;
}

// The dialog in place of a missing action: it succeeds only when it ended
// with OK, and the check counts the failure once.
bool DialogAsAction()
{
    bool ok = false;
    return ShowDialog(false, &ok) && ok;
}

} // namespace

// Null brings the defaults back. A wait already running keeps the copy it took at its start.
void UpdateSetHooks(const UpdateHooks* hooks)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = hooks ? *hooks : UpdateHooks{};
}

// The waits do not clear the flag themselves: after a SIGTERM, UpdateWaitNext keeps returning
// false until this is called.
void UpdateResetStop()
{
    g_stop = false;
}

// Reads a link template from the global configuration and fills its placeholders. On failure a
// given buffer holds an empty string, never a cut link. <version> and <package> stay in the text
// when their value cannot be read.
bool UpdateGetLink(const char* section, const char* key, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    std::string link;
    if (!ConfigReadGlobalValue(section, key, link) || link.empty())
        return false;
    std::string version, package;
    if (ConfigReadGlobalValue("Install", "Version", version))
        UpdateReplaceAll(link, "<version>", version);
    if (ConfigReadGlobalValue("Install", "Build", package))
    {
        // The text grows inside its own buffer, so nine bytes are reserved per character plus the
        // terminator: a build name of 10 characters gets 91.
        std::vector<char> encoded(package.size() * 9 + 1);
        std::memcpy(encoded.data(), package.c_str(), package.size() + 1);
        if (PercentEncodeInPlace(encoded.data(), encoded.size()))
            UpdateReplaceAll(link, "<package>", encoded.data());
    }
    char language[16] = {};
    if (ConfigGetLanguageCode(language, sizeof language) && language[0])
        UpdateReplaceAll(link, "<language>", language);
    else
        UpdateReplaceAll(link, "<language>", "en");
    // Each occurrence gets its own 8 random bytes as 16 hex digits, which is why UpdateReplaceAll
    // is not used. If no random bytes can be had, the remaining placeholders stay and the link is
    // still returned.
    while (link.find("<nonce>") != std::string::npos)
    {
        uint8_t random[8];
        char hex[17] = {};
        if (RandomGenerate(random, sizeof random) != CKR_OK ||
            HexEncode(random, sizeof random, hex, sizeof hex) < 0)
            break;
        link.replace(link.find("<nonce>"), 7, hex);
    }
    // The terminator needs a byte too, so a link of exactly size characters is refused.
    if (link.size() >= size)
        return false;
    std::memcpy(buffer, link.c_str(), link.size() + 1);
    return true;
}

bool UpdateGetPackageUrl(char* buffer, size_t size)
{
    const bool found = UpdateGetLink(kSection, "LinkCheck", buffer, size);
    TraceWrite("Update - Package URL: '%s'", found ? buffer : "");
    return found;
}

bool UpdateGetXmlPath(char* buffer, size_t size)
{
    char folder[kUpdatePathSize];
    if (!buffer || size == 0 || !UpdateGetFolder(folder, sizeof folder))
        return false;
    const int n = std::snprintf(buffer, size, "%s~%supdate.xml", folder, ProductIdentityPrefix());
    // snprintf returns the length the whole path needs, so a result of size or more means the path
    // was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

// Keeps four counters as "a;b;c;d", one per code: 0 for a successful action, 1 for a failed
// download, 2 for a failed verification, 3 for a failed action or dialog. Higher codes are only
// traced. Missing fields count as zero, so code 3 turns "4;0;1" into "4;0;1;1".
void UpdateCountResult(uint32_t code)
{
    TraceWrite("Update - Result %u", code);
    if (code > 3)
        return;
    const std::string old = LocalValue(kSection, "Result");
    unsigned long counters[4] = {};
    const char* p = old.c_str();
    for (int i = 0; i < 4 && *p; ++i)
    {
        counters[i] = std::strtoul(p, nullptr, 10);
        p = std::strchr(p, ';');
        if (!p)
            break;
        ++p;
    }
    ++counters[code];
    char text[96];
    std::snprintf(text, sizeof text, "%lu;%lu;%lu;%lu", counters[0], counters[1], counters[2], counters[3]);
    ConfigSetLocalString(kSection, "Result", text);
}

bool UpdateSetTimeNext(const char* section, uint32_t minutes)
{
    // The minutes are widened before the multiplication, so a large count does not wrap in 32
    // bits.
    const std::string stamp = StampOf(Hooks().now() + static_cast<time_t>(minutes) * 60);
    return !stamp.empty() && ConfigSetLocalString(section, "TimeNext", stamp.c_str()) == CKR_OK;
}

void UpdateSetTimeNextDefault()
{
    char mode[32];
    uint32_t a = 0;
    // The first number of the mode counts days: 7 gives 10080 minutes. Without a usable mode
    // TimeNext is left alone, which Monitor has to allow for.
    if (UpdateGetMode(nullptr, mode, sizeof mode) && UpdateParseMode(mode, &a, nullptr, nullptr, nullptr))
        UpdateSetTimeNext(kSection, a * 1440);
}

void UpdateMarkChecked()
{
    ConfigSetLocalString(kSection, "TimeLast", StampOf(Hooks().now()).c_str());
    UpdateSetTimeNextDefault();
}

bool UpdateGetTimeNext(time_t* value)
{
    const std::string stamp = LocalValue(kSection, "TimeNext");
    return !stamp.empty() && HelperParseGeneralizedTime(stamp.c_str(), value);
}

// True only when the action succeeded. A missing URL or path is not counted as a result, but still
// leads to the message.
bool UpdateCheckNow(bool showMessage)
{
    char url[kUpdateUrlSize];
    char path[kUpdatePathSize];
    if (UpdateGetPackageUrl(url, sizeof url) && UpdateGetXmlPath(path, sizeof path))
    {
        // Removed first, so that after a failed download neither the dialog nor UpdateIsRequired
        // works with the previous description.
        HelperRemoveFile(path);
        const bool downloaded =
            NetDownload(nullptr, url, path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Rescheduled before the outcome is looked at, so a failed download or a bad description
        // also waits for the next regular date.
        UpdateMarkChecked();
        uint32_t code = 1;
        if (downloaded)
        {
            UpdateInfo info = {};
            code = 2;
            if (UpdateVerifyXmlFile(path, &info))
            {
                if (UpdateRunAction(&info))
                {
                    UpdateCountResult(0);
                    return true;
                }
                code = 3;
            }
        }
        UpdateCountResult(code);
    }
    if (showMessage)
        MessageBoxInformationId(0, 2108);
    return false;
}

// The configured action name is itself the key of the command in "Links Action". A name or command
// that is absent, empty or too long leads to the dialog instead.
bool UpdateRunAction(UpdateInfo* info)
{
    std::string action, command;
    if (!ConfigReadGlobalValue(kSection, "Action", action) || action.empty() || action.size() > 63 ||
        !ConfigReadGlobalValue("Links Action", action.c_str(), command) || command.empty() ||
        command.size() > 2599)
        return DialogAsAction();

    std::string postpone;
    char mode[32];
    if (UpdateGetMode(info, mode, sizeof mode))
    {
        const std::string text = mode;
        uint32_t c = 0;
        // The third number of the mode is in days and is handed on in minutes: 3 becomes "4320". A
        // mode that does not parse is passed as its own text.
        postpone =
            UpdateParseMode(mode, nullptr, nullptr, &c, nullptr) ? std::to_string(uint64_t{c} * 1440) : text;
    }
    // No name is the beginning of another, so the order of the table does not affect which one
    // matches.
    const struct
    {
        const char* name;
        std::string value;
    } kValues[] = {{"<postpone>", postpone},      {"<id>", info->Id},
                   {"<title>", info->InfoTitle},  {"<subtitle>", info->InfoSubTitle},
                   {"<text>", info->InfoText},    {"<image>", info->InfoImage},
                   {"<button>", info->InfoButton}};
    // Each placeholder is filled inside its word, in one pass: a value is
    // never scanned again, and can add no word or option of its own.
    std::vector<CommandWord> words;
    // The command is split before the values go in, so "-t=<title>" with the title "A b" stays the
    // single word "-t=A b".
    for (const std::string& word : HelperSplitCommandLine(command.c_str()))
    {
        CommandWord filled;
        for (size_t at = 0; at < word.size();)
        {
            bool replaced = false;
            for (const auto& value : kValues)
                if (word.compare(at, std::strlen(value.name), value.name) == 0)
                {
                    filled.text += value.value;
                    filled.filled = true;
                    at += std::strlen(value.name);
                    replaced = true;
                    break;
                }
            if (!replaced)
                filled.text += word[at++];
        }
        words.push_back(filled);
    }
    std::string line;
    // A refusal is a failed action and does not fall back to the dialog; UpdateCheckNow counts it
    // under code 3.
    if (!HelperJoinAdminCommand(words, line))
    {
        TraceWrite("Update - Action '%s' refused: a value reads as an option", action.c_str());
        return false;
    }
    if (line.empty())
        return DialogAsAction();
    TraceWrite("Update - Action '%s'", action.c_str());
    return EntryAdmin(nullptr, nullptr, line.c_str(), 0) == 0;
}

// The result tells whether there was a URL to show, not how the dialog ended. The counting sits
// here and not in ShowDialog, which DialogAsAction shares, or a check would count one failure
// twice.
bool UpdateShowDialog(bool search)
{
    bool ok = false;
    if (!ShowDialog(search, &ok))
        return false;
    if (!ok)
        UpdateCountResult(3);
    return true;
}

bool UpdateIsRequired()
{
    bool required = false;
    const std::string upgrade = LocalValue("Temp", "UpgradeRequired");
    char path[kUpdatePathSize];
    // A stored value takes precedence over the description. Its lowest character bit decides: "1"
    // is 0x31 and means required, "0" is 0x30 and does not.
    if (!upgrade.empty())
        required = static_cast<unsigned char>(upgrade[0]) & 1;
    else if (DescriptionPresent(path, sizeof path))
    {
        UpdateInfo info = {};
        char mode[32];
        uint32_t d = 0;
        // Verification comes first because it fills the record from which the mode is taken. Only
        // bit 0 of the fourth number counts: 3 is required, 2 is not.
        required = UpdateVerifyXmlFile(path, &info) && UpdateGetMode(&info, mode, sizeof mode) &&
                   UpdateParseMode(mode, nullptr, nullptr, nullptr, &d) && (d & 1);
    }
    if (required)
        TraceWrite("Update - Required software update is available");
    return required;
}

// The caller provides 16, 16 and 32 bytes. Longer values are cut and missing ones become empty
// strings.
bool UpdateGetState(char* timeLast, char* packageLast, char* mode)
{
    std::snprintf(timeLast, 16, "%s", LocalValue(kSection, "TimeLast").c_str());
    std::string last;
    ConfigReadGlobalValue(kSection, "PackageLast", last);
    std::snprintf(packageLast, 16, "%s", last.c_str());
    if (!UpdateGetMode(nullptr, mode, 32))
        mode[0] = 0;
    return true;
}

// Does nothing but set the flag, since tracing is not allowed in a signal handler; UpdateWaitNext
// traces the stop afterwards.
void UpdateOnTerminate(int)
{
    g_stop = true;
}

// True when a check is due; false after a stop or when no next time can be established.
bool UpdateWaitNext()
{
    const UpdateHooks hooks = Hooks();
    bool result = false;
    for (;;)
    {
        time_t next = 0;
        if (!UpdateGetTimeNext(&next))
        {
            // Without a schedule the wait starts from now plus the configured days. If that cannot
            // be stored and read back either, waiting has no end time and fails.
            UpdateSetTimeNextDefault();
            if (!UpdateGetTimeNext(&next))
                break;
        }
        const std::string stamp = LocalValue(kSection, "TimeNext");
        // The handler stays installed after the wait, so a SIGTERM during a check ends the
        // following wait.
        std::signal(SIGTERM, UpdateOnTerminate);
        TraceWrite("Update - Wait next update until '%s'", stamp.c_str());
        while (!g_stop && hooks.now() < next)
            hooks.sleep(kStepMilliseconds);
        if (g_stop)
            break;
        char mode[32];
        uint32_t b = 0;
        // Adds a random delay below b minutes, so systems with the same schedule do not all ask at
        // once: 30 gives 0 to 1799 seconds. Zero must be skipped, as it would be the divisor.
        if (UpdateGetMode(nullptr, mode, sizeof mode) &&
            UpdateParseMode(mode, nullptr, &b, nullptr, nullptr) && b)
        {
            uint64_t random = 0;
            RandomGenerate(reinterpret_cast<uint8_t*>(&random), sizeof random);
            if (!SleepSeconds(hooks, random % (uint64_t{b} * 60)))
                break;
        }
        // The time may have been moved during the wait, for example by a check in another process.
        // A new stamp starts another round; the same or a removed one means the check is due.
        const std::string again = LocalValue(kSection, "TimeNext");
        if (again.empty() || again == stamp)
        {
            result = true;
            break;
        }
    }
    if (g_stop)
        TraceWrite("Update - Terminate signal");
    TraceWrite("Update - Wait next update %s", result ? "OK" : "FAILED");
    return result;
}

namespace
{

void Monitor()
{
    while (UpdateWaitNext())
    {
        if (UpdateCheckNow(false))
        {
            // After a successful action the monitoring goes on in a newly started command, and
            // this loop ends so that two do not run side by side.
            HelperRunAdminCommand("-update monitor", true);
            return;
        }
        // Without a usable mode the check leaves TimeNext where it was: the
        // next check waits at least the minimum all the same.
        time_t next = 0;
        // A time in the past would make UpdateWaitNext return without waiting, and the loop would
        // send one request after another.
        if (!UpdateGetTimeNext(&next) || next <= Hooks().now())
            UpdateSetTimeNext(kSection, kUpdateMinimumRetryMinutes);
    }
}

bool HasPrefix(const char* line, const char* prefix)
{
    return strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

} // namespace

int UpdateCommand(const char* commandLine)
{
    if (!commandLine)
        return 0;
    // These prefixes end in a space, so the text after them starts at the options. The result of
    // the command is dropped: UpdateCommand returns 0 whatever the outcome.
    static constexpr struct
    {
        const char* prefix;
        bool (*run)(const char* options);
    } kPublisher[] = {{"-update create ", UpdateCreate},
                      {"-update sign ", UpdateSign},
                      {"-update verify ", UpdateVerifyCommand}};
    for (const auto& command : kPublisher)
        if (HasPrefix(commandLine, command.prefix))
        {
            command.run(commandLine + std::strlen(command.prefix));
            return 0;
        }
    if (HasPrefix(commandLine, "-update monitor"))
        Monitor();
    else if (HasPrefix(commandLine, "-update check"))
        UpdateCheckNow(true);
    else if (HasPrefix(commandLine, "-update search"))
        UpdateShowDialog(true);
    else if (HasPrefix(commandLine, "-update open"))
        UpdateShowDialog(false);
    return 0;
}

/*
 * Runs a dialog command outside the calling code and waits a limited time for it.
 * DlgRunInNewProcess builds the command text once, then either gives it to this process's
 * dispatcher for the agent or starts the program with its words, passing wall and window geometry
 * as environment variables. EndedWithin polls the child; a child that outlives the wait is left to
 * a detached thread. The exit code of a started program is not looked at, so success means that it
 * ended in time.
 */
#include "dialogs/DlgNewProcess.h"

#include "dialogs/DlgSecureDesktop.h"
#include "dialogs/PinPathSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/Process.h"
#include "platform/UiDialog.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{

// Replaces a time-out of 0 both in the command text and in the polling, so the two agree.
constexpr uint32_t kDefaultTimeoutSeconds = 600;
// More waiting for a process on a secure desktop.
constexpr uint32_t kSecureDesktopExtraSeconds = 2;
constexpr std::chrono::milliseconds kPollInterval{999};
// Border added around the requested window size on each side.
constexpr int32_t kWindowBorder = 3;
constexpr size_t kEventNameMax = 99;
constexpr char kInternalEventName[] = "INTERNAL";

// Polls the child: true as soon as it has ended, false after the rounds.
bool EndedWithin(pid_t pid, uint32_t rounds)
{
    // The child is checked before the first sleep and again after the last. With 600 rounds that
    // is 601 checks and 600 sleeps of 999 ms, about 599.4 seconds.
    for (uint32_t round = 0;; ++round)
    {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as ended. Zero means
        // that it still runs, and polling goes on.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (round == rounds)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace

bool DlgHasInternalEvent()
{
    CConfig config;
    const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
    const std::string list = settings.Text(pin_path_settings::kEventList);
    size_t begin = 0;
    // An empty list, or the end after a closing ';', gives one empty name, which does not match;
    // begin then passes the size and the loop ends.
    while (begin <= list.size())
    {
        size_t end = list.find(';', begin);
        if (end == std::string::npos)
            end = list.size();
        const std::string name = list.substr(begin, std::min(end - begin, kEventNameMax));
        if (StrCompareNoCase(name.c_str(), kInternalEventName) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

std::string DlgNewProcessText(const char* arguments, uint32_t timeoutSeconds, const char* localConfigPath)
{
    std::string text = arguments ? arguments : "";
    text += " -timeout " + std::to_string(timeoutSeconds ? timeoutSeconds : kDefaultTimeoutSeconds);
    // The quotes keep a path with blanks in one word when the text is split into arguments.
    text += " -config \"";
    text += localConfigPath ? localConfigPath : "";
    text += "\"";
    return text;
}

std::string DlgNewProcessGeometry(uint32_t windowSize)
{
    // The width is in the upper 16 bits: 0x019000C8 is 400 by 200, which the border makes
    // "406x206+0+0".
    int32_t width = static_cast<int32_t>(windowSize >> 16);
    int32_t height = static_cast<int32_t>(windowSize & 0xFFFF);
    // The full screen gets no border. If its size stays unknown, both values are still 0 and the
    // result is empty.
    if (windowSize == 0)
        UiGetScreenSize(&width, &height);
    else
    {
        width += 2 * kWindowBorder;
        height += 2 * kWindowBorder;
    }
    if (width <= 0 || height <= 0)
        return "";
    return std::to_string(width) + "x" + std::to_string(height) + "+0+0";
}

bool DlgRunInNewProcess(uint32_t secureDesktop, bool internalEventAllowed, const char* program,
                        const char* arguments, uint32_t timeoutSeconds, uint32_t windowSize,
                        pid_t* startedProcess, const std::string* input)
{
    // Set before anything can fail, so each later return without a child leaves -1.
    if (startedProcess)
        *startedProcess = -1;
    try
    {
        char localPath[kHelperMaxPath] = {};
        ConfigGetLocalPath(localPath, sizeof localPath);
        const std::string text = DlgNewProcessText(arguments, timeoutSeconds, localPath);
        // This way needs no program, so the check for one comes after it. The result is the
        // dispatcher's answer, with no polling.
        if (secureDesktop == 0 && internalEventAllowed && !input && DlgHasInternalEvent())
            return HelperCallEntryAdmin((DLG_INTERNAL_EVENT_PREFIX + text).c_str()) == 0;

        if (!program || !*program)
        {
            TraceWrite("Dlg - Failed to create process");
            return false;
        }
        uint32_t rounds = timeoutSeconds ? timeoutSeconds : kDefaultTimeoutSeconds;
        std::vector<std::string> environment;
        if (secureDesktop != 0)
        {
            // No private desktop here: the new process shows its dialog
            // over a dimmed wall of its own (DlgSecureDesktop.h).
            TraceWrite("Dlg - Secure desktop (%u): dimmed screen in the new process", secureDesktop);
            environment.push_back(std::string(DLG_WALL_VARIABLE "=") + std::to_string(secureDesktop));
            rounds += kSecureDesktopExtraSeconds;
        }
        // The masked copy is for the trace alone; the process gets the unmasked text.
        std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(text.c_str()), &std::free);
        TraceWrite("Dlg - Run '%s' %s", program, masked ? masked.get() : "");
        const std::string geometry = DlgNewProcessGeometry(windowSize);
        if (!geometry.empty())
            environment.push_back(std::string(DLG_GEOMETRY_VARIABLE "=") + geometry);
        const pid_t pid = ProcessStartWith(program, HelperSplitCommandLine(text.c_str()), environment, input);
        if (pid <= 0)
        {
            TraceWrite("Dlg - Failed to create process");
            return false;
        }
        // Stored before the wait, so the caller has the process number even when the time runs out
        // and the result is false.
        if (startedProcess)
            *startedProcess = pid;
        if (EndedWithin(pid, rounds))
            return true;
        // The thread's blocking wait collects the child when it ends, so no zombie stays behind.
        // It holds its own copy of the number, since this function returns at once; callers should
        // leave the waiting to it.
        TraceWrite("Dlg - Process %d still running after %u s", static_cast<int>(pid), rounds);
        // Left running; reaped whenever it ends.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return false;
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
        return false;
    }
}

bool DlgGetLauncherPath(std::string& path)
{
    char folder[kHelperMaxPath] = {};
    // Cleared first, so a failure cannot leave an old path with the caller.
    path.clear();
    if (!GetInstallDirectory(folder, sizeof folder) || !folder[0])
        return false;
    path = std::string(folder) + ProductIdentityPrefix();
    return true;
}

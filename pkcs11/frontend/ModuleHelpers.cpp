/*
 * Polls the smart-card service through a stop and a restart, counts PIN digits, clears left-over
 * temp files and lists users' data folders. The groups work independently and keep their settings
 * in this unit's globals: atomics for the numbers and the sleep function, a mutex for the password
 * file path. The setters for the wait length and the PIN limits must run before the calls that
 * depend on them, because the zero defaults mean no service wait and no limit. A restart goes from
 * Pkcs11RestartService through Pkcs11WaitForService to WaitOnService, and its pauses go through
 * Sleep, which tests can redirect.
 */
#include "pkcs11/frontend/ModuleHelpers.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TextList.h"
#include "foundation/helper/UserNames.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/readers/PcscService.h"
#include "platform/ServiceControl.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint32_t kRoundMilliseconds = 999;
constexpr uint32_t kRestartPauseMilliseconds = 2997;
constexpr int kPcscChecksAfterRestart = 3;
constexpr const char* kSmartCardService = "SCardSvr";

std::atomic<long> g_serviceWaitLength{0};
std::atomic<long> g_pinMinDigits{0};
std::atomic<long> g_pinMaxDigits{0};

void RealSleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::atomic<Pkcs11SleepFunction> g_sleep{RealSleep};

// The function is loaded at each call, so a replacement takes effect at the next pause, even
// within a wait that is already running.
void Sleep(uint32_t milliseconds)
{
    g_sleep.load()(milliseconds);
}

// ---- Service wait ---------------------------------------------------------

const char* StateWord(bool running)
{
    return running ? "running" : "stopped";
}

// Steps 2 to 4 of the wait, on open handles.
bool WaitOnService(SC_HANDLE service, const char* name, bool running, bool control, long count)
{
    const uint32_t wanted = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
    {
        TraceWrite("Service - Failed to query service");
        return false;
    }
    // A state already reached ends the wait before any control request or sleep, so this succeeds
    // even with a count of 0.
    if (status.dwCurrentState == wanted)
    {
        TraceWrite("Service - Service '%s' is already %s", name, StateWord(running));
        return true;
    }
    if (control)
    {
        // The service layer refuses both for the system's pcscd; the rounds
        // below then wait for the system to change the state.
        if (running)
            StartServiceA(service, 0, nullptr);
        else
            ControlService(service, SERVICE_CONTROL_STOP, &status);
    }
    // The query comes before the limit test, so a failed query ends the wait in any round. With
    // count 3 the state is compared in rounds 0, 1 and 2, each followed by a sleep, and round 3
    // returns false: about 3 seconds in all. A count of 0 or less returns false without sleeping.
    for (long i = 0;; ++i)
    {
        if (!QueryServiceStatus(service, &status) || i >= count)
            return false;
        if (status.dwCurrentState == wanted)
        {
            TraceWrite("Service - Service '%s' %s", name, StateWord(running));
            return true;
        }
        TraceWrite("Service - Service '%s' not %s (%d)", name, StateWord(running), i);
        Sleep(kRoundMilliseconds);
    }
}

// ---- Temp files -----------------------------------------------------------

int64_t SecondsSinceBoot()
{
    // CLOCK_BOOTTIME also counts the time the machine was suspended. A clock that stops during
    // suspend would place the boot too late, and a reset made before the suspend would seem to
    // belong to an earlier boot.
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec);
}

// Returns 0 when the setting cannot be read or is not a number. SkipReset then sees a time long
// before this boot, so the reset runs.
int64_t ReadLastReset()
{
    CConfig config;
    config.OpenDefault();
    char text[pkcs11_settings::kLastReset.room] = {};
    if (config.GetString(pkcs11_settings::kLastReset.section, pkcs11_settings::kLastReset.key, text,
                         sizeof text, false) != CKR_OK)
        return 0;
    return std::strtoll(text, nullptr, 10);
}

// True when the reset is not to run: it ran during this boot already, or
// the time since boot is unknown.  "SYSTEM" resets every time.
bool SkipReset(const char* user, int64_t now)
{
    if (strcasecmp(user, "SYSTEM") == 0)
        return false;
    const int64_t uptime = SecondsSinceBoot();
    if (uptime == 0)
        return true;
    const int64_t lastReset = ReadLastReset();
    // The boot time is now minus uptime. With now 10000 and uptime 600 the boot was at 9400: a
    // last reset at 9500 skips, one at 9000 belongs to an earlier boot and does not. A time after
    // now, left by a clock that was set back, does not count either, or it would block resets
    // until the clock caught up.
    return lastReset >= now - uptime && lastReset <= now;
}

// ---- Users' data folders --------------------------------------------------

std::mutex g_passwordLock;
std::string g_passwordFile;

// The product's data folder below a home folder.  The per-user
// application-data folder is ~/.config (the folder layer's CSIDL_APPDATA
// default), and the product keeps its data in its prefix folder there
// (OsGetUserDataFolder).  Another user's XDG_CONFIG_HOME cannot be known, so
// the default place is used for every user.
std::string DataFolderOf(const std::string& home, const char* prefix)
{
    // Trailing slashes go first, so "/home/a" and "/home/a/" give the same text and the duplicate
    // check in EnumerateSystemTokenFiles recognises them.
    std::string folder(home);
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + "/.config/" + prefix + "/";
}

// stat follows symbolic links, so a link that leads to a folder counts as one.
bool IsFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The home folders of every user: of the test file when one is set, else of
// the password database (all its sources).
std::vector<std::string> UserHomes()
{
    std::vector<std::string> homes;
    // The lock covers the test path and the whole walk: setpwent, getpwent_r and endpwent share
    // one position in the process, and two walks at once would each miss entries.
    std::lock_guard<std::mutex> hold(g_passwordLock);
    char buffer[4096];
    passwd entry;
    passwd* found = nullptr;
    if (!g_passwordFile.empty())
    {
        FILE* file = std::fopen(g_passwordFile.c_str(), "re");
        if (!file)
            return homes;
        // The strings may throw when memory runs out. Catching here lets the file be closed, and
        // the homes gathered so far are still returned; the database walk below does the same for
        // endpwent.
        try
        {
            while (fgetpwent_r(file, &entry, buffer, sizeof buffer, &found) == 0 && found)
                homes.emplace_back(found->pw_dir ? found->pw_dir : "");
        }
        catch (...)
        {
        }
        std::fclose(file);
        return homes;
    }
    setpwent();
    try
    {
        while (getpwent_r(&entry, buffer, sizeof buffer, &found) == 0 && found)
            homes.emplace_back(found->pw_dir ? found->pw_dir : "");
    }
    catch (...)
    {
    }
    endpwent();
    return homes;
}

} // namespace

// ---- Smart-card service ---------------------------------------------------

bool Pkcs11WaitForService(const char* name, bool running, bool control, long count)
{
    if (!name)
        name = kSmartCardService;
    TraceWrite("Pkcs11 - Wait for %s service %s ...", name, StateWord(running));
    bool reached = false;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = nullptr;
    // Each handle is opened only if the one before it succeeded. One that failed stays null, which
    // the two closing tests rely on; the service is closed before its manager.
    if (!manager)
        TraceWrite("Service - Failed to open service manager");
    else if (!(service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS)))
        TraceWrite("Service - Failed to open service");
    else
        reached = WaitOnService(service, name, running, control, count);
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    TraceWrite("Pkcs11 - Wait for %s service %s ... %s", name, StateWord(running),
               reached ? "SUCCESS" : "FAILED");
    return reached;
}

void Pkcs11RestartService()
{
    TraceWrite("Pkcs11 - Restart service ...");
    // The length is read once, so both waits use the same number of rounds even if it is changed
    // meanwhile. With 10 rounds the sleeps add up to at most about 25 seconds: 9.99 for the stop,
    // 2.997 for the pause, 9.99 for the start and 1.998 between the PC/SC checks.
    const long rounds = g_serviceWaitLength.load();
    if (rounds == 0)
    {
        TraceWrite("Pkcs11 - No wait for service, so restart disabled");
        Sleep(kRoundMilliseconds);
    }
    else if (Pkcs11WaitForService(kSmartCardService, false, true, rounds))
    {
        Sleep(kRestartPauseMilliseconds);
        if (Pkcs11WaitForService(kSmartCardService, true, true, rounds))
        {
            // A running service may not answer PC/SC calls yet. The inner test leaves out the
            // sleep after the third check, since nothing would follow it. The outcome is not
            // reported: the function ends the same way whether PC/SC answered or not.
            for (int i = 0; i < kPcscChecksAfterRestart && !PcscIsServiceRunning(nullptr); ++i)
                if (i + 1 < kPcscChecksAfterRestart)
                    Sleep(kRoundMilliseconds);
        }
    }
    TraceWrite("Pkcs11 - Restart service ... done");
}

void Pkcs11SetServiceWaitLength(long rounds)
{
    g_serviceWaitLength.store(rounds);
}

long Pkcs11GetServiceWaitLength()
{
    return g_serviceWaitLength.load();
}

// ---- PIN digits -----------------------------------------------------------

void Pkcs11SetPinDigitLimits(long minDigits, long maxDigits)
{
    g_pinMinDigits.store(minDigits);
    g_pinMaxDigits.store(maxDigits);
}

CK_RV Pkcs11CheckPinDigits(const CK_BYTE* pin, CK_ULONG length)
{
    const long minimum = g_pinMinDigits.load();
    const long maximum = g_pinMaxDigits.load();
    if (minimum <= 0 && maximum <= 0)
        return CKR_OK;
    // Only the digits count, not the length: with limits 4 and 8, "ab1234" passes with four digits
    // and "abcdef12" fails with two. A null PIN has no digits, so it fails when a minimum is set
    // and passes otherwise.
    CK_ULONG digits = 0;
    for (CK_ULONG i = 0; pin && i < length; ++i)
        if (pin[i] >= '0' && pin[i] <= '9')
            ++digits;
    // The limit is tested for being positive before the cast, because a negative long would become
    // a huge unsigned number.
    if (minimum > 0 && digits < static_cast<CK_ULONG>(minimum))
        return CKR_PIN_INVALID;
    if (maximum > 0 && digits > static_cast<CK_ULONG>(maximum))
        return CKR_PIN_INVALID;
    return CKR_OK;
}

// ---- Temp files -----------------------------------------------------------

void Pkcs11ResetTempFiles()
{
    char user[65] = {};
    if (HelperGetSessionUserName(user, sizeof user))
        TraceWrite("Pkcs11 - User: '%s'", user);
    else
        user[0] = 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (SkipReset(user, now))
        return;

    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, now);
    // The time is stored before anything is deleted, so files that cannot be removed are not tried
    // again during this boot. If storing fails, the deletion still goes ahead and a later call
    // repeats it.
    Pkcs11WriteLastReset("Pkcs11", "LastReset", text);

    char application[kHelperMaxPath] = {};
    if (HelperGetApplicationPath(application, sizeof application))
    {
        const char* slash = std::strrchr(application, '/');
        TraceWrite("Pkcs11 - Application: '%s'", slash ? slash + 1 : application);
    }
    char folder[kHelperMaxPath] = {};
    if (HelperGetTempPath(folder, sizeof folder) > 0)
        Pkcs11DeleteTempFiles(folder, sizeof folder);
}

void Pkcs11DeleteTempFiles(char* folder, size_t size)
{
    if (!folder || size == 0 || !folder[0])
        return;
    const size_t length = strnlen(folder, size);
    const char* prefix = ProductIdentityName(PRODUCT_TEMP_PREFIX);
    // Without a prefix the pattern would be the folder followed by "*", which matches all kinds of
    // files there.
    if (!prefix || !prefix[0])
        return;
    // The sum counts the folder, a slash if one is needed, the prefix, and 2 for the "*" and the
    // terminator. "/tmp" with a prefix of four bytes needs 4 + 1 + 4 + 2 = 11 bytes. A length
    // equal to size means the buffer holds no terminator, so appending to it is ruled out as well.
    const bool slash = length > 0 && folder[length - 1] == '/';
    // The pattern must fit as a whole: a cut one would match other files.
    if (length == size || length + (slash ? 0 : 1) + std::strlen(prefix) + 2 > size)
        return;
    if (!slash)
        std::strcat(folder, "/");
    std::strcat(folder, prefix);
    std::strcat(folder, "*");
    TraceWrite("Pkcs11 - Delete temp files: '%s'", folder);

    char** found = nullptr;
    HelperFindFiles("", folder, &found);
    const uid_t self = geteuid();
    for (char** path = found; path && *path; ++path)
    {
        // The temp folder may be shared by all users (/tmp): only the
        // caller's own files are its left-overs.
        struct stat info;
        // lstat looks at the entry itself: a symbolic link is judged by its own owner, and unlink
        // removes the link, not its target.
        if (lstat(*path, &info) != 0 || info.st_uid != self)
            continue;
        TraceWrite("Pkcs11 - Delete temp file: '%s'", *path);
        unlink(*path); // folders stay: they are not files
    }
    StrListFree(&found);
}

CK_RV Pkcs11WriteLastReset(const char* /*section*/, const char* /*key*/, const char* text)
{
    CConfig config;
    // If the open fails, the write is skipped but the view is still closed. The first error is the
    // one returned.
    CK_RV rv = config.OpenLocal(1, false);
    if (rv == CKR_OK)
        rv = config.SetString(pkcs11_settings::kLastReset.section, pkcs11_settings::kLastReset.key, text,
                              false);
    // The file is written when the view closes: that result counts too.
    const CK_RV closed = config.Close(true);
    return rv != CKR_OK ? rv : closed;
}

// ---- Data folders of all users --------------------------------------------

size_t EnumerateSystemTokenFiles(char*** list)
{
    if (!list)
        return 0;
    const char* prefix = ProductIdentityPrefix();
    if (!prefix || !*prefix)
        return 0;
    // Counts successful additions only. If an exception ends the walk early, the folders already
    // appended stay in the caller's list and the count still matches them.
    size_t count = 0;
    try
    {
        // Several users may share a home folder; each folder is listed once.
        std::set<std::string> listed;
        for (const std::string& home : UserHomes())
        {
            // A home that is empty or relative would give a path that depends on the current
            // directory. UserHomes puts an empty string where an entry has no home.
            if (home.empty() || home[0] != '/')
                continue;
            const std::string folder = DataFolderOf(home, prefix);
            if (listed.count(folder) || !IsFolder(folder))
                continue;
            listed.insert(folder);
            if (StrListAdd(list, folder.c_str()))
                ++count;
        }
    }
    catch (...)
    {
    }
    return count;
}

// ---- Tests only -----------------------------------------------------------

void Pkcs11SetSleepFunction(Pkcs11SleepFunction function)
{
    g_sleep.store(function ? function : RealSleep);
}

void Pkcs11SetPasswordFile(const char* path)
{
    std::lock_guard<std::mutex> hold(g_passwordLock);
    g_passwordFile = path ? path : "";
}

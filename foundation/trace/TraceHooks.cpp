#include "foundation/trace/TraceHooks.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "platform/KnownFolders.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A child forked from a process with threads must not ask the C library for
// the local time: a thread of the parent may have held the library's time
// zone lock at the fork, and in the child it stays held for good.  The child
// takes the parent's last offset from UTC instead.
std::atomic<bool> g_forkedChild{false};
std::atomic<long> g_utcOffset{0};

void MarkForkedChild()
{
    g_forkedChild.store(true);
}

// Year, month and day of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar, by eras of 400 years).
void CivilFromDays(int64_t days, int* year, int* month, int* day)
{
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

void SystemClock(TraceTime* now)
{
    // Bound to this module: an unload takes the handler away.
    static const bool forkHandler = pthread_atfork(nullptr, nullptr, &MarkForkedChild) == 0;
    (void)forkHandler;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t ms = static_cast<uint32_t>(ts.tv_nsec / 1000000);
    now->epochSeconds = static_cast<uint64_t>(ts.tv_sec);
    now->utcMsOfDay = static_cast<uint32_t>(ts.tv_sec % 86400) * 1000 + ms;
    now->millisecond = static_cast<int>(ms);
    if (!g_forkedChild.load())
    {
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        g_utcOffset.store(local.tm_gmtoff);
        now->year = local.tm_year + 1900;
        now->month = local.tm_mon + 1;
        now->day = local.tm_mday;
        now->hour = local.tm_hour;
        now->minute = local.tm_min;
        now->second = local.tm_sec;
        return;
    }
    const int64_t local = static_cast<int64_t>(ts.tv_sec) + g_utcOffset.load();
    const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const int64_t second = local - days * 86400;
    CivilFromDays(days, &now->year, &now->month, &now->day);
    now->hour = static_cast<int>(second / 3600);
    now->minute = static_cast<int>(second / 60 % 60);
    now->second = static_cast<int>(second % 60);
}

// The trace server over its named channel; trace lines want no answer.
bool ChannelServer(const char* message, size_t length, bool)
{
    return TraceServerSend(message, length, nullptr, 0);
}

const char* DefaultPrefix()
{
    return ProductIdentityPrefix();
}

// Creates the missing folders of a path that ends in "/", owner-only; the
// trace's own work, so it writes no trace lines.
void CreatePrivateFolders(const std::string& folder)
{
    for (size_t i = 1; i < folder.size(); ++i)
        if (folder[i] == '/' && folder[i - 1] != '/')
            mkdir(folder.substr(0, i).c_str(), 0700);
}

// "<prefix>/" in the user's cache folder.  Dumps hold what the user's
// programs sign, so the folder must be the user's alone: a link or a folder
// of another user is refused, and an own folder that others may open is
// made private.
bool UserDataFolder(char* path, size_t size)
{
    try
    {
        std::string folder;
        if (!KnownFolderPath(FOLDERID_InternetCache, folder) || folder.empty())
            return false;
        if (folder.back() != '/')
            folder += '/';
        folder += TraceHookProductPrefix();
        CreatePrivateFolders(folder + '/');
        // Looked at without a trailing "/", which would follow a link.
        struct stat info
        {
        };
        if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
            ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0))
            return false;
        folder += '/';
        if (folder.size() >= size)
            return false;
        std::memcpy(path, folder.c_str(), folder.size() + 1);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

std::atomic<TraceClockFunction> g_clock{SystemClock};
std::atomic<TraceServerSendFunction> g_serverSend{ChannelServer};
std::atomic<TraceProductPrefixFunction> g_prefix{DefaultPrefix};
std::atomic<TraceDataFolderFunction> g_dataFolder{UserDataFolder};

} // namespace

void TraceHooksSetClock(TraceClockFunction function)
{
    g_clock = function ? function : SystemClock;
}

void TraceHooksSetServerSend(TraceServerSendFunction function)
{
    g_serverSend = function ? function : ChannelServer;
}

void TraceHooksSetProductPrefix(TraceProductPrefixFunction function)
{
    g_prefix = function ? function : DefaultPrefix;
}

void TraceHooksSetDataFolder(TraceDataFolderFunction function)
{
    g_dataFolder = function ? function : UserDataFolder;
}

void TraceHookNow(TraceTime* now)
{
    g_clock.load()(now);
}

bool TraceHookServerSend(const char* message, size_t length, bool wantReply)
{
    return g_serverSend.load()(message, length, wantReply);
}

const char* TraceHookProductPrefix()
{
    const char* prefix = g_prefix.load()();
    return prefix ? prefix : "uvn";
}

bool TraceHookDataFolder(char* path, size_t size)
{
    if (!path || size == 0)
        return false;
    path[0] = 0;
    return g_dataFolder.load()(path, size);
}

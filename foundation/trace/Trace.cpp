#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/TraceFormat.h"
#include "foundation/trace/TraceHooks.h"
#include "foundation/trace/TraceSettingRows.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/Thread.h"
#include "platform/Environment.h"
#include "platform/LastError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t kTargetSize = 260;
constexpr size_t kLineSize = 10240;
constexpr off_t kMaxFileSize = 104857600; // 100 MiB
constexpr uint64_t kSizeCheckSeconds = 3600;
constexpr uint32_t kDayMs = 86400000;
// Blocks from this size on are traced as lines of hexadecimal digits.
constexpr size_t kHexLineBytes = 512;
constexpr size_t kHexInlineLimit = 1024;

// The trace state of the process.  Touched only under the trace lock once
// that exists; constant-initialised so that tracing works from static
// constructors of other files.
struct TraceState
{
    char target[kTargetSize];
    // Made at the first need and read by every thread: atomic, so that a
    // thread that finds it made also sees it whole.
    std::atomic<CCritical*> lock;
    char* line;
    TraceCallback callback;
    int32_t budget; // negative: unlimited
    bool callTrace;
    bool localTime;
    bool clockStarted;
    uint32_t clockStart;
    uint64_t nextSizeCheck;
    int depth;    // lines being written by the thread holding the lock
    int fileMode; // 1: a call-trace copy set by TraceSetFile
};

constinit TraceState g_state{{}, nullptr, nullptr, nullptr, -1, false, false, false, 0, 0, 0, 0};

// Guards only the creation of the trace lock, so that two threads opening
// tracing at once build one lock.
std::mutex g_lockCreation;

// Keeps the caller's last error and errno across tracing.
class ErrorKeeper
{
public:
    ErrorKeeper() : m_lastError(GetLastError()), m_errno(errno) {}
    ~ErrorKeeper()
    {
        SetLastError(m_lastError);
        errno = m_errno;
    }

private:
    uint32_t m_lastError;
    int m_errno;
};

// Runs in a forked child: a thread of the parent that was writing a line at
// the fork does not exist there, and the locks it held would stay held for
// good.  The child gets fresh ones; the old lock is left unfreed.
void RenewLocksInChild()
{
    new (&g_lockCreation) std::mutex();
    if (g_state.lock)
        g_state.lock = new (std::nothrow) CCritical();
    g_state.depth = 0;
}

void EnsureLock()
{
    static const bool forkHandler = pthread_atfork(nullptr, nullptr, &RenewLocksInChild) == 0;
    (void)forkHandler;
    std::lock_guard<std::mutex> guard(g_lockCreation);
    if (!g_state.lock.load(std::memory_order_relaxed))
        g_state.lock.store(new (std::nothrow) CCritical(), std::memory_order_release);
}

bool IsServerTarget(const char* target)
{
    return strncasecmp(target, "server", 6) == 0;
}

// True when the text after the last dot is "txt" or "log", in any case.
bool TraceIsTextFile(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    return dot && (strcasecmp(dot + 1, "txt") == 0 || strcasecmp(dot + 1, "log") == 0);
}

bool IsAcceptedTarget(const char* target)
{
    if (IsServerTarget(target))
    {
        const char* comma = std::strchr(target, ',');
        return !comma || TraceIsTextFile(comma + 1);
    }
    return TraceIsTextFile(target);
}

// The file behind a target: the target itself, or a server target's
// fallback; empty when there is none.
const char* TargetFile(const char* target)
{
    if (!IsServerTarget(target))
        return target;
    const char* comma = std::strchr(target, ',');
    return comma ? comma + 1 : "";
}

bool WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = write(fd, data, length);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Owner-only trace files; see Trace.h.  Traces hold what the programs of
// the user do, so the file must be the user's own (another user's file
// planted in a shared folder, a hard link, a link are refused).
int TraceOpenOwnFile(const char* path, int flags)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1 ||
        ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0))
    {
        close(fd);
        return -1;
    }
    return fd;
}

namespace
{

// Appends a line to a text file, each line feed stored as CR LF.  The file
// is opened and closed for every line, so that several processes can share
// it and every line is on disk when the call returns; the line goes out in
// one write so that lines of different processes do not interleave.
void AppendTextLine(const char* path, const char* line, size_t length)
{
    if (!*path)
        return;
    size_t feeds = 0;
    for (size_t i = 0; i < length; ++i)
        feeds += line[i] == '\n';
    char* text = static_cast<char*>(std::malloc(length + feeds + 1));
    if (!text)
        return;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (line[i] == '\n')
            text[n++] = '\r';
        text[n++] = line[i];
    }
    const int fd = TraceOpenOwnFile(path, O_APPEND);
    if (fd >= 0)
    {
        WriteAll(fd, text, n);
        close(fd);
    }
    std::free(text);
}

uint32_t ClockMilliseconds()
{
    TraceTime now{};
    TraceHookNow(&now);
    if (g_state.localTime)
        return static_cast<uint32_t>(((now.hour * 3600 + now.minute * 60 + now.second) * 1000) +
                                     now.millisecond);
    const uint32_t utc = now.utcMsOfDay % kDayMs;
    if (!g_state.clockStarted)
    {
        g_state.clockStarted = true;
        g_state.clockStart = utc;
    }
    return utc >= g_state.clockStart ? utc - g_state.clockStart : utc + kDayMs - g_state.clockStart;
}

// Empties a trace file that has grown past 100 MiB; looks at most once an
// hour, and at the first line of the process.
void TraceCheckFileSize()
{
    if (!g_state.target[0] || IsServerTarget(g_state.target))
        return;
    TraceTime now{};
    TraceHookNow(&now);
    if (now.epochSeconds <= g_state.nextSizeCheck)
        return;
    g_state.nextSizeCheck = now.epochSeconds + kSizeCheckSeconds;
    struct stat info
    {
    };
    if (lstat(g_state.target, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kMaxFileSize)
    {
        const int fd = TraceOpenOwnFile(g_state.target, 0);
        if (fd >= 0)
        {
            // A file that cannot be emptied is looked at again an hour later.
            const int emptied = ftruncate(fd, 0);
            static_cast<void>(emptied);
            close(fd);
        }
    }
}

// Delivers a line to the file or the trace server.  The server always gets
// the whole line, since it keeps only lines that start with the header;
// files get the bare message when a host callback is installed.
void TraceWriteTarget(const char* line, size_t length, size_t headerLength, bool bareForFiles)
{
    const char* fileLine = bareForFiles ? line + headerLength : line;
    const size_t fileLength = bareForFiles ? length - headerLength : length;
    if (!IsServerTarget(g_state.target))
    {
        AppendTextLine(g_state.target, fileLine, fileLength);
        return;
    }
    // With the target cleared, lines traced while sending go nowhere but to
    // the callback.
    const char first = g_state.target[0];
    g_state.target[0] = 0;
    const bool sent = TraceHookServerSend(line, length, false);
    g_state.target[0] = first;
    if (!sent)
        AppendTextLine(TargetFile(g_state.target), fileLine, fileLength);
}

size_t FormatHeader(char* buffer, size_t size)
{
    const uint32_t ms = ClockMilliseconds();
    const int n = std::snprintf(buffer, size, "[%.4u:%.4u] %.2u.%.2u.%.2u.%.3u ",
                                static_cast<unsigned>(getpid()), static_cast<unsigned>(CurrentThreadId()),
                                ms / 3600000 % 100, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void WriteLine(const char* format, const TraceArg* args, size_t count)
{
    // A line traced from inside the callback or a server send must not
    // overwrite the line still being delivered, so it gets its own buffer.
    char* buffer = g_state.line;
    bool own = false;
    if (!buffer || g_state.depth > 0)
    {
        buffer = static_cast<char*>(std::malloc(kLineSize));
        if (!buffer)
            return;
        if (g_state.depth == 0)
            g_state.line = buffer;
        else
            own = true;
    }
    ++g_state.depth;

    TraceCheckFileSize();
    const size_t header = FormatHeader(buffer, kLineSize);
    const size_t message = TraceFormatMessage(buffer + header, kLineSize - header, format, args, count);
    const TraceCallback callback = g_state.callback;
    if (g_state.target[0])
        TraceWriteTarget(buffer, header + message, header, callback != nullptr);
    if (callback)
    {
        try
        {
            callback(buffer + header, static_cast<int32_t>(message));
        }
        catch (...)
        {
        }
    }

    --g_state.depth;
    if (own)
        std::free(buffer);
}

void CloseTrace()
{
    CCritical* lock = g_state.lock.load(std::memory_order_acquire);
    if (lock)
        lock->Lock();
    g_state.target[0] = 0;
    g_state.fileMode = 0;
    std::free(g_state.line);
    g_state.line = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lockCreation);
        g_state.lock.store(nullptr, std::memory_order_release);
    }
    if (lock)
    {
        lock->Unlock();
        delete lock;
    }
}

// Stores an accepted target, with environment strings expanded.  False when
// the expanded text does not fit.
bool StoreTarget(const char* target)
{
    if (!std::strchr(target, '%'))
    {
        std::strcpy(g_state.target, target);
        return true;
    }
    char expanded[kTargetSize];
    const uint32_t needed = ExpandEnvironmentStrings(target, expanded, sizeof(expanded));
    if (needed == 0 || needed > sizeof(expanded))
        return false;
    std::strcpy(g_state.target, expanded);
    return true;
}

char HexDigit(unsigned value)
{
    return "0123456789ABCDEF"[value & 0xF];
}

} // namespace

void TraceWriteArgs(const char* format, const TraceArg* args, size_t count)
{
    ErrorKeeper keeper;
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (g_state.fileMode != 1)
    {
        if (g_state.budget == 0)
            return;
        if (g_state.budget > 0)
            --g_state.budget;
    }
    if (!g_state.target[0] && !g_state.callback)
        return;
    WriteLine(format, args, count);
}

bool TraceIsOn()
{
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    return (g_state.budget != 0 || g_state.fileMode == 1) && (g_state.target[0] || g_state.callback);
}

void TraceData(const char* message, const void* data, size_t length)
{
    if (!data || length == 0 || !TraceIsOn())
        return;
    // Whatever goes past the line buffer is cut anyway, so the text is
    // built no longer than that.
    char* text = static_cast<char*>(std::malloc(kLineSize));
    if (!text)
        return;
    size_t n = 0;
    auto put = [&](char c)
    {
        if (n < kLineSize)
            text[n++] = c;
    };
    for (const char* m = message ? message : ""; *m && n < kLineSize; ++m)
        put(*m);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (length < kHexInlineLimit)
    {
        put(' ');
        put('0');
        put('x');
    }
    else
        put('\n');
    for (size_t i = 0; i < length && n < kLineSize; ++i)
    {
        if (length >= kHexInlineLimit && i > 0 && i % kHexLineBytes == 0)
            put('\n');
        put(HexDigit(bytes[i] >> 4));
        put(HexDigit(bytes[i]));
    }
    TraceWrite("%.*s", static_cast<int>(n), static_cast<const char*>(text));
    std::free(text);
}

void TraceWriteDataFile(const char* name, const void* data, size_t length)
{
    if (!data || length == 0)
        return;
    ErrorKeeper keeper;
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (!g_state.target[0] || g_state.budget == 0)
        return;
    if (g_state.budget > 0)
        --g_state.budget;

    // Dumps hold what the programs of the user sign and send: they go to the
    // user's own folder (made owner-only), never beside a trace file whose
    // folder others may read, such as the home folder or a shared one.
    char folder[kTargetSize];
    if (!TraceHookDataFolder(folder, sizeof(folder)))
        return;

    char path[4096];
    const int n =
        std::snprintf(path, sizeof(path), "%s~%s%s", folder, TraceHookProductPrefix(), name ? name : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return;
    const int fd = TraceOpenOwnFile(path, 0);
    if (fd < 0)
        return;
    if (ftruncate(fd, 0) == 0)
        WriteAll(fd, static_cast<const char*>(data), length);
    close(fd);
}

void TraceOpen(const char* target)
{
    if (!target || !*target)
    {
        CloseTrace();
        return;
    }
    if (std::strlen(target) >= kTargetSize)
        return;
    EnsureLock();

    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (IsAcceptedTarget(target))
        StoreTarget(target);
    if (!g_state.target[0])
        return;
    TraceTime now{};
    TraceHookNow(&now);
    char date[64];
    std::snprintf(date, sizeof(date), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    char current[kTargetSize];
    std::strcpy(current, g_state.target);
    TraceWrite("Trace - Date %s, '%s'", static_cast<const char*>(date), static_cast<const char*>(current));
}

void TraceSetFile(const char* path, int mode)
{
    EnsureLock();
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (!path || !*path)
    {
        g_state.target[0] = 0;
        g_state.fileMode = 0;
        return;
    }
    if (std::strlen(path) >= kTargetSize || !IsAcceptedTarget(path) || !StoreTarget(path))
        return;
    g_state.fileMode = mode == 1 ? 1 : 0;
}

int TraceGetTarget(char* buffer, size_t size)
{
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (buffer && size)
    {
        const size_t length = std::min(std::strlen(g_state.target), size - 1);
        std::memcpy(buffer, g_state.target, length);
        buffer[length] = 0;
    }
    return g_state.fileMode;
}

bool TraceHasCallback()
{
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    return g_state.callback != nullptr;
}

void TraceSetCallback(TraceCallback callback)
{
    if (callback)
        EnsureLock();
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    g_state.callback = callback;
}

namespace
{
// One value of the view: true when the key exists and its value with
// terminator fits in value (empty otherwise).
bool ReadSetting(CConfig& config, const char* section, const char* key, char* value, size_t size)
{
    value[0] = 0;
    char* text = static_cast<char*>(std::malloc(CONFIG_VALUE_SIZE));
    if (!text)
        return false;
    const bool found =
        config.GetString(section, key, text, CONFIG_VALUE_SIZE, false) == CKR_OK && std::strlen(text) < size;
    if (found)
        std::strcpy(value, text);
    std::free(text);
    return found;
}
} // namespace

bool TraceReadSettings(const char* component, char* target, size_t size, bool* callTrace)
{
    if (component && !*component)
        component = nullptr;
    if (callTrace)
        *callTrace = false;
    if (target && size)
        target[0] = 0;

    // The local and global configuration, read afresh at every call so that
    // a changed setting applies at the next start.
    CConfig config;
    config.OpenLocalGlobal(0);
    char value[kTargetSize];
    using namespace trace_settings;
    bool found = component && ReadSetting(config, kSection, component, value, sizeof(value));
    if (!found)
        found = ReadSetting(config, kFile.section, kFile.key, value, sizeof(value));
    if (!found && component && callTrace &&
        ReadSetting(config, kCallSection, component, value, sizeof(value)) && value[0])
    {
        *callTrace = true;
        found = true;
    }
    if (found && target && std::strlen(value) < size)
        std::strcpy(target, value);

    char number[32];
    if (ReadSetting(config, kUseLocalTime.section, kUseLocalTime.key, number, sizeof(number)))
    {
        CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
        g_state.localTime = std::strtol(number, nullptr, 0) != 0;
    }
    return found;
}

void TraceStart(const char* component)
{
    char target[kTargetSize];
    bool callTrace = false;
    if (!TraceReadSettings(component, target, sizeof(target), &callTrace))
        return;
    if (!callTrace)
    {
        TraceOpen(target);
        return;
    }
    // Call-trace mode: nothing is written until an entry point allows its
    // next line.
    EnsureLock();
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    g_state.callTrace = true;
    g_state.budget = 0;
    std::strcpy(g_state.target, target);
}

void TraceAllowOneLine()
{
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    if (g_state.callTrace)
        g_state.budget = 1;
}

void TraceSetLocalTime(bool localTime)
{
    EnsureLock();
    CriticalHold hold(g_state.lock.load(std::memory_order_acquire));
    g_state.localTime = localTime;
}

uint32_t TraceClockMilliseconds()
{
    CriticalHold lock(g_state.lock.load(std::memory_order_acquire));
    return ClockMilliseconds();
}

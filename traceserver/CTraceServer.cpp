// The trace server's collector; see CTraceServer.h.
#include "traceserver/CTraceServer.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceHooks.h"
#include "foundation/util/CriticalHold.h"
#include "traceserver/TraceServerSettingRows.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The size limit is configured in MiB and compared in bytes, so a setting of 5 becomes 5242880.
constexpr uint64_t kMiB = 1048576;
// The flush thread looks at the running flag every 99 ms and flushes every
// tenth round.
constexpr auto kRound = std::chrono::milliseconds(99);
constexpr unsigned kRoundsPerFlush = 10;
// Counted in calls of Flush, not in time: with the flush thread alone a reread comes about every
// 9.9 seconds, sooner when full buffers force extra flushes.
constexpr unsigned kFlushesPerRead = 10;
// A time field: a blank and "hh.mm.ss.mmm".
constexpr size_t kStampLength = 13;

// Compares a prefix without regard to case and does not look for a word end. Commands that take an
// argument therefore pass the word with its trailing blank.
bool StartsWithWord(const char* text, size_t length, const char* word)
{
    const size_t n = std::strlen(word);
    return length >= n && strncasecmp(text, word, n) == 0;
}

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// True when path is a regular file of this user (not a link).
bool IsOwnRegularFile(const char* path)
{
    struct stat info
    {
    };
    // lstat does not follow a link, so a link fails the regular-file test even when its target
    // would pass.
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

// The text after the command word, without one pair of surrounding quotes
// (the launcher quotes a path that holds blanks).
std::string Argument(const char* command, size_t length, size_t word)
{
    // Needs word <= length, which callers ensure by testing the length first. For -enable
    // "/tmp/a.log" with word 8 the result is /tmp/a.log without quotes; a lone quote is left as it
    // is.
    std::string text(command + word, length - word);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

// Gives the length without the terminating zero. Text that does not fit together with its zero is
// not cut: nothing is copied and the result is 0.
size_t Reply(const char* text, char* reply, size_t replySize)
{
    const size_t n = std::strlen(text);
    if (!reply || n >= replySize)
        return 0;
    std::memcpy(reply, text, n + 1);
    return n;
}

} // namespace

// Only the folder directly above the file counts: /tmp/trace.log gives the folder name "tmp" and
// passes this test, while /tmp/x/trace.log gives "x" and is refused. The ending and the folder
// name are compared without regard to case.
bool TraceServerFileAllowed(const char* file)
{
    if (!file || !*file || std::strlen(file) > TRACE_SERVER_PATH_MAX)
        return false;
    const std::string path(file);
    if (!EndsWithNoCase(path, ".txt") && !EndsWithNoCase(path, ".log"))
        return false;
    const size_t slash = path.find_last_of('/');
    // A file directly in the root has its slash at 0 and so no folder name to test.
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string folder = path.substr(0, slash);
    struct stat info
    {
    };
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const size_t parent = folder.find_last_of('/');
    const std::string name = parent == std::string::npos ? folder : folder.substr(parent + 1);
    if (strcasecmp(name.c_str(), "temp") != 0 && strcasecmp(name.c_str(), "tmp") != 0)
        return false;
    // A link, a folder or another user's file at the path is refused; a
    // missing file is created by the server, owner-only.
    if (lstat(file, &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

CTraceServer::CTraceServer() = default;

CTraceServer::~CTraceServer()
{
    Close();
}

// Gives true even when no file is configured: the server then runs with an empty path, and Append
// drops lines until -enable sets one. A second call with a path set changes nothing and only
// reports the running flag.
bool CTraceServer::Open()
{
    {
        CriticalHold hold(m_bufferLock);
        if (!m_path.empty())
            return m_running.load();
        if (!m_buffer)
        {
            // One byte more than m_capacity, because Append writes a zero behind the last line
            // even when the buffer is full.
            m_buffer = static_cast<char*>(std::calloc(TRACE_SERVER_BUFFER_SIZE + 1, 1));
            if (!m_buffer)
                return false;
        }
        m_used = 0;
        m_capacity = TRACE_SERVER_BUFFER_SIZE;
        ReadConfig(false);
        // Must be set before the thread starts, since FlushThread ends as soon as it sees the flag
        // cleared.
        m_running = true;
    }
    StartFlushThread();
    return m_running.load();
}

// The thread is joined before the last flush and before the buffer is freed, so it cannot touch
// either afterwards. Do not call this with m_bufferLock held: the thread may be waiting for that
// lock in Flush, and the join would never return.
void CTraceServer::Close()
{
    {
        // The flag changes under m_wakeLock so that the thread cannot test it, miss the
        // notification and sleep out its round.
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_flushThread.joinable())
        m_flushThread.join();
    // What is still buffered is written: a server that stops loses no line
    // it has taken.
    Flush();
    {
        CriticalHold file(m_fileLock);
        CloseFile();
    }
    CriticalHold hold(m_bufferLock);
    std::free(m_buffer);
    m_buffer = nullptr;
    m_used = 0;
    m_capacity = 0;
    m_path.clear();
}

bool CTraceServer::IsRunning()
{
    return m_running.load();
}

// A failure to start is tolerated: Append sees that there is no joinable thread and flushes after
// each line itself.
bool CTraceServer::StartFlushThread()
{
    if (m_flushThread.joinable())
        return true;
    try
    {
        m_flushThread = std::thread(&CTraceServer::FlushThread, this);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void CTraceServer::FlushThread()
{
    for (unsigned round = 0; IsRunning(); ++round)
    {
        // Round 0 flushes at once; after that ten waits of 99 ms put about 990 ms between flushes.
        if (round % kRoundsPerFlush == 0)
            Flush();
        std::unique_lock<std::mutex> guard(m_wakeLock);
        m_wake.wait_for(guard, kRound, [this] { return !m_running.load(); });
    }
}

// Milliseconds since midnight, local or UTC by the setting. Local 13:05:09.250 gives 47109 * 1000
// + 250 = 47109250.
uint32_t CTraceServer::CurrentTime()
{
    TraceTime now{};
    TraceHookNow(&now);
    if (m_useLocalTime)
        return static_cast<uint32_t>((now.hour * 3600 + now.minute * 60 + now.second) * 1000 +
                                     now.millisecond);
    return now.utcMsOfDay % 86400000u;
}

// Callers hold m_bufferLock. With keepFile the path stays as it is, so a running server changes
// its file only through Command. When the configuration cannot be opened, the former settings stay
// in force.
void CTraceServer::ReadConfig(bool keepFile)
{
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        const CSettingsReader settings(&config);
        if (!keepFile)
            m_path = settings.Text(trace_server_settings::kServer);
        m_useLocalTime = settings.Switch(trace_server_settings::kUseLocalTime);
        m_maxSize = static_cast<uint64_t>(settings.Number(trace_server_settings::kMaxSize)) * kMiB;
        // A limit of 0 means no rollover. With a limit, the counter is set again to the real size
        // of the file, which corrects any drift from what Append has added up.
        if (m_maxSize != 0)
        {
            struct stat info
            {
            };
            m_sizeCounter =
                !m_path.empty() && stat(m_path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        }
        config.Close(true);
    }
    TraceSetLocalTime(m_useLocalTime);
}

void CTraceServer::Restamp(char* line, size_t length)
{
    const void* blank = std::memchr(line, ' ', length);
    if (!blank)
        return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(blank) - line);
    if (at + kStampLength >= length || line[at + kStampLength] != ' ')
        return;
    const uint32_t ms = CurrentTime();
    char stamp[kStampLength + 1];
    std::snprintf(stamp, sizeof stamp, " %.2u.%.2u.%.2u.%.3u", ms / 3600000 % 100, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    std::memcpy(line + at, stamp, kStampLength);
}

void CTraceServer::Append(const char* line, size_t length)
{
    if (!line)
        return;
    CriticalHold hold(m_bufferLock);
    if (m_path.empty() || !m_buffer)
        return;
    m_sizeCounter += length;
    // Flush takes m_bufferLock again and also m_ownLock. The first must therefore allow re-entry
    // by the same thread, and this call must stay ahead of the m_ownLock guard below.
    if (m_used + length > m_capacity)
        Flush();
    {
        // Own lines queued before this one go first, and this line is
        // stamped under the queue's lock: the file's stamps never go back.
        std::lock_guard<std::mutex> own(m_ownLock);
        // Queued lines are taken only if the new line still fits behind them; otherwise they wait
        // for a later call.
        if (m_used + m_own.size() + length <= m_capacity)
            TakeOwnLines();
        // After the flush above, only a line longer than the whole buffer can still be cut here.
        const size_t room = m_capacity - m_used;
        const size_t taken = length < room ? length : room;
        char* at = m_buffer + m_used;
        std::memcpy(at, line, taken);
        at[taken] = 0;
        Restamp(at, taken);
        m_used += taken;
    }
    if (!m_flushThread.joinable())
        Flush();
}

// Takes m_ownLock but not m_bufferLock, so it does not wait for a thread that is appending or
// flushing under the latter. The lines reach the buffer later, through TakeOwnLines.
void CTraceServer::AppendOwn(const char* line, size_t length)
{
    if (!line || length == 0)
        return;
    std::lock_guard<std::mutex> own(m_ownLock);
    // Keeps the queue no larger than an empty buffer, so that TakeOwnLines can always move it
    // whole once the buffer is drained. A line beyond that is dropped.
    if (m_own.size() + length > TRACE_SERVER_BUFFER_SIZE)
        return;
    const size_t at = m_own.size();
    m_own.append(line, length);
    Restamp(m_own.data() + at, length);
}

// Callers hold m_bufferLock and m_ownLock and have checked m_buffer. The queue moves whole or not
// at all: without room it is kept, without a path it is discarded.
void CTraceServer::TakeOwnLines()
{
    if (m_own.empty())
        return;
    if (m_used + m_own.size() <= m_capacity && !m_path.empty())
    {
        std::memcpy(m_buffer + m_used, m_own.data(), m_own.size());
        m_used += m_own.size();
        m_buffer[m_used] = 0;
        // Own lines are counted here because AppendOwn does not count them.
        m_sizeCounter += m_own.size();
        m_own.clear();
    }
    else if (m_path.empty())
        m_own.clear();
}

// Works in two steps: the content is copied out under m_bufferLock, then written under m_fileLock.
// Called from the flush thread, it thus does not hold up Append during disk work. Where both locks
// are held, m_bufferLock comes first; keep that order.
void CTraceServer::Flush()
{
    std::string path;
    std::string copy;
    uint64_t counted = 0;
    bool rollover = false;
    {
        CriticalHold hold(m_bufferLock);
        if (++m_flushCount % kFlushesPerRead == 0)
            ReadConfig(true);
        if (m_buffer)
        {
            std::lock_guard<std::mutex> own(m_ownLock);
            TakeOwnLines();
        }
        if (!m_path.empty() && m_buffer && m_used)
        {
            path = m_path;
            copy.assign(m_buffer, m_used);
        }
        m_used = 0;
        counted = m_sizeCounter.load();
        if (!m_path.empty() && m_maxSize != 0 && counted > m_maxSize)
        {
            path = m_path;
            rollover = true;
        }
    }
    if (path.empty())
        return;
    CriticalHold file(m_fileLock);
    if (!copy.empty())
        WriteFile(path, copy.data(), copy.size());
    if (!rollover)
        return;
    // The descriptor would follow the renamed file, so it is closed first and the next write opens
    // a new file at the path.
    CloseFile();
    const std::string backup = path + ".bak";
    if (IsOwnRegularFile(backup.c_str()))
        unlink(backup.c_str());
    // A move that fails leaves the file growing; the counter keeps counting
    // and the move is tried again at the next flush.
    if (IsOwnRegularFile(path.c_str()) && rename(path.c_str(), backup.c_str()) == 0)
    {
        // Lines taken since the copy count for the new file.
        uint64_t now = m_sizeCounter.load();
        // Append may raise the counter meanwhile, hence the exchange loop. With counted at 5300000
        // and now at 5300200, 200 remain; a counter that was reset below counted becomes 0.
        while (!m_sizeCounter.compare_exchange_weak(now, now > counted ? now - counted : 0))
        {
        }
    }
}

// Callers hold m_fileLock. Bare line feeds become CR LF and existing pairs stay: "a\nb\r\n" is
// written as "a\r\nb\r\n".
void CTraceServer::WriteFile(const std::string& path, const char* data, size_t length)
{
    if (path.empty() || length == 0)
        return;
    std::string text;
    text.reserve(length + length / 32);
    for (size_t i = 0; i < length; ++i)
    {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
            text += '\r';
        text += data[i];
    }
    // The file stays open for a second, so that a buffer that fills more
    // often than that does not open it each time; after that, or when the
    // path no longer leads to it (moved or removed by someone else), it is
    // opened again.
    const auto now = std::chrono::steady_clock::now();
    struct stat held
    {
    };
    struct stat named
    {
    };
    if (m_fd >= 0 &&
        (m_fdPath != path || now - m_fdOpened >= std::chrono::seconds(1) || fstat(m_fd, &held) != 0 ||
         lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino))
        CloseFile();
    if (m_fd < 0)
    {
        m_fd = TraceOpenOwnFile(path.c_str(), O_APPEND);
        if (m_fd < 0)
            return;
        m_fdPath = path;
        m_fdOpened = now;
    }
    HelperWriteAll(m_fd, text.data(), text.size());
}

// Callers hold m_fileLock. It may be called with no file open; -1 makes the next WriteFile open
// one.
void CTraceServer::CloseFile()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fdPath.clear();
}

// Changes the stored setting only; m_path is left to the caller. The configuration is closed even
// when the write failed, and both must succeed.
bool CTraceServer::SetServerFile(const char* file)
{
    CConfig config;
    if (config.OpenGlobal(1) != CKR_OK)
        return false;
    const bool written = config.SetString(trace_server_settings::kServer.section,
                                          trace_server_settings::kServer.key, file, false) == CKR_OK;
    return config.Close(true) == CKR_OK && written;
}

// Runs under the m_bufferLock that Command holds, which keeps m_path steady.
void CTraceServer::Copy(const char* target)
{
    if (!TraceServerFileAllowed(target))
        return;
    // An earlier copy has to go first, because the target is created below with O_EXCL.
    if (IsOwnRegularFile(target) && unlink(target) != 0)
        return;
    if (m_path.empty())
        return;
    // Brings buffered lines into the copy. It comes before m_fileLock is taken here, as Flush
    // takes that lock itself; holding it afterwards keeps writes and rollover away while the file
    // is read.
    Flush();
    CriticalHold file(m_fileLock);
    const int in = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return;
    // Made new, owner-only; a link or any file that appeared meanwhile is
    // not written through.
    const int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        close(in);
        return;
    }
    std::vector<char> block(65536);
    bool ok = true;
    for (;;)
    {
        const ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        if (!HelperWriteAll(out, block.data(), static_cast<size_t>(n)))
        {
            ok = false;
            break;
        }
    }
    close(in);
    // Closing can report a write error that came late, so it counts as a failed copy too.
    if (close(out) != 0)
        ok = false;
    // Nothing half-written stays behind.
    if (!ok)
        unlink(target);
}

// The result is the length of the reply; it is 0 for commands that answer nothing and for failures
// alike, and reply is then an empty string if there is room.
size_t CTraceServer::Command(const char* command, size_t length, char* reply, size_t replySize)
{
    if (reply && replySize)
        reply[0] = 0;
    if (!command)
        return 0;
    CriticalHold hold(m_bufferLock);
    const bool readOnly = StartsWithWord(command, length, "-active") ||
                          StartsWithWord(command, length, "-script") ||
                          StartsWithWord(command, length, "-tpm");
    {
        // Opening the configuration acts as a gate: a caller that cannot open it for writing gets
        // no further than the query commands. The block ends the object's life before
        // SetServerFile opens its own.
        CConfig config;
        if (config.OpenGlobal(readOnly ? 0 : 1) != CKR_OK)
            return 0;
    }
    if (StartsWithWord(command, length, "-enable ") && length > 8)
    {
        const std::string file = Argument(command, length, 8);
        if (file.size() <= TRACE_SERVER_PATH_MAX && TraceServerFileAllowed(file.c_str()) &&
            SetServerFile(file.c_str()))
        {
            // Set only once the setting is stored. Lines still buffered go to the new file, and
            // WriteFile reopens because the path differs.
            m_path = file;
            struct stat info
            {
            };
            // The file is appended to, so what it already holds counts towards the limit.
            m_sizeCounter = stat(file.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        }
        return 0;
    }
    // Deletes the trace file and drops the buffered lines. The path is cleared last because the
    // deletion still needs it.
    if (StartsWithWord(command, length, "-disable"))
    {
        if (SetServerFile(""))
        {
            CriticalHold file(m_fileLock);
            CloseFile();
            if (!m_path.empty() && IsOwnRegularFile(m_path.c_str()))
                unlink(m_path.c_str());
            m_path.clear();
            m_used = 0;
        }
        return 0;
    }
    // Path and setting stay, so the next write creates the file anew, starting with whatever is
    // still buffered.
    if (StartsWithWord(command, length, "-clear"))
    {
        if (!m_path.empty() && IsOwnRegularFile(m_path.c_str()))
        {
            CriticalHold file(m_fileLock);
            CloseFile();
            unlink(m_path.c_str());
        }
        return 0;
    }
    if (StartsWithWord(command, length, "-active"))
        return replySize > m_path.size() ? Reply(m_path.c_str(), reply, replySize) : 0;
    if (StartsWithWord(command, length, "-copy ") && length > 6)
    {
        if (length < TRACE_SERVER_PATH_MAX + 1)
            Copy(Argument(command, length, 6).c_str());
        return 0;
    }
    // Scripts are not run; the virtual smart-card manager is not there on
    // this system.
    if ((StartsWithWord(command, length, "-script ") && length > 8) ||
        (StartsWithWord(command, length, "-tpm ") && length > 5))
        return replySize > 8 ? Reply("FAILED", reply, replySize) : 0;
    // Unknown commands end here, as do -script and -tpm without an argument.
    return 0;
}

std::string CTraceServer::Path()
{
    CriticalHold hold(m_bufferLock);
    return m_path;
}

uint64_t CTraceServer::MaxSize()
{
    CriticalHold hold(m_bufferLock);
    return m_maxSize;
}

// Bytes in the main buffer only; lines waiting in the AppendOwn queue are not included.
size_t CTraceServer::Buffered()
{
    CriticalHold hold(m_bufferLock);
    return m_used;
}

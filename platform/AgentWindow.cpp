/*
 * Gives a process named endpoints that other processes of the same user can find and send messages
 * to, over Unix sockets in a per-user folder. Creation takes a lock beside the socket path, clears
 * a dead socket, binds a new one and calls the procedure with WM_CREATE; the loop accepts one
 * connection at a time and serves it on its thread. The sending functions share one client path
 * that maps the name to a socket, writes a request and waits for the reply. Destruction must come
 * after the loop has returned, because both use the same descriptors without a lock.
 */
#include "platform/AgentWindow.h"

#include "platform/OwnerFiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

struct AgentWindow
{
    std::string name;
    std::string path;
    // The socket file bound, so that only that file is removed at the end.
    dev_t device = 0;
    ino_t inode = 0;
    int listenFd = -1;
    // A pipe whose read end the loop polls beside the listener; a byte written to the other end
    // gets a sleeping loop to look at quit.
    int wake[2] = {-1, -1};
    AgentWindowProc proc = nullptr;
    void* context = nullptr;
    std::atomic<bool> quit{false};
    std::atomic<int> exitCode{0};
};

namespace
{

enum : uint32_t
{
    kSend = 1,
    kPost = 2,
    kExists = 3
};

enum : uint32_t
{
    kTaken = 0,
    kOtherName = 1
};

// What goes over the socket: the request's kind, message and parameters,
// then the length and text of the window name the sender means.
struct Request
{
    // Sender and receiver copy this struct as raw bytes, so both must be built with the same
    // layout; the fields add up to 32 bytes with no padding between them.
    uint32_t kind;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
    uint32_t nameLength;
    // With a text: its length; the procedure gets the text's address in
    // lParam (as Windows carries WM_SETTEXT across processes).
    uint32_t textLength;
};

struct Reply
{
    uint32_t status;
    int64_t result;
};

constexpr size_t kMaxName = 4096;
constexpr int kRequestTimeoutMs = 2000;

std::mutex g_traceLock;
void (*g_trace)(const char*) = nullptr;

// The hook runs with g_traceLock held, so it must not call AgentWindowSetTrace itself; in return,
// once a change of hook has returned, the old hook is no longer running.
void Trace(const char* text)
{
    std::lock_guard<std::mutex> lock(g_traceLock);
    if (g_trace)
        g_trace(text);
}

// Xors in a byte, then multiplies modulo 2^64. The start value is an argument so that
// AgentWindowPath can run the same name twice with different seeds and join the two results to 128
// bits.
uint64_t Fnv(const std::string& text, uint64_t hash)
{
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The deadline covers the whole read, not each piece, so a peer that sends byte by byte cannot
// stretch it. False when time runs out or the peer closes early; a size of 0 succeeds at once
// without touching the socket.
bool ReadAll(int fd, void* data, size_t size, int timeoutMs)
{
    auto* bytes = static_cast<uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        const ssize_t n = recv(fd, bytes, size, 0);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; otherwise
        // SIGPIPE would by default end the process.
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PeerUid(int fd, uid_t* uid)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    *uid = credentials.uid;
    return true;
}

bool Address(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to the window's socket when it is a socket of this user served by
// this user; -1 otherwise.
int Connect(const std::string& path)
{
    struct stat status;
    // lstat does not follow a link, so a link put at the path fails the socket test here. The peer
    // check after connecting is still needed, because the file could be replaced between the two
    // calls.
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != geteuid())
        return -1;
    sockaddr_un address;
    if (!Address(path, address))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    uid_t uid;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !PeerUid(fd, &uid) ||
        uid != geteuid())
    {
        close(fd);
        return -1;
    }
    return fd;
}

// One request to the window of that name; false when no window of exactly
// that name took it.
// A window that accepted the connection but gave no answer in time (busy,
// or not yet serving) sets *busy.
bool Call(const char* name, uint32_t kind, uint32_t message, uintptr_t wParam, intptr_t lParam,
          intptr_t* result, uint32_t timeoutMs, const char* text = nullptr, bool* busy = nullptr)
{
    std::string path;
    if (!name || std::strlen(name) > kMaxName || (text && std::strlen(text) > kMaxName) ||
        !AgentWindowPath(name, path))
        return false;
    const int fd = Connect(path);
    if (fd < 0)
        return false;
    // A text travels with its terminator, so "abc" has textLength 4 and an empty text 1; 0 is left
    // to mean that no text was given and lParam is to be used as it stands.
    Request request{kind,
                    message,
                    wParam,
                    static_cast<int64_t>(lParam),
                    static_cast<uint32_t>(std::strlen(name)),
                    static_cast<uint32_t>(text ? std::strlen(text) + 1 : 0)};
    Reply reply{};
    const bool sent = WriteAll(fd, &request, sizeof request) && WriteAll(fd, name, request.nameLength) &&
                      (!text || WriteAll(fd, text, request.textLength));
    const bool ok = sent && ReadAll(fd, &reply, sizeof reply, static_cast<int>(timeoutMs));
    if (sent && !ok && busy)
    {
        // Without an answer, the socket tells why: nothing to read means that the peer still holds
        // the connection, so it is busy; a peek that returns 0 bytes means that it closed, so
        // nobody took the request.
        pollfd p{fd, POLLIN, 0};
        char byte;
        *busy = poll(&p, 1, 0) == 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }
    close(fd);
    if (!ok || reply.status != kTaken)
        return false;
    if (result)
        *result = static_cast<intptr_t>(reply.result);
    return true;
}

// Holds <path>.lock (flock) for the lifetime of the object.
class NameLock
{
public:
    NameLock(const std::string& path, uint32_t timeoutMs)
    {
        // The lock file is left in place when the lock is given up: removing it would let one
        // process lock the old file while another locks a new one of the same name.
        m_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // A non-blocking try every 5 ms, since a blocking flock has no timeout. A timeout of 0
        // still makes one try.
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                close(m_fd);
                m_fd = -1;
                errno = ETIMEDOUT;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~NameLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Serves one connection on the loop's thread.
void Serve(AgentWindow* window, int fd)
{
    uid_t uid = static_cast<uid_t>(-1);
    if (!PeerUid(fd, &uid) || uid != geteuid())
    {
        char text[160];
        std::snprintf(text, sizeof text, "AgentWindow - Connection of user %ld to '%.64s' refused",
                      static_cast<long>(uid), window->name.c_str());
        Trace(text);
        return;
    }
    Request request{};
    if (!ReadAll(fd, &request, sizeof request, kRequestTimeoutMs) || request.nameLength > kMaxName ||
        request.textLength > kMaxName + 1)
        return;
    std::string name(request.nameLength, '\0');
    std::string text(request.textLength, '\0');
    if (!ReadAll(fd, name.data(), name.size(), kRequestTimeoutMs) ||
        !ReadAll(fd, text.data(), text.size(), kRequestTimeoutMs))
        return;
    if (request.textLength > 0)
    {
        // The text ends at its terminator, whatever the sender wrote.
        text.back() = '\0';
        request.lParam = reinterpret_cast<intptr_t>(text.c_str());
    }
    Reply reply{kTaken, 0};
    if (name != window->name)
    {
        reply.status = kOtherName;
        WriteAll(fd, &reply, sizeof reply);
        return;
    }
    const auto dispatch = [&]
    {
        return window->proc(window, request.message, static_cast<uintptr_t>(request.wParam),
                            static_cast<intptr_t>(request.lParam), window->context);
    };
    switch (request.kind)
    {
    // The sender waits for this reply, so the procedure holds up both it and the other connections
    // queued on the listener.
    case kSend:
        reply.result = dispatch();
        WriteAll(fd, &reply, sizeof reply);
        break;
    case kPost:
        // Replying first frees the sender before the procedure runs; the text stays valid
        // meanwhile, since it is a local of this call.
        WriteAll(fd, &reply, sizeof reply);
        dispatch();
        break;
    // kExists ends here, answered as taken without running the procedure.
    default:
        WriteAll(fd, &reply, sizeof reply);
        break;
    }
}

intptr_t NoProc(AgentWindow*, uint32_t, uintptr_t, intptr_t, void*)
{
    return 0;
}

} // namespace

void AgentWindowSetTrace(void (*trace)(const char*))
{
    std::lock_guard<std::mutex> lock(g_traceLock);
    g_trace = trace;
}

bool AgentWindowFolder(std::string& folder)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        folder = std::string(runtime) + "/uvn";
    else
    {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/')
            return false;
        folder = std::string(home) + "/.cache/uvn/run";
    }
    return OwnerFolderMake(folder);
}

bool AgentWindowPath(const char* name, std::string& path)
{
    std::string folder;
    if (!name || !*name || !AgentWindowFolder(folder))
        return false;
    std::string escaped;
    for (const unsigned char c : std::string(name))
    {
        // The percent sign is outside the kept set and becomes %25, so two names cannot escape to
        // the same file; "a.b" gives a%2Eb.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            escaped += static_cast<char>(c);
        else
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    path = folder + "/" + escaped;
    // Room for the ".lock" beside it too, which is no socket address but
    // keeps one rule for both names.
    if (path.size() + 5 >= sizeof(sockaddr_un::sun_path))
    {
        // A # cannot occur in an escaped name, so a digest path cannot clash with one. The digest
        // takes 33 characters whatever the name's length; a folder that is itself too long still
        // fails at the return below.
        char digest[40];
        std::snprintf(digest, sizeof digest, "#%016llx%016llx",
                      static_cast<unsigned long long>(Fnv(name, 0xcbf29ce484222325ull)),
                      static_cast<unsigned long long>(Fnv(name, 0x84222325cbf29ce4ull)));
        path = folder + "/" + digest;
    }
    return path.size() + 5 < sizeof(sockaddr_un::sun_path);
}

AgentWindow* AgentWindowCreate(const char* name, AgentWindowProc proc, void* context, uint32_t lockTimeoutMs)
{
    std::string path;
    if (!name || std::strlen(name) > kMaxName || !AgentWindowPath(name, path))
    {
        errno = EINVAL;
        return nullptr;
    }
    // Held until this function returns, so that the look-up, the removal of a dead socket and the
    // bind are one step to other creators. WM_CREATE is also handled under it.
    NameLock lock(path, lockTimeoutMs);
    if (!lock.Held())
        return nullptr;
    if (AgentWindowExists(name))
    {
        errno = EEXIST;
        return nullptr;
    }
    // A socket that no longer answers is what an ended agent left; under the
    // lock nobody else is making one now.  Another window whose digest path
    // is the same stays (EADDRINUSE below).
    const int probe = Connect(path);
    if (probe >= 0)
    {
        close(probe);
        errno = EADDRINUSE;
        return nullptr;
    }
    struct stat status;
    if (lstat(path.c_str(), &status) == 0)
    {
        if (!S_ISSOCK(status.st_mode) || status.st_uid != geteuid())
        {
            errno = EPERM;
            return nullptr;
        }
        unlink(path.c_str());
    }
    auto window = std::make_unique<AgentWindow>();
    window->name = name;
    window->path = path;
    window->proc = proc ? proc : NoProc;
    window->context = context;
    sockaddr_un address;
    Address(path, address);
    window->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (window->listenFd < 0)
        return nullptr;
    // bind takes the socket file's mode from the umask, which belongs to the whole process, so it
    // is narrowed for this one call and put back at once.
    const mode_t old = umask(077);
    const int bound = bind(window->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0 || listen(window->listenFd, 64) != 0 || pipe2(window->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        // close and unlink may change errno, so the cause is saved first. The file goes only if
        // the bind of this call made it.
        const int error = errno;
        close(window->listenFd);
        if (bound == 0)
            unlink(path.c_str());
        errno = error;
        return nullptr;
    }
    struct stat file;
    if (lstat(path.c_str(), &file) == 0)
    {
        window->device = file.st_dev;
        window->inode = file.st_ino;
    }
    window->proc(window.get(), WM_CREATE, 0, 0, window->context);
    return window.release();
}

void AgentWindowDestroy(AgentWindow* window)
{
    if (!window)
        return;
    {
        NameLock lock(window->path, 10000);
        // Only our own socket goes: the path is ours while the listener is.
        struct stat byPath;
        if (lstat(window->path.c_str(), &byPath) == 0 && byPath.st_dev == window->device &&
            byPath.st_ino == window->inode)
            unlink(window->path.c_str());
    }
    close(window->listenFd);
    close(window->wake[0]);
    close(window->wake[1]);
    delete window;
}

const char* AgentWindowName(const AgentWindow* window)
{
    return window ? window->name.c_str() : "";
}

int AgentWindowRunLoop(AgentWindow* window)
{
    if (!window)
        return -1;
    // The flag is tested before each wait, so a quit asked for before the loop starts ends it at
    // once with its exit code.
    while (!window->quit.load())
    {
        pollfd p[2] = {{window->listenFd, POLLIN, 0}, {window->wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents)
        {
            // The pipe is non-blocking, so this reads until it is empty; a byte left in it would
            // make the next polls return at once.
            char drain[16];
            while (read(window->wake[0], drain, sizeof drain) > 0)
            {
            }
        }
        if (p[0].revents & POLLIN)
        {
            const int fd = accept4(window->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
            {
                Serve(window, fd);
                close(fd);
            }
        }
    }
    // Cleared so that the loop can be run again on the same window.
    window->quit.store(false);
    return window->exitCode.load();
}

void AgentWindowQuit(AgentWindow* window, int exitCode)
{
    if (!window)
        return;
    // The code is stored before the flag, so a loop that sees the flag also sees the code. The
    // byte ends a poll that has no timeout; when the pipe is full, the bytes already waiting do
    // the same and the failed write does not matter.
    window->exitCode.store(exitCode);
    window->quit.store(true);
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(window->wake[1], &c, 1);
}

bool AgentWindowExists(const char* name)
{
    // A window that does not answer yet is still there, as a window of a
    // thread that has not reached its message loop is.
    bool busy = false;
    return Call(name, kExists, 0, 0, 0, nullptr, kRequestTimeoutMs, nullptr, &busy) || busy;
}

bool AgentWindowSend(const char* name, uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result,
                     uint32_t timeoutMs)
{
    return Call(name, kSend, message, wParam, lParam, result, timeoutMs);
}

bool AgentWindowSendText(const char* name, uint32_t message, uintptr_t wParam, const char* text,
                         intptr_t* result)
{
    return text && Call(name, kSend, message, wParam, 0, result, 30000, text);
}

bool AgentWindowPost(const char* name, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return Call(name, kPost, message, wParam, lParam, nullptr, kRequestTimeoutMs);
}

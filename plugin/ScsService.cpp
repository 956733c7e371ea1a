// The listener and the connection threads of the signing service on POSIX
// sockets: select waits of one second, non-blocking reads, and a request
// collected until its head and announced body have arrived.
#include "plugin/ScsService.h"

#include "client/PageRequest.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/Thread.h"
#include "platform/SocketPeer.h"
#include "plugin/ScsHttp.h"
#include "plugin/ScsRequest.h"
#include "plugin/ScsSettingRows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The pause of a listener round without a connection.
constexpr auto kRoundPause = std::chrono::milliseconds(33);
// How long the rest of a refused request's body is waited for between its
// parts while it is dropped.
constexpr auto kPartWait = std::chrono::seconds(1);
// How long a response may wait for the peer to take it.
constexpr auto kSendWait = std::chrono::seconds(10);
// Pending connections the kernel keeps for the listener.
constexpr int kBacklog = static_cast<int>(kScsMaxConnections);
// Longest port text, in characters.
constexpr size_t kPortMost = 7;
// Room a test request's answer has beyond the request's own size.
constexpr size_t kTestAnswerRoom = 16 * 1024;
// "-signsrv stop" waits at most this often this long for the thread.
constexpr int kStopPolls = 100;
constexpr auto kStopPoll = std::chrono::milliseconds(99);
constexpr auto kTestPoll = std::chrono::milliseconds(999);

std::atomic<bool> g_hostKnown{false};
std::atomic<bool> g_serviceThread{false};
ThreadHandle* g_serviceHandle = nullptr;
std::mutex g_serviceLock;
std::atomic<bool> g_testBusy{false};

struct Settings
{
    std::string address;
    std::string ports;
    size_t size = 0;
};

Settings ReadSettings()
{
    CConfig config;
    const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
    Settings read;
    read.address = settings.Text(scs_settings::kAddress);
    read.ports = settings.Text(scs_settings::kPorts);
    ScsSetProtocols(settings.Text(scs_settings::kProtocols).c_str());
    read.size = static_cast<size_t>(settings.Number(scs_settings::kSize));
    return read;
}

bool HostEntryPresent()
{
    char host[128] = {};
    CConfig config;
    return config.OpenLocal(0, false) == CKR_OK &&
           config.GetString(scs_settings::kSection, scs_settings::kHost, host, sizeof host, false) ==
               CKR_OK &&
           host[0];
}

bool IsLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

void SetPort(sockaddr_storage& address, uint16_t port)
{
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
}

// Waits until the socket is readable or the time is up; false on a time-out
// or an error.
bool WaitReadable(int fd, Clock::time_point until)
{
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(fd, &ready);
        timeval wait = {static_cast<time_t>(left.count() / 1000000),
                        static_cast<suseconds_t>(left.count() % 1000000)};
        const int found = select(fd + 1, &ready, nullptr, nullptr, &wait);
        if (found > 0)
            return true;
        if (found < 0 && errno != EINTR)
            return false;
    }
}

bool SendAll(int fd, const char* data, size_t length)
{
    const Clock::time_point until = Clock::now() + kSendWait;
    while (length)
    {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0)
        {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(fd, &ready);
        timeval wait = {1, 0};
        if (Clock::now() > until || select(fd + 1, nullptr, &ready, nullptr, &wait) < 0)
            return false;
    }
    return true;
}

// While a "/sign" waits (for the PIN above all), a thread watches its
// connection: when the peer closes it, the request is given up, so that
// the dialog waiting for the person is cancelled and the service takes the
// next request.
class PeerWatch
{
public:
    PeerWatch(int fd, CPageRequest& request) : m_fd(fd), m_request(request)
    {
        m_wake = eventfd(0, EFD_CLOEXEC);
        if (m_wake < 0)
            return;
        try
        {
            m_thread = std::thread([this] { Watch(); });
        }
        catch (...)
        {
            TraceWrite("SCS - Create thread failed");
        }
    }
    ~PeerWatch()
    {
        if (m_thread.joinable())
        {
            const uint64_t one = 1;
            if (write(m_wake, &one, sizeof one) != sizeof one)
                TraceWrite("SCS - Failed to end the connection watch");
            m_thread.join();
        }
        if (m_wake >= 0)
            close(m_wake);
    }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

private:
    void Watch()
    {
        for (;;)
        {
            // Bytes of a next request do not count; only the peer's end.
            pollfd watched[2] = {{m_fd, POLLRDHUP, 0}, {m_wake, POLLIN, 0}};
            const int found = poll(watched, 2, -1);
            if (found < 0 && errno == EINTR)
                continue;
            if (found < 0 || (watched[1].revents & POLLIN))
                return;
            if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR))
            {
                TraceWrite("SCS - Connection closed by the peer, request given up");
                m_request.Cancel();
                return;
            }
        }
    }

    int m_fd;
    CPageRequest& m_request;
    int m_wake = -1;
    std::thread m_thread;
};

bool IsSignRequest(const char* request)
{
    return StrCompareNoCaseN(request, "POST /sign", 10) == 0 ||
           StrCompareNoCaseN(request, "GET /sign", 9) == 0;
}

// One accepted connection, owned by the listener, which joins its thread.
struct Connection
{
    int fd = -1;
    size_t size = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

// What collecting a request gave.
enum class Collected
{
    Request, // a whole request: its head and its announced body
    TooBig,  // its announced total passes Size
    Refused, // its framing cannot be read (framing.refusal)
    Late,    // it was not whole by its deadline
    Cut,     // the peer ended the connection before it was whole
    Nothing, // no bytes at all
};

class ConnectionServer
{
public:
    ConnectionServer(Connection& connection, std::atomic<bool>& stopping)
        : m_fd(connection.fd), m_size(connection.size), m_stopping(stopping)
    {
    }

    void Serve()
    {
        m_request.assign(m_size + 1, 0);
        m_response.assign(m_size + 1, 0);
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        for (;;)
        {
            if (!m_have && !AwaitRequest())
                return;
            // The whole head and body must come within the deadline after
            // the request's first byte, however slowly they are sent: a
            // connection cannot hold its slot by dribbling.
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kScsRequestSeconds);
            size_t total = 0;
            ScsFraming framing;
            const Collected collected = Collect(deadline, total, framing);
            if (collected == Collected::Nothing)
            {
                TraceWrite("SCS - No data to process");
                return;
            }
            if (collected == Collected::Late || collected == Collected::Cut)
            {
                // Never processed: what is missing could change what it asks.
                TraceWrite(collected == Collected::Late
                               ? "SCS - Request not complete in time (%u of %u bytes)"
                               : "SCS - Request cut off (%u of %u bytes)",
                           static_cast<unsigned>(m_have), static_cast<unsigned>(total));
                return;
            }
            if (collected != Collected::Request)
            {
                // The connection ends after the answer: the rest of the
                // request cannot be told from a next one.
                size_t length = 0;
                if (collected == Collected::TooBig)
                {
                    TraceWrite("SCS - Socket data too big (%u)", static_cast<unsigned>(total));
                    Drain(total, deadline);
                    length = ScsBuildError(413, m_response.data(), m_size);
                }
                else
                    length = ScsBuildError(framing.refusal, m_response.data(), m_size);
                if (length)
                    SendAll(m_fd, m_response.data(), length);
                return;
            }
            const char kept = m_request[total];
            m_request[total] = 0;
            size_t answer = 0;
            {
                const auto page = std::make_shared<CPageRequest>();
                const CPageRequestScope scope(page);
                std::optional<PeerWatch> watch;
                if (IsSignRequest(m_request.data()))
                    watch.emplace(m_fd, *page);
                answer = ScsProcessRequest(m_request.data(), total, m_response.data(), m_size);
            }
            m_request[total] = kept;
            // Bytes of a next request that came with this one stay.
            std::memmove(m_request.data(), m_request.data() + total, m_have - total);
            m_have -= total;
            if (!answer)
            {
                TraceWrite("SCS - Unable to process request");
                return;
            }
            if (!SendAll(m_fd, m_response.data(), answer))
            {
                TraceWrite("SCS - Unable to send response (%d)", errno);
                return;
            }
            if (framing.close)
            {
                TraceWrite("SCS - Connection closed after the answer");
                return;
            }
        }
    }

private:
    // Waits for the first bytes of the next request: false when the peer
    // closes, a read fails, the connection stays idle too long or the
    // service stops.
    bool AwaitRequest()
    {
        const Clock::time_point idleEnd = Clock::now() + std::chrono::seconds(kScsIdleSeconds);
        while (!m_stopping.load())
        {
            if (Clock::now() >= idleEnd)
            {
                TraceWrite("SCS - Idle connection closed");
                return false;
            }
            if (!WaitReadable(m_fd, std::min(idleEnd, Clock::now() + std::chrono::seconds(1))))
                continue;
            const ssize_t got = recv(m_fd, m_request.data(), m_size, 0);
            if (got > 0)
            {
                m_have = static_cast<size_t>(got);
                return true;
            }
            if (got == 0)
                return false;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            {
                TraceWrite("SCS - No data to process");
                return false;
            }
        }
        return false;
    }

    // Reads until the head and its announced body are there (total: their
    // length), the deadline passes, the peer ends or the service stops.
    Collected Collect(Clock::time_point deadline, size_t& total, ScsFraming& framing)
    {
        for (;;)
        {
            if (const size_t head = ScsHeadLength(m_request.data(), m_have))
            {
                framing = ScsReadFraming(m_request.data(), head);
                if (framing.refusal)
                    return Collected::Refused;
                if (framing.bodyLength > m_size - head)
                {
                    total = head + static_cast<size_t>(std::min<uint64_t>(framing.bodyLength, SIZE_MAX / 2));
                    return Collected::TooBig;
                }
                total = head + static_cast<size_t>(framing.bodyLength);
                if (m_have >= total)
                    return Collected::Request;
            }
            else if (m_have >= m_size)
            {
                total = m_have;
                return Collected::TooBig;
            }
            if (m_stopping.load())
                return Collected::Cut;
            // A request that came whole never waits here.
            if (!WaitReadable(m_fd, std::min(deadline, Clock::now() + std::chrono::seconds(1))))
            {
                if (Clock::now() >= deadline)
                    return m_have ? Collected::Late : Collected::Nothing;
                continue;
            }
            const ssize_t got = recv(m_fd, m_request.data() + m_have, m_size - m_have, 0);
            if (got > 0)
                m_have += static_cast<size_t>(got);
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return m_have ? Collected::Cut : Collected::Nothing;
        }
    }

    // Reads and drops the rest of an announced request while the peer keeps
    // sending, until the request's deadline.
    void Drain(size_t total, Clock::time_point deadline)
    {
        size_t left = total > m_have ? total - m_have : 0;
        m_have = 0;
        while (left && WaitReadable(m_fd, std::min(deadline, Clock::now() + kPartWait)))
        {
            const ssize_t got = recv(m_fd, m_request.data(), std::min(left, m_size), 0);
            if (got <= 0)
                break;
            left -= static_cast<size_t>(got);
        }
    }

    int m_fd;
    size_t m_size;
    std::atomic<bool>& m_stopping;
    std::vector<char> m_request;
    std::vector<char> m_response;
    size_t m_have = 0;
};

class Listener
{
public:
    Listener(size_t size, bool inThread) : m_size(size), m_inThread(inThread) {}
    ~Listener()
    {
        StopConnections();
        if (m_fd >= 0)
            close(m_fd);
    }

    // Binds the first port of the list that can be used; false when none.
    bool Bind(const std::string& address, const std::string& ports)
    {
        TraceWrite("SCS - Listen %s (%s)", address.c_str(), ports.c_str());
        addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(address.c_str(), "0", &hints, &found) != 0 || !found ||
            found->ai_addrlen > sizeof(sockaddr_storage))
        {
            if (found)
                freeaddrinfo(found);
            TraceWrite("SCS - Failed to translate listen address");
            return false;
        }
        sockaddr_storage local = {};
        std::memcpy(&local, found->ai_addr, found->ai_addrlen);
        const socklen_t localLength = found->ai_addrlen;
        freeaddrinfo(found);
        // Reachable from other hosts, the service would sign with the
        // user's card for anyone.
        if (!IsLoopback(reinterpret_cast<sockaddr*>(&local)))
        {
            TraceWrite("SCS - Listen address '%s' is not a loopback address", address.c_str());
            return false;
        }
        m_fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
        {
            TraceWrite("SCS - Failed to create listen socket");
            return false;
        }
        // A port of a service that just stopped is taken again at once.
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        for (const char* p = ports.c_str(); *p;)
        {
            const size_t length = std::strcspn(p, ";");
            const std::string port(p, length);
            p += length;
            if (*p == ';')
                ++p;
            char* end = nullptr;
            const unsigned long number = std::strtoul(port.c_str(), &end, 10);
            if (port.empty() || port.size() > kPortMost || *end || number == 0 || number > 65535)
                continue;
            SetPort(local, static_cast<uint16_t>(number));
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0)
            {
                TraceWrite("SCS - Failed to bind socket");
                continue;
            }
            if (listen(m_fd, kBacklog) != 0)
            {
                TraceWrite("SCS - Failed to listen socket");
                continue;
            }
            ScsSetHost(address.c_str(), port.c_str());
            TraceWrite("SCS - Using port %s", port.c_str());
            return true;
        }
        close(m_fd);
        m_fd = -1;
        return false;
    }

    void Serve()
    {
        while (m_inThread ? g_hostKnown.load() : HostEntryPresent())
        {
            Reap();
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(m_fd, &ready);
            timeval wait = {1, 0};
            const int found = select(m_fd + 1, &ready, nullptr, nullptr, &wait);
            if (found < 0 && errno == EINTR)
                continue;
            if (found < 0)
                break;
            if (found == 0)
            {
                std::this_thread::sleep_for(kRoundPause);
                continue;
            }
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                TraceWrite("SCS - Failed to accept");
                continue;
            }
            Admit(fd);
        }
    }

private:
    void Admit(int fd)
    {
        // Another local user must not drive this user's card and PIN
        // dialog.
        uid_t uid = 0;
        const bool known = SocketPeerUid(fd, &uid);
        if (!known || uid != geteuid())
        {
            TraceWrite("SCS - Connection of another user refused (%d)", known ? static_cast<int>(uid) : -1);
            close(fd);
            return;
        }
        if (m_connections.size() >= kScsMaxConnections)
        {
            TraceWrite("SCS - Too many connections");
            close(fd);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->size = m_size;
        Connection* record = connection.get();
        try
        {
            record->thread = std::thread(
                [record, this]
                {
                    TraceWrite("SCS - New connection ...");
                    ConnectionServer(*record, m_stopping).Serve();
                    TraceWrite("SCS - New connection ... done");
                    record->done.store(true);
                });
        }
        catch (...)
        {
            TraceWrite("SCS - Create thread failed");
            close(fd);
            return;
        }
        m_connections.push_back(std::move(connection));
    }

    // Joins the threads of ended connections.
    void Reap()
    {
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            if ((*it)->done.load())
            {
                (*it)->thread.join();
                close((*it)->fd);
                it = m_connections.erase(it);
            }
            else
                ++it;
        }
    }

    void StopConnections()
    {
        m_stopping.store(true);
        for (auto& connection : m_connections)
            shutdown(connection->fd, SHUT_RDWR);
        for (auto& connection : m_connections)
        {
            connection->thread.join();
            close(connection->fd);
        }
        m_connections.clear();
    }

    size_t m_size;
    bool m_inThread;
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::list<std::unique_ptr<Connection>> m_connections;
};

int Serve(bool inThread)
{
    const Settings settings = ReadSettings();
    {
        Listener listener(settings.size, inThread);
        if (!listener.Bind(settings.address, settings.ports))
        {
            TraceWrite("SCS - Stopped");
            return 1;
        }
        listener.Serve();
    }
    ScsReleaseEngine();
    TraceWrite("SCS - Stopped");
    return 0;
}

bool ReadWhole(const char* path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int ScsRun(const char* commandLine)
{
    try
    {
        (void)commandLine;
        return Serve(false);
    }
    catch (...)
    {
        TraceWrite("SCS - Exception");
        return 1;
    }
}

uint32_t ScsServiceThread(void* commandLineCopy)
{
    try
    {
        Serve(true);
    }
    catch (...)
    {
        TraceWrite("SCS - Exception");
    }
    std::free(commandLineCopy);
    g_serviceThread.store(false);
    return 0;
}

bool ScsStart(const char* commandLine)
{
    std::lock_guard<std::mutex> hold(g_serviceLock);
    if (g_serviceHandle)
    {
        if (!WaitThread(g_serviceHandle))
            return false;
        g_serviceHandle = nullptr;
    }
    char* copy = strdup(commandLine ? commandLine : "");
    if (!copy)
        return false;
    // The thread serves while the flag is set; the Host entry that sets it
    // comes only once a port is bound.
    g_hostKnown.store(true);
    g_serviceThread.store(true);
    g_serviceHandle = StartThread(&ScsServiceThread, copy);
    if (!g_serviceHandle)
    {
        g_serviceThread.store(false);
        std::free(copy);
        return false;
    }
    return true;
}

void ScsSetHost(const char* address, const char* port)
{
    const bool known = address && port;
    g_hostKnown.store(known);
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return;
    if (known)
        config.SetString(scs_settings::kSection, scs_settings::kHost,
                         (std::string(address) + ":" + port).c_str(), false);
    else
        config.Delete(scs_settings::kSection, scs_settings::kHost);
    config.Close(true);
}

void ScsStop()
{
    ScsSetHost(nullptr, nullptr);
    for (int i = 0; i < kStopPolls && g_serviceThread.load(); ++i)
        std::this_thread::sleep_for(kStopPoll);
}

bool ScsServiceThreadRunning()
{
    return g_serviceThread.load();
}

int ScsTestCommand(const char* arguments)
{
    try
    {
        if (!arguments)
            return 1;
        if (std::strncmp(arguments, "thread ", 7) == 0)
        {
            g_testBusy.store(true);
            std::atomic<int> result{1};
            const std::string rest(arguments + 7);
            std::thread worker(
                [&]
                {
                    result.store(ScsTestCommand(rest.c_str()));
                    g_testBusy.store(false);
                });
            while (g_testBusy.load())
                std::this_thread::sleep_for(kTestPoll);
            worker.join();
            return result.load();
        }
        char in[1024] = {};
        char out[1024] = {};
        if (!HelperGetOption(arguments, "-in", in, sizeof in) ||
            !HelperGetOption(arguments, "-out", out, sizeof out) || !in[0] || !out[0])
            return 1;
        std::string request;
        if (!ReadWhole(in, request))
            return 1;
        ReadSettings();
        std::vector<char> answer(request.size() + kTestAnswerRoom + 1);
        const size_t length =
            ScsProcessRequest(request.c_str(), request.size(), answer.data(), answer.size() - 1);
        if (!length)
            return 1;
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write(answer.data(), static_cast<std::streamsize>(length));
        return file ? 0 : 1;
    }
    catch (...)
    {
        TraceWrite("SCS - Exception");
        return 1;
    }
}

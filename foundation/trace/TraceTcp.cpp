// The TCP trace listener; see TraceTcp.h.
#include "foundation/trace/TraceTcp.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceSettingRows.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// Raised by the accept loop before it starts a thread and lowered by that thread at its end, hence
// atomic. It can briefly include a connection that is about to be refused.
std::atomic<int> g_connections{0};

bool ParsePort(const char* text, uint16_t* port)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would make a good port fail. "8888" passes; "80x", "0" and "65536" are refused.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != 0 || value == 0 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Traces the complete lines at the start of data and returns the length of
// the incomplete rest.
size_t TraceLines(char* data, size_t length)
{
    // With "ab\ncd" (5 bytes) the loop traces "ab" and start becomes 3; "cd" then moves to the
    // front and 2 is returned. Without a newline start stays 0 and the whole length comes back, so
    // the next bytes received continue the line.
    size_t start = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (data[i] != '\n')
            continue;
        data[i] = 0; // the trace ends the line itself
        TraceWrite("%s", data + start);
        start = i + 1;
    }
    if (start > 0 && start < length)
        std::memmove(data, data + start, length - start);
    return length - start;
}

// The command-line option, else the configured value, else the default.
void Setting(CConfig& config, const char* commandLine, const char* option, const SettingRow& row, char* out,
             size_t size)
{
    out[0] = 0;
    // An option given with an empty value counts as not given.
    if (commandLine && HelperGetOption(commandLine, option, out, size) && out[0])
        return;
    CSettingsReader(config.IsOpen() ? &config : nullptr).Text(row, out, size);
}

} // namespace

bool HelperResolveAddress(const char* address, const char* port, sockaddr_in* out)
{
    uint16_t number = 0;
    if (!out || !ParsePort(port, &number))
        return false;
    char host[256];
    if (!address || !*address || strcasecmp(address, "localhost") == 0)
    {
        if (gethostname(host, sizeof(host)) != 0)
            return false;
        // gethostname need not terminate a name it had to cut.
        host[sizeof(host) - 1] = 0;
        TraceWrite("Helper - Host %s", host);
    }
    else
        std::snprintf(host, sizeof(host), "%s", address);
    addrinfo hints{};
    // Asking for IPv4 only makes the result a sockaddr_in, so the copy below fits.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    sockaddr_in resolved{};
    std::memcpy(&resolved, found->ai_addr, sizeof(resolved));
    freeaddrinfo(found);
    const uint32_t ip = ntohl(resolved.sin_addr.s_addr);
    if (ip == 0 || ip == 0x7F000001u)
        return false;
    resolved.sin_family = AF_INET;
    resolved.sin_port = htons(number);
    TraceWrite("Helper - Address %u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    *out = resolved;
    return true;
}

int TraceListenSocket(const sockaddr_in& address)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
    {
        TraceWrite("Helper - Bind failed %d", errno);
        return -1;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        // Traced before close, which may change errno.
        TraceWrite("Helper - Bind failed %d", errno);
        close(listener);
        return -1;
    }
    if (listen(listener, 0) != 0)
    {
        TraceWrite("Helper - Listen failed %d", errno);
        close(listener);
        return -1;
    }
    return listener;
}

void TraceListenConnection(int socket)
{
    char* buffer = static_cast<char*>(std::malloc(TRACE_LISTEN_BUFFER_SIZE));
    size_t used = 0;
    // used counts the bytes of the unfinished line at the front of the buffer; each receive goes
    // behind them. If malloc failed the loop is skipped, but the socket is still closed.
    while (buffer)
    {
        // One byte always stays free, so that a line filling the rest ends
        // the connection rather than the buffer.
        const size_t room = TRACE_LISTEN_BUFFER_SIZE - 1 - used;
        if (room == 0)
            break;
        const ssize_t got = recv(socket, buffer + used, room, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means the peer has closed; an unfinished last line is then dropped.
        if (got <= 0)
            break;
        used = TraceLines(buffer, used + static_cast<size_t>(got));
    }
    std::free(buffer);
    close(socket);
}

int TraceListenConnections()
{
    return g_connections.load();
}

void TraceListenLoop(int listener, std::atomic<bool>* stop)
{
    while (!stop->load())
    {
        pollfd wait{listener, POLLIN, 0};
        // The timeout brings the loop back to the stop flag when nobody connects. Setting the flag
        // ends accepting only: the connection threads are detached and run on until their own
        // connection ends.
        const int ready = poll(&wait, 1, TRACE_LISTEN_POLL_MS);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof(peer);
        const int connection = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        TraceWrite("Helper - Accepted from %s", text);
        std::printf(" Accept %s\n", text);
        std::fflush(stdout);
        // Each connection costs a thread and a buffer; a peer may not make
        // this process take on more than a few at a time.
        if (g_connections.fetch_add(1) >= TRACE_LISTEN_MAX_CONNECTIONS)
        {
            // fetch_add returns the count before the call: at 15 the newcomer becomes the
            // sixteenth, at 16 it is closed and its count taken back.
            g_connections.fetch_sub(1);
            close(connection);
            continue;
        }
        try
        {
            std::thread(
                [connection]
                {
                    TraceListenConnection(connection);
                    g_connections.fetch_sub(1);
                })
                .detach();
        }
        catch (...)
        {
            // When the thread cannot be started its routine never runs, so the count and the
            // socket are given back here.
            g_connections.fetch_sub(1);
            close(connection);
        }
    }
    close(listener);
}

bool TraceListen(const char* address, const char* port, const char* target, std::atomic<bool>* stop)
{
    if (!stop)
        return false;
    // Opened first so that the messages of the lookup and the bind go to the target.
    TraceOpen(target);
    sockaddr_in resolved{};
    if (!HelperResolveAddress(address, port, &resolved))
        return false;
    TraceWrite("Helper - Listen %s:%s", address, port);
    std::printf("\n Listen %s:%s\n\n", address, port);
    std::fflush(stdout);
    const int listener = TraceListenSocket(resolved);
    if (listener < 0)
        return false;
    stop->store(false);
    TraceListenLoop(listener, stop);
    return true;
}

bool TraceListenRun(const char* commandLine, std::atomic<bool>* stop)
{
    CConfig config;
    // The result is not needed here: Setting asks IsOpen and passes the reader null when no
    // configuration is open.
    config.OpenGlobal(0);
    char address[256];
    char port[32];
    char target[1024];
    Setting(config, commandLine, "-address", trace_settings::kServerAddress, address, sizeof(address));
    Setting(config, commandLine, "-port", trace_settings::kServerPort, port, sizeof(port));
    Setting(config, commandLine, "-trace", trace_settings::kServerTarget, target, sizeof(target));
    if (!address[0] || !port[0] || !target[0])
        return false;
    return TraceListen(address, port, target, stop);
}

// The listener uses the request's stop flag until it ends, so the request must outlive the thread.
void TraceListenThread(TraceListenRequest* request)
{
    if (request)
        TraceListenRun(request->commandLine.c_str(), &request->stop);
}

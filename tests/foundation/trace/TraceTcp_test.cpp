#include "foundation/trace/TraceTcp.h"

#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A listener on an ephemeral loopback port (HelperResolveAddress refuses
// loopback, so the socket is made from the address directly), tracing into
// a file of its own.
class TraceTcpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_file = (std::filesystem::temp_directory_path() /
                  ("uvn-tcp-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt"))
                     .string();
        std::filesystem::remove(m_file);
        TraceOpen(m_file.c_str());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        const int listener = TraceListenSocket(address);
        ASSERT_GE(listener, 0);
        socklen_t size = sizeof(address);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        m_address = address;
        m_thread = std::thread([this, listener] { TraceListenLoop(listener, &m_stop); });
    }
    void TearDown() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int i = 0; i < 200 && TraceListenConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        TraceOpen("");
        std::filesystem::remove(m_file);
    }
    int Connect()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address)) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Waits until the trace file holds the text (its lines end in CR LF).
    bool Await(const std::string& text)
    {
        for (int i = 0; i < 500; ++i)
        {
            if (ReadFile(m_file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // True when the peer closed the connection within the time.
    static bool ClosedByPeer(int fd, int timeoutMs = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, timeoutMs) == 1 && recv(fd, &c, 1, 0) == 0;
    }

    std::string m_file;
    sockaddr_in m_address{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(TraceTcpTest, LinesInPiecesAreTracedOnceAndWhole)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const char* pieces[] = {"first li", "ne from afar\nsecond", " line\nunfinished"};
    for (const char* piece : pieces)
    {
        ASSERT_EQ(send(fd, piece, std::strlen(piece), 0), static_cast<ssize_t>(std::strlen(piece)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    ASSERT_TRUE(Await("second line\r\n")) << ReadFile(m_file);
    m_stop = true;
    m_thread.join();
    for (int i = 0; i < 200 && TraceListenConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = ReadFile(m_file);
    EXPECT_EQ(Count(text, "first line from afar\r\n"), 1u) << text;
    EXPECT_EQ(Count(text, "] "), Count(text, "\n")) << "every line carries a header";
    EXPECT_NE(text.find("Helper - Accepted from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("unfinished"), std::string::npos); // a line never ended is not traced
    // The relayed line has this process's header in front.
    const size_t at = text.find("first line from afar");
    const size_t start = text.rfind('\n', at);
    char header[32];
    std::snprintf(header, sizeof header, "[%.4u:", static_cast<unsigned>(getpid()));
    EXPECT_EQ(text.substr(start == std::string::npos ? 0 : start + 1, std::strlen(header)), header);
}

TEST_F(TraceTcpTest, LineThatFillsTheBufferEndsTheConnection)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const std::string line(TRACE_LISTEN_BUFFER_SIZE - 1, 'L');
    size_t sent = 0;
    while (sent < line.size())
    {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
    EXPECT_EQ(ReadFile(m_file).find("LLLL"), std::string::npos);
}

TEST_F(TraceTcpTest, ConnectionsAreBounded)
{
    std::vector<int> open;
    // One at a time, as the listen backlog holds no more than one waiting.
    for (int i = 0; i < TRACE_LISTEN_MAX_CONNECTIONS; ++i)
    {
        open.push_back(Connect());
        ASSERT_GE(open.back(), 0);
        for (int w = 0; w < 500 && TraceListenConnections() <= i; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(TraceListenConnections(), TRACE_LISTEN_MAX_CONNECTIONS);
    const int extra = Connect();
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(ClosedByPeer(extra));
    close(extra);
    // The ones served still work.
    ASSERT_EQ(send(open[0], "still here\n", 11, 0), 11);
    EXPECT_TRUE(Await("still here\r\n"));
    for (int fd : open)
        close(fd);
}

TEST(TraceTcpAddress, LoopbackAnyAndBadPortsAreRefused)
{
    const struct
    {
        const char* address;
        const char* port;
    } refused[] = {
        {"127.0.0.1", "8888"}, {"0.0.0.0", "8888"}, {"10.1.2.3", "0"},
        {"10.1.2.3", "65536"}, {"10.1.2.3", "88x"}, {"10.1.2.3", ""},
    };
    for (const auto& c : refused)
    {
        sockaddr_in out{};
        EXPECT_FALSE(HelperResolveAddress(c.address, c.port, &out)) << c.address << ":" << c.port;
    }
    sockaddr_in out{};
    ASSERT_TRUE(HelperResolveAddress("10.1.2.3", "8888", &out));
    EXPECT_EQ(ntohl(out.sin_addr.s_addr), 0x0A010203u);
    EXPECT_EQ(ntohs(out.sin_port), 8888);

    // A listener configured for 127.0.0.1 does not start.
    std::atomic<bool> stop{false};
    EXPECT_FALSE(TraceListenRun("-address 127.0.0.1 -port 8888 -trace /dev/null/x.txt", &stop));
    TraceOpen("");
}

} // namespace

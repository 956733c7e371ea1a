// The owner of a loopback connection's other end, looked up in the kernel:
// the same user, another user (a child that drops to "nobody" before it
// connects, when the test runs as root), and sockets that have no TCP peer.
#include "platform/SocketPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Owns one listening socket on the loopback address of the given family. If any step of the setup
// fails, Ok returns false. The descriptors from Accept and Connect belong to the caller, who has
// to close them.
class Listener
{
public:
    explicit Listener(int family) : m_family(family)
    {
        m_fd = socket(family, SOCK_STREAM, 0);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below for Connect
        // to use.
        sockaddr_storage address = LoopbackAddress(0);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, 4) != 0)
        {
            // Close also sets the descriptor to -1, which is what Ok tests and what keeps the
            // destructor from closing it twice.
            Close(m_fd);
            return;
        }
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The port stays in network byte order, because LoopbackAddress puts it back into an
        // address unchanged.
        m_port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
    }
    ~Listener() { Close(m_fd); }
    bool Ok() const { return m_fd >= 0; }
    int Accept() const { return accept(m_fd, nullptr, nullptr); }
    // A new socket connected to the listener, or -1.
    int Connect() const
    {
        int fd = socket(m_family, SOCK_STREAM, 0);
        sockaddr_storage address = LoopbackAddress(m_port);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            Close(fd);
        return fd;
    }
    static void Close(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

private:
    sockaddr_storage LoopbackAddress(in_port_t port) const
    {
        // Zeroed so that the fields not set below, such as the IPv6 scope, are 0.
        sockaddr_storage address = {};
        if (m_family == AF_INET)
        {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = port;
        }
        else
        {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            v6->sin6_port = port;
        }
        return address;
    }

    int m_family;
    int m_fd = -1;
    in_port_t m_port = 0;
};

class SocketPeerFamily : public ::testing::TestWithParam<int>
{
};

TEST_P(SocketPeerFamily, BothEndsBelongToTheCallingUser)
{
    Listener listener(GetParam());
    if (!listener.Ok())
        GTEST_SKIP() << "no loopback of this family";
    // The kernel completes the connection in the listen queue, so connecting before accepting does
    // not block although one thread does both.
    int client = listener.Connect();
    ASSERT_GE(client, 0);
    int served = listener.Accept();
    ASSERT_GE(served, 0);
    // A value that differs from the expected user shows whether the lookup really wrote its
    // result.
    uid_t uid = 12345;
    EXPECT_TRUE(SocketPeerUid(served, &uid));
    EXPECT_EQ(uid, geteuid());
    uid = 12345;
    EXPECT_TRUE(SocketPeerUid(client, &uid)) << "the lookup works from either end";
    EXPECT_EQ(uid, geteuid());
    Listener::Close(client);
    Listener::Close(served);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketPeerFamily, ::testing::Values(AF_INET, AF_INET6));

TEST(SocketPeer, NamesTheUserOfAnotherProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can connect as another user";
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.Ok());
    // Created before the fork so that both processes have it; the child waits on it with its
    // connection open.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The group is dropped before the user, since setgid to a new group would fail without root.
    // Exit code 2 means the drop failed, 3 that the connection or the wait did.
    if (child == 0)
    {
        // The connection is made after the drop, so its socket is nobody's.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = listener.Connect();
        char byte = 0;
        // Kept open until the parent has looked.
        if (fd < 0 || read(ready[0], &byte, 1) != 1)
            _exit(3);
        _exit(0);
    }
    // Blocks until the child has connected, so the lookup below cannot run too early.
    int served = listener.Accept();
    ASSERT_GE(served, 0);
    // Starts as root's own id, so a lookup that names the caller or writes nothing fails the
    // check.
    uid_t uid = 0;
    EXPECT_TRUE(SocketPeerUid(served, &uid));
    EXPECT_EQ(uid, 65534u);
    // Lets the child go, and so must follow the lookup. Closing the pipe would not do, as the
    // child holds a copy of the write end and its read would not end.
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Listener::Close(served);
    close(ready[0]);
    close(ready[1]);
}

TEST(SocketPeer, RefusesSocketsWithoutATcpPeer)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The value must survive the refusal: a failed lookup leaves the caller's variable alone.
    uid_t uid = 777;
    EXPECT_FALSE(SocketPeerUid(pair[0], &uid));
    EXPECT_EQ(uid, 777u);
    close(pair[0]);
    close(pair[1]);
    // A TCP socket that was never connected has no other end to look up; the -1 below is no socket
    // at all.
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(SocketPeerUid(unconnected, &uid));
    EXPECT_FALSE(SocketPeerUid(-1, &uid));
    close(unconnected);
}

} // namespace

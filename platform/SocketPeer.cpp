// The peer socket's owner by one exact inet_diag lookup: the request names
// the socket by its four addresses, so the kernel answers with that socket
// alone (or an error), never with a dump of all sockets.
#include "platform/SocketPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// How long the kernel may take to answer.
constexpr int kAnswerMilliseconds = 1000;

struct DiagRequest
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Copies the address part of a socket address into the request's address
// words; false for a family other than IPv4 and IPv6.
bool CopyAddress(const sockaddr_storage& address, __be16* port, __be32* words)
{
    if (address.ss_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        *port = v4->sin_port;
        std::memcpy(words, &v4->sin_addr, sizeof v4->sin_addr);
        return true;
    }
    if (address.ss_family == AF_INET6)
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        *port = v6->sin6_port;
        std::memcpy(words, &v6->sin6_addr, sizeof v6->sin6_addr);
        return true;
    }
    return false;
}

class NetlinkSocket
{
public:
    NetlinkSocket() : m_fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool SocketPeerUid(int fd, uid_t* uid)
{
    if (!uid)
        return false;
    sockaddr_storage local = {};
    sockaddr_storage peer = {};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return false;

    DiagRequest message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its source is our peer, its destination is us.
    inet_diag_sockid& id = message.request.id;
    if (!CopyAddress(peer, &id.idiag_sport, id.idiag_src) ||
        !CopyAddress(local, &id.idiag_dport, id.idiag_dst))
        return false;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    NetlinkSocket diag;
    if (diag.Fd() < 0)
        return false;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.Fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;
    pollfd ready = {diag.Fd(), POLLIN, 0};
    if (poll(&ready, 1, kAnswerMilliseconds) != 1)
        return false;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t received = recv(diag.Fd(), answer, sizeof answer, 0);
    if (received <= 0)
        return false;
    // The messages of the answer, each whole inside what was received (the
    // walk of NLMSG_OK and NLMSG_NEXT, with unsigned sizes throughout).
    const size_t total = static_cast<size_t>(received);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= total;)
    {
        const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer + at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - at)
            break;
        at += NLMSG_ALIGN(header->nlmsg_len);
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel answers with the socket asked for; a different one
        // would be a mix-up, not an answer.
        if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport)
            return false;
        *uid = static_cast<uid_t>(found->idiag_uid);
        return true;
    }
    return false;
}

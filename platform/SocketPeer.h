// The owner of the other end of a local TCP connection: the stand-in for
// the process lookup a Windows server does through the extended TCP table.
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) are asked
// for the one socket whose source is the connection's peer address and
// whose destination is its local address; that socket's owner uid is the
// answer.  Only a connection whose both ends are on this host has such a
// socket in our network namespace.
#pragma once

#include <sys/types.h>

// The uid that owns the peer socket of the connected TCP socket fd (IPv4 or
// IPv6).  False, *uid untouched, when the socket is not a connected TCP
// socket, the kernel does not answer within a second, or knows no socket
// with those addresses (a peer on another host).
bool SocketPeerUid(int fd, uid_t* uid);

/*
 * Connects to a local TCP port and answers length-prefixed frames from a simulated card. Insert
 * makes the connection and starts a thread running Serve, which alternates between reading a frame
 * and acting on it until the connection fails or closes. Remove shuts the socket down, joins that
 * thread and powers the card off. The list of controls is shared between the thread and callers of
 * Controls, so m_lock guards it.
 */
#include "cardsim/VpcdBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cardsim
{
namespace
{

bool ReadAll(int socket, uint8_t* buffer, size_t count)
{
    // TCP keeps no message bounds: recv may give fewer bytes than asked for, so the loop goes on
    // until count is used up.
    while (count > 0)
    {
        const ssize_t n = recv(socket, buffer, count, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool SendFrame(int socket, const Bytes& data)
{
    // The length goes first, high byte first: 258 bytes of data start with 01 02.
    Bytes frame{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    const uint8_t* p = frame.data();
    size_t left = frame.size();
    while (left > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = send(socket, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool VpcdBridge::Insert(std::chrono::milliseconds patience)
{
    if (m_socket >= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;)
    {
        // Each try takes a new socket, because the state of one is unspecified after a failed
        // connect.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        {
            const int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_socket = s;
            m_thread = std::thread(&VpcdBridge::Serve, this, s);
            return true;
        }
        close(s);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void VpcdBridge::Remove()
{
    if (m_socket < 0)
        return;
    // Shutting the socket down wakes the serving thread from its read.
    shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    // Closed after the join, so the thread cannot use a descriptor number that has been given out
    // again.
    close(m_socket);
    m_socket = -1;
    m_card.PowerOff();
}

std::vector<uint8_t> VpcdBridge::Controls() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_controls;
}

void VpcdBridge::Serve(int socket)
{
    for (;;)
    {
        uint8_t header[2];
        if (!ReadAll(socket, header, 2))
            return;
        Bytes data(static_cast<size_t>(header[0] << 8 | header[1]));
        if (!data.empty() && !ReadAll(socket, data.data(), data.size()))
            return;
        if (data.size() == 1)
        {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_controls.push_back(data[0]);
            }
            switch (data[0])
            {
            // Power off, power on and reset send nothing back; of the controls, 4 alone has an
            // answer.
            case 0:
                m_card.PowerOff();
                break;
            case 1:
                m_card.PowerOn();
                break;
            case 2:
                m_card.Reset();
                break;
            case 4:
                if (!SendFrame(socket, m_card.Atr()))
                    return;
                break;
            default:
                break; // a control this card does not know: no answer
            }
            continue;
        }
        if (!SendFrame(socket, m_card.Transmit(data)))
            return;
    }
}

} // namespace cardsim

// A pcscd of the test process alone, with vsmartcard's vpcd readers on free
// TCP ports.  The daemon serves a socket in a folder of this process, handed
// to it as systemd does (socket activation: the listening socket as file
// descriptor 3, LISTEN_FDS and LISTEN_PID), since pcscd itself does not read
// PCSCLITE_CSOCK_NAME; the constructor points PCSCLITE_CSOCK_NAME of this
// process at that socket, so pcsc-lite clients started from here, and the
// process's own PC/SC calls, reach it and no other pcscd.  Where the process
// may, pcscd runs in a mount namespace of its own with a fresh /run/pcscd,
// so that its pid file never meets that of another pcscd.  Its reader
// configuration names one vpcd reader per entry; vpcd opens two slots per
// reader, on the reader's port and the next one.  The ports are held by
// sockets of this process (bound with SO_REUSEADDR, not listening) until
// the daemon stops, so that nothing else takes them before vpcd listens.
// It is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cardsim
{

class PrivatePcscd
{
public:
    // Starts pcscd with the given number of vpcd readers.
    explicit PrivatePcscd(int readers = 1);
    ~PrivatePcscd() { Stop(); }
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // pcscd and the vpcd driver are installed.
    static bool Available();
    // The socket every daemon of this process serves.  pcsc-lite reads
    // PCSCLITE_CSOCK_NAME once, so a test that may load it before starting
    // a daemon points the variable here first.
    static std::string ProcessSocket();

    bool Started() const { return m_pid > 0; }
    // True while the daemon runs.
    bool Alive();
    void Stop();

    const std::string& Socket() const { return m_socket; }
    const std::string& Folder() const { return m_folder; }
    // The TCP port of a reader's slot (slot 0 or 1).
    uint16_t Port(int reader, int slot = 0) const { return static_cast<uint16_t>(m_ports[reader] + slot); }
    // The PC/SC name pcscd gives a reader's slot.
    std::string ReaderName(int reader, int slot = 0) const;
    // What pcscd printed.
    std::string Log() const;

private:
    std::string m_folder;
    std::string m_socket;
    std::vector<uint16_t> m_ports;
    // The sockets that hold the readers' ports.
    std::vector<int> m_held;
    pid_t m_pid = -1;
};

} // namespace cardsim

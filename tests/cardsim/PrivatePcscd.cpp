#include "cardsim/PrivatePcscd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace cardsim
{
namespace
{

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// One folder per process for every daemon it starts: pcsc-lite reads the
// socket name once per process, so each daemon of the process serves the
// same path.  It is removed when the process ends.
class ProcessFolder
{
public:
    ProcessFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "uvn-pcscd-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~ProcessFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& ProcessFolderPath()
{
    static ProcessFolder folder;
    return folder.path;
}

// A socket bound to the port of the address (0: one the system picks) with
// SO_REUSEADDR and not listening, or -1.  While it is held no other bind
// and no outgoing connection takes the port, but vpcd, which binds with
// SO_REUSEADDR too, can listen on it.
int HoldPort(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(s);
        return -1;
    }
    return s;
}

uint16_t PortOf(int s)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    return getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
}

// A port p the system hands out, held with p + 1 (two sockets appended to
// held); 0 when no pair could be held.
uint16_t HoldPortPair(std::vector<int>& held)
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const int first = HoldPort(0);
        const uint16_t port = first >= 0 ? PortOf(first) : 0;
        const int second = port != 0 && port != 0xFFFF ? HoldPort(static_cast<uint16_t>(port + 1)) : -1;
        if (second >= 0)
        {
            held.push_back(first);
            held.push_back(second);
            return port;
        }
        if (first >= 0)
            close(first);
    }
    return 0;
}

// In the child: only calls that are safe after fork.
[[noreturn]] void RunChild(int fd, const char* log, const char** argv, char* listenPid, const char** envp)
{
    if (fd != 3)
    {
        dup2(fd, 3);
        close(fd);
    }
    else
        fcntl(3, F_SETFD, 0);
    const int out = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0)
    {
        dup2(out, 1);
        dup2(out, 2);
        close(out);
    }
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
    {
        mkdir("/run/pcscd", 0755);
        mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755");
    }
    // LISTEN_PID is the daemon's own id: this process, which execs it.
    char digits[16];
    int n = 0;
    for (pid_t pid = getpid(); pid > 0 && n < 15; pid /= 10)
        digits[n++] = static_cast<char>('0' + pid % 10);
    char* end = listenPid + std::strlen(listenPid);
    while (n > 0)
        *end++ = digits[--n];
    *end = 0;
    execve(kPcscd, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
}

} // namespace

bool PrivatePcscd::Available()
{
    return access(kPcscd, X_OK) == 0 && access(kVpcdDriver, R_OK) == 0;
}

std::string PrivatePcscd::ProcessSocket()
{
    return ProcessFolderPath().empty() ? std::string() : ProcessFolderPath() + "/pcscd.comm";
}

PrivatePcscd::PrivatePcscd(int readers)
{
    m_folder = ProcessFolderPath();
    if (m_folder.empty() || !Available())
        return;
    m_socket = ProcessSocket();
    setenv("PCSCLITE_CSOCK_NAME", m_socket.c_str(), 1);

    const std::string configFolder = m_folder + "/reader.conf.d";
    std::filesystem::remove_all(configFolder);
    mkdir(configFolder.c_str(), 0700);
    for (int i = 0; i < readers; ++i)
    {
        const uint16_t port = HoldPortPair(m_held);
        if (port == 0)
            return;
        m_ports.push_back(port);
        // As Debian's vpcd entry, with the port of this reader: a device name
        // of /dev/null makes vpcd listen (not connect) on the port after the
        // colon, which is also the channel id.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", port);
        std::ofstream entry(configFolder + "/vpcd" + std::to_string(i));
        entry << "FRIENDLYNAME \"UVN Sim " << i << "\"\n"
              << "DEVICENAME   /dev/null:" << hex << "\n"
              << "LIBPATH      " << kVpcdDriver << "\n"
              << "CHANNELID    " << hex << "\n";
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || m_socket.size() >= sizeof address.sun_path)
    {
        if (fd >= 0)
            close(fd);
        return;
    }
    std::memcpy(address.sun_path, m_socket.c_str(), m_socket.size() + 1);
    unlink(m_socket.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
    {
        close(fd);
        return;
    }
    const std::string log = m_folder + "/pcscd.log";
    const char* argv[] = {"pcscd", "--foreground", "--config", configFolder.c_str(), nullptr};
    char listenPid[32] = "LISTEN_PID=";
    const char* envp[] = {"LISTEN_FDS=1", listenPid, nullptr};
    m_pid = fork();
    if (m_pid == 0)
        RunChild(fd, log.c_str(), argv, listenPid, envp);
    close(fd);
}

std::string PrivatePcscd::ReaderName(int reader, int slot) const
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " 00 %02X", slot);
    return "UVN Sim " + std::to_string(reader) + suffix;
}

bool PrivatePcscd::Alive()
{
    if (m_pid <= 0)
        return false;
    int status;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid)
    {
        m_pid = -1;
        return false;
    }
    return true;
}

void PrivatePcscd::Stop()
{
    for (const int held : m_held)
        close(held);
    m_held.clear();
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status;
    for (int i = 0; i < 500; ++i)
    {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string PrivatePcscd::Log() const
{
    std::ifstream in(m_folder + "/pcscd.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace cardsim

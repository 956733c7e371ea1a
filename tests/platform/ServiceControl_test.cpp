#include "platform/ServiceControl.h"

#include "platform/LastError.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace
{

// The kernel's name of this test program, as another observer sees it.
std::string OwnCommandName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A Unix socket bound at a path, listening or not.
class SocketAt
{
public:
    SocketAt(const std::string& path, bool listening)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               (!listening || listen(m_fd, 4) == 0);
    }
    ~SocketAt()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    SocketAt(const SocketAt&) = delete;
    SocketAt& operator=(const SocketAt&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

class ServiceControlTest : public ::testing::Test
{
protected:
    void TearDown() override { ServiceControlSetPcscdIdentity(nullptr, nullptr); }

    // The state the layer reports for the smart-card service.
    uint32_t State()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceA(manager, "SCardSvr", SERVICE_ALL_ACCESS) : nullptr;
        SERVICE_STATUS status{};
        const bool queried = service && QueryServiceStatus(service, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return queried ? status.dwCurrentState : 0;
    }

    ScopedTempFolder m_folder;
};

TEST_F(ServiceControlTest, OnlyTheLocalSmartCardServiceOpens)
{
    SetLastError(0);
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(RPC_S_SERVER_UNAVAILABLE));

    SC_HANDLE manager = OpenSCManagerA("", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceA(manager, "Spooler", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenServiceA(manager, nullptr, SERVICE_ALL_ACCESS), nullptr);

    // Service names compare without case, as the Windows manager does.
    SC_HANDLE service = OpenServiceA(manager, "scardsvr", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    // A manager handle is no service handle and the other way round.
    SERVICE_STATUS status{};
    EXPECT_FALSE(QueryServiceStatus(manager, &status));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceA(service, "SCardSvr", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_FALSE(QueryServiceStatus(service, nullptr));

    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(nullptr));
}

TEST_F(ServiceControlTest, StateFollowsTheProcessAndTheSocket)
{
    ASSERT_FALSE(m_folder.Path().empty());
    const std::string socketPath = m_folder / "pcscd.comm";

    // Neither a process of that name nor a socket.
    ServiceControlSetPcscdIdentity("uvn-no-daemon", socketPath.c_str());
    EXPECT_EQ(State(), SERVICE_STOPPED);

    // A process of the watched name: this test program.
    ServiceControlSetPcscdIdentity(OwnCommandName().c_str(), socketPath.c_str());
    EXPECT_EQ(State(), SERVICE_RUNNING);

    // A socket file that nobody listens on is a stopped service ...
    {
        SocketAt dead(socketPath, false);
        ASSERT_TRUE(dead.Ok());
        ServiceControlSetPcscdIdentity("", socketPath.c_str());
        EXPECT_EQ(State(), SERVICE_STOPPED);
    }
    unlink(socketPath.c_str());
    // ... one that accepts connections a running one.
    SocketAt live(socketPath, true);
    ASSERT_TRUE(live.Ok());
    EXPECT_EQ(State(), SERVICE_RUNNING);
}

TEST_F(ServiceControlTest, SocketPathComesFromPcscLitesVariable)
{
    ASSERT_FALSE(m_folder.Path().empty());
    const std::string socketPath = m_folder / "other.comm";
    SocketAt live(socketPath, true);
    ASSERT_TRUE(live.Ok());
    ScopedEnvironment environment;
    ServiceControlSetPcscdIdentity("", nullptr);
    environment.Set("PCSCLITE_CSOCK_NAME", socketPath);
    EXPECT_EQ(State(), SERVICE_RUNNING);
    environment.Set("PCSCLITE_CSOCK_NAME", m_folder / "missing.comm");
    EXPECT_EQ(State(), SERVICE_STOPPED);
}

// The service is the system's: start and stop are refused whatever its
// state, with the reason Windows gives for each case.
TEST_F(ServiceControlTest, StartAndStopAreRefused)
{
    ASSERT_FALSE(m_folder.Path().empty());
    const std::string socketPath = m_folder / "pcscd.comm";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "SCardSvr", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);

    const struct
    {
        bool running;
        uint32_t startError;
        uint32_t stopError;
    } cases[] = {
        {false, static_cast<uint32_t>(ERROR_ACCESS_DENIED), static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE)},
        {true, static_cast<uint32_t>(ERROR_SERVICE_ALREADY_RUNNING),
         static_cast<uint32_t>(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases)
    {
        ServiceControlSetPcscdIdentity(c.running ? OwnCommandName().c_str() : "uvn-no-daemon",
                                       socketPath.c_str());
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.startError) << c.running;
        SERVICE_STATUS status{};
        EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), c.stopError) << c.running;
        EXPECT_EQ(status.dwCurrentState, c.running ? SERVICE_RUNNING : SERVICE_STOPPED);
        EXPECT_EQ(status.dwControlsAccepted, 0u);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

} // namespace

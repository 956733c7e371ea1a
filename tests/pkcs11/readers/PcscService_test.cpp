#include "pkcs11/readers/PcscService.h"

#include "foundation/config/CConfig.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

constexpr const char* kPcscd = "/usr/sbin/pcscd";

// A pcscd of this test alone.  It serves a socket in a private folder, handed
// to it as systemd does (socket activation: the listening socket as file
// descriptor 3, LISTEN_FDS and LISTEN_PID), and finds no reader
// configuration.  Where the test may, pcscd also runs in a mount namespace of
// its own with a fresh /run/pcscd, so that its pid file never meets that of
// a pcscd of the machine.  It is stopped by its process id.
class PrivatePcscd
{
public:
    PrivatePcscd(const std::string& socketPath, const std::string& folder)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || socketPath.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        unlink(socketPath.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
        {
            close(fd);
            return;
        }
        const std::string configFolder = folder + "/reader.conf.d";
        const std::string log = folder + "/pcscd.log";
        mkdir(configFolder.c_str(), 0700);
        // Everything the child needs is prepared before the fork.
        const char* argv[] = {"pcscd",    "--foreground",       "--auto-exit",
                              "--config", configFolder.c_str(), nullptr};
        char listenPid[32] = "LISTEN_PID=";
        const char* envp[] = {"LISTEN_FDS=1", listenPid, nullptr};
        m_pid = fork();
        if (m_pid == 0)
            RunChild(fd, log.c_str(), argv, listenPid, envp);
        close(fd);
    }

    ~PrivatePcscd() { Stop(); }
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    bool Started() const { return m_pid > 0; }

    // True while the daemon runs (it has not ended on its own).
    bool Alive()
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

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status;
        for (int i = 0; i < 50; ++i)
        {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    // In the child: only calls that are safe after fork.
    [[noreturn]] static void RunChild(int fd, const char* log, const char** argv, char* listenPid,
                                      const char** envp)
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

    pid_t m_pid = -1;
};

// PC/SC of this process is pointed at a socket in a private folder before the
// library is first loaded (pcsc-lite reads the variable once), so no test
// here reaches, or depends on, a pcscd of the machine.
class PcscServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new ScopedTempFolder;
        s_socket = *s_folder / "pcscd.comm";
        setenv("PCSCLITE_CSOCK_NAME", s_socket.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        PcscResetForTests();
        delete s_folder;
        s_folder = nullptr;
    }
    void SetUp() override { PcscResetForTests(); }
    void TearDown() override { PcscResetForTests(); }

    static bool OpenConfig(CConfig& config, const std::string& text)
    {
        return config.OpenMemory(text.data(), text.size()) == CKR_OK;
    }

    static ScopedTempFolder* s_folder;
    static std::string s_socket;
};
ScopedTempFolder* PcscServiceTest::s_folder = nullptr;
std::string PcscServiceTest::s_socket;

TEST_F(PcscServiceTest, NoDaemonMeansNoService)
{
    EXPECT_FALSE(PcscIsServiceRunning(nullptr));
    // A socket file that nobody serves any more is no service either.
    {
        PrivatePcscd unused(s_socket, s_folder->Path());
        unused.Stop();
    }
    EXPECT_FALSE(PcscIsServiceRunning(nullptr));
}

TEST_F(PcscServiceTest, WithoutALibraryThereIsNothingToWaitFor)
{
    CConfig config;
    ASSERT_TRUE(OpenConfig(config, "[SmartCardReader PCSC]\r\nLibrary=libuvn-no-such-pcsc.so.1\r\n"));
    EXPECT_TRUE(PcscIsServiceRunning(&config));
    EXPECT_EQ(PcscLoad(), CKR_DEVICE_ERROR);
    // The failed load keeps PC/SC off for the process, whatever the
    // configuration says later.
    CConfig fixed;
    ASSERT_TRUE(OpenConfig(fixed, "[SmartCardReader PCSC]\r\nLibrary=libpcsclite.so.1\r\nEnable=1\r\n"));
    EXPECT_TRUE(PcscIsServiceRunning(&fixed));
    EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr), SCARD_F_INTERNAL_ERROR);
}

TEST_F(PcscServiceTest, ConfiguredLibraryAndSwitch)
{
    // A path that does not exist falls back to the bare file name, which the
    // system finds.
    CConfig moved;
    ASSERT_TRUE(OpenConfig(moved, "[SmartCardReader PCSC]\r\nLibrary=/nonexistent/lib/libpcsclite.so.1\r\n"));
    EXPECT_FALSE(PcscIsServiceRunning(&moved));

    PcscResetForTests();
    CConfig disabled;
    ASSERT_TRUE(OpenConfig(disabled, "[SmartCardReader PCSC]\r\nEnable=0\r\n"));
    EXPECT_TRUE(PcscIsServiceRunning(&disabled));
    EXPECT_EQ(PcscLoad(), CKR_DEVICE_ERROR);
}

TEST_F(PcscServiceTest, LoadIsCountedAndUnloadReleasesTheLibrary)
{
    SCARDCONTEXT context = 0;
    EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_F_INTERNAL_ERROR);
    ASSERT_EQ(PcscLoad(), CKR_OK);
    ASSERT_EQ(PcscLoad(), CKR_OK);
    PcscUnload();
    // Still bound for the second user: establishing reaches pcsc-lite.
    EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_E_NO_SERVICE);
    PcscUnload();
    EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_F_INTERNAL_ERROR);
    PcscUnload(); // no user left: nothing happens
}

TEST_F(PcscServiceTest, RunningDaemonAnswers)
{
    if (access(kPcscd, X_OK) != 0)
        GTEST_SKIP() << "pcscd is not installed";
    PrivatePcscd daemon(s_socket, s_folder->Path());
    ASSERT_TRUE(daemon.Started());

    const bool running = PcscIsServiceRunning(nullptr);
    if (!running && !daemon.Alive())
        GTEST_SKIP() << "pcscd could not start here (see " << s_folder->Path() << "/pcscd.log)";
    EXPECT_TRUE(running);

    // A context kept as the list context is released with the kept ones:
    // releasing it once more finds no such context.
    ASSERT_EQ(PcscLoad(), CKR_OK);
    SCARDCONTEXT context = 0;
    ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    PcscKeepListContext(context);
    PcscReleaseContext();
    EXPECT_EQ(PcscCardReleaseContext(context, true), SCARD_E_INVALID_HANDLE);
    PcscUnload();

    daemon.Stop();
    EXPECT_FALSE(PcscIsServiceRunning(nullptr));
}

TEST_F(PcscServiceTest, ErrorNamesCarryPcscLitesMessages)
{
    // pcsc-lite itself is the oracle of its messages.
    void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    typedef const char* (*ErrorText)(LONG);
    const auto text = reinterpret_cast<ErrorText>(dlsym(library, "pcsc_stringify_error"));
    ASSERT_NE(text, nullptr);
    const std::string removed = text(SCARD_W_REMOVED_CARD);
    const std::string denied = text(0x8010006A); // SCARD_W_SECURITY_VIOLATION, not a named code

    ASSERT_EQ(PcscLoad(), CKR_OK);
    char name[256];
    EXPECT_EQ(std::string(PcscErrorName(0x80100069, name, sizeof name)),
              "0x80100069, SCARD_W_REMOVED_CARD (" + removed + ")");
    EXPECT_EQ(std::string(PcscErrorName(0x8010006A, name, sizeof name)), "0x8010006A (" + denied + ")");
    // A code pcsc-lite does not know only gets its number.
    EXPECT_STREQ(PcscErrorName(0x0BADC0DE, name, sizeof name), "0x0BADC0DE");
    PcscUnload();
    dlclose(library);
}

} // namespace

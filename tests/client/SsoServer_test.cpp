// Single sign-on through a server process: build/bin/uvn -ssoserver runs
// the module of this tree, and clients of this test (in child processes of
// their own, each with its own local configuration) reach it through the
// channel.  The objects carry a shared prefix of the test's own, so that no
// other program's server is seen.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/SsoRequest.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "platform/SharedMemory.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/NamedObjects.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// The objects of a slot-event map.
constexpr const char* kMapRoles[] = {"Area", "Mutex", "Event"};

std::string BinPath(const char* name)
{
    return std::string(UVN_BIN_DIR) + "/" + name;
}

} // namespace

class SsoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process ids are reused over a long run: the time makes the prefix
        // one that no earlier test process can have left names under.
        m_prefix = "ssot" + std::to_string(getpid()) + "x" + std::to_string(++s_round) + "t" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
        std::filesystem::create_directories(m_folder / "install");
        std::ofstream(m_folder / "install/uvnxsso.so");
        std::ofstream(m_folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << BinPath("uvnp11.so") << "\nWaitForSmartCardService=0\n"
            << "[SmartCardReader]\nDetect=0\n[Install]\nDirectory=" << (m_folder / "install")
            << "\n[SingleSignOn]\nSharedPrefix=" << m_prefix << "\n"
            << (getenv("SSO_TEST_TRACE") ? std::string("[Trace]\nFile=") + getenv("SSO_TEST_TRACE") + "\n"
                                         : "");
        std::ofstream(m_folder / "server.cfg");
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        // The named objects of the test live in a runtime folder of its own.
        std::filesystem::create_directories(m_folder / "run");
        std::filesystem::permissions(m_folder / "run", std::filesystem::perms::owner_all);
        m_environment.Set("XDG_RUNTIME_DIR", m_folder / "run");
        for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
            m_environment.Set(name.c_str(), value);
        // The prefix and the install folder are kept for the process once
        // computed: each test has its own.
        HelperResetSharedPrefix();
        HelperResetFolderCaches();
        // The server's names carry the product's own prefix, which an earlier
        // test of this program may have taken from the program's name.
        ProductIdentityReset();
    }
    void TearDown() override { StopServer(); }

    // The object files of the test's prefix.
    std::vector<std::string> Objects() const
    {
        std::vector<std::string> names = NamedObjectTestFiles(m_prefix + "uvn0");
        std::sort(names.begin(), names.end());
        return names;
    }

    // True when the three objects of the slot-event map of the server of
    // that id are there (the area is made first, the mutex and the event
    // after it).
    bool OwnMapComplete(pid_t server) const
    {
        const std::vector<std::string> names = Objects();
        return std::all_of(kMapRoles, kMapRoles + 3,
                           [&](const char* role)
                           {
                               const std::string end = std::string("-") + role + "-" + std::to_string(server);
                               return std::any_of(names.begin(), names.end(),
                                                  [&](const std::string& name)
                                                  { return name.ends_with(end); });
                           });
    }

    // A configuration of a client listing soft-token files.
    std::string ClientConfig(const std::string& name, const std::vector<std::string>& tokens)
    {
        const std::string path = (m_folder / (name + ".cfg"));
        std::ofstream out(path);
        out << "[SoftToken]\n";
        for (size_t i = 0; i < tokens.size(); ++i)
            out << i + 1 << "=" << (m_folder / tokens[i]) << "\n";
        return path;
    }
    std::string Token(const std::string& name) { return (m_folder / name); }

    void StartServer()
    {
        m_environment.Set("uvnconfiglocal", m_folder / "server.cfg");
        const std::string program = BinPath("uvn");
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-ssoserver"), nullptr};
        ASSERT_EQ(posix_spawn(&m_server, program.c_str(), nullptr, nullptr, argv, environ), 0);
        // Up when its id is published.
        const std::string name = m_prefix + "uvn0-64-0-ServerID";
        for (int i = 0; i < 200; ++i)
        {
            if (SharedMemory* id = SharedMemoryOpen(name.c_str()))
            {
                const uint64_t pid = SsoGetWord(static_cast<uint8_t*>(SharedMemoryData(id)));
                SharedMemoryClose(id);
                if (pid == static_cast<uint64_t>(m_server))
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The id is published before the server's channel is set up; the
        // server is a client of its own channel, so it serves once the
        // objects of its own slot-event map are there.
        for (int i = 0; i < 400; ++i)
        {
            if (OwnMapComplete(m_server))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the server did not come up";
    }
    // True when the server ended within the time.
    bool WaitServer(int ms)
    {
        for (int waited = 0; m_server > 0 && waited < ms; waited += 10)
        {
            int status = 0;
            if (waitpid(m_server, &status, WNOHANG) == m_server)
            {
                m_server = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_server <= 0;
    }
    void StopServer()
    {
        if (m_server <= 0)
            return;
        CWrapperPkcs11::StopSsoServer();
        // The server's own exit (the leak check of an instrumented tree on a
        // loaded machine among them) may take seconds: it is killed only when
        // it has not ended by then, which would lose the trace of its stop.
        if (!WaitServer(20000))
        {
            kill(m_server, SIGKILL);
            waitpid(m_server, nullptr, 0);
            m_server = -1;
        }
    }

    static inline int s_round = 0;
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_prefix;
    pid_t m_server = -1;
};

namespace
{

// A client of its own in this process, its local configuration named first.
std::unique_ptr<CWrapperPkcs11> Connect(const std::string& config)
{
    ConfigSetLocalPath(config.c_str());
    auto client = std::make_unique<CWrapperPkcs11>();
    if (client->C_Initialize(nullptr) != CKR_OK || !client->IsSendMode())
        return nullptr;
    return client;
}

std::vector<CK_SLOT_ID> Slots(CWrapperPkcs11& client)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    if (client.C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK)
        return {};
    return {slots, slots + count};
}

// The slot whose token has the label (its first characters), or ~0.
CK_SLOT_ID SlotOf(CWrapperPkcs11& client, const std::string& label)
{
    for (CK_SLOT_ID slot : Slots(client))
    {
        CK_TOKEN_INFO info{};
        if (client.C_GetTokenInfo(slot, &info) == CKR_OK &&
            std::string(reinterpret_cast<char*>(info.label), 32).rfind(label + " ", 0) == 0)
            return slot;
    }
    return ~0ul;
}

} // namespace

TEST_F(SsoServerTest, EachClientSeesItsOwnSoftTokensAndSharedFilesAreAddedOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string first = ClientConfig("first", {"alpha.tkn", "both.tkn"});
    const std::string second = ClientConfig("second", {"beta.tkn", "both.tkn"});
    const std::string none = ClientConfig("none", {});
    SignalPipe firstUp, firstGo, secondUp, secondGo;
    // Each child answers by its exit code: 0 when all it saw was right.
    ChildProcess a(
        [&]
        {
            auto client = Connect(first);
            if (!client)
                return 10;
            const CK_SLOT_ID alpha = SlotOf(*client, "alpha"), both = SlotOf(*client, "both");
            firstUp.Send(alpha != ~0ul && both != ~0ul && SlotOf(*client, "beta") == ~0ul ? 'Y' : 'N');
            firstGo.Receive(); // the second client is connected now
            const bool ok = SlotOf(*client, "beta") == ~0ul && SlotOf(*client, "both") == both;
            client->C_Finalize(nullptr);
            return ok ? 0 : 11;
        });
    ASSERT_EQ(firstUp.Receive(), 'Y');
    ChildProcess b(
        [&]
        {
            auto client = Connect(second);
            if (!client)
                return 20;
            const bool sees = SlotOf(*client, "beta") != ~0ul && SlotOf(*client, "alpha") == ~0ul;
            secondUp.Send(sees ? 'Y' : 'N');
            secondUp.Send(static_cast<char>(SlotOf(*client, "both")));
            secondGo.Receive(); // the first client has left
            const bool still = SlotOf(*client, "both") != ~0ul;
            client->C_Finalize(nullptr);
            return still ? 0 : 21;
        });
    ASSERT_EQ(secondUp.Receive(), 'Y');
    const char sharedSlot = secondUp.Receive();
    firstGo.Send('G');
    EXPECT_EQ(a.Wait(), 0);
    secondGo.Send('G');
    EXPECT_EQ(b.Wait(), 0);
    // A third client, with no files of its own: the file both registered has
    // left the module with the second client (its slot is gone, not hidden).
    const int third = RunInChild(
        [&]
        {
            auto client = Connect(none);
            if (!client)
                return 30;
            CK_SLOT_INFO info{};
            const CK_RV rv = client->C_GetSlotInfo(static_cast<unsigned char>(sharedSlot), &info);
            client->C_Finalize(nullptr);
            return rv == CKR_SLOT_ID_INVALID ? 0 : 31;
        },
        20000);
    EXPECT_EQ(third, 0);
}

TEST_F(SsoServerTest, MalformedBlocksAreRefusedAndTheNextRequestIsServed)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string config = ClientConfig("raw", {});
    const int result = RunInChild(
        [&]
        {
            auto client = Connect(config);
            if (!client)
                return 10;
            std::vector<uint8_t> block(64, 0);
            // C_Sign whose input length runs past the area.
            SsoPutWord(block.data() + 8, 0xFFFFFFF0);
            if (client->SsoSend(kSsoSign, block.data(), block.size()) != CKR_ATTRIBUTE_VALUE_INVALID)
                return 11;
            // C_Encrypt whose output room lies past the area.
            std::fill(block.begin(), block.end(), 0);
            SsoPutWord(block.data() + 8, 4);
            SsoPutWord(block.data() + 20, kSsoBlockMost);
            if (client->SsoSend(kSsoEncrypt, block.data(), block.size()) != CKR_ATTRIBUTE_VALUE_INVALID)
                return 12;
            // A template whose size runs past the area.
            std::fill(block.begin(), block.end(), 0);
            SsoPutWord(block.data() + 8, ~0ull - 4);
            if (client->SsoSend(kSsoFindObjectsInit, block.data(), block.size()) !=
                CKR_ATTRIBUTE_VALUE_INVALID)
                return 13;
            // A text without its end.
            std::vector<uint8_t> text(kSsoBlockMost, 'a');
            if (client->SsoSend(kSsoSetVariable, text.data(), text.size()) != CKR_ATTRIBUTE_VALUE_INVALID)
                return 14;
            if (client->SsoSend(1160, block.data(), 8) != CKR_FUNCTION_NOT_SUPPORTED ||
                client->SsoSend(1200, block.data(), 8) != CKR_FUNCTION_NOT_SUPPORTED)
                return 15;
            // The largest block passes; one byte more is a failed exchange,
            // after which the module is bound in this process.
            std::vector<uint8_t> largest(kSsoBlockMost, 0);
            if (client->SsoSend(kSsoGetInfo, largest.data(), largest.size()) != CKR_OK)
                return 16;
            std::vector<uint8_t> over(kSsoBlockMost + 1, 0);
            if (client->SsoSend(kSsoGetInfo, over.data(), over.size()) != CKR_GENERAL_ERROR)
                return 17;
            CK_INFO info{};
            const bool direct = !client->IsSendMode() && client->C_GetInfo(&info) == CKR_OK;
            client->C_Finalize(nullptr);
            return direct ? 0 : 18;
        },
        30000);
    EXPECT_EQ(result, 0);
}

TEST_F(SsoServerTest, PinsLeaveTheAreaAndClientFilesAreReadOnlyWhenTheyAreTheUsersRegularFiles)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string config = ClientConfig("pins", {"pins.tkn"});
    const std::string fifo = (m_folder / "fifo.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string area = m_prefix + "uvn0-64-" + std::to_string(m_server) + "-FileMap";
    const int result = RunInChild(
        [&]
        {
            auto client = Connect(config);
            SharedMemory* shared = SharedMemoryOpen(area.c_str());
            if (!client || !shared)
                return 10;
            const CK_SLOT_ID slot = SlotOf(*client, "pins");
            CK_SESSION_HANDLE session = 0;
            if (slot == ~0ul ||
                client->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                return 11;
            // The right PIN (a fresh soft token takes its first one) and a
            // wrong one: neither stays in the area.
            const std::string right = "135790", wrong = "97531864";
            if (client->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)right.data(), right.size()) != CKR_OK ||
                client->C_Logout(session) != CKR_OK ||
                client->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)wrong.data(), wrong.size()) !=
                    CKR_PIN_INCORRECT)
                return 12;
            const std::string bytes(static_cast<char*>(SharedMemoryData(shared)), kSsoAreaSize);
            if (bytes.find(wrong) != std::string::npos || bytes.find(right) != std::string::npos)
                return 13;
            // A client whose configuration is not a regular file (a FIFO would
            // hold the server in its open) registers nothing; the server serves
            // on.
            std::vector<uint8_t> block(16 + fifo.size() + 1, 0);
            SsoPutWord(block.data(), kSsoProtocolVersion);
            SsoPutWord(block.data() + 8, 999999);
            std::memcpy(block.data() + 16, fifo.c_str(), fifo.size() + 1);
            if (client->SsoSend(kSsoInitialize, block.data(), block.size()) != CKR_OK)
                return 14;
            SsoPutWord(block.data(), 999999);
            if (client->SsoSend(kSsoFinalize, block.data(), 8) != CKR_OK)
                return 15;
            CK_INFO info{};
            const bool served = client->IsSendMode() && client->C_GetInfo(&info) == CKR_OK;
            SharedMemoryClose(shared);
            client->C_Finalize(nullptr);
            return served ? 0 : 16;
        },
        30000);
    EXPECT_EQ(result, 0);
}

TEST_F(SsoServerTest, AKilledServerGivesTheWaiterAGeneralErrorAndADirectModuleNext)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string config = ClientConfig("waiter", {"own.tkn"});
    SignalPipe waiting;
    ChildProcess a(
        [&]
        {
            auto client = Connect(config);
            if (!client)
                return 10;
            CK_SLOT_ID slot = 0;
            while (client->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
            {
            }
            CK_SESSION_HANDLE session = 0;
            const CK_SLOT_ID own = SlotOf(*client, "own");
            if (own == ~0ul ||
                client->C_OpenSession(own, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                return 11;
            waiting.Send('W');
            const auto start = std::chrono::steady_clock::now();
            if (client->C_WaitForSlotEvent(0, &slot, nullptr) != CKR_GENERAL_ERROR)
                return 12;
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5))
                return 13;
            CK_INFO info{};
            if (client->IsSendMode() || client->C_GetInfo(&info) != CKR_OK)
                return 14;
            // The session of the server is not a session of the module here.
            CK_SESSION_INFO sessionInfo{};
            if (client->C_GetSessionInfo(session, &sessionInfo) != CKR_SESSION_HANDLE_INVALID)
                return 15;
            client->C_Finalize(nullptr);
            return 0;
        });
    ASSERT_EQ(waiting.Receive(), 'W');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(m_server, SIGKILL);
    waitpid(m_server, nullptr, 0);
    m_server = -1;
    EXPECT_EQ(a.Wait(20000), 0);
}

TEST_F(SsoServerTest, StopEndsTheServerAndASecondServerEndsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A second server of the same user and prefix ends at once.
    const std::string program = BinPath("uvn");
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-ssoserver"), nullptr};
    pid_t second = -1;
    ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = -1;
    for (int waited = 0; waited < 5000 && waitpid(second, &status, WNOHANG) != second; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(WIFEXITED(status)) << "the second server still runs";
    if (!WIFEXITED(status))
    {
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
    }
    // The stop is a request the server answers by ending; how soon is the
    // server's own poll, not something a loaded machine can time.
    CWrapperPkcs11::StopSsoServer();
    EXPECT_TRUE(WaitServer(20000));
}

TEST_F(SsoServerTest, ClientsThatNeverFinaliseNeitherLeaveObjectsNorHoldUpTheStop)
{
    const std::string trace = m_folder / "trace.txt";
    std::ofstream(m_folder / "global.cfg", std::ios::app) << "[Trace]\nFile=" << trace << "\n";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const pid_t server = m_server;
    // StartServer waited for the server's own slot-event map: these are
    // all its objects.
    const std::vector<std::string> own = Objects();
    ASSERT_TRUE(OwnMapComplete(server));
    const std::string config = ClientConfig("run", {"run.tkn"});
    // Eight clients, each with its slot-event map: two end without
    // finalising (one of them killed), the others finalise; those that come
    // after the two find their maps gone from the server.
    for (int client = 0; client < 8; ++client)
    {
        const int result = RunInChild(
            [&]
            {
                auto wrapper = Connect(config);
                CK_SLOT_ID slot = 0;
                if (!wrapper || wrapper->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) ==
                                    CKR_CRYPTOKI_NOT_INITIALIZED)
                    return 10;
                if (client == 0)
                    raise(SIGKILL);
                if (client == 1)
                    _exit(0); // no destructor, no finalisation
                return wrapper->C_Finalize(nullptr) == CKR_OK ? 0 : 11;
            },
            20000);
        EXPECT_EQ(result, client == 0 ? -1 : 0) << client;
    }
    EXPECT_EQ(Objects(), own) << "only the server's own objects while it runs";
    StopServer();
    EXPECT_EQ(Objects(), std::vector<std::string>{}) << "nothing after its end";

    // The module kept the initialisations of the two that never finalised,
    // and its slot-event listener waited in the module: the stop takes them
    // back, which ends that wait, and the listener is gone before the
    // channel's stop is done (it was not left behind after a timed poll).
    std::ifstream in(trace);
    const std::string serverLine = "[" + std::to_string(server) + ":";
    std::vector<std::string> steps;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(serverLine, 0) == 0)
            for (const char* step :
                 {"WrapperPkcs11 - Stop receive calls ...\r", "WrapperPkcs11 - Extra finalize",
                  "WrapperPkcs11 - Listen slot thread stopped",
                  "WrapperPkcs11 - Stop receive calls ... done"})
                if (line.find(step) != std::string::npos)
                    steps.push_back(step);
    // (The last finalisation wakes the listener, which may trace first.)
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "WrapperPkcs11 - Extra finalize"), 2)
        << "one per such client";
    std::erase(steps, "WrapperPkcs11 - Extra finalize");
    EXPECT_EQ(steps, (std::vector<std::string>{"WrapperPkcs11 - Stop receive calls ...\r",
                                               "WrapperPkcs11 - Listen slot thread stopped",
                                               "WrapperPkcs11 - Stop receive calls ... done"}));
}

TEST(SsoTimeOut, TheBaseTimeOutIsConfigured)
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    std::filesystem::create_directories(folder / "install");
    std::ofstream(folder / "install/uvnxsso.so");
    std::ofstream(folder / "global.cfg")
        << "[Pkcs11]\nLibrary=" << BinPath("uvnp11.so") << "\n[Install]\nDirectory=" << (folder / "install")
        << "\n[SingleSignOn]\nTimeOut=1000\nSharedPrefix=ssotimeout" << getpid() << "\n";
    environment.Set("UVN_CONFIG_GLOBAL", folder / "global.cfg");
    HelperResetSharedPrefix();
    HelperResetFolderCaches();
    ProductIdentityReset();
    for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
        environment.Set(name.c_str(), value);
    CWrapperPkcs11 client;
    ASSERT_TRUE(client.Load(false, true));
    EXPECT_FALSE(client.IsSendMode()) << "no server runs for this prefix";
    EXPECT_EQ(client.SsoTimeOut(kSsoGenerateKeyPair), 30000u);
    EXPECT_EQ(client.SsoTimeOut(kSsoCloseSession), 6000u);
    EXPECT_EQ(client.SsoTimeOut(kSsoInitToken), 15000u);
}

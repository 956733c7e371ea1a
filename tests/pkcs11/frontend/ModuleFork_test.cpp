// A process that forks while its threads are inside the module: the child
// starts the module afresh with C_Initialize and works with it, whatever
// locks the parent's threads held at the fork.
#include "ModuleFixture.h"
#include "TemplateSupport.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using p11test::Template;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr int kForks = 20;
// A child that has not finished by then hangs.  A sound child takes well
// under a second (the slowest is printed); the limit leaves room for the
// instrumented tree on a loaded machine, where a child took over a second.
constexpr auto kChildLimit = std::chrono::seconds(10);

// The trace lines are counted without a lock of the test's own, which a
// thread of the parent could hold at the fork.
std::atomic<uint64_t> g_traceLines{0};
void CountLine(const char*, CK_ULONG)
{
    g_traceLines.fetch_add(1, std::memory_order_relaxed);
}

class ModuleFork : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        m_module.Symbol<CK_C_SetTraceCallback>("C_SetTraceCallback")(&CountLine);
        m_config.Local("[SoftToken]\n1=" + m_config.Path("first.tkn") + "\n2=" + m_config.Path("second.tkn") +
                       "\n");
        m_config.Global("[Pkcs11]\n");
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        m_session = Open(100);
        ASSERT_EQ(Login(m_session), CKR_OK);
        ASSERT_EQ(Login(Open(101)), CKR_OK);
        // A token key, so that the child finds it in the token file.
        CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        Template publicPattern;
        publicPattern.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true);
        publicPattern.Set(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
        Template privatePattern;
        privatePattern.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
        std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
        CK_OBJECT_HANDLE publicKey = 0;
        ASSERT_EQ(m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                                 privateList.data(), privateList.size(), &publicKey,
                                                 &m_privateKey),
                  CKR_OK);
    }

    void TearDown() override
    {
        StopWork();
        ModuleTest::TearDown();
    }

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE session = 0;
        m_functions->C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session);
        return session;
    }
    CK_RV Login(CK_SESSION_HANDLE session)
    {
        return m_functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(m_pin.data()),
                                    m_pin.size());
    }
    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
        CK_RV rv = m_functions->C_SignInit(session, &ecdsa, key);
        if (rv != CKR_OK)
            return rv;
        Bytes data(32, 0x33);
        Bytes signature(128);
        CK_ULONG length = signature.size();
        return m_functions->C_Sign(session, data.data(), data.size(), signature.data(), &length);
    }

    // The threads that keep the module busy, each in a session of its own.
    void StartWork()
    {
        auto loop = [this](auto step)
        {
            return std::thread(
                [this, step]
                {
                    while (!m_stop.load())
                        step();
                });
        };
        const CK_SESSION_HANDLE signer = Open(100);
        m_threads.push_back(loop([this, signer] { Sign(signer, m_privateKey); }));
        const CK_SESSION_HANDLE finder = Open(100);
        m_threads.push_back(loop(
            [this, finder]
            {
                CK_OBJECT_HANDLE found[8];
                CK_ULONG count = 0;
                m_functions->C_FindObjectsInit(finder, nullptr, 0);
                m_functions->C_FindObjects(finder, found, 8, &count);
                m_functions->C_FindObjectsFinal(finder);
            }));
        const CK_SESSION_HANDLE loginOut = Open(101);
        m_threads.push_back(loop(
            [this, loginOut]
            {
                Login(loginOut);
                m_functions->C_Logout(loginOut);
            }));
        m_threads.push_back(loop(
            [this]
            {
                CK_TOKEN_INFO info;
                m_functions->C_GetTokenInfo(101, &info);
                m_functions->C_CloseSession(Open(101));
            }));
    }
    void StopWork()
    {
        m_stop.store(true);
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    // The child's work: its exit code names the step that failed.
    [[noreturn]] void Child()
    {
        if (m_functions->C_Initialize(nullptr) != CKR_OK)
            _exit(10);
        const CK_SESSION_HANDLE session = Open(100);
        if (session == 0)
            _exit(11);
        if (Login(session) != CKR_OK)
            _exit(12);
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE pattern = {CKA_CLASS, &keyClass, sizeof keyClass};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG count = 0;
        if (m_functions->C_FindObjectsInit(session, &pattern, 1) != CKR_OK ||
            m_functions->C_FindObjects(session, &key, 1, &count) != CKR_OK || count != 1 ||
            m_functions->C_FindObjectsFinal(session) != CKR_OK)
            _exit(13);
        if (Sign(session, key) != CKR_OK)
            _exit(14);
        if (m_functions->C_Logout(session) != CKR_OK)
            _exit(15);
        if (m_functions->C_Finalize(nullptr) != CKR_OK)
            _exit(16);
        _exit(0);
    }

    std::string m_pin = "13579";
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_privateKey = 0;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The AddressSanitizer runtime of the instrumented tree does not hold its
// own allocator's lock across fork: a child forked while another thread
// allocates waits for that lock for ever, whatever the module does.  There
// the child of a quiet process is checked (the module's state of the parent
// is still replaced).
bool UnderAddressSanitizer()
{
    return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr;
}

TEST_F(ModuleFork, ChildOfABusyProcessStartsTheModuleAfresh)
{
    if (UnderAddressSanitizer())
        std::printf("under AddressSanitizer: no threads busy at the forks\n");
    else
        StartWork();
    Clock::duration slowest{};
    for (int round = 0; round < kForks; ++round)
    {
        // Let the threads get well inside the module.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = Clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            Child();
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - start < kChildLimit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done == 0)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "round " << round << ": the child hangs";
            continue;
        }
        if (Clock::now() - start > slowest)
            slowest = Clock::now() - start;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": the child failed at step "
            << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    StopWork();
    std::printf(
        "slowest child: %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // The parent's module goes on as before.
    EXPECT_EQ(Sign(m_session, m_privateKey), CKR_OK);
    EXPECT_GT(g_traceLines.load(), 0u);
}

} // namespace

#include "pkcs11/readers/PcscService.h"

#include "cardsim/PrivatePcscd.h"
#include "foundation/config/CConfig.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

// PC/SC of this process is pointed at a socket in a private folder before the
// library is first loaded (pcsc-lite reads the variable once), so no test
// here reaches, or depends on, a pcscd of the machine.
class PcscServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("PCSCLITE_CSOCK_NAME", cardsim::PrivatePcscd::ProcessSocket().c_str(), 1);
    }
    static void TearDownTestSuite() { PcscResetForTests(); }
    void SetUp() override { PcscResetForTests(); }
    void TearDown() override { PcscResetForTests(); }

    static bool OpenConfig(CConfig& config, const std::string& text)
    {
        return config.OpenMemory(text.data(), text.size()) == CKR_OK;
    }
};

TEST_F(PcscServiceTest, NoDaemonMeansNoService)
{
    EXPECT_FALSE(PcscIsServiceRunning(nullptr));
    // A socket file that nobody serves any more is no service either.
    {
        cardsim::PrivatePcscd unused(0);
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
    if (!cardsim::PrivatePcscd::Available())
        GTEST_SKIP() << "pcscd or vpcd is not installed";
    cardsim::PrivatePcscd daemon(0);
    ASSERT_TRUE(daemon.Started());

    const bool running = PcscIsServiceRunning(nullptr);
    if (!running && !daemon.Alive())
        GTEST_SKIP() << "pcscd could not start here (see " << daemon.Log() << ")";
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

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(PcscServiceTest, NotificationThreadWaitsOnPcscLiteAndIsCancelled)
{
    if (!cardsim::PrivatePcscd::Available())
        GTEST_SKIP() << "pcscd or vpcd is not installed";
    cardsim::PrivatePcscd daemon(0);
    ASSERT_TRUE(daemon.Started());
    if (!PcscIsServiceRunning(nullptr))
        GTEST_SKIP() << "pcscd could not start here (see " << daemon.Log() << ")";

    TraceCapture trace;
    CConfig config;
    ASSERT_TRUE(OpenConfig(config, "[SmartCardReader PCSC]\r\nNotification=1\r\nCallTrace=1\r\n"));
    PcscLoadConfiguration(&config);
    ASSERT_TRUE(PcscIsNotificationRunning());
    // pcsc-lite takes the plug-and-play record: the thread's status wait is
    // in progress (an entry line without its result line) and it stays.
    const auto waiting = [&]
    {
        const std::string all = trace.All();
        return Count(all, "PCSC - CardGetStatusChange ...") >
               2 * Count(all, "PCSC - CardGetStatusChange ... 0x");
    };
    for (int i = 0; i < 2500 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(waiting());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(waiting());
    EXPECT_TRUE(PcscIsNotificationRunning());

    // The last user cancels the wait and joins the thread.
    PcscUnload();
    EXPECT_FALSE(PcscIsNotificationRunning());
    EXPECT_TRUE(trace.Contains("PCSC - CardGetStatusChange ... 0x80100002 ("));
    EXPECT_TRUE(trace.Contains("ReaderPCSC - Notification thread finished"));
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

// The PC/SC layer over the fake PC/SC library: binding, the wrapper frame,
// contexts, listing, the cached list and the notification thread.
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/PcscService.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// SCARD_ATTR_VENDOR_NAME (pcsc-lite keeps the attribute names in reader.h).
constexpr DWORD kVendorName = 0x00010100;
// The library's own PCI objects are not linked here.
const SCARD_IO_REQUEST kPciT0 = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};

// Polls for a state that another thread brings about: up to 2500 rounds of 2 ms, about five
// seconds of sleep, before giving up. The condition runs once more after it has succeeded, so it
// must bear being called repeatedly.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 2500 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Asked again so that a change during the last sleep still counts.
    return condition();
}

// Binary mode keeps the "\r\n" line ends that the trace tests look for. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reader lists hold nulls between the names, so the string is built from the reported size;
// building it from the pointer alone would stop after the first name.
std::string Names(const char* list, uint64_t size)
{
    return std::string(list, static_cast<size_t>(size));
}

// Every test gets a freshly reset fake and a layer without settings; nothing is bound until the
// test calls Configure. Global reader settings that influence the configuration therefore have to
// be set between SetUp and Configure.
class PcscLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PcscResetForTests();
        ReaderResetSettings();
        ASSERT_TRUE(m_fake.Loaded()) << m_fake.Path();
    }
    void TearDown() override
    {
        // Runs while m_fake is still alive, as members are destroyed after TearDown. The layer can
        // thus let go of its contexts and its thread with the fake library still mapped.
        PcscResetForTests();
        ReaderResetSettings();
        ReaderSetRestartFunction(nullptr);
    }

    // Reads the settings, with the fake library, from extra lines of the
    // PC/SC section (and further sections after them).
    void Configure(const std::string& lines, const char* variant = "fakepcsc")
    {
        // The text begins inside the PC/SC section, so the extra lines belong to it until they
        // open a section of their own. Each of them has to bring its own "\r\n".
        const std::string text = std::string("[SmartCardReader PCSC]\r\nLibrary=") + FAKE_PCSC_DIR + "/" +
                                 variant + ".so\r\n" + lines;
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text.data(), text.size()), CKR_OK);
        PcscLoadConfiguration(&config);
    }

    // Controls the default variant, whichever variant Configure names. A test that works with
    // another build needs a FakePcscLibrary of its own for that build.
    FakePcscLibrary m_fake;
};

// One required function missing from the library is enough to refuse all of it: the load fails as
// a whole, and later calls answer as if no library were there.
TEST_F(PcscLayerTest, MissingRequiredEntrySwitchesPcscOff)
{
    TraceCapture trace;
    Configure("", "fakepcsc_required");
    EXPECT_TRUE(trace.Contains("PCSC - Failed to get function 'SCardTransmit' from library"));
    EXPECT_TRUE(trace.Contains("PCSC - Dynamic load failed"));
    EXPECT_EQ(PcscLoad(), CKR_DEVICE_ERROR);
    // Nothing stays bound, listings are empty, and there is no service to
    // wait for.
    SCARDCONTEXT context = 0;
    EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_F_INTERNAL_ERROR);
    m_fake.addReader("Fake Reader 00");
    // Starts above zero so that the zero expected below proves the call wrote the size.
    uint64_t size = 100;
    EXPECT_EQ(PcscListReaders(nullptr, &size, true), CKR_OK);
    EXPECT_EQ(size, 0u);
    size = 0;
    // The joined list counts its closing null, so an empty list still has size 1, although the
    // call reports failure.
    EXPECT_EQ(ReaderListNames(nullptr, &size), CKR_FUNCTION_FAILED);
    EXPECT_EQ(size, 1u);
    EXPECT_TRUE(PcscIsServiceRunning(nullptr));
}

// The counterpart of the required entry: without the optional functions the library still loads
// and a card can be connected. Just the wrappers of the absent entries answer with an internal
// error.
TEST_F(PcscLayerTest, MissingOptionalEntriesAnswerInternalError)
{
    // This variant is a separate library with its own state, so its readers and cards must be set
    // through this handle; m_fake would change a different one.
    FakePcscLibrary optional("fakepcsc_optional");
    ASSERT_TRUE(optional.Loaded());
    Configure("", "fakepcsc_optional");
    optional.addReader("Fake Reader 00");
    const uint8_t atr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
    optional.insertCard("Fake Reader 00", atr, sizeof atr);
    SCARDCONTEXT context = 0;
    ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(
        PcscCardConnect(context, "Fake Reader 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active),
        SCARD_S_SUCCESS);
    uint8_t out[16];
    uint64_t length = sizeof out;
    EXPECT_EQ(PcscCardControl(card, 0x42000D48, nullptr, 0, out, sizeof out, &length),
              SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(PcscCardGetAttrib(card, kVendorName, out, &length), SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(PcscCardCancel(context), SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(PcscCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(PcscCardReleaseContext(context, true), SCARD_S_SUCCESS);
}

// Takes one card through the wrappers from context to disconnect, checking that arguments, lengths
// and return codes pass between the caller and the library in both directions.
TEST_F(PcscLayerTest, WrappersReachTheLibrary)
{
    TraceCapture trace;
    Configure("");
    m_fake.addReader("Fake Reader 00");
    const uint8_t atr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
    m_fake.insertCard("Fake Reader 00", atr, sizeof atr);
    const uint8_t vendor[] = {'U', 'V', 'N'};
    m_fake.setAttribute("Fake Reader 00", kVendorName, vendor, sizeof vendor);
    const uint8_t features[] = {0x06, 0x04, 0x42, 0x33, 0x00, 0x06};
    m_fake.setControl(0x42000D48, features, sizeof features);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // A queued result serves one call: the first connect fails with it, and the same connect right
    // after finds the queue empty and succeeds.
    m_fake.pushResult("SCardConnect", SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(
        PcscCardConnect(context, "Fake Reader 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &active),
        SCARD_E_SHARING_VIOLATION);
    ASSERT_EQ(
        PcscCardConnect(context, "Fake Reader 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &active),
        SCARD_S_SUCCESS);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_T0));

    char name[64];
    uint64_t nameLength = sizeof name;
    uint8_t readAtr[33];
    uint64_t atrLength = sizeof readAtr;
    DWORD state = 0;
    DWORD protocol = 0;
    ASSERT_EQ(PcscCardStatus(card, name, &nameLength, &state, &protocol, readAtr, &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "Fake Reader 00");
    // The 14 characters of the name and its closing null.
    EXPECT_EQ(nameLength, 15u);
    // Compared with explicit lengths, since an ATR is binary data and not a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(readAtr), atrLength),
              std::string(reinterpret_cast<const char*>(atr), sizeof atr));

    const uint8_t command[] = {0x00, 0xCA, 0x01, 0x00, 0x00};
    uint8_t response[258];
    uint64_t responseLength = sizeof response;
    ASSERT_EQ(PcscCardTransmit(card, &kPciT0, command, sizeof command, response, &responseLength),
              SCARD_S_SUCCESS);
    // No answer was set for this command, so the fake returns a bare two-byte status word. The
    // length goes in as the room in the buffer (258) and comes back as the bytes received (2).
    EXPECT_EQ(responseLength, 2u);
    EXPECT_EQ(response[0], 0x6D);

    uint8_t out[32];
    // The control wrapper takes the room as an argument of its own, so this value is output alone.
    // The attribute call below uses one length for both directions and has to start with the
    // buffer size.
    uint64_t returned = 0;
    ASSERT_EQ(PcscCardControl(card, 0x42000D48, nullptr, 0, out, sizeof out, &returned), SCARD_S_SUCCESS);
    EXPECT_EQ(returned, sizeof features);
    EXPECT_TRUE(trace.Contains("PCSC - Data 0x060442330006"));
    uint64_t length = sizeof out;
    ASSERT_EQ(PcscCardGetAttrib(card, kVendorName, out, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, sizeof vendor);

    // The reset and removal answers of the library reach the caller as
    // they are.
    m_fake.pushResult("SCardBeginTransaction", SCARD_W_RESET_CARD);
    EXPECT_EQ(PcscCardBeginTransaction(card), SCARD_W_RESET_CARD);
    // Unlike the queued reset answer above, this changes the fake's card state, so the code that
    // follows comes from the missing card.
    m_fake.removeCard("Fake Reader 00");
    EXPECT_EQ(PcscCardBeginTransaction(card), SCARD_W_REMOVED_CARD);

    // What pcsc-lite lacks is never bound; an invalid handle never reaches
    // the library.
    DWORD count = 0;
    EXPECT_EQ(PcscCardGetTransmitCount(card, &count), SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(PcscCardListCards(context, atr, name, &nameLength), SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(PcscCardAccessStartedEvent(), nullptr);
    // Remembered so that the comparison after the refused calls can show that none of them reached
    // the library.
    const unsigned transmits = m_fake.calls("SCardTransmit");
    responseLength = sizeof response;
    EXPECT_EQ(PcscCardTransmit(static_cast<SCARDHANDLE>(0xFFFFFFFFu), &kPciT0, command, sizeof command,
                               response, &responseLength),
              SCARD_E_NO_SERVICE);
    // The handle is wider than 32 bits here. Its lower half is all ones while the upper part is
    // 0x12, and it still counts as invalid, just like the plain 0xFFFFFFFF above.
    EXPECT_EQ(PcscCardEndTransaction(static_cast<SCARDHANDLE>(0x12FFFFFFFFll), SCARD_LEAVE_CARD),
              SCARD_E_NO_SERVICE);
    EXPECT_EQ(m_fake.calls("SCardTransmit"), transmits);
    EXPECT_EQ(PcscCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(PcscCardReleaseContext(context, true), SCARD_S_SUCCESS);
}

// With this setting the wrappers hand every caller the same context. An ordinary release leaves it
// open for the others, and a forced release really closes it.
TEST_F(PcscLayerTest, SingleConnectionTwoSharesOneContext)
{
    // Has to be set before Configure, because the unload setting checked next is settled while the
    // configuration is read.
    ReaderGlobalSettings().singleConnection = 2;
    Configure("");
    EXPECT_FALSE(PcscGetSettings().unload);
    m_fake.addReader("Fake Reader 00");
    SCARDCONTEXT first = 0;
    SCARDCONTEXT second = 0;
    ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &first), SCARD_S_SUCCESS);
    ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &second), SCARD_S_SUCCESS);
    EXPECT_EQ(first, second);
    // Two successful calls, but the library has handed out one context.
    EXPECT_EQ(m_fake.contexts(), 1u);
    // Releasing without force keeps it usable.
    EXPECT_EQ(PcscCardReleaseContext(first, false), SCARD_S_SUCCESS);
    char names[64];
    uint64_t size = sizeof names;
    EXPECT_EQ(PcscCardListReaders(first, names, &size), SCARD_S_SUCCESS);
    // 14 characters, the null of the name and the null of the list make 16. The length is spelled
    // out because the literal would otherwise end at its first null.
    EXPECT_EQ(Names(names, size), std::string("Fake Reader 00\0\0", 16));
    // The library stays loaded when its last user leaves.
    PcscUnload();
    // size still holds the 16 from the listing before, which is exactly the room this list needs.
    EXPECT_EQ(PcscCardListReaders(first, names, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(PcscCardReleaseContext(first, true), SCARD_S_SUCCESS);
    EXPECT_EQ(m_fake.contexts(), 0u);
}

// Covers the three places a call line can go: the module's trace file if the configuration names
// one, pcsc.txt in the working folder if it does not, and nowhere when CallTrace is off.
TEST_F(PcscLayerTest, CallTraceGoesToTheOrdinaryTargetOrItsOwnFile)
{
    ScopedTempFolder folder;
    const std::string main = folder.Path() + "/main.txt";
    {
        // A trace file of the module: PC/SC calls join its lines.
        Configure("CallTrace=1\r\n[Trace]\r\nFile=" + main + "\r\n");
        // Configure passes its text to the PC/SC layer alone. The File entry tells that layer that
        // a trace file exists, while the trace itself still has to be opened here.
        TraceOpen(main.c_str());
        SCARDCONTEXT context = 0;
        ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
        DWORD count = 0;
        // The context stands in for a card handle, which does no harm because this entry is not
        // bound under pcsc-lite. The call yields 0x80100001, which the trace also prints as the
        // signed number -2146435071.
        PcscCardGetTransmitCount(context, &count);
        TraceOpen("");
        const std::string lines = ReadFile(main);
        EXPECT_NE(lines.find("PCSC - CardEstablishContext ...\r\n"), std::string::npos);
        EXPECT_NE(lines.find("PCSC - CardEstablishContext ... 0x00000000 (0)"), std::string::npos);
        EXPECT_NE(lines.find("PCSC - CardGetTransmitCount ... 0x80100001 (-2146435071)"), std::string::npos);
        PcscCardReleaseContext(context, true);
    }
    PcscResetForTests();
    {
        // None: the calls go into pcsc.txt, and the target is restored
        // after each line.
        char cwd[4096];
        // pcsc.txt is created relative to the working folder, so the test moves into its temporary
        // folder and remembers the way back.
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(folder.Path().c_str()), 0);
        Configure("CallTrace=1\r\n");
        TraceOpen(main.c_str());
        SCARDCONTEXT context = 0;
        ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
        // An ordinary line right after a PC/SC call: it must land in main.txt and stay out of
        // pcsc.txt, which shows that the redirection lasts for the call line alone.
        TraceWrite("Test - after the call");
        char target[260];
        EXPECT_EQ(TraceGetTarget(target, sizeof target), 0);
        EXPECT_EQ(main, target);
        TraceOpen("");
        PcscCardReleaseContext(context, true);
        const std::string own = ReadFile(folder.Path() + "/pcsc.txt");
        // Goes back before the contents are checked, since the working folder belongs to the whole
        // process and later tests depend on it.
        EXPECT_EQ(chdir(cwd), 0);
        EXPECT_NE(own.find("PCSC - CardEstablishContext ... 0x00000000 (0)"), std::string::npos);
        EXPECT_EQ(own.find("Test - after the call"), std::string::npos);
        EXPECT_NE(ReadFile(main).find("Test - after the call"), std::string::npos);
    }
    {
        // Without CallTrace no call line is written.
        PcscResetForTests();
        TraceCapture trace;
        Configure("");
        SCARDCONTEXT context = 0;
        PcscCardEstablishContext(SCARD_SCOPE_USER, &context);
        PcscCardReleaseContext(context, true);
        EXPECT_FALSE(trace.Contains("PCSC - CardEstablishContext"));
    }
}

// By default the first listing opens a context and keeps it for the next ones, until
// PcscReleaseContext closes it. With ReuseList=0 nothing stays open after a listing.
TEST_F(PcscLayerTest, ListingReusesTheListContext)
{
    m_fake.addReader("Fake Reader 00");
    m_fake.addReader("Fake Reader 01");
    Configure("");
    char names[128];
    uint64_t size = 0;
    ASSERT_EQ(PcscListReaders(nullptr, &size, true), CKR_OK);
    // Two names of 14 characters with a null each, and the null that ends the list: 2 * 15 + 1 =
    // 31.
    EXPECT_EQ(size, 31u);
    size = sizeof names;
    ASSERT_EQ(PcscListReaders(names, &size, true), CKR_OK);
    EXPECT_EQ(Names(names, size), std::string("Fake Reader 00\0Fake Reader 01\0\0", 31));
    // The size query and the listing proper shared a single context.
    EXPECT_EQ(m_fake.calls("SCardEstablishContext"), 1u);
    EXPECT_EQ(m_fake.contexts(), 1u);
    PcscReleaseContext();
    EXPECT_EQ(m_fake.contexts(), 0u);

    PcscResetForTests();
    // The counters and readers of the first half must not reach into the second, so the fake is
    // emptied as well as the layer.
    m_fake.reset();
    m_fake.addReader("Fake Reader 00");
    Configure("ReuseList=0\r\n");
    size = sizeof names;
    ASSERT_EQ(PcscListReaders(names, &size, true), CKR_OK);
    EXPECT_EQ(m_fake.contexts(), 0u);
}

// Lists more readers than a short fixed table would hold, and checks the same list through both
// the PC/SC layer and the joined reader list above it.
TEST_F(PcscLayerTest, ThirtyThreeReadersAndTheJoinedList)
{
    Configure("");
    std::string expected;
    for (int i = 0; i < 33; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "Fake Reader %02d", i);
        m_fake.addReader(name);
        // The separator is part of the expected size: 33 names of 15 bytes and the final null make
        // 496.
        expected.append(name).push_back('\0');
    }
    expected.push_back('\0');
    uint64_t size = 0;
    ASSERT_EQ(ReaderListNames(nullptr, &size), CKR_OK);
    EXPECT_EQ(size, expected.size());
    char names[2081];
    size = sizeof names;
    ASSERT_EQ(ReaderListNames(names, &size), CKR_OK);
    EXPECT_EQ(Names(names, size), expected);
    // A buffer that cannot take the list gets no part of it.
    TraceCapture trace;
    // Far below the 496 bytes needed, so the library refuses the buffer. The caller sees an error
    // and size 0, not a shortened list.
    size = 100;
    EXPECT_EQ(PcscListReaders(names, &size, false), CKR_DEVICE_ERROR);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(trace.Contains("PCSC - List readers failed, rc = 0x80100008, SCARD_E_INSUFFICIENT_BUFFER"));
    size = 100;
    // The same shortage through the joined list: here it surfaces as a general function failure
    // instead of the device error of the layer below.
    EXPECT_EQ(ReaderListNames(names, &size), CKR_FUNCTION_FAILED);
}

int g_restarts = 0;
// The restart function is a plain function without a user argument, so it finds the test's fake
// through this pointer. The test sets it before installing the function.
FakePcscLibrary* g_restartFake = nullptr;

void RestartFakeService()
{
    ++g_restarts;
    // Brings the service back before returning, so the listing that follows the restart can
    // succeed.
    g_restartFake->setService(1);
}

// A stopped service is no error for a listing, merely an empty list. A restart needs both the
// restartService setting and a caller that passes true for the retry argument.
TEST_F(PcscLayerTest, StoppedServiceListsEmptyOrIsRestarted)
{
    m_fake.addReader("Fake Reader 00");
    Configure("");
    m_fake.setService(0);
    EXPECT_FALSE(PcscIsServiceRunning(nullptr));
    uint64_t size = 64;
    char names[64];
    EXPECT_EQ(PcscListReaders(names, &size, true), CKR_OK);
    EXPECT_EQ(size, 0u);

    g_restarts = 0;
    g_restartFake = &m_fake;
    ReaderSetRestartFunction(&RestartFakeService);
    ReaderGlobalSettings().restartService = true;
    size = sizeof names;
    // The setting alone is not enough: with false as the last argument the stopped service again
    // gives an empty list, and the counter stays at 0.
    EXPECT_EQ(PcscListReaders(names, &size, false), CKR_OK);
    EXPECT_EQ(g_restarts, 0); // no retry asked for
    size = sizeof names;
    EXPECT_EQ(PcscListReaders(names, &size, true), CKR_OK);
    // One restart and one further listing inside the same call, which then returns the reader.
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(Names(names, size), std::string("Fake Reader 00\0\0", 16));
    EXPECT_TRUE(PcscIsServiceRunning(nullptr));
}

// Follows the notification thread through its life: the first wait, a new reader, a service that
// stops and returns, and the orderly end. The test and the thread run side by side, so each change
// is awaited with Eventually and not expected at once.
TEST_F(PcscLayerTest, NotificationThreadKeepsTheCachedList)
{
    TraceCapture trace;
    m_fake.addReader("Fake Reader 00");
    Configure("Notification=1\r\n");
    ASSERT_TRUE(PcscIsNotificationRunning());
    // Once the thread is blocked in its wait it makes no further calls by itself, so the listing
    // counter read below stays still between the two checks.
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    // Without a StateTimeout the wait lasts 600000 ms, ten minutes.
    EXPECT_EQ(m_fake.lastTimeout(), 600000u);
    EXPECT_TRUE(trace.Contains("ReaderPCSC - Notification thread started"));

    // A null buffer is answered from the cache, without PC/SC.
    const unsigned listings = m_fake.calls("SCardListReaders");
    uint64_t size = 0;
    ASSERT_EQ(PcscListReaders(nullptr, &size, true), CKR_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(m_fake.calls("SCardListReaders"), listings);

    // A new reader reaches the cache.
    m_fake.addReader("Fake Reader 01");
    char names[64];
    ASSERT_TRUE(Eventually(
        [&]
        {
            // The size is both input and output. Without this line a round that found one reader
            // would leave 16 behind, and the list of 31 bytes would no longer fit.
            size = sizeof names;
            return PcscListReaders(names, &size, true) == CKR_OK && size == 31;
        }));
    EXPECT_EQ(Names(names, size), std::string("Fake Reader 00\0Fake Reader 01\0\0", 31));
    EXPECT_TRUE(trace.Contains("ReaderPCSC - Reader list updated"));

    // A stopped service empties the cache; the thread waits for the
    // service and lists again when it is back.
    m_fake.setService(0);
    ASSERT_TRUE(Eventually(
        [&]
        {
            size = 0;
            return PcscListReaders(nullptr, &size, true) == CKR_OK && size == 0;
        }));
    // An outage of the service must not end the thread, or nobody would notice its return.
    EXPECT_TRUE(PcscIsNotificationRunning());
    m_fake.setService(1);
    ASSERT_TRUE(Eventually(
        [&]
        {
            size = 0;
            return PcscListReaders(nullptr, &size, true) == CKR_OK && size == 31;
        }));

    // The last user cancels the wait and joins the thread before the
    // library goes.
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    PcscUnload();
    EXPECT_FALSE(PcscIsNotificationRunning());
    // The counter can still be read after the layer has let the library go, because m_fake keeps
    // its own reference to it.
    EXPECT_GE(m_fake.calls("SCardCancel"), 1u);
    EXPECT_TRUE(trace.Contains("ReaderPCSC - Notification thread finished"));
    EXPECT_TRUE(trace.Contains("PCSC - Library '"));
}

// One setting overrides others: a StateTimeout forces UseCritical and the single connection off
// and notification on. The second half shows that UseCritical is honoured when no StateTimeout is
// given.
TEST_F(PcscLayerTest, StateTimeoutSettings)
{
    {
        TraceCapture trace;
        ReaderGlobalSettings().singleConnection = 1;
        Configure("StateTimeout=2\r\nUseCritical=1\r\n");
        // The status waits switch the card-access lock and the single
        // connection off, and start the notification thread.
        EXPECT_TRUE(trace.Contains("PCSC - StateTimeout: ON"));
        EXPECT_TRUE(trace.Contains("PCSC - UseCritical:  OFF"));
        EXPECT_TRUE(trace.Contains("PCSC - Notification: ON"));
        // DWORD is an unsigned long in pcsc-lite, so this line holds for a platform with 64-bit
        // longs.
        EXPECT_TRUE(trace.Contains("PCSC - Size DWORD:   64 bits"));
        EXPECT_EQ(ReaderGlobalSettings().singleConnection.load(), 0u);
        ASSERT_TRUE(PcscIsNotificationRunning());
        ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
        // The setting counts in minutes: 2 * 60 * 1000 ms.
        EXPECT_EQ(m_fake.lastTimeout(), 120000u);
    }
    // Ends the thread and drops the settings of the first half, as the second expects no
    // notification thread.
    PcscResetForTests();
    {
        TraceCapture trace;
        Configure("UseCritical=1\r\n[SmartCardReader]\r\nScope=2\r\n");
        EXPECT_FALSE(PcscIsNotificationRunning());
        EXPECT_TRUE(trace.Contains("PCSC - UseCritical:  ON"));
        EXPECT_TRUE(trace.Contains("PCSC - Scope:        SYSTEM"));
        // The scope comes from the general reader section, not from the PC/SC one, and the value 2
        // selects the system scope.
        EXPECT_EQ(PcscGetSettings().scope, static_cast<uint32_t>(SCARD_SCOPE_SYSTEM));
        // Calls run under the card-access lock.
        SCARDCONTEXT context = 0;
        EXPECT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
        EXPECT_EQ(PcscCardReleaseContext(context, true), SCARD_S_SUCCESS);
    }
}

// Reads an empty section for the defaults, then a section in which the values differ from them, so
// that a setting which is not read at all cannot pass unnoticed.
TEST_F(PcscLayerTest, SettingsAreReadWithTheirDefaults)
{
    Configure("");
    PcscSettings defaults = PcscGetSettings();
    EXPECT_EQ(defaults.useCritical, 0u);
    EXPECT_TRUE(defaults.enable);
    EXPECT_TRUE(defaults.unload);
    EXPECT_FALSE(defaults.callTrace);
    EXPECT_FALSE(defaults.unknownStatePresent);
    EXPECT_EQ(defaults.validateState, 0u);
    EXPECT_STREQ(defaults.validateSession, "");
    EXPECT_TRUE(defaults.reuseList);
    EXPECT_EQ(defaults.stateTimeout, 0u);
    EXPECT_FALSE(defaults.notification);
    EXPECT_STREQ(defaults.sharedPrefix, "");
    EXPECT_EQ(defaults.pinPadLanguage, 1033);

    PcscResetForTests();
    ReaderGlobalSettings().checkPinPad = true;
    Configure("UseCritical=5\r\nUnload=0\r\nCallTrace=1\r\nUnknownStatePresent=1\r\nValidateState=7\r\n"
              "ValidateSession=app1;app2\r\nReuseList=0\r\nNotification=0\r\n"
              "[Trace]\r\nFile=ignored.txt\r\n[Language]\r\nID=1031\r\n");
    const PcscSettings set = PcscGetSettings();
    // 5 is binary 101. Bit 2 (value 4) is the one that brings in the shared prefix checked below.
    EXPECT_EQ(set.useCritical, 5u);
    EXPECT_FALSE(set.unload);
    EXPECT_TRUE(set.callTrace);
    EXPECT_TRUE(set.unknownStatePresent);
    EXPECT_EQ(set.validateState, 7u);
    EXPECT_STREQ(set.validateSession, "app1;app2");
    EXPECT_FALSE(set.reuseList);
    EXPECT_FALSE(set.notification);
    // Bit 2 without [SingleSignOn] SharedPrefix: the system-wide default.
    EXPECT_STREQ(set.sharedPrefix, "Global\\");
    EXPECT_EQ(set.pinPadLanguage, 1031);

    PcscResetForTests();
    // Bit 2 alone, this time with a prefix given: the configured text replaces the default.
    Configure("UseCritical=4\r\n[SingleSignOn]\r\nSharedPrefix=Local\\uvn7\r\n");
    EXPECT_STREQ(PcscGetSettings().sharedPrefix, "Local\\uvn7");
}

// Switching PC/SC off in the settings leaves the layer in the same harmless state as a failed
// load: no context is opened, and a listing succeeds with size 0.
TEST_F(PcscLayerTest, DisabledPcscLoadsNothing)
{
    TraceCapture trace;
    Configure("Enable=0\r\n");
    EXPECT_EQ(PcscLoad(), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("PCSC - Disabled"));
    EXPECT_EQ(m_fake.calls("SCardEstablishContext"), 0u);
    uint64_t size = 10;
    EXPECT_EQ(PcscListReaders(nullptr, &size, true), CKR_OK);
    EXPECT_EQ(size, 0u);
}

// The text is built from up to three parts: the code, the symbolic name if the layer knows one,
// and the library's message in brackets if it has one.
TEST_F(PcscLayerTest, ErrorNamesUseTheLibrarysMessages)
{
    char text[256];
    // Without a library there is no message.
    EXPECT_STREQ(PcscErrorName(SCARD_W_REMOVED_CARD, text, sizeof text), "0x80100069, SCARD_W_REMOVED_CARD");
    Configure("");
    EXPECT_STREQ(PcscErrorName(SCARD_W_REMOVED_CARD, text, sizeof text),
                 "0x80100069, SCARD_W_REMOVED_CARD (Fake card was removed.)");
    // Here the library has a message but the layer has no symbolic name, so the message follows
    // the code directly.
    EXPECT_STREQ(PcscErrorName(0x8010006A, text, sizeof text), "0x8010006A (Fake access denied.)");
    // A code the library only repeats has no message.
    EXPECT_STREQ(PcscErrorName(0x12345678, text, sizeof text), "0x12345678");
    // Every caller has its own text; a short buffer is cut and terminated.
    char first[256];
    char second[256];
    // Both texts are written before either is checked, so a buffer shared between the calls would
    // show up as a wrong first text.
    PcscErrorName(SCARD_S_SUCCESS, first, sizeof first);
    PcscErrorName(SCARD_E_TIMEOUT, second, sizeof second);
    EXPECT_STREQ(first, "0x00000000, SCARD_S_SUCCESS");
    EXPECT_STREQ(second, "0x8010000A, SCARD_E_TIMEOUT");
    char small[12];
    // Twelve bytes hold eleven characters and the null: the ten of the code and the comma.
    EXPECT_STREQ(PcscErrorName(SCARD_E_TIMEOUT, small, sizeof small), "0x8010000A,");
}

} // namespace

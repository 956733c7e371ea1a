/*
 * Tests the reader base class, partly directly and partly through a probe subclass that scripts
 * and counts its session calls. The delay tests replace the reader's clock with a counter they
 * move by hand, while the thread that releases the session still runs in real time, so its effects
 * are awaited by polling. A first delay begins a session if none is open and starts that thread; a
 * passed deadline, a dead connection or a release-now request ends both. The remaining tests run
 * commands through a callback that echoes them, check how a session is opened and closed around a
 * command, and check which kind of reader a name produces. Settings, clock, reset function and
 * factory are process-wide, so the tests put them back.
 */
#include "pkcs11/readers/CReader.h"

#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Atomic because a test advances it while the reader's delay thread may be reading it through
// FakeNow.
std::atomic<uint64_t> g_now{1000000};

uint64_t FakeNow()
{
    return g_now.load();
}

// Waits (bounded) until the condition holds; true when it did.
template <typename Condition> bool Eventually(Condition condition)
{
    // The sleeps add up to at least 2000 x 2 ms, about four seconds, before the wait gives up.
    for (int i = 0; i < 2000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Evaluated once more after the loop, so a condition that came true during the last sleep
    // still counts. The condition therefore runs at least twice and must stay true once it holds.
    return condition();
}

// Records the calls a reader makes to its card when a session ends. Plain fields are enough, since
// the test using it makes those calls from its own thread.
class CountingCard : public CReaderCard
{
public:
    void ClearSecureMessaging(bool flag) override
    {
        ++clears;
        lastFlag = flag;
    }
    int clears = 0;
    bool lastFlag = false;
};

// A reader whose session and connection the test controls and counts.
class ProbeReader : public CReader
{
public:
    explicit ProbeReader(const char* name = "Probe Reader 0") { SetNames(name, "Probe"); }
    // The thread has to stop here, while the overrides and counters below still exist. By the time
    // the base destructor runs they are gone, and virtual calls would reach CReader's own
    // versions.
    ~ProbeReader() override { StopDelayThread(); }

    bool BeginSession() override
    {
        // Counts attempts, including those that beginResult makes fail.
        ++begins;
        return beginResult.load();
    }
    bool EndSession() override
    {
        ++ends;
        // Goes on to the base version, because the clearing of the card's secure messaging happens
        // there and is checked through CountingCard.
        return CReader::EndSession();
    }
    bool IsConnectionAlive() override { return alive.load(); }
    void MakeExternal() { SetExternalConnection(true); }

    // The counters and switches are atomic because the delay thread and the test thread both touch
    // them.
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};
    std::atomic<bool> beginResult{true};
    std::atomic<bool> alive{true};
};

// Puts each delay test on the hand-moved clock with fresh settings. Readers are locals of the test
// body, so they are destroyed, and their threads stopped, before TearDown changes the clock.
class ReaderDelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ReaderResetSettings();
        g_now = 1000000;
        CReader::SetDelayTimingForTests(&FakeNow, 2);
    }
    void TearDown() override
    {
        CReader::SetDelayTimingForTests(nullptr, 0);
        ReaderResetSettings();
        ReaderSetResetFunction(nullptr);
    }
};

// One DelayRelease call: the lockDelay setting in force at that moment and the seconds argument.
struct DelayStep
{
    uint64_t lockDelay;
    uint64_t seconds;
};

// Two delays in a row on one reader, and the deadline that must stand after the second.
struct DelayCase
{
    const char* name;
    DelayStep first;
    DelayStep second;
    uint64_t expectedOffset; // deadline - now; 0: no deadline
    bool running;
};

// A configured delay gives now + lockDelay + 1 and only moves the deadline later; an explicit one
// is taken exactly and may also shorten a configured one. With lockDelay 100 the deadline is
// 1000000 + 101; a second configured delay of 10 would give 11, so 101 stays, while an explicit 5
// replaces it.
TEST_F(ReaderDelayTest, DeadlineTable)
{
    // Passed as the seconds argument, this value selects the lockDelay setting instead of an
    // explicit time.
    const uint64_t kConfigured = READER_DELAY_CONFIGURED;
    const DelayCase cases[] = {
        {"configured delay", {100, kConfigured}, {100, kConfigured}, 101, true},
        {"configured never shortens", {100, kConfigured}, {10, kConfigured}, 101, true},
        {"configured lengthens", {10, kConfigured}, {100, kConfigured}, 101, true},
        {"explicit shortens", {100, kConfigured}, {0, 5}, 5, true},
        {"explicit lengthens", {0, 5}, {0, 50}, 50, true},
        {"longer explicit outlasts configured", {0, 500}, {100, kConfigured}, 500, true},
        {"no configured delay starts nothing", {0, kConfigured}, {0, kConfigured}, 0, false},
    };
    for (const DelayCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProbeReader reader;
        ReaderGlobalSettings().lockDelay = c.first.lockDelay;
        reader.DelayRelease(c.first.seconds);
        ReaderGlobalSettings().lockDelay = c.second.lockDelay;
        EXPECT_EQ(reader.DelayRelease(c.second.seconds), c.running);
        // The clock stands still throughout the table, so the deadline can be compared exactly.
        // Zero means that no deadline is set.
        EXPECT_EQ(reader.ReleaseDeadline(), c.expectedOffset ? g_now.load() + c.expectedOffset : 0);
        // The reader had no open session: the delay begins one, once.
        EXPECT_EQ(reader.begins.load(), c.running ? 1 : 0);

        // Release now ends the session within a round and reports the
        // thread gone.
        EXPECT_FALSE(reader.DelayRelease(0));
        // Checked without polling: the thread must already count as ended when DelayRelease(0)
        // returns.
        EXPECT_FALSE(reader.IsDelayRunning());
        EXPECT_EQ(reader.ends.load(), c.running ? 1 : 0);
        EXPECT_EQ(reader.ReleaseDeadline(), 0u);
    }
}

// With no thread running, a release-now request must not open a session merely to close it again.
TEST_F(ReaderDelayTest, ReleaseNowWithoutThreadBeginsNothing)
{
    ProbeReader reader;
    EXPECT_FALSE(reader.DelayRelease(0));
    EXPECT_EQ(reader.begins.load(), 0);
    EXPECT_EQ(reader.ends.load(), 0);
}

TEST_F(ReaderDelayTest, DeadlineAndDeadConnectionEndTheSession)
{
    TraceCapture trace;
    {
        ProbeReader reader;
        // An already open session is reused, which is why no begin is counted below.
        reader.sessionOpen = 1; // the session of the last command
        ASSERT_TRUE(reader.DelayRelease(30));
        EXPECT_EQ(reader.begins.load(), 0);
        // A running card operation holds the session past the deadline.
        g_now += 31;
        // Real time for the thread to see the passed deadline (1000030 against a clock of 1000031)
        // and still keep the session.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(reader.IsDelayRunning());
        // Marks the operation as finished; the overdue deadline can now take effect.
        reader.sessionOpen = 0;
        ASSERT_TRUE(Eventually([&] { return !reader.IsDelayRunning(); }));
        EXPECT_EQ(reader.ends.load(), 1);
        EXPECT_TRUE(trace.Contains("Reader - Delay timout received"));
    }
    {
        ProbeReader reader;
        ASSERT_TRUE(reader.DelayRelease(30));
        // The clock has not moved since this delay began, so only the dead connection can end it.
        reader.alive = false;
        ASSERT_TRUE(Eventually([&] { return !reader.IsDelayRunning(); }));
        EXPECT_EQ(reader.ends.load(), 1);
        EXPECT_EQ(reader.ReleaseDeadline(), 0u);
        EXPECT_TRUE(trace.Contains("Reader - Connection dead (abort delayed release)"));
        // A new delay after the end starts a new thread.
        reader.alive = true;
        EXPECT_TRUE(reader.DelayRelease(30));
        EXPECT_FALSE(reader.DelayRelease(0));
        // One end from the dead connection, one from the release-now request.
        EXPECT_EQ(reader.ends.load(), 2);
    }
    // Looked for after both readers are destroyed, so their threads have been stopped and their
    // last messages written.
    EXPECT_TRUE(trace.Contains("Reader - Lock delay thread started"));
    EXPECT_TRUE(trace.Contains("Reader - Lock delay thread finished"));
}

// With no session open the delay has to begin one first; when that fails it reports false and
// leaves no thread behind.
TEST_F(ReaderDelayTest, FailedBeginStartsNoThread)
{
    ProbeReader reader;
    reader.beginResult = false;
    EXPECT_FALSE(reader.DelayRelease(30));
    EXPECT_FALSE(reader.IsDelayRunning());
}

TEST_F(ReaderDelayTest, DestructorStopsAndJoinsTheThread)
{
    // Under the address sanitizer a thread that outlived the reader would
    // be reported; the reader is deleted while its thread sleeps.
    for (int i = 0; i < 20; ++i)
    {
        // The clock never reaches the 600 second deadline, so only the destructor can end the
        // thread. Repeating it varies the moment at which the thread is caught.
        auto* reader = new ProbeReader;
        ASSERT_TRUE(reader->DelayRelease(600));
        delete reader;
    }
}

// The reset function receives only a name, so the test and the callback share their state through
// globals.
ProbeReader* g_resetReader = nullptr;
std::atomic<bool> g_resetUnlocked{false};
std::atomic<bool> g_resetDone{false};
std::string g_resetName;

void OnReset(const char* name)
{
    // A plain string is enough: it is written before g_resetDone is set and read only after the
    // test has seen that flag.
    g_resetName = name;
    // Another thread can take the reader lock: the report is not made
    // under it (the Supervisor's locks come first).
    auto other = std::async(std::launch::async, [] { return g_resetReader->ReleaseDeadline(); });
    g_resetUnlocked = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Set last, since the test reads the other results as soon as it sees this flag.
    g_resetDone = true;
}

TEST_F(ReaderDelayTest, PinPadReaderReportsTheResetOutsideTheLock)
{
    ProbeReader reader("Pad Reader 01");
    reader.pinPadPresent = 1;
    g_resetReader = &reader;
    g_resetUnlocked = false;
    g_resetDone = false;
    g_resetName.clear();
    // Installed after the shared state is cleared, so that a report cannot be overwritten by the
    // preparation.
    ReaderSetResetFunction(&OnReset);
    ASSERT_TRUE(reader.DelayRelease(5));
    // Moves past the deadline of now + 5, which sets off the release and its report.
    g_now += 6;
    ASSERT_TRUE(Eventually([&] { return g_resetDone.load(); }));
    EXPECT_EQ(g_resetName, "Pad Reader 01");
    EXPECT_TRUE(g_resetUnlocked.load());
}

std::mutex g_outerLock;
std::atomic<int> g_blockedResets{0};

void OnResetBlocking(const char*)
{
    // The Supervisor's lock, held by a caller of the reader.
    std::lock_guard<std::mutex> hold(g_outerLock);
    // Counted only once the lock is obtained, so the count stays at zero while the test holds it.
    ++g_blockedResets;
}

TEST_F(ReaderDelayTest, ANewDelayDoesNotWaitForAResetReport)
{
    ProbeReader reader("Pad Reader 02");
    reader.pinPadPresent = 1;
    g_blockedResets = 0;
    ReaderSetResetFunction(&OnResetBlocking);
    // Taken before the delay starts, so the first report is certain to block.
    std::unique_lock<std::mutex> outer(g_outerLock);
    ASSERT_TRUE(reader.DelayRelease(5));
    g_now += 6;
    // The delay must count as over while its report is still stuck; otherwise this wait would
    // fail.
    ASSERT_TRUE(Eventually([&] { return !reader.IsDelayRunning(); }));
    // The ended thread now waits in its report for the lock held here; the
    // next delay of the same caller must not wait for that thread.
    auto next = std::async(std::launch::async, [&] { return reader.DelayRelease(5); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(next.get());
    // The first report can now finish. It has to happen before the second release, whose report
    // takes the same lock.
    outer.unlock();
    ASSERT_TRUE(Eventually([&] { return g_blockedResets.load() == 1; }));
    EXPECT_FALSE(reader.DelayRelease(0));
    // A session ended by a release-now request is reported as well. The count is polled, so the
    // report may finish after DelayRelease has returned.
    ASSERT_TRUE(Eventually([&] { return g_blockedResets.load() == 2; }));
}

// ---- The base operations and the calling convention ----------------------

struct Exchange
{
    CK_RV result = CKR_OK;
    int calls = 0;
    uint32_t timeout = 0;
};

// Answers with the command itself followed by 90 00, so a 4-byte command yields 6 bytes. The
// response buffer must have room for length + 2.
CK_RV Echo(void* user, const uint8_t* command, uint64_t length, uint8_t* response, uint64_t* responseLength,
           uint32_t timeout)
{
    auto* exchange = static_cast<Exchange*>(user);
    ++exchange->calls;
    exchange->timeout = timeout;
    // A scripted failure is still counted but leaves the response and its length untouched.
    if (exchange->result != CKR_OK)
        return exchange->result;
    std::memcpy(response, command, length);
    response[length] = 0x90;
    response[length + 1] = 0x00;
    *responseLength = length + 2;
    return CKR_OK;
}

TEST(ReaderBase, DefaultsAndAnswers)
{
    ReaderResetSettings();
    // Set before the reader is constructed, because the constructor takes its transfer size from
    // this setting.
    ReaderGlobalSettings().maxTransfer = 128;
    CReader reader;
    EXPECT_EQ(reader.Kind(), READER_KIND_BASE);
    EXPECT_STREQ(reader.Name(), "<Unknown>");
    EXPECT_STREQ(reader.Manufacturer(), "<Unknown>");
    EXPECT_EQ(reader.protocol, 0xFFFFFFFFu);
    EXPECT_EQ(reader.maxTransfer, 128u);
    EXPECT_TRUE(reader.Initialize());
    EXPECT_GE(reader.sendBuffer.capacity, 128u);
    EXPECT_GE(reader.receiveBuffer.capacity, 128u);
    uint8_t atr[33];
    uint64_t atrLength = sizeof atr;
    EXPECT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_GENERAL_ERROR);
    EXPECT_EQ(reader.Close(), CKR_GENERAL_ERROR);
    uint64_t length = 4;
    EXPECT_EQ(reader.GetAttribute(0x00010100, atr, &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(reader.IsConnected());
    EXPECT_FALSE(reader.IsCardPresent());
    EXPECT_FALSE(reader.IsExternalPcsc());
    EXPECT_FALSE(reader.RecoverAfterError(true));
    const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[16];
    uint64_t responseLength = sizeof response;
    // No send callback has been set, so the base class has no way to carry the command.
    EXPECT_EQ(reader.Transmit(command, sizeof command, response, &responseLength, 500), CKR_GENERAL_ERROR);
    ReaderResetSettings();
}

TEST(ReaderBase, SendCallbackCarriesTransmitAndPinPadFlagsLastOneCommand)
{
    CReader reader;
    Exchange exchange;
    // The third and fourth arguments become the reader's protocol and maxTransfer.
    EXPECT_EQ(reader.SetSendCallback(&Echo, &exchange, 1, 200), 1);
    EXPECT_EQ(reader.protocol, 1u);
    EXPECT_EQ(reader.maxTransfer, 200u);
    const uint8_t command[] = {0x00, 0xA4, 0x04, 0x00};
    uint8_t response[16];
    uint64_t responseLength = sizeof response;
    ASSERT_EQ(reader.Transmit(command, sizeof command, response, &responseLength, 750), CKR_OK);
    EXPECT_EQ(responseLength, sizeof command + 2);
    EXPECT_EQ(exchange.timeout, 750u);

    // A failed PIN-pad command still clears the flags.
    exchange.result = CKR_DEVICE_ERROR;
    reader.pinPadFlags = READER_PINPAD_VERIFY | READER_PINPAD_FORMAT2;
    EXPECT_EQ(reader.Transmit(command, sizeof command, response, &responseLength, 500), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.pinPadFlags, 0);
}

TEST(ReaderBase, GetNamePadsOrTerminates)
{
    ProbeReader reader("ABCDEFGH");
    char buffer[8];
    // The filler shows which bytes GetName leaves alone.
    std::memset(buffer, 'x', sizeof buffer);
    // Padding mode fills exactly the given size with name characters or spaces and writes no
    // terminator; the other mode reserves the last byte for one and zeroes what is left.
    reader.GetName(buffer, 5, true);
    EXPECT_EQ(std::string(buffer, 6), "ABCDEx"); // no terminator, nothing past size
    reader.GetName(buffer, 8, false);
    EXPECT_STREQ(buffer, "ABCDEFG"); // exactly the size: cut by one
    ProbeReader shorter("AB");
    shorter.GetName(buffer, 6, true);
    EXPECT_EQ(std::string(buffer, 6), "AB    ");
    shorter.GetName(buffer, 6, false);
    // The explicit length keeps the zero bytes in the comparison; without it the string would end
    // after "AB".
    EXPECT_EQ(std::string(buffer, 6), std::string("AB\0\0\0\0", 6));
}

// SessionTransmit opens a session when none is open, sends, and closes it again unless
// heldByHandler is set.
TEST(ReaderBase, SessionConvention)
{
    TraceCapture trace;
    ProbeReader reader;
    Exchange exchange;
    reader.SetSendCallback(&Echo, &exchange, 0, 255);
    CountingCard card;
    reader.SetCard(&card);
    const uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t response[16];
    uint64_t responseLength = sizeof response;

    // Without the handler's hold every command ends its session, and the
    // card drops its secure messaging with it.
    ASSERT_EQ(reader.SessionTransmit(command, sizeof command, response, &responseLength, 500), CKR_OK);
    EXPECT_EQ(reader.begins.load(), 1);
    EXPECT_EQ(reader.ends.load(), 1);
    EXPECT_EQ(reader.sessionOpen.load(), 0);
    EXPECT_EQ(card.clears, 1);
    EXPECT_TRUE(card.lastFlag);
    EXPECT_EQ(reader.sendBuffer.length, sizeof command);
    EXPECT_EQ(reader.receiveBuffer.length, sizeof command + 2);

    // Held by the handler: one session for both commands, left open.
    reader.heldByHandler = 1;
    // The length is capacity on the way in and answer size on the way out, so it must be restored;
    // the previous command left it at 7.
    responseLength = sizeof response;
    ASSERT_EQ(reader.SessionTransmit(command, sizeof command, response, &responseLength, 500), CKR_OK);
    responseLength = sizeof response;
    exchange.result = CKR_DEVICE_ERROR;
    EXPECT_EQ(reader.SessionTransmit(command, sizeof command, response, &responseLength, 500),
              CKR_DEVICE_ERROR);
    // The first command accounts for one begin and the two held commands share the second. The
    // failure did not close the held session either.
    EXPECT_EQ(reader.begins.load(), 2);
    EXPECT_EQ(reader.ends.load(), 1);
    EXPECT_EQ(reader.sessionOpen.load(), 1);
    EXPECT_EQ(reader.receiveBuffer.length, 0u); // emptied by the failure
    // Both are reset by hand so that the next command has to begin a session and meets the
    // scripted failure.
    reader.heldByHandler = 0;
    reader.sessionOpen = 0;

    // A session that cannot begin touches nothing more.
    reader.beginResult = false;
    const int calls = exchange.calls;
    EXPECT_EQ(reader.SessionTransmit(command, sizeof command, response, &responseLength, 500),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(exchange.calls, calls);
    EXPECT_TRUE(trace.Contains("Reader - Failed to lock"));

    // An external connection is not the reader's: its card keeps its
    // secure messaging.
    reader.MakeExternal();
    EXPECT_TRUE(reader.IsExternalConnection());
    EXPECT_TRUE(reader.EndSession());
    // Still the single clear from the first command.
    EXPECT_EQ(card.clears, 1);
}

// ---- Factory functions -----------------------------------------------------

CReader* MakeProbe(const char* name)
{
    return std::strncmp(name, "Probe", 5) == 0 ? new ProbeReader(name) : nullptr;
}

TEST(ReaderFactory, CreateByName)
{
    EXPECT_EQ(ReaderCreate(nullptr), nullptr);
    EXPECT_EQ(ReaderCreate(""), nullptr);
    ReaderSetFactory(&MakeProbe);
    CReader* reader = ReaderCreate("Probe Reader 7");
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(reader->Name(), "Probe Reader 7");
    delete reader;
    // A CT-API entry: a terminal reader, not yet initialised.
    {
        // Two commas mark this form. The factory is still installed here but declines the name.
        std::unique_ptr<CReader> terminal(ReaderCreate("1,2,libctapi.so"));
        ASSERT_NE(terminal, nullptr);
        EXPECT_EQ(terminal->Kind(), READER_KIND_CTAPI);
    }
    // Any other name, one comma included, is a PC/SC reader.
    for (const char* name : {"Vendor Reader, Slot 1", "Probe Reader 7"})
    {
        // The same name gave a ProbeReader above; with the factory removed it falls through to
        // PC/SC. This also leaves no factory behind for later tests.
        if (std::strcmp(name, "Probe Reader 7") == 0)
            ReaderSetFactory(nullptr);
        std::unique_ptr<CReader> pcsc(ReaderCreate(name));
        ASSERT_NE(pcsc, nullptr) << name;
        EXPECT_EQ(pcsc->Kind(), READER_KIND_PCSC);
        EXPECT_STREQ(pcsc->Name(), name);
    }
}

} // namespace

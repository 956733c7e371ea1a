// The PC/SC reader over the fake PC/SC library: the connection attempts,
// session modes, the atomic lock, transmit results and presence.
#include "pkcs11/readers/CReaderPCSC.h"

#include "pkcs11/readers/ReaderPcscFixture.h"
#include "platform/support/ChildProcess.h"
#include "support/TraceCapture.h"

#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <new>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace readertest;

// Queues a number of failing connects and checks how often the reader tries, how long it sleeps
// between the attempts and which flags remain. The first error selects the limit: LockTimeout
// attempts for sharing violations and invalid handles, two for the others.
TEST_F(ReaderPcscTest, ConnectionAttemptsByFirstFailure)
{
    struct Row
    {
        LONG error;
        unsigned failures; // answers of SCardConnect before a success
        uint64_t lockTimeout;
        unsigned connects;
        bool connected;
    };
    // With LockTimeout 5, three invalid handles are followed by a success at the fourth attempt,
    // while five failures use up the limit and the session fails. LockTimeout has no effect on the
    // rows limited to two attempts.
    const Row rows[] = {
        // Sharing violations are waited out LockTimeout times.
        {static_cast<LONG>(SCARD_E_SHARING_VIOLATION), 60, 60, 60, false},
        {static_cast<LONG>(SCARD_E_SHARING_VIOLATION), 1, 60, 2, true},
        {static_cast<LONG>(SCARD_E_INVALID_HANDLE), 3, 5, 4, true},
        {6, 5, 5, 5, false},
        // Anything else: two attempts.
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), 2, 60, 2, false},
        {static_cast<LONG>(SCARD_E_PROTO_MISMATCH), 1, 60, 2, true},
        // The first failure decides: a later sharing violation does not
        // lengthen the loop.
        {static_cast<LONG>(SCARD_E_NOT_READY), 2, 60, 2, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.error << " x" << std::dec << row.failures);
        ReaderGlobalSettings().lockTimeout = row.lockTimeout;
        Make();
        // Drops any sleeps recorded while the reader was made, so that only those of BeginSession
        // are counted.
        g_sleeps.clear();
        // For the not-ready row the second queued answer is a sharing violation. If the limit were
        // chosen again at each failure, the loop would go on and the third connect would succeed.
        for (unsigned i = 0; i < row.failures; ++i)
            m_fake.pushResult("SCardConnect", i == 1 && row.error == static_cast<LONG>(SCARD_E_NOT_READY)
                                                  ? static_cast<LONG>(SCARD_E_SHARING_VIOLATION)
                                                  : row.error);
        const unsigned before = Calls("SCardConnect");
        EXPECT_EQ(m_reader->BeginSession(), row.connected);
        EXPECT_EQ(Calls("SCardConnect") - before, row.connects);
        EXPECT_EQ(m_reader->HasCardHandle(), row.connected);
        EXPECT_EQ(m_reader->ConnectFailed(), !row.connected);
        EXPECT_EQ(m_reader->CardPresentFlag(), row.connected);
        // 100 ms after the first attempt, 1000 ms after each later one.
        ASSERT_EQ(g_sleeps.size(), row.connects - 1);
        // There is one sleep fewer than attempts, as nothing is waited for after the last one.
        // Four connects give 100, 1000 and 1000 ms.
        for (size_t i = 0; i < g_sleeps.size(); ++i)
            EXPECT_EQ(g_sleeps[i], i == 0 ? 100u : 1000u) << i;
        if (row.connected)
            m_reader->EndSession();
        // The reader goes first because it still uses the library that the next two lines reset.
        // Resetting the fake also drops its reader and card, so both are added again for the next
        // row.
        m_reader.reset();
        PcscResetForTests();
        m_fake.reset();
        m_fake.addReader(kReader);
        m_fake.insertCard(kReader, kAtr, sizeof kAtr);
    }
}

// Follows the failed-connection flag over three sessions: the first sets it, the second only
// consumes it, and the third connects again.
TEST_F(ReaderPcscTest, FailedConnectIsAbsentUntilTheNextPresenceCheck)
{
    Make();
    // Two answers are needed because this error allows two attempts. With one, the second attempt
    // would connect and the session would begin.
    m_fake.pushResult("SCardConnect", static_cast<LONG>(SCARD_E_NO_SMARTCARD));
    m_fake.pushResult("SCardConnect", static_cast<LONG>(SCARD_E_NO_SMARTCARD));
    EXPECT_FALSE(m_reader->BeginSession());
    // The next session asks for presence first, which reports the failed
    // connection as no card once.
    EXPECT_FALSE(m_reader->BeginSession());
    // The refused session has cleared the flag, so the failure is reported once and doesn't block
    // the reader for good.
    EXPECT_FALSE(m_reader->ConnectFailed());
    EXPECT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
}

// Runs two sessions in a row for each setting. The first shows the transaction and what happens to
// the card handle at the end, the second whether the connection is made anew or reconnected.
TEST_F(ReaderPcscTest, SessionModesAndProtocols)
{
    struct Row
    {
        // The rows show two independent bits: 1 makes the session shared and 2 keeps the
        // connection after it. Mode 3 is therefore shared and kept, mode 0 exclusive and dropped.
        uint32_t mode;
        uint32_t protocolSetting;
        // Shared sessions run inside one transaction. Exclusive ones need none, since no other
        // application can connect to the card meanwhile.
        unsigned transactions;
        bool keeps;
        uint32_t protocol;
    };
    const Row rows[] = {
        {1, 0xFFFFFFFFu, 1, false, 1}, // default: shared, any protocol (the fake picks T=1)
        {1, 5, 1, false, 1},           // any other value: T=0 or T=1
        {1, 0, 1, false, 0},
        {0, 1, 0, false, 1}, // exclusive: no transaction
        {3, 0, 1, true, 0},  // shared, connection kept
        {2, 1, 0, true, 1},  // exclusive, connection kept
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "Mode " << row.mode << " Protocol " << row.protocolSetting);
        ReaderGlobalSettings().mode = row.mode;
        ReaderGlobalSettings().protocol = row.protocolSetting;
        Make();
        // The fake's counters run on from row to row, so each row compares differences from the
        // values taken here.
        const unsigned begins = Calls("SCardBeginTransaction");
        const unsigned ends = Calls("SCardEndTransaction");
        const unsigned disconnects = Calls("SCardDisconnect");
        const unsigned reconnects = Calls("SCardReconnect");
        ASSERT_TRUE(m_reader->BeginSession());
        EXPECT_EQ(m_reader->protocol, row.protocol);
        EXPECT_EQ(Calls("SCardBeginTransaction") - begins, row.transactions);
        EXPECT_TRUE(m_reader->EndSession());
        EXPECT_EQ(Calls("SCardEndTransaction") - ends, row.transactions);
        EXPECT_EQ(m_reader->HasCardHandle(), row.keeps);
        EXPECT_EQ(Calls("SCardDisconnect") - disconnects, row.keeps ? 0u : 1u);
        // A kept connection is reconnected by the next session.
        ASSERT_TRUE(m_reader->BeginSession());
        // A kept handle is taken up again with a reconnect. Without one, the second session makes
        // a full connection and this count stays at zero.
        EXPECT_EQ(Calls("SCardReconnect") - reconnects, row.keeps ? 1u : 0u);
        EXPECT_EQ(Calls("SCardBeginTransaction") - begins, 2 * row.transactions);
        m_reader->EndSession();
        m_reader.reset();
    }
}

// Checks from outside, by trying the named lock, that it is taken for a shared session and free
// again however the session ends: from another thread, or by destroying the reader.
TEST_F(ReaderPcscTest, AtomicLockSpansTheSharedSession)
{
    Make(true);
    EXPECT_EQ(m_lockName, m_prefix + kReader);
    EXPECT_TRUE(LockFree(m_lockName));
    ASSERT_TRUE(m_reader->BeginSession());
    EXPECT_TRUE(m_reader->AtomicLockHeld());
    EXPECT_FALSE(LockFree(m_lockName));
    // The lock-delay thread may end the session: another thread releases
    // the lock that this one took.
    std::thread ender([&] { m_reader->EndSession(); });
    ender.join();
    EXPECT_FALSE(m_reader->AtomicLockHeld());
    EXPECT_TRUE(LockFree(m_lockName));

    // An exclusive session takes no lock.
    ReaderGlobalSettings().mode = 0;
    // The mode was changed on the existing reader, so it is read when a session begins and not
    // fixed when the reader is made.
    ASSERT_TRUE(m_reader->BeginSession());
    EXPECT_TRUE(LockFree(m_lockName));
    m_reader->EndSession();

    // A reader destroyed inside a session leaves the lock free.
    ReaderGlobalSettings().mode = 3;
    ASSERT_TRUE(m_reader->BeginSession());
    EXPECT_FALSE(LockFree(m_lockName));
    // No EndSession comes before this: the destructor must end the session itself. Otherwise the
    // named lock would stay taken for other users of the same reader.
    m_reader.reset();
    EXPECT_TRUE(LockFree(m_lockName));
}

// A transaction failure comes after the lock has been taken and the card connected, so both must
// be undone in turn. It is checked for a fresh connection and for a kept one.
TEST_F(ReaderPcscTest, FailedTransactionLeavesNoHandleAndNoLock)
{
    Make(true);
    TraceCapture trace;
    const unsigned disconnects = Calls("SCardDisconnect");
    // One queued failure is enough to end the session: a sharing violation is waited out when
    // connecting, but not when the transaction begins.
    m_fake.pushResult("SCardBeginTransaction", static_cast<LONG>(SCARD_E_SHARING_VIOLATION));
    EXPECT_FALSE(m_reader->BeginSession());
    EXPECT_TRUE(trace.Contains("PCSC - Begin transaction 'Fake Reader 0' failed"));
    EXPECT_FALSE(m_reader->HasCardHandle());
    EXPECT_FALSE(m_reader->AtomicLockHeld());
    EXPECT_TRUE(LockFree(m_lockName));
    // The connect had succeeded, so exactly one disconnect must follow, or the handle would be
    // left open.
    EXPECT_EQ(Calls("SCardDisconnect") - disconnects, 1u);
    // The card counts as absent until the next presence check.
    EXPECT_FALSE(m_reader->IsCardPresent());
    // The same on a reconnect of a kept connection.
    ReaderGlobalSettings().mode = 3;
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    ASSERT_TRUE(m_reader->HasCardHandle());
    // Here the handle comes from the earlier session. The failure must drop it although the mode
    // says to keep the connection, so the next session starts with a new connect.
    m_fake.pushResult("SCardBeginTransaction", static_cast<LONG>(SCARD_E_NO_SMARTCARD));
    EXPECT_FALSE(m_reader->BeginSession());
    EXPECT_FALSE(m_reader->HasCardHandle());
    EXPECT_TRUE(LockFree(m_lockName));
}

// Both names are 73 characters long and differ only in the last one. Simply cutting them would
// give two readers the same lock, and sessions on one would block the other.
TEST_F(ReaderPcscTest, LongLockNamesStayDistinct)
{
    const std::string a = std::string(70, 'A') + " 00";
    const std::string b = std::string(70, 'A') + " 01";
    m_fake.addReader(b.c_str());
    m_fake.insertCard(b.c_str(), kAtr, sizeof kAtr);
    Make(true, a.c_str());
    const std::string first = m_lockName;
    // Make replaces m_lockName, so the first lock is removed by hand while its name is still
    // known.
    NamedMutexRemove(first.c_str());
    Make(true, b.c_str());
    EXPECT_LE(first.size(), 63u);
    EXPECT_LE(m_lockName.size(), 63u);
    // Shortening must keep the prefix whole, since it is what separates the locks of this test run
    // from others.
    EXPECT_EQ(first.compare(0, m_prefix.size(), m_prefix), 0);
    EXPECT_NE(first, m_lockName);
    // Still a system-wide lock.
    ASSERT_TRUE(m_reader->BeginSession());
    EXPECT_FALSE(LockFree(m_lockName));
    m_reader->EndSession();
}

// Goes through Open and Transmit without a connection, then with one, then with queued failures of
// the card. The connection made here serves all the transmit rows, and only the failed status
// query at the end drops it.
TEST_F(ReaderPcscTest, OpenTransmitAndTheirFailures)
{
    Make();
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    uint8_t response[64];
    uint64_t length = sizeof response;
    const uint8_t command[] = {0x00, 0xA4, 0x04, 0x00};
    // Without a connection.
    EXPECT_EQ(m_reader->Open(atr, &atrLength, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(m_reader->Transmit(command, sizeof command, response, &length, 500), CKR_DEVICE_ERROR);

    ASSERT_TRUE(m_reader->BeginSession());
    // Smaller than the reader's name on purpose: seven characters and the terminator fit.
    char name[8];
    ASSERT_EQ(m_reader->Open(atr, &atrLength, name, sizeof name), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLength), std::vector<uint8_t>(kAtr, kAtr + sizeof kAtr));
    EXPECT_STREQ(name, "Fake Re"); // cut to the buffer, terminated
    EXPECT_EQ(m_reader->protocol, 1u);
    ASSERT_EQ(m_reader->Transmit(command, sizeof command, response, &length, 500), CKR_OK);
    // The fake's answer to a four-byte command is six bytes long.
    EXPECT_EQ(length, sizeof command + 2);

    struct Row
    {
        LONG rv;
        CK_RV result;
        // Counts the reset notifications expected for the row. Only a card reset by someone else
        // raises one, and it carries the reader's name.
        size_t resets;
    };
    // Transmit has its own reading of these errors. A missing card gives CKR_DEVICE_REMOVED here,
    // while MapError turns the same code into CKR_DEVICE_ERROR.
    const Row rows[] = {
        // A card (or reader) gone during the exchange.
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), CKR_DEVICE_REMOVED, 0},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), CKR_DEVICE_REMOVED, 0},
        {static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), CKR_DEVICE_REMOVED, 0},
        {static_cast<LONG>(SCARD_W_RESET_CARD), CKR_DEVICE_ERROR, 1},
        {static_cast<LONG>(SCARD_E_COMM_DATA_LOST), CKR_DEVICE_ERROR, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.rv);
        g_resets.clear();
        m_fake.pushResult("SCardTransmit", row.rv);
        // The length is the buffer size on the way in and the answer's size on the way out, so it
        // must be set again before each call.
        length = sizeof response;
        EXPECT_EQ(m_reader->Transmit(command, sizeof command, response, &length, 500), row.result);
        ASSERT_EQ(g_resets.size(), row.resets);
        if (row.resets)
        {
            EXPECT_EQ(g_resets[0], kReader);
        }
    }
    // PIN-pad modes without a PIN pad fail (unlock is never supported), and
    // the flags last one call.
    const std::pair<uint8_t, CK_RV> pinPadModes[] = {{READER_PINPAD_VERIFY, CKR_FUNCTION_FAILED},
                                                     {READER_PINPAD_CHANGE, CKR_FUNCTION_FAILED},
                                                     {READER_PINPAD_UNBLOCK, CKR_FUNCTION_NOT_SUPPORTED}};
    // Taken before the loop so that the check after it can show that the commands were refused
    // before SCardTransmit was called.
    const unsigned transmits = Calls("SCardTransmit");
    for (const auto& mode : pinPadModes)
    {
        // The flags have to be set for each command, because Transmit clears them even when it
        // fails. Left set, they would turn the next ordinary command into a PIN-pad operation.
        m_reader->pinPadFlags = mode.first;
        length = sizeof response;
        EXPECT_EQ(m_reader->Transmit(command, sizeof command, response, &length, 500), mode.second);
        EXPECT_EQ(m_reader->pinPadFlags, 0);
    }
    EXPECT_EQ(Calls("SCardTransmit"), transmits) << "no PIN-pad mode reaches the card";

    // A failed status query drops the connection.
    m_fake.pushResult("SCardStatus", static_cast<LONG>(SCARD_W_REMOVED_CARD));
    // The successful Open above reduced this to the ATR's length, so the full buffer size is given
    // back first.
    atrLength = sizeof atr;
    // Open reports a removed card as CKR_TOKEN_NOT_PRESENT, the value MapError gives, and not as
    // the CKR_DEVICE_REMOVED that Transmit returns for the same error.
    EXPECT_EQ(m_reader->Open(atr, &atrLength, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(m_reader->HasCardHandle());
    EXPECT_FALSE(m_reader->IsConnectionAlive());
}

// Takes the card out and puts it back, then closes and reopens the reader. A closed reader must
// answer every question with no instead of using contexts it has released.
TEST_F(ReaderPcscTest, PresenceAndContexts)
{
    Make();
    EXPECT_TRUE(m_reader->IsConnected());
    EXPECT_TRUE(m_reader->IsCardPresent());
    m_fake.removeCard(kReader);
    EXPECT_FALSE(m_reader->IsCardPresent());
    EXPECT_FALSE(m_reader->BeginSession());
    m_fake.insertCard(kReader, kAtr, sizeof kAtr);
    EXPECT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    // The counter is shared by the readers, so only its growth is checked and not its value.
    const uint64_t changes = ReaderConnectionChanges();
    m_reader->Finalize();
    EXPECT_FALSE(m_reader->IsConnected());
    // The lost connection is counted for the Supervisor's detection.
    EXPECT_GT(ReaderConnectionChanges(), changes);
    EXPECT_FALSE(m_reader->IsCardPresent());
    EXPECT_FALSE(m_reader->BeginSession());

    // Two contexts per reader; SingleConnection keeps one, which then
    // serves the status waits too.
    unsigned before = Calls("SCardEstablishContext");
    ASSERT_TRUE(m_reader->Initialize());
    // The number of contexts is decided at Initialize: the same reader object takes two here and
    // one after the setting has changed.
    EXPECT_EQ(Calls("SCardEstablishContext") - before, 2u);
    m_reader->Finalize();
    ReaderGlobalSettings().singleConnection = 1;
    before = Calls("SCardEstablishContext");
    ASSERT_TRUE(m_reader->Initialize());
    EXPECT_EQ(Calls("SCardEstablishContext") - before, 1u);
    EXPECT_TRUE(m_reader->IsCardPresent());
    // With the single context, removal must still be noticed, which shows that the status query
    // works on it as well.
    m_fake.removeCard(kReader);
    EXPECT_FALSE(m_reader->IsCardPresent());
}

TEST_F(ReaderPcscTest, UnavailableReaderHasACardOnlyWhenConfigured)
{
    // Checked first because the fake's function is reached through a pointer, and calling a null
    // one would crash the whole test run.
    ASSERT_NE(m_fake.setUnavailable, nullptr);
    for (bool counts : {false, true})
    {
        SCOPED_TRACE(counts);
        Make(false, kReader, counts ? "UnknownStatePresent=1\r\n" : "");
        m_fake.setUnavailable(kReader, 1);
        EXPECT_EQ(m_reader->IsCardPresent(), counts);
        // Once the reader is available again the card is reported whatever the setting, so the
        // setting matters only while the state is unknown.
        m_fake.setUnavailable(kReader, 0);
        EXPECT_TRUE(m_reader->IsCardPresent());
        m_reader.reset();
        PcscResetForTests();
    }
}

// Presence queries are made to fail with two errors that mean the reader itself is gone. Each must
// ask once for a check of the reader list, in addition to answering that there is no card.
TEST_F(ReaderPcscTest, RemovedReaderHasNoCardAndAsksForAReaderCheck)
{
    Make();
    g_verifies = 0;
    // The function is installed for the whole process. It is taken out again below so that later
    // tests don't count into this one's counter.
    ReaderSetVerifyFunction(&RecordVerify);
    for (LONG rv :
         {static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)})
    {
        m_fake.pushResult("SCardGetStatusChange", rv);
        EXPECT_FALSE(m_reader->IsCardPresent());
    }
    EXPECT_EQ(g_verifies, 2);
    // Other failures ask for nothing.
    m_fake.pushResult("SCardGetStatusChange", static_cast<LONG>(SCARD_E_NO_SERVICE));
    EXPECT_FALSE(m_reader->IsCardPresent());
    EXPECT_EQ(g_verifies, 2);
    ReaderSetVerifyFunction(nullptr);
    // The queued failures are used up, so the same reader reports its card again without being
    // reopened.
    EXPECT_TRUE(m_reader->IsCardPresent());
}

// Here presence is kept by a background thread that waits for status changes. The test follows
// that thread through card changes, Finalize, a stopped service and the destructor, with the
// fake's number of waiters showing whether it is blocked.
TEST_F(ReaderPcscTest, StatusThreadKeepsPresenceAndEndsBeforeTheContexts)
{
    Make(false, kReader, "StateTimeout=2\r\nNotification=0\r\n");
    // Started with the contexts; it waits with the configured minutes.
    EXPECT_TRUE(m_reader->IsStatusThreadRunning());
    // The thread updates the state at its own pace, so each change is polled for and not expected
    // at once.
    EXPECT_TRUE(Eventually([&] { return m_reader->IsCardPresent(); }));
    // Two minutes are 2 * 60 * 1000 = 120000 ms, the timeout the thread must hand to the status
    // call.
    EXPECT_EQ(m_fake.lastTimeout(), 120000u);
    m_fake.removeCard(kReader);
    EXPECT_TRUE(Eventually([&] { return !m_reader->IsCardPresent(); }));
    EXPECT_FALSE(m_reader->BeginSession());
    m_fake.insertCard(kReader, kAtr, sizeof kAtr);
    EXPECT_TRUE(Eventually([&] { return m_reader->IsCardPresent(); }));
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();

    // Blocked in a two-minute wait: closing cancels it and joins the thread
    // before the contexts are released.
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    TraceCapture trace;
    m_reader->Finalize();
    EXPECT_FALSE(m_reader->IsStatusThreadRunning());
    EXPECT_EQ(m_fake.waiters(), 0u);
    // Taken as one text so that the positions of two messages can be compared. The thread's end
    // must come before the contexts' release, since it would otherwise wait on a context that no
    // longer exists.
    const std::string all = trace.All();
    const size_t finished = all.find("ReaderPCSC - Status thread finished");
    const size_t released = all.find("PCSC - Finalized");
    ASSERT_NE(finished, std::string::npos);
    ASSERT_NE(released, std::string::npos);
    EXPECT_LT(finished, released);

    // A stopped service ends the thread; the next query after the restart
    // of the contexts starts another one.
    ASSERT_TRUE(m_reader->Initialize());
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    // The wait fails when the service stops. The thread must then leave instead of calling again
    // and again, and must clear the presence flag so that no card is reported from an old state.
    m_fake.setService(0);
    EXPECT_TRUE(Eventually([&] { return !m_reader->IsStatusThreadRunning(); }));
    EXPECT_TRUE(trace.Contains("ReaderPCSC - Card service stopped for 'Fake Reader 0'"));
    EXPECT_FALSE(m_reader->CardPresentFlag());
    m_fake.setService(1);
    // Starting the service again doesn't revive the thread. Only closing and opening gives it new
    // contexts to wait on.
    m_reader->Finalize();
    ASSERT_TRUE(m_reader->Initialize());
    EXPECT_TRUE(Eventually([&] { return m_reader->IsCardPresent(); }));
    // The destructor stops it the same way.
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    m_reader.reset();
    // No waiter may be left once the destructor has returned, as the thread works on members of
    // the reader that are gone by then.
    EXPECT_EQ(m_fake.waiters(), 0u);
}

// Gives the fake a set of reader attributes and checks that they are read at the first session
// with the setting on, applied to the reader's fields, and not read again afterwards.
TEST_F(ReaderPcscTest, ReaderInformationOnceAtTheFirstConnection)
{
    const auto set = [&](DWORD id, std::vector<uint8_t> data)
    { m_fake.setAttribute(kReader, id, data.data(), data.size()); };
    set(0x00030125, {0x00, 0x01, 0x00, 0x00}); // MAX_IFSD 256: cut to 255
    set(0x00010100, {'A', 'c', 'm', 'e', 0});
    set(0x00010102, {0x34, 0x12, 0x07, 0x02}); // 2.7, build 0x1234
    set(0x00010103, std::vector<uint8_t>(100, '9'));
    Make();
    // A value that differs from the expected 255, so the checks can tell whether the attribute was
    // applied or the field was left alone.
    m_reader->maxTransfer = 64;
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    EXPECT_FALSE(m_reader->InformationRead()); // CheckInformation is off
    // The session before this ran with the setting off and must not have used up the single read.
    // The next one still performs it.
    ReaderGlobalSettings().checkInformation = true;
    TraceCapture trace;
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    EXPECT_TRUE(m_reader->InformationRead());
    EXPECT_EQ(m_reader->maxTransfer, 255u);
    EXPECT_EQ(m_reader->versionMajor, 2);
    EXPECT_EQ(m_reader->versionMinor, 7);
    EXPECT_TRUE(trace.Contains("PCSC - Reader name:    Acme"));
    // The bytes 34 12 07 02 are read from the low end: build 0x1234, which is 4660, then minor 7
    // and major 2.
    EXPECT_TRUE(trace.Contains("PCSC - Reader version: 02.07.4660"));
    // The type is missing and the serial number does not fit: both skipped.
    EXPECT_FALSE(trace.Contains("PCSC - Reader type:"));
    EXPECT_FALSE(trace.Contains("PCSC - Reader number:"));
    // The next session must add no attribute calls. The limit set back to 64 stays at 64, because
    // the information counts as read.
    const unsigned reads = Calls("SCardGetAttrib");
    m_reader->maxTransfer = 64;
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    EXPECT_EQ(Calls("SCardGetAttrib"), reads);
    EXPECT_EQ(m_reader->maxTransfer, 64u);
}

// The time seen by the recovery code in the tests below. It moves only when a test sets it, so
// time limits can be checked to the millisecond without sleeping.
uint64_t g_now = 0;
uint64_t TestClock()
{
    return g_now;
}

// Counts requests to restart the card service. RecoveryBySettings expects it to stay at zero in
// all its rows.
int g_restarts = 0;
void RecordRestart()
{
    ++g_restarts;
}

// Runs one recovery per combination of settings, inside an open session, and reads from the call
// counts which action was taken. Afterwards the reader must be connected and able to begin a
// session, whatever the action was.
TEST_F(ReaderPcscTest, RecoveryBySettings)
{
    struct Row
    {
        const char* what;
        uint32_t reloadOnError;
        bool restartService;
        bool force;
        bool restartAllowed;
        // Either zero or two, because a reader holds two contexts and a reload replaces both.
        unsigned establishes; // new contexts
        int verifies;
        // Set only for the row that unloads the library as well as the contexts. It is recognized
        // by the word "unloaded" in the trace.
        bool libraryReloaded;
        const char* trace;
    };
    // The restart path needs both the setting and the caller's permission: the second row has only
    // the permission, the third only the setting, and neither does anything. With both, it comes
    // before ReloadOnError 1, so the fifth row keeps its contexts where the sixth replaces them.
    const Row rows[] = {
        {"forced: reload", 0, false, true, false, 2, 0, false, "PCSC - Reader 'Fake Reader 0' reloaded"},
        {"0: nothing", 0, false, false, true, 0, 0, false, nullptr},
        {"restart allowed but off", 0, true, false, false, 0, 0, false, nullptr},
        {"3: reader check", 3, false, false, false, 0, 1, false,
         "ReaderPCSC - Will start extra reader detect"},
        {"restart allowed and on", 1, true, false, true, 0, 1, false,
         "ReaderPCSC - Will start extra reader detect"},
        {"1: reconnect", 1, false, false, true, 2, 1, false, "ReaderPCSC - Will reconnect"},
        {"2: reload all", 2, false, false, false, 2, 1, true, "ReaderPCSC - Will reload all"},
    };
    ReaderSetVerifyFunction(&RecordVerify);
    ReaderSetRestartFunction(&RecordRestart);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CReaderPCSC::SetRecoveryClockForTests(&TestClock);
        g_now = 100000;
        g_verifies = 0;
        g_restarts = 0;
        ReaderGlobalSettings().reloadOnError = row.reloadOnError;
        ReaderGlobalSettings().restartService = row.restartService;
        Make();
        // Inside a kept session, so that the recovery must end it.
        ReaderGlobalSettings().mode = 3;
        ASSERT_TRUE(m_reader->BeginSession());
        const unsigned establishes = Calls("SCardEstablishContext");
        const unsigned releases = Calls("SCardReleaseContext");
        TraceCapture trace;
        EXPECT_TRUE(m_reader->RecoverAfterError(row.force, row.restartAllowed));
        EXPECT_EQ(Calls("SCardEstablishContext") - establishes, row.establishes);
        // As many contexts are released as established, so repeated recoveries don't pile up
        // contexts in the card service.
        EXPECT_EQ(Calls("SCardReleaseContext") - releases, row.establishes);
        EXPECT_EQ(g_verifies, row.verifies);
        EXPECT_EQ(g_restarts, 0);
        EXPECT_EQ(trace.Contains("unloaded"), row.libraryReloaded) << trace.All();
        if (row.trace)
        {
            EXPECT_TRUE(trace.Contains(row.trace)) << trace.All();
        }
        EXPECT_TRUE(m_reader->IsConnected());
        // Contexts replaced: the session ended with them, a new one works.
        EXPECT_EQ(m_reader->HasCardHandle(), row.establishes == 0);
        // In the rows that replaced the contexts the session is already over, so this call must
        // also cope with having nothing to end.
        m_reader->EndSession();
        ASSERT_TRUE(m_reader->BeginSession());
        m_reader->EndSession();
        // The library keeps its users: the configuration's and this reader's.
        TraceCapture end;
        m_reader.reset();
        // Destroying the reader gives back its use of the library and leaves the configuration's.
        // Another number would mean that the recovery had added or lost a use.
        EXPECT_TRUE(end.Contains("PCSC - Library unload (1 left)")) << end.All();
        PcscResetForTests();
        ReaderGlobalSettings().mode = 1;
    }
}

// Moves the clock by hand through a series of unforced recoveries and tells large ones from plain
// reloads by their effects: a reader check without new contexts, or new contexts without a check.
TEST_F(ReaderPcscTest, LargeRecoveryThenReloadsOnly)
{
    ReaderSetVerifyFunction(&RecordVerify);
    CReaderPCSC::SetRecoveryClockForTests(&TestClock);
    ReaderGlobalSettings().reloadOnError = 3;
    Make();
    // A large recovery records its time plus 3 s; a recovery up to 3 s
    // after that is large again, a later one only reloads.
    struct Step
    {
        uint64_t now;
        int verifies;
        unsigned establishes;
    };
    // The recovery at 10000 records 13000, so the limit is 16000 and 15000 is large. That records
    // 18000 with the limit 21000, so 18000 is large too and records 21000. The limit is now 24000,
    // and 24001 only reloads. So does 90000: a plain reload doesn't open a new period.
    const Step steps[] = {{10000, 1, 0}, {15000, 1, 0}, {18000, 1, 0}, {24001, 0, 2}, {90000, 0, 2}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.now);
        g_now = step.now;
        g_verifies = 0;
        const unsigned establishes = Calls("SCardEstablishContext");
        m_reader->RecoverAfterError(false, false);
        EXPECT_EQ(g_verifies, step.verifies);
        EXPECT_EQ(Calls("SCardEstablishContext") - establishes, step.establishes);
    }
    // The base entry point is the forced or unforced one without restart.
    const unsigned establishes = Calls("SCardEstablishContext");
    // Called through the base class, as code that knows only CReader does. Passing true must give
    // the forced reload of both contexts, although the last large recovery is long past.
    CReader* base = m_reader.get();
    base->RecoverAfterError(true);
    EXPECT_EQ(Calls("SCardEstablishContext") - establishes, 2u);
}

// Queues one failure of a status query or a connect and checks which recovery the reader starts on
// its own. After it, the card must be found again without help from the caller.
TEST_F(ReaderPcscTest, FailuresThatRecover)
{
    ReaderSetVerifyFunction(&RecordVerify);
    CReaderPCSC::SetRecoveryClockForTests(&TestClock);
    struct Row
    {
        const char* function;
        LONG rv;
        uint32_t reloadOnError;
        unsigned reloads; // context pairs established anew
        int verifies;
    };
    // Invalid handles reload even with ReloadOnError 0, since contexts that are no longer valid
    // can't serve another call. A reader that isn't ready reloads only when the setting is 1, and
    // a missing card starts no recovery even with 3.
    const Row rows[] = {
        // Presence queries.
        {"SCardGetStatusChange", 6, 0, 1, 0},
        {"SCardGetStatusChange", static_cast<LONG>(SCARD_E_INVALID_HANDLE), 0, 1, 0},
        {"SCardGetStatusChange", static_cast<LONG>(SCARD_E_NO_SERVICE), 3, 0, 1},
        {"SCardGetStatusChange", static_cast<LONG>(SCARD_E_SERVICE_STOPPED), 0, 0, 0},
        {"SCardGetStatusChange", static_cast<LONG>(SCARD_E_NOT_READY), 0, 0, 0},
        {"SCardGetStatusChange", static_cast<LONG>(SCARD_E_NOT_READY), 1, 1, 0},
        // Connections: a communication error reloads, a stopped service
        // recovers with restart allowed.
        {"SCardConnect", static_cast<LONG>(SCARD_F_COMM_ERROR), 0, 1, 0},
        {"SCardConnect", static_cast<LONG>(SCARD_E_NO_SERVICE), 3, 0, 1},
        {"SCardConnect", static_cast<LONG>(SCARD_E_NO_SMARTCARD), 3, 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << row.function << " " << std::hex << row.rv << " ReloadOnError " << row.reloadOnError);
        CReaderPCSC::SetRecoveryClockForTests(&TestClock);
        g_now = 50000;
        g_verifies = 0;
        ReaderGlobalSettings().reloadOnError = row.reloadOnError;
        Make();
        const unsigned establishes = Calls("SCardEstablishContext");
        m_fake.pushResult(row.function, row.rv);
        // The two kinds of failure show differently: a failed connect is retried within the same
        // BeginSession, which then succeeds, while a failed status query answers no card for this
        // one call.
        if (std::strcmp(row.function, "SCardConnect") == 0)
        {
            // The second attempt connects.
            EXPECT_TRUE(m_reader->BeginSession());
            m_reader->EndSession();
        }
        else
        {
            EXPECT_FALSE(m_reader->IsCardPresent());
        }
        // The column counts pairs, and each reload establishes two contexts.
        EXPECT_EQ(Calls("SCardEstablishContext") - establishes, 2 * row.reloads);
        EXPECT_EQ(g_verifies, row.verifies);
        // The single queued failure is used up, so this query runs on the contexts as the recovery
        // left them.
        EXPECT_TRUE(m_reader->IsCardPresent());
        m_reader.reset();
        PcscResetForTests();
    }
}

// Reloads while the status thread is blocked in its wait. The thread has to be stopped before its
// context is released and started again on the new one, or presence would never be updated again.
TEST_F(ReaderPcscTest, ReloadRestartsTheStatusThread)
{
    Make(false, kReader, "StateTimeout=2\r\nNotification=0\r\n");
    ASSERT_TRUE(Eventually([&] { return m_fake.waiters() == 1; }));
    // Taken while the thread waits. The same number after the reload means that the old contexts
    // were released and not merely replaced in the reader.
    const unsigned contexts = m_fake.contexts();
    EXPECT_TRUE(m_reader->Reload());
    // The old contexts are gone, the thread waits on the new one.
    EXPECT_EQ(m_fake.contexts(), contexts);
    EXPECT_TRUE(m_reader->IsStatusThreadRunning());
    EXPECT_TRUE(Eventually([&] { return m_fake.waiters() == 1 && m_reader->IsCardPresent(); }));
    // A closed reader is not reopened by a recovery.
    m_reader->Finalize();
    // Finalize was a deliberate close, so a late recovery must fail here and not open the reader
    // again behind its owner.
    EXPECT_FALSE(m_reader->Reload());
    EXPECT_FALSE(m_reader->IsConnected());
}

// With ValidateState=n the reader backs some reports of a present card with a test connection. The
// counts of connects and disconnects show which reports were checked and that a successful test
// connection is closed again.
TEST_F(ReaderPcscTest, StateValidation)
{
    struct Row
    {
        const char* what;
        // The interval between checked reports, where 0 turns the check off. Counting starts with
        // a checked one: with 2, reports 1 and 3 of four connect.
        uint64_t every;
        // One presence report each: whether the test connection is made to
        // fail, and the answer.
        std::vector<std::pair<bool, bool>> reports;
        // Only test connections that succeeded are closed, so disconnects fall short of connects
        // by the number of failures. With every report checked, three connects with two failures
        // leave one disconnect.
        unsigned connects;
        unsigned disconnects;
    };
    const Row rows[] = {
        // The 1st, 3rd, 5th ... report is checked.
        {"every 2nd", 2, {{true, false}, {false, true}, {false, true}, {false, true}}, 2, 1},
        // n = 1 checks every report.
        {"every report", 1, {{true, false}, {false, true}, {true, false}}, 3, 1},
        {"off", 0, {{false, true}, {false, true}}, 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        Make(false, kReader, "ValidateState=" + std::to_string(row.every) + "\r\n");
        TraceCapture trace;
        const unsigned connects = Calls("SCardConnect");
        const unsigned disconnects = Calls("SCardDisconnect");
        for (const auto& report : row.reports)
        {
            // Queued only for reports that are checked. In an unchecked report nothing would take
            // the failure, and it would spoil a later one.
            if (report.first)
                m_fake.pushResult("SCardConnect", static_cast<LONG>(SCARD_E_NO_SMARTCARD));
            EXPECT_EQ(m_reader->IsCardPresent(), report.second);
        }
        EXPECT_EQ(Calls("SCardConnect") - connects, row.connects);
        EXPECT_EQ(Calls("SCardDisconnect") - disconnects, row.disconnects);
        // Both rows with checks contain a failing one, and the row without checks has none, so the
        // number of connects also tells whether the message is due.
        EXPECT_EQ(trace.Contains("PCSC - Unable to connect card that should be present"), row.connects > 1);
        m_reader.reset();
        PcscResetForTests();
    }

    // No test connection while a session holds the card.
    Make(false, kReader, "ValidateState=1\r\n");
    ASSERT_TRUE(m_reader->BeginSession());
    unsigned connects = Calls("SCardConnect");
    EXPECT_TRUE(m_reader->IsCardPresent());
    EXPECT_EQ(Calls("SCardConnect"), connects);
    m_reader->EndSession();

    // Settings it cannot work with switch it off for the process.
    for (int setting = 0; setting < 2; ++setting)
    {
        SCOPED_TRACE(setting);
        CReaderPCSC::SetRecoveryClockForTests(nullptr);
        // Round 0 uses exclusive sessions and round 1 a single context. Each has one unsuitable
        // setting, so the message names the reason that applies.
        ReaderGlobalSettings().mode = setting == 0 ? 0 : 1;
        ReaderGlobalSettings().singleConnection = setting == 0 ? 0 : 1;
        Make(false, kReader, "ValidateState=1\r\n");
        TraceCapture trace;
        connects = Calls("SCardConnect");
        // The card is still reported present: a validation that can't run must not turn a good
        // answer into a missing card.
        EXPECT_TRUE(m_reader->IsCardPresent());
        EXPECT_TRUE(trace.Contains(setting == 0 ? "PCSC - Validate state require shared session"
                                                : "PCSC - Validate state require multiple sessions"));
        ReaderGlobalSettings().mode = 1;
        ReaderGlobalSettings().singleConnection = 0;
        // The library is deliberately not reset here. The second reader has suitable settings and
        // still makes no test connection, which shows that the switch outlives the reader that
        // turned it off.
        m_reader.reset();
        Make(false, kReader, "ValidateState=1\r\n");
        EXPECT_TRUE(m_reader->IsCardPresent());
        EXPECT_EQ(Calls("SCardConnect"), connects);
        m_reader.reset();
        PcscResetForTests();
    }
}

// Plays the application with the fake's own functions: it opens a context and a card, lends them
// to a reader, and checks at the end that both still work. The reader may use the handle, but
// never connects, locks, reloads or releases it.
TEST_F(ReaderPcscTest, ExternalConnectionStaysTheApplications)
{
    using Establish = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    using Connect = LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    using Transmit =
        LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    // Fetched straight from the fake, so these calls bypass the reader and its handling of the
    // library, as those of a separate application would.
    const auto establish = reinterpret_cast<Establish>(m_fake.Symbol("SCardEstablishContext"));
    const auto connect = reinterpret_cast<Connect>(m_fake.Symbol("SCardConnect"));
    const auto transmit = reinterpret_cast<Transmit>(m_fake.Symbol("SCardTransmit"));
    ASSERT_TRUE(establish && connect && transmit);
    Make(false, kReader, "StateTimeout=2\r\nNotification=0\r\n");
    // Make is needed only for the configuration, which asks for a status thread. The reader
    // attached below must not start one in spite of it.
    m_reader.reset();
    // The application's own connection.
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(establish(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    ASSERT_EQ(connect(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active),
              SCARD_S_SUCCESS);
    const unsigned contexts = m_fake.contexts();

    // Given a placeholder name, so that the check below can see it replaced by the name read from
    // the card connection.
    m_reader = std::make_unique<CReaderPCSC>("External");
    ASSERT_TRUE(m_reader->AttachExternal(context, card));
    EXPECT_TRUE(m_reader->IsExternalConnection());
    // The name comes from the card connection.
    EXPECT_STREQ(m_reader->Name(), kReader);
    EXPECT_STREQ(m_reader->PcscName(), kReader);
    // No status thread, no status wait: the card counts as present.
    const unsigned waits = Calls("SCardGetStatusChange");
    EXPECT_TRUE(m_reader->IsCardPresent());
    EXPECT_FALSE(m_reader->IsStatusThreadRunning());
    EXPECT_EQ(Calls("SCardGetStatusChange"), waits);
    // Sessions use the application's handle as it is.
    const unsigned connects =
        Calls("SCardConnect") + Calls("SCardReconnect") + Calls("SCardBeginTransaction");
    // The session must begin without connecting, reconnecting or starting a transaction. The sum
    // of the three counters stays the same until after EndSession.
    ASSERT_TRUE(m_reader->BeginSession());
    const uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t response[16];
    uint64_t length = sizeof response;
    EXPECT_EQ(m_reader->Transmit(command, sizeof command, response, &length, 0), CKR_OK);
    EXPECT_TRUE(m_reader->EndSession());
    EXPECT_EQ(Calls("SCardConnect") + Calls("SCardReconnect") + Calls("SCardBeginTransaction"), connects);
    // Recoveries and the end release nothing of it.
    const unsigned releases = Calls("SCardReleaseContext");
    const unsigned disconnects = Calls("SCardDisconnect");
    // For a reader of its own, this value would reload the library and all contexts. Here both the
    // forced and the unforced recovery report success and leave the contexts alone.
    ReaderGlobalSettings().reloadOnError = 2;
    EXPECT_TRUE(m_reader->RecoverAfterError(true, false));
    EXPECT_TRUE(m_reader->RecoverAfterError(false, false));
    m_reader.reset();
    EXPECT_EQ(Calls("SCardReleaseContext"), releases);
    EXPECT_EQ(Calls("SCardDisconnect"), disconnects);
    EXPECT_EQ(m_fake.contexts(), contexts);
    DWORD n = sizeof response;
    const SCARD_IO_REQUEST t1 = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    // The last word is the application's: its handle still transmits after the reader has been
    // destroyed.
    EXPECT_EQ(transmit(card, &t1, command, sizeof command, nullptr, response, &n), SCARD_S_SUCCESS);
}

TEST_F(ReaderPcscTest, TwoProcessesTakeTurnsThroughTheAtomicLock)
{
    // Forked before this process has a second thread (the reader's keeper
    // thread comes with the reader).
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                            std::filesystem::directory_iterator{}),
              1);
    // Set before the fork, so the child inherits the parent's process number in it. Built
    // separately, the two prefixes would differ, and each process would take a lock of its own.
    m_prefix = "uvntest-" + std::to_string(getpid()) + "-";
    // The two processes count sessions that overlap in shared memory.
    struct Shared
    {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> sessions;
        std::atomic<bool> childEnding;
    };
    // Mapped as shared before the fork. A private mapping would give the child its own copy, and
    // overlaps between the processes would go unseen.
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared* shared = new (memory) Shared{};
    constexpr int kRounds = 25;
    auto turns = [&](CReaderPCSC& reader)
    {
        int failures = 0;
        for (int i = 0; i < kRounds; ++i)
        {
            if (!reader.BeginSession())
            {
                ++failures;
                continue;
            }
            // The old value is the number of sessions already inside. Anything but zero means that
            // the other process holds a session at the same time.
            if (shared->inside.fetch_add(1) != 0)
                shared->overlaps.fetch_add(1);
            ++shared->sessions;
            // Keeps the session open for a while, so that a lock that doesn't work would have a
            // real chance to show an overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            // Counted out before the session ends. After EndSession the other process may enter at
            // once and would still find this one inside, which would count as an overlap that
            // never happened.
            shared->inside.fetch_sub(1);
            reader.EndSession();
        }
        return failures;
    };
    SignalPipe toChild;
    SignalPipe toParent;
    // The child's return value becomes what the parent checks with Wait. Zero means that every
    // step worked and none of its sessions failed.
    ChildProcess child(
        [&]
        {
            Make(true);
            if (!m_reader || !m_reader->AtomicLockName().size())
                return 10;
            // Holds a session until the parent has seen that it waits.
            if (!m_reader->BeginSession())
                return 11;
            toParent.Send('h');
            if (toChild.Receive() != 'w')
                return 12;
            // Gives the parent's waiter time to reach the lock. The pipe message only says that
            // the waiting thread was started, not that it is already blocked.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Set before the session ends, so whoever gets the lock afterwards must read true. A
            // waiter that reads false got in while the child still held it.
            shared->childEnding = true;
            m_reader->EndSession();
            // Then both take turns, starting together.
            toParent.Send('r');
            if (toChild.Receive() != 'g')
                return 13;
            const int failures = turns(*m_reader);
            m_reader.reset();
            return failures;
        });
    ASSERT_TRUE(child.Started());
    // The parent makes its reader only after the fork, since the reader brings a second thread
    // with it.
    Make(true);
    ASSERT_EQ(toParent.Receive(), 'h');
    // The child's session holds the lock: this one waits until it ends.
    std::atomic<bool> began{false};
    std::atomic<bool> afterChild{false};
    std::thread waiter(
        [&]
        {
            began = m_reader->BeginSession();
            // Read right after BeginSession returns and kept in a local, so the check reflects the
            // moment at which the waiting session began.
            afterChild = shared->childEnding.load();
            m_reader->EndSession();
        });
    toChild.Send('w');
    waiter.join();
    EXPECT_TRUE(began.load());
    EXPECT_TRUE(afterChild.load()) << "the session began while the other process held the lock";
    // Both processes now take turns.
    ASSERT_EQ(toParent.Receive(), 'r');
    toChild.Send('g');
    EXPECT_EQ(turns(*m_reader), 0);
    // The limit of 20 seconds keeps a lock that is never released in the child from blocking the
    // test run for good.
    EXPECT_EQ(child.Wait(20000), 0);
    // Only the sessions of the alternating rounds are counted: 25 in each process, 50 together.
    // The two sessions of the waiting part aren't included.
    EXPECT_EQ(shared->sessions.load(), 2 * kRounds);
    EXPECT_EQ(shared->overlaps.load(), 0);
    munmap(memory, sizeof(Shared));
}

TEST_F(ReaderPcscTest, ErrorMapAndSessionIds)
{
    EXPECT_EQ(CReaderPCSC::MapError(SCARD_S_SUCCESS), CKR_OK);
    EXPECT_EQ(CReaderPCSC::MapError(static_cast<LONG>(SCARD_W_REMOVED_CARD)), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(CReaderPCSC::MapError(static_cast<LONG>(SCARD_W_RESET_CARD)), CKR_DEVICE_ERROR);
    // Only the removed-card code maps to a missing token. This one falls under the general device
    // error here, and callers that need a finer answer, such as Transmit, look at the code
    // themselves.
    EXPECT_EQ(CReaderPCSC::MapError(static_cast<LONG>(SCARD_E_NO_SMARTCARD)), CKR_DEVICE_ERROR);
    Make();
    EXPECT_FALSE(m_reader->CheckSessionId());
    EXPECT_EQ(m_reader->Kind(), READER_KIND_PCSC);
    EXPECT_STREQ(m_reader->Name(), kReader);
    EXPECT_STREQ(m_reader->Manufacturer(), kReader);
    // No session was begun, so closing a reader without a connection must count as success.
    EXPECT_EQ(m_reader->Close(), CKR_OK);
}

} // namespace

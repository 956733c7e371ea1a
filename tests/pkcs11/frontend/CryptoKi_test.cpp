// The slot table and the slot events of the CryptoKi core, with reader
// slots inserted as the Supervisor inserts them.
#include "pkcs11/frontend/CryptoKi.h"

#include "ModuleFixture.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/CTokenSC.h"
#include "pkcs11/tokens/HandlerSC.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace
{

// Stands in for a card reader: it overrides only the slot description and keeps no state, so the
// tests hand one instance to as many slots as they like. The slots get a plain pointer to it, so
// it has to outlive the core's use of them.
class FakeHandler : public HandlerSC
{
public:
    CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) override
    {
        // PKCS#11 text fields are padded with blanks and carry no terminating null. The fill also
        // puts 0x20 bytes into the numeric members, which is why flags is assigned afterwards.
        std::memset(info, ' ', sizeof *info);
        // Three consecutive slot ids share one reader number: 1 to 3 give 0, and 7, 8 and 9 give
        // 2, as in (8 - 1) / 3 = 2.
        const std::string description = "Test Reader " + std::to_string((slotId - 1) / 3);
        std::memcpy(info->slotDescription, description.data(), description.size());
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        return CKR_OK;
    }
};

// Guards g_lines, because the tests call the core from several threads and a traced line may
// arrive on a thread other than the one counting.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// The trace callback is a plain function without a context argument, so the lines go to a global.
// The text is copied by its length and does not rely on a terminator.
void Collect(const char* line, int32_t length)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.emplace_back(line, static_cast<size_t>(length));
}

// Counts lines, not occurrences: a line holding the text twice counts once. The count covers
// everything traced since SetUp, not just the latest call.
size_t TraceCount(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    return static_cast<size_t>(std::count_if(g_lines.begin(), g_lines.end(),
                                             [&](const std::string& line)
                                             { return line.find(text) != std::string::npos; }));
}

// The core is one object for the whole process, so each test has to hand it on finalized. SetUp
// only prepares the trace; a test calls Start itself, because the settings differ from test to
// test.
class CryptoKiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            // Emptied before the callback is set, so that the counts of a test start at zero. The
            // inner block releases the lock before the trace is touched.
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        TraceSetCallback(Collect);
    }
    void TearDown() override
    {
        // Finalize comes first: the core must let go of its slots while m_handler still exists,
        // and what it traces on the way is still collected. Tests that have finalized already
        // simply get a second call, whose result is ignored.
        core.Finalize();
        TraceSetCallback(nullptr);
    }
    void Start(const std::string& settings = "")
    {
        // The settings are written before Initialize, since the tests count on it acting on them,
        // for instance by creating slot 100 for SessionToken=1. A failing ASSERT here leaves only
        // this helper, not the calling test.
        m_config.Global(settings);
        ASSERT_EQ(core.Initialize(nullptr), CKR_OK);
    }
    // Starts count threads in C_WaitForSlotEvent, each answering its result and
    // slot; returns once all of them wait (or after 5 s).
    std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> StartWaiters(int count)
    {
        // Futures from std::async wait for their thread when destroyed. A waiter that is never
        // woken would therefore block the test at the end of the vector's scope.
        std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waiters;
        for (int i = 0; i < count; ++i)
            waiters.push_back(std::async(std::launch::async,
                                         [this]
                                         {
                                             CK_SLOT_ID slot = 0;
                                             // Without CKF_DONT_BLOCK the call sleeps until an
                                             // event arrives or the core is finalized.
                                             const CK_RV rv = core.WaitForSlotEvent(0, &slot);
                                             return std::make_pair(rv, slot);
                                         }));
        // A started thread is not yet a waiting one, so the core's own count is polled, 500 times
        // 10 ms at most. Running out of time is not reported here; callers check WaitingCount
        // themselves.
        for (int i = 0; i < 500 && core.WaitingCount() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return waiters;
    }
    std::vector<CK_SLOT_ID> List(bool tokenPresent = false)
    {
        CK_SLOT_ID ids[128];
        // Goes in as the capacity of ids and comes back as the number of ids written. 128 leaves
        // room above the 100 slots of a full table.
        CK_ULONG count = 128;
        EXPECT_EQ(core.GetSlotList(tokenPresent, ids, &count), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + count);
    }

    PrivateConfiguration m_config;
    CryptoKi& core = CryptoKi::Global();
    FakeHandler m_handler;
};

TEST_F(CryptoKiTest, SecondInitializeIsRefusedAndChangesNothing)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    EXPECT_EQ(core.Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(TraceCount("CryptoKi - Reinitialize not allowed"), 1u);
    // Slot 100 is the session token made by the first Initialize; the refused call neither removed
    // it nor added another.
    EXPECT_EQ(List(), std::vector<CK_SLOT_ID>{100});
}

TEST_F(CryptoKiTest, ReaderPositionServesThreeSlotIds)
{
    Start();
    for (CK_SLOT_ID id : {7UL, 8UL, 9UL})
        ASSERT_EQ(core.InsertSlot(id, &m_handler), CKR_OK);
    EXPECT_EQ(List(), (std::vector<CK_SLOT_ID>{7, 8, 9}));
    Slot* slot = core.FindSlot(8);
    ASSERT_NE(slot, nullptr);
    // The cast succeeds only for a card token, so it also proves that InsertSlot did not create a
    // soft token.
    auto* token = dynamic_cast<CTokenSC*>(slot->Token());
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->GetHandler(), &m_handler);
    EXPECT_EQ(token->GetSlotId(), 8u);
    CK_SLOT_INFO info;
    slot->GetSlotInfo(&info, true);
    // The field is padded with blanks, so only the 13 characters of the expected name are
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.slotDescription), 13), "Test Reader 2");
    // The fake handler has no reader: its card token finds no card.
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

// Slots 8 and 9 are skipped although InsertSlot answers CKR_OK, so a caller cannot tell from the
// result that nothing was inserted.
TEST_F(CryptoKiTest, SinglePinInsertsOnlyTheFirstSlotOfAReader)
{
    Start("[Pkcs11]\nSinglePin=1\n");
    for (CK_SLOT_ID id : {7UL, 8UL, 9UL})
        EXPECT_EQ(core.InsertSlot(id, &m_handler), CKR_OK);
    EXPECT_EQ(List(), std::vector<CK_SLOT_ID>{7});
    EXPECT_EQ(TraceCount("CryptoKi - Single pin specified (slot 8 ignored)"), 1u);
    // Neither 8 nor 10 is in the table, yet the answers differ. Slot 8 is the second of its
    // reader, (8 - 1) % 3 = 1, while slot 10 is the first of the next one, (10 - 1) % 3 = 0.
    EXPECT_EQ(core.SignalSlotEvent(8, true), CKR_FUNCTION_FAILED);
    EXPECT_EQ(core.SignalSlotEvent(10, true), CKR_OK);
}

TEST_F(CryptoKiTest, FullSlotTableRefusesAReaderSlot)
{
    Start();
    // 96 reader slots and the 4 soft tokens below fill the 100 places. The soft tokens get ids 100
    // to 103, clear of the reader ids.
    for (CK_SLOT_ID id = 1; id <= 96; ++id)
        ASSERT_EQ(core.InsertSlot(id, &m_handler), CKR_OK);
    for (int i = 0; i < 4; ++i)
    {
        CK_SLOT_ID id = 0;
        ASSERT_EQ(core.InsertSoftToken(nullptr, nullptr, &id), CKR_OK);
        EXPECT_EQ(id, 100u + i);
    }
    ASSERT_EQ(List().size(), 100u);
    EXPECT_EQ(core.InsertSlot(1, &m_handler), CKR_DEVICE_ERROR);
    EXPECT_EQ(TraceCount("CryptoKi - Failed to insert new slot, internal list full"), 1u);
    // No room for a soft token either: nothing is inserted.
    CK_SLOT_ID id = 5;
    // Unlike InsertSlot, a full table is no error here: the result is CKR_OK and only the id of 0
    // shows that no token was added. Starting id at 5 proves that the 0 was written by the call.
    EXPECT_EQ(core.InsertSoftToken(nullptr, nullptr, &id), CKR_OK);
    EXPECT_EQ(id, 0u);
}

TEST_F(CryptoKiTest, RemovedSlotStaysUsableForItsHolders)
{
    Start();
    ASSERT_EQ(core.InsertSlot(4, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(5, &m_handler), CKR_OK);
    // RemoveSlot takes the slot out of the table but does not destroy it, so a pointer fetched
    // earlier can still be used while lookups by id already fail.
    Slot* held = core.FindSlot(4);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(core.RemoveSlot(4), CKR_OK);
    EXPECT_EQ(TraceCount("CryptoKi - Slot 4 removed"), 1u);
    EXPECT_EQ(held->GetId(), 4u);
    EXPECT_NE(held->Token(), nullptr);
    EXPECT_EQ(core.FindSlot(4), nullptr);
    EXPECT_EQ(core.RemoveSlot(4), CKR_FUNCTION_FAILED);
    EXPECT_EQ(List(), std::vector<CK_SLOT_ID>{5});
}

TEST_F(CryptoKiTest, EachSignalIsReportedOnce)
{
    Start();
    ASSERT_EQ(core.InsertSlot(1, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(4, &m_handler), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    EXPECT_EQ(core.SignalSlotEvent(4, true), CKR_OK);
    // A second signal before anyone has looked merges with the first: the slot is flagged, not
    // queued.
    EXPECT_EQ(core.SignalSlotEvent(4, true), CKR_OK);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    // A call that finds no event also resets the caller's slot to 0, so the 4 of the earlier
    // report does not linger.
    EXPECT_EQ(slot, 0u);
}

// One event wakes all blocked threads, and the first to wake must not use it up for the rest. Only
// when the three have reported slot 2 is it gone, which the last non-blocking call checks.
TEST_F(CryptoKiTest, EveryWaiterOfOneEventReportsTheSameSlot)
{
    Start();
    ASSERT_EQ(core.InsertSlot(1, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(2, &m_handler), CKR_OK);
    std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waiters = StartWaiters(3);
    ASSERT_EQ(core.WaitingCount(), 3);
    EXPECT_EQ(core.SignalSlotEvent(2, true), CKR_OK);
    for (auto& waiter : waiters)
    {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto result = waiter.get();
        EXPECT_EQ(result.first, CKR_OK);
        EXPECT_EQ(result.second, 2u);
    }
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

// Events posted (without the core's lock) are reported as signalled ones:
// once per slot however often posted, to a waiter that was woken by the
// post, not for a slot that is gone, and not after a new Initialize.  More
// posted slots than entries lose none: every slot then reports an event.
TEST_F(CryptoKiTest, PostedEventsAreReportedAsSignalledOnes)
{
    CK_SLOT_ID slot = 0;
    // Posting does not take the core's lock but still needs an initialized core.
    EXPECT_EQ(core.PostSlotEvent(4), CKR_CRYPTOKI_NOT_INITIALIZED);
    Start();
    ASSERT_EQ(core.InsertSlot(1, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(4, &m_handler), CKR_OK);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    EXPECT_EQ(core.PostSlotEvent(4), CKR_OK);
    EXPECT_EQ(core.PostSlotEvent(4), CKR_OK);
    EXPECT_EQ(core.SignalSlotEvent(4, true), CKR_OK);
    // No slot 7 exists. Posting does not report that; the event is dropped when events are next
    // collected.
    EXPECT_EQ(core.PostSlotEvent(7), CKR_OK);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);

    std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waiters = StartWaiters(2);
    ASSERT_EQ(core.WaitingCount(), 2);
    EXPECT_EQ(core.PostSlotEvent(1), CKR_OK);
    for (auto& waiter : waiters)
    {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), std::make_pair(CK_RV(CKR_OK), CK_SLOT_ID(1)));
    }
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);

    // One id more than the table has slots, and none of them belongs to an inserted slot. The
    // reports for 1 and 4 can therefore come only from the overflow, which flags the slots that do
    // exist.
    for (CK_SLOT_ID id = 200; id < 200 + CryptoKi::kMaxSlots + 1; ++id)
        EXPECT_EQ(core.PostSlotEvent(id), CKR_OK);
    std::vector<CK_SLOT_ID> reported;
    // Each successful call consumes one slot's event, so the loop ends once the flagged slots are
    // used up.
    while (core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_OK)
        reported.push_back(slot);
    EXPECT_EQ(reported, (std::vector<CK_SLOT_ID>{1, 4}));

    EXPECT_EQ(core.PostSlotEvent(4), CKR_OK);
    core.Finalize();
    Start();
    // Slot 4 is inserted again so that an event left over from before Finalize would have a slot
    // to be reported for.
    ASSERT_EQ(core.InsertSlot(4, &m_handler), CKR_OK);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

// A thread listing slots while others wait for an event: the listing is no
// waiter, so the last real waiter still resets the event only after every
// waiter has seen it (counted together, a waiter reset the event under
// waiters that had not woken yet, which then waited for good).
TEST_F(CryptoKiTest, AListerDoesNotCountAsAWaiterOfTheEvent)
{
    Start();
    ASSERT_EQ(core.InsertSlot(1, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(2, &m_handler), CKR_OK);
    std::atomic<bool> stop{false};
    std::thread lister(
        [&]
        {
            while (!stop.load())
            {
                CK_ULONG count = 0;
                // A null list asks for the number of slots only, which keeps the thread entering
                // and leaving the core as often as possible.
                core.GetSlotList(false, nullptr, &count);
            }
        });
    // The order in which threads wake varies, so the situation is repeated 40 times. The first
    // failure ends the rounds, as the core may be finalized by then.
    for (int round = 0; round < 40 && !HasFailure(); ++round)
    {
        std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waiters = StartWaiters(3);
        // EXPECT rather than ASSERT: returning from the test here would destroy the lister thread
        // while it is still joinable, which terminates the program.
        EXPECT_EQ(core.WaitingCount(), 3);
        EXPECT_EQ(core.SignalSlotEvent(2, true), CKR_OK);
        for (auto& waiter : waiters)
        {
            if (waiter.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            {
                ADD_FAILURE() << "a waiter missed the event of round " << round;
                // Finalising wakes the waiters that are left.
                core.Finalize();
                // Leaving the loop destroys the remaining futures, which wait for their threads;
                // that ends only because Finalize has just woken them.
                break;
            }
            const auto result = waiter.get();
            EXPECT_EQ(result.first, CKR_OK);
            EXPECT_EQ(result.second, 2u);
        }
    }
    stop = true;
    lister.join();
}

// Filled by Notify and read without a lock straight after SignalSlotEvent, so the tests depend on
// the callbacks having run when that call returns. Its address doubles as the application pointer
// given at registration.
std::vector<std::pair<CK_SESSION_HANDLE, CK_NOTIFICATION>> g_notified;

CK_RV Notify(CK_SESSION_HANDLE session, CK_NOTIFICATION event, CK_VOID_PTR application)
{
    // Shows that the core passes the registered application pointer through unchanged.
    EXPECT_EQ(application, &g_notified);
    g_notified.emplace_back(session, event);
    return CKR_OK;
}

TEST_F(CryptoKiTest, SlotLossTellsTheSessionsOfThatSlotAndEmptiesTheTable)
{
    Start();
    ASSERT_EQ(core.InsertSlot(7, &m_handler), CKR_OK);
    ASSERT_EQ(core.InsertSlot(8, &m_handler), CKR_OK);
    g_notified.clear();
    // The arguments are session handle, slot id, callback and application pointer. Handles 5, 6
    // and 9 belong to no open session; the table takes them as they are.
    ASSERT_TRUE(core.RegisterNotify(5, 7, Notify, &g_notified));
    ASSERT_TRUE(core.RegisterNotify(6, 8, Notify, &g_notified));
    ASSERT_TRUE(core.RegisterNotify(9, 7, Notify, &g_notified));
    EXPECT_EQ(core.SignalSlotEvent(7, false), CKR_OK);
    EXPECT_EQ(g_notified, (std::vector<std::pair<CK_SESSION_HANDLE, CK_NOTIFICATION>>{{5, CKN_SURRENDER},
                                                                                      {9, CKN_SURRENDER}}));
    g_notified.clear();
    // Session 6 was registered for slot 8 but hears nothing, because the loss of slot 7 emptied
    // the whole table and not just that slot's entries. The slot events themselves are unaffected
    // and both are still reported.
    EXPECT_EQ(core.SignalSlotEvent(8, false), CKR_OK);
    EXPECT_TRUE(g_notified.empty());
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 8u);
}

TEST_F(CryptoKiTest, FillerIdsContinueAfterTheRealSlotsOfTheirKind)
{
    Start("[Pkcs11]\nInsertEmptySlots=3\nSessionToken=1\n");
    ASSERT_EQ(core.InsertSlot(1, &m_handler), CKR_OK);
    // InsertEmptySlots=3 tops up each kind to three ids. Real slots are listed first (100, 1),
    // then the reader fillers 2 and 3, then the soft token fillers 101 and 102.
    EXPECT_EQ(List(), (std::vector<CK_SLOT_ID>{100, 1, 2, 3, 101, 102}));
    // The reader slot's fake handler has no card.
    EXPECT_EQ(List(true), (std::vector<CK_SLOT_ID>{100}));
    Slot* filler = core.FindSlot(3);
    ASSERT_NE(filler, nullptr);
    // The filler ids share a single Slot object, as the lookup of 102 confirms. Its GetId gives
    // SLOT_EMPTY_ID, not the id it was looked up by.
    EXPECT_EQ(filler->GetId(), SLOT_EMPTY_ID);
    EXPECT_FALSE(filler->IsTokenPresent(true));
    EXPECT_EQ(core.FindSlot(102), filler);
    EXPECT_EQ(core.FindSlot(4), nullptr);
    EXPECT_EQ(core.FindSlot(103), nullptr);

    // A real slot whose id is also a filler id is not listed twice.
    ASSERT_EQ(core.InsertSlot(3, &m_handler), CKR_OK);
    // Two real reader slots leave one filler place, id 3. That id is now real, so no reader filler
    // remains and 2 disappears from the list.
    EXPECT_EQ(List(), (std::vector<CK_SLOT_ID>{100, 1, 3, 101, 102}));
}

TEST_F(CryptoKiTest, SoftTokensAddedLaterGetIdsAboveTheFillers)
{
    Start("[Pkcs11]\nInsertEmptySlots=2\n");
    CK_SLOT_ID id = 0;
    ASSERT_EQ(core.InsertSoftToken(nullptr, nullptr, &id), CKR_OK);
    // With no soft token yet, the two fillers occupy 100 and 101, so the new token gets 100 + 2 =
    // 102. It then counts as one real slot, which leaves 101 as the only soft filler.
    EXPECT_EQ(id, 102u);
    EXPECT_EQ(List(), (std::vector<CK_SLOT_ID>{102, 1, 2, 101}));
}

TEST_F(CryptoKiTest, ReinitializeFlagsTheSlotsItReads)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    ASSERT_EQ(core.InsertSlot(4, &m_handler), CKR_OK);
    EXPECT_EQ(core.Reinitialize(100, true), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 100u);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
    // Soft-only leaves the reader slots alone.
    EXPECT_EQ(core.Reinitialize(0, true), CKR_OK);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
    EXPECT_EQ(slot, 100u);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

TEST_F(CryptoKiTest, FinalizedCoreAnswersNotInitialized)
{
    Start();
    EXPECT_EQ(core.Finalize(), CKR_OK);
    CK_ULONG count = 0;
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(core.GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(core.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(core.FindSlot(1), nullptr);
    EXPECT_EQ(core.Reinitialize(0, false), CKR_CRYPTOKI_NOT_INITIALIZED);
    // On a finalized core removal counts as done, whereas on a running one an unknown id gives
    // CKR_FUNCTION_FAILED.
    EXPECT_EQ(core.RemoveSlot(1), CKR_OK);
}

// ---- Sessions ----------------------------------------------------------------------------

constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;

// Passes g_notified as the application pointer because Notify checks for it. A refused open is
// recorded as a failure, but the test goes on with whatever handle came back.
CK_SESSION_HANDLE OpenOn(CryptoKi& core, CK_SLOT_ID slot, CK_NOTIFY notify = nullptr)
{
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(core.OpenSession(slot, kReadOnly, &g_notified, notify, &handle), CKR_OK);
    return handle;
}

// GetSession takes a hold on the session that has to be given back with ReleaseSession, but only
// if a session was found. Without the release, the probe itself would keep the session in use.
bool IsOpen(CryptoKi& core, CK_SESSION_HANDLE handle)
{
    Session* session = core.GetSession(handle);
    if (session)
        core.ReleaseSession(handle);
    return session != nullptr;
}

TEST_F(CryptoKiTest, SessionStoreHolds256Sessions)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    CK_SLOT_ID second = 0;
    ASSERT_EQ(core.InsertSoftToken(nullptr, nullptr, &second), CKR_OK);
    // Two tokens of 128 sessions each: the store, not a token, is full.
    std::vector<CK_SESSION_HANDLE> handles;
    for (int i = 0; i < 256; ++i)
        handles.push_back(OpenOn(core, i % 2 ? second : 100));
    std::vector<CK_SESSION_HANDLE> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    // Only the range is checked: handles run from 1 to 256, without relying on the order in which
    // they are given out.
    EXPECT_EQ(sorted.front(), 1u);
    EXPECT_EQ(sorted.back(), 256u);
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(core.OpenSession(100, kReadOnly, nullptr, nullptr, &handle), CKR_SESSION_COUNT);
    EXPECT_EQ(TraceCount("CryptoKi - Failed to add new session"), 1u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(core.CloseSession(handles[7]), CKR_OK);
    EXPECT_EQ(core.CloseSession(handles[7]), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(core.OpenSession(100, kReadOnly, nullptr, nullptr, &handle), CKR_OK);
    // The store has one free place, so the new session gets the handle just released. An
    // application that kept the old handle would now reach a different session.
    EXPECT_EQ(handle, handles[7]);
}

TEST_F(CryptoKiTest, OpenSessionNeedsASlotWithAToken)
{
    Start("[Pkcs11]\nInsertEmptySlots=1\n");
    CK_SESSION_HANDLE handle = 5;
    EXPECT_EQ(core.OpenSession(42, kReadOnly, nullptr, nullptr, &handle), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(TraceCount("CryptoKi - Invalid slot id (42)"), 1u);
    // A filler id answers with the empty slot, which has no token.
    EXPECT_EQ(core.OpenSession(1, kReadOnly, nullptr, nullptr, &handle), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(TraceCount("CryptoKi - Failed to initialize new session"), 1u);
    // PKCS#11 demands CKF_SERIAL_SESSION on every open. Its absence is reported ahead of the
    // absent token, since the same slot gave CKR_TOKEN_NOT_PRESENT one call earlier.
    EXPECT_EQ(core.OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &handle),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(core.CloseAllSessions(42), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(core.CloseSession(1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(CryptoKiTest, SlotLossClosesItsSessionsAndTellsTheirCallbacks)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    CK_SLOT_ID second = 0;
    ASSERT_EQ(core.InsertSoftToken(nullptr, nullptr, &second), CKR_OK);
    g_notified.clear();
    const CK_SESSION_HANDLE a = OpenOn(core, 100, Notify);
    // Opened without a callback, so it counts among the 2 removed sessions but adds nothing to
    // g_notified.
    const CK_SESSION_HANDLE b = OpenOn(core, 100);
    const CK_SESSION_HANDLE other = OpenOn(core, second, Notify);

    // A card inserted again keeps the sessions.
    EXPECT_EQ(core.SignalSlotEvent(100, true), CKR_OK);
    EXPECT_TRUE(IsOpen(core, a));
    EXPECT_TRUE(g_notified.empty());

    // A call still running on b keeps its session until it releases it.
    Session* running = core.GetSession(b);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(core.SignalSlotEvent(100, false), CKR_OK);
    EXPECT_EQ(TraceCount("StoreSession - Removed 2 sessions"), 1u);
    EXPECT_EQ(g_notified, (std::vector<std::pair<CK_SESSION_HANDLE, CK_NOTIFICATION>>{{a, CKN_SURRENDER}}));
    EXPECT_FALSE(IsOpen(core, a));
    EXPECT_FALSE(IsOpen(core, b));
    // The handle is no longer valid, but the object lives on until the hold taken above is
    // released; after that, running must not be used.
    EXPECT_EQ(running->SlotId(), 100u);
    core.ReleaseSession(b);
    EXPECT_TRUE(IsOpen(core, other));
    CK_TOKEN_INFO info;
    core.FindSlot(100)->Token()->GetTokenInfo(&info);
    // The token's own count must drop as well when the slot loss closes sessions, not just the
    // store's.
    EXPECT_EQ(info.ulSessionCount, 0u);
}

// Both ways of closing, CloseSession and CloseAllSessions, must also drop the callback entry.
// Since handles are reused, a leftover entry could otherwise tell a later session's owner of a
// loss twice.
TEST_F(CryptoKiTest, ClosedSessionsAreNotToldOfASlotLoss)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    g_notified.clear();
    const CK_SESSION_HANDLE closed = OpenOn(core, 100, Notify);
    EXPECT_EQ(core.CloseSession(closed), CKR_OK);
    OpenOn(core, 100, Notify);
    EXPECT_EQ(core.CloseAllSessions(100), CKR_OK);
    const CK_SESSION_HANDLE open = OpenOn(core, 100, Notify);
    EXPECT_EQ(core.SignalSlotEvent(100, false), CKR_OK);
    EXPECT_EQ(g_notified,
              (std::vector<std::pair<CK_SESSION_HANDLE, CK_NOTIFICATION>>{{open, CKN_SURRENDER}}));
}

TEST_F(CryptoKiTest, FullNotifyTableOpensSessionsWithoutCallback)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    g_notified.clear();
    // Fills the table with entries for slot 7, using handles from 1001 up so that they cannot be
    // confused with the session opened next.
    for (CK_SESSION_HANDLE h = 1; h <= CryptoKi::kNotifyEntries; ++h)
        ASSERT_TRUE(core.RegisterNotify(1000 + h, 7, Notify, &g_notified));
    const CK_SESSION_HANDLE session = OpenOn(core, 100, Notify);
    EXPECT_NE(session, 0u);
    // Each successful registration traces one line. The total matches the entries made by the
    // loop, so the session was opened without one.
    EXPECT_EQ(TraceCount("CryptoKi - Register notify callback"), CryptoKi::kNotifyEntries);
    EXPECT_EQ(core.SignalSlotEvent(100, false), CKR_OK);
    EXPECT_TRUE(g_notified.empty());
    EXPECT_FALSE(IsOpen(core, session));
}

TEST_F(CryptoKiTest, LastSessionLogsOutOnlyForListedPrograms)
{
    // The C library's name of the running program without its path; putting it in the setting
    // makes this test binary a listed program.
    const char* program = program_invocation_short_name;
    // The order matters: trace lines are not cleared between rounds, so the round expecting no
    // logout line must run before the one that produces it.
    for (bool listed : {false, true})
    {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        // A soft token, on which the user logs in.
        UseModuleIdentity(m_config);
        m_config.SoftToken();
        Start(std::string("[Pkcs11]\nLogoutAtLastSession=") + (listed ? program : "other.exe") + "\n");
        const CK_SESSION_HANDLE first = OpenOn(core, 100);
        const CK_SESSION_HANDLE second = OpenOn(core, 100);
        Session* session = core.GetSession(first);
        ASSERT_NE(session, nullptr);
        CBuffer pin;
        pin.Assign("2468", 4);
        EXPECT_EQ(session->Login(CKU_USER, pin), CKR_OK);
        core.ReleaseSession(first);
        // Fetched while the sessions are open and used after the last one closes, as the token
        // belongs to its slot and not to a session.
        CToken* token = core.FindSlot(100)->Token();
        EXPECT_EQ(core.CloseSession(first), CKR_OK);
        // The second session is still open, so closing the first must leave the user logged in
        // even for a listed program.
        EXPECT_TRUE(token->IsLoggedIn(CKU_USER, nullptr));
        EXPECT_EQ(core.CloseSession(second), CKR_OK);
        EXPECT_EQ(token->IsLoggedIn(CKU_USER, nullptr), !listed);
        EXPECT_EQ(TraceCount("CryptoKi - No more sessions, automatic logout slot 100"), listed ? 1u : 0u);
        // Each round needs its own Initialize to read the changed setting, and a core still
        // running would refuse it.
        core.Finalize();
    }
}

TEST_F(CryptoKiTest, FinalizeClosesSessionsWithTheirObjects)
{
    Start("[Pkcs11]\nSessionToken=1\n");
    const CK_SESSION_HANDLE handle = OpenOn(core, 100);
    Session* session = core.GetSession(handle);
    ASSERT_NE(session, nullptr);
    CAttributes pattern;
    const CK_OBJECT_CLASS data = CKO_DATA;
    ASSERT_EQ(pattern.Reset(1), CKR_OK);
    ASSERT_EQ(pattern.SetValue(CKA_CLASS, &data, sizeof data), CKR_OK);
    CK_OBJECT_HANDLE object = 0;
    // The pattern does not set CKA_TOKEN, so by the PKCS#11 default this is a session object that
    // lives no longer than its session.
    EXPECT_EQ(session->CreateObject(pattern, &object), CKR_OK);
    EXPECT_NE(core.ObjectStore()->Get(object), nullptr);
    // Get holds the object just as GetSession holds a session; both holds are returned before
    // Finalize.
    core.ObjectStore()->Release(object);
    core.ReleaseSession(handle);
    EXPECT_EQ(core.Finalize(), CKR_OK);
    // The store goes with the core, so a pointer from ObjectStore must not be kept across
    // Finalize.
    EXPECT_EQ(core.ObjectStore(), nullptr);
    EXPECT_EQ(core.GetSession(handle), nullptr);
}

} // namespace

// The Supervisor over in-process readers: the reader names come from a test
// lister, the readers from the in-process reader factory (simulated cards),
// and the slot events go to a recording sink instead of CryptoKi.

#include "pkcs11/tokens/Supervisor.h"

#include "cardsim/SimReader.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "pkcs11/tokens/HandlerSC.h"
#include "pkcs11/tokens/HandlerSCFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using handler_test::ProfileScript;
using handler_test::ScriptedProfile;

// The reader names the lister answers.
std::mutex g_namesLock;
std::vector<std::string> g_names;

CK_RV ListNames(char* buffer, uint64_t* size)
{
    std::lock_guard<std::mutex> hold(g_namesLock);
    std::string list;
    for (const std::string& name : g_names)
        list += name + '\0';
    list += '\0';
    if (list.size() > *size)
        return CKR_FUNCTION_FAILED;
    std::memcpy(buffer, list.data(), list.size());
    *size = list.size();
    return g_names.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

void SetNames(std::vector<std::string> names)
{
    std::lock_guard<std::mutex> hold(g_namesLock);
    g_names = std::move(names);
}

// Records the events as "insert 4", "card+ 4", "card- 1", "remove 1"; a
// slot listed in failInsert is refused.
class RecordingEvents : public SupervisorEvents
{
public:
    CK_RV InsertSlot(CK_SLOT_ID id, HandlerSC*) override
    {
        {
            std::unique_lock<std::mutex> hold(m_blockLock);
            m_blockChanged.wait(hold, [&] { return !block; });
        }
        Add("insert", id);
        return failInsert.count(id) ? CKR_DEVICE_ERROR : CKR_OK;
    }
    CK_RV SignalSlotEvent(CK_SLOT_ID id, bool keepSessions) override
    {
        // The insertion that follows InsertSlot is not recorded: it only
        // wakes waiters.
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_log.empty() && m_log.back() == "insert " + std::to_string(id) && keepSessions)
            return CKR_OK;
        m_log.push_back(std::string(keepSessions ? "card+ " : "card- ") + std::to_string(id));
        return CKR_OK;
    }
    CK_RV RemoveSlot(CK_SLOT_ID id) override
    {
        Add("remove", id);
        return CKR_OK;
    }
    int DetectingThreads() override { return 0; }

    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::string> log;
        log.swap(m_log);
        return log;
    }

    std::set<CK_SLOT_ID> failInsert;
    // While set, InsertSlot waits (a CryptoKi that does not answer).
    bool block = false;
    void Block(bool on)
    {
        {
            std::lock_guard<std::mutex> hold(m_blockLock);
            block = on;
        }
        m_blockChanged.notify_all();
    }

private:
    void Add(const char* what, CK_SLOT_ID id)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_log.push_back(std::string(what) + " " + std::to_string(id));
    }
    std::mutex m_lock;
    std::vector<std::string> m_log;
    std::mutex m_blockLock;
    std::condition_variable m_blockChanged;
};

// One script per reader name, so that readers can show different tokens.
std::mutex g_scriptsLock;
std::map<std::string, ProfileScript*> g_scripts;

CProfile* ProfileByReader(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    std::lock_guard<std::mutex> hold(g_scriptsLock);
    auto found = g_scripts.find(card->reader->Name());
    if (index != 0 || found == g_scripts.end())
        return nullptr;
    return new ScriptedProfile(card, cache, found->second);
}

std::vector<std::string> Numbered(const std::string& prefix, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

class SupervisorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetNames({});
        HandlerResetSettings();
    }
    void TearDown() override
    {
        if (m_supervisor)
            m_supervisor->Finalize();
        m_supervisor.reset();
        cardsim::InProcessReaders::Clear();
        SetNames({});
        {
            std::lock_guard<std::mutex> hold(g_scriptsLock);
            g_scripts.clear();
        }
        HandlerResetSettings();
        ReaderResetSettings();
    }

    // Readers by name, each with a card when one is given (empty readers
    // otherwise).
    void Serve(const std::vector<std::string>& names, cardsim::Card* card = nullptr)
    {
        for (const std::string& name : names)
            cardsim::InProcessReaders::Add(name, card);
    }

    // A Supervisor over the settings text (PC/SC off, the lister in place);
    // with Poll=0 nothing runs behind the test's back.
    bool Start(const std::string& settings)
    {
        const std::string text = "[SmartCardReader PCSC]\nEnable=0\n" + settings;
        if (m_config.OpenMemory(text.data(), text.size()) != CKR_OK)
            return false;
        m_supervisor = std::make_unique<Supervisor>(&m_events);
        m_supervisor->SetReaderListerForTests(&ListNames);
        return m_supervisor->Initialize(&m_config, false, false);
    }

    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
            names.push_back(m_supervisor->PositionName(p));
        while (!names.empty() && names.back().empty())
            names.pop_back();
        return names;
    }

    cardsim::SimReader* ReaderAt(int position)
    {
        HandlerSC* handler = m_supervisor->PositionHandler(position);
        return handler ? static_cast<cardsim::SimReader*>(handler->Reader()) : nullptr;
    }

    CConfig m_config;
    RecordingEvents m_events;
    std::unique_ptr<Supervisor> m_supervisor;
};

TEST_F(SupervisorTest, PollAndDetectSettingsGiveTheCountdownAndThePolling)
{
    struct Case
    {
        const char* settings;
        // Left after the first detection, which counts down by one.
        uint64_t countdown;
        const char* detectLine; // null: no reader settings are traced
        const char* pollLine;
        bool polling;
    };
    const Case cases[] = {
        {"[SmartCardReader]\nPoll=50\nDetect=60\n", 600, "Supervisor - Detect:                601",
         "Supervisor - Poll:                  100", true},
        {"[SmartCardReader]\nDetect=60\n", 180, "Supervisor - Detect:                181",
         "Supervisor - Poll:                  333", true},
        {"[SmartCardReader]\nPoll=0\nDetect=60\n", 59, "Supervisor - Detect:                60",
         "Supervisor - Poll:                  0", false},
        {"[SmartCardReader]\nDetect=0\n", 0, nullptr, nullptr, false},
        // Unlimited does not count down.
        {"[SmartCardReader]\nPoll=0\nDetect=-1\n", ~0ull, "Supervisor - Detect:                -1",
         "Supervisor - Poll:                  0", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        SetNames({"Sim A"});
        Serve({"Sim A"});
        TraceCapture trace;
        ASSERT_TRUE(Start(c.settings));
        EXPECT_EQ(m_supervisor->Countdown(), c.countdown);
        EXPECT_EQ(m_supervisor->PollInterval() != 0, c.polling);
        if (c.pollLine)
        {
            EXPECT_TRUE(trace.Contains(c.detectLine)) << trace.All();
            EXPECT_TRUE(trace.Contains(c.pollLine));
            EXPECT_EQ(Names(), std::vector<std::string>{"Sim A"});
        }
        else
        {
            EXPECT_FALSE(trace.Contains("Supervisor - Detect:"));
            EXPECT_TRUE(Names().empty());
        }
        EXPECT_EQ(trace.Contains("Supervisor - Polling disabled"), c.pollLine && !c.polling);
        EXPECT_TRUE(trace.Contains("Supervisor - CacheValidity:         1440"));
        m_supervisor->Finalize();
        m_supervisor.reset();
        cardsim::InProcessReaders::Clear();
    }
}

TEST_F(SupervisorTest, TheSystemAccountHasACacheValidityOfItsOwn)
{
    const struct
    {
        const char* settings;
        bool system;
        uint64_t validity;
    } rows[] = {
        {"", false, 1440},
        {"", true, 1440},
        {"CacheValidity=100\nSystemCacheValidity=30\n", false, 100},
        {"CacheValidity=100\nSystemCacheValidity=30\n", true, 30},
        {"CacheValidity=100\nSystemCacheValidity=0\n", true, 0},
        {"CacheValidity=100\nSystemCacheValidity=20000\n", true, 10080},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.settings) + (row.system ? " (system)" : ""));
        const std::string text = std::string("[SmartCardReader]\n") + row.settings;
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text.data(), text.size()), CKR_OK);
        EXPECT_EQ(CacheValidityMinutes(CSettingsReader(&config), row.system), row.validity);
    }

    // The Supervisor of this process traces the validity that applies to it.
    const bool system = CacheRunsAsSystem();
    EXPECT_EQ(system, geteuid() == 0);
    TraceCapture trace;
    ASSERT_TRUE(Start("[SmartCardReader]\nDetect=0\nCacheValidity=100\nSystemCacheValidity=30\n"));
    EXPECT_EQ(trace.Contains("Supervisor - System cache"), system);
    EXPECT_TRUE(trace.Contains(system ? "Supervisor - CacheValidity:         30"
                                      : "Supervisor - CacheValidity:         100"))
        << trace.All();
    m_supervisor->Finalize();
    m_supervisor.reset();
}

TEST_F(SupervisorTest, PollingThreadFindsANewReaderAndEndsAtFinalize)
{
    // With PC/SC off the thread is started for the reader found at start.
    Serve({"Sim A", "Sim B"});
    SetNames({"Sim A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=100\n"));
    EXPECT_EQ(m_supervisor->PollInterval(), 100u);
    SetNames({"Sim A", "Sim B"});
    // The next detection is at most one poll interval away.
    for (int i = 0; i < 200 && Names().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Sim A", "Sim B"}));
    const auto start = std::chrono::steady_clock::now();
    m_supervisor->Finalize();
    EXPECT_TRUE(m_supervisor->MayDelete());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(m_supervisor->PositionHandler(0), nullptr);
}

// A polling thread stuck past ShutdownWait is not killed: Finalize leaves
// the handlers it uses alive, and they go once it has ended.
TEST_F(SupervisorTest, APollingThreadStuckPastShutdownWaitKeepsWhatItUses)
{
    Serve({"Sim A", "Sim B"});
    SetNames({"Sim A"});
    // Capturing from before the polling thread starts: the trace sets its
    // lock up at the first capture, which must not race the thread's lines.
    TraceCapture trace;
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=100\nShutdownWait=200\n"));
    m_events.Block(true);
    SetNames({"Sim A", "Sim B"});
    // The thread adds the new reader and then waits in its insertion.
    for (int i = 0; i < 200 && Names().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Names().size(), 2u);
    m_supervisor->Finalize();
    EXPECT_FALSE(m_supervisor->MayDelete());
    EXPECT_TRUE(trace.Contains("Supervisor - Polling thread still running, kept alive"));
    EXPECT_EQ(Names().size(), 2u);
    HandlerSC* kept = m_supervisor->PositionHandler(1);
    ASSERT_NE(kept, nullptr);
    m_events.Block(false);
    for (int i = 0; i < 200 && !m_supervisor->PollThreadEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(m_supervisor->PollThreadEnded());
    EXPECT_TRUE(m_supervisor->MayDelete());
    // The handler was still there for the thread's insertion.
    EXPECT_EQ(m_events.Take().back(), "insert 6");
    m_supervisor.reset();
}

// Readers that go and come back: without ReuseSlotID the next position,
// with it the lowest free one; without AllowReaderRemoval nothing goes.
TEST_F(SupervisorTest, VanishedReadersAndTheSlotIdsOfReturningOnes)
{
    struct Case
    {
        const char* settings;
        std::vector<std::string> afterReturn;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"AllowReaderRemoval=1\n",
         {"", "Sim B", "Sim A"},
         {"card- 1", "remove 1", "card- 2", "remove 2", "card- 3", "remove 3", "insert 7", "insert 8",
          "insert 9"}},
        {"AllowReaderRemoval=1\nReuseSlotID=1\n",
         {"Sim A", "Sim B"},
         {"card- 1", "remove 1", "card- 2", "remove 2", "card- 3", "remove 3", "insert 1", "insert 2",
          "insert 3"}},
        {"", {"Sim A", "Sim B"}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        Serve({"Sim A", "Sim B"});
        SetNames({"Sim A", "Sim B"});
        ASSERT_TRUE(Start(std::string("[SmartCardReader]\nPoll=0\n") + c.settings));
        EXPECT_EQ(Names(), (std::vector<std::string>{"Sim A", "Sim B"}));
        EXPECT_EQ(m_events.Take(), (std::vector<std::string>{"insert 1", "insert 2", "insert 3", "insert 4",
                                                             "insert 5", "insert 6"}));
        SetNames({"Sim B"});
        m_supervisor->DetectReaders(2);
        SetNames({"Sim B", "Sim A"});
        m_supervisor->DetectReaders(2);
        EXPECT_EQ(Names(), c.afterReturn);
        EXPECT_EQ(m_events.Take(), c.events);
        // A removed handler waits out its delay on the delete list.
        EXPECT_EQ(m_supervisor->DeleteListLength(), c.events.empty() ? 0 : 1);
        m_supervisor->Finalize();
        EXPECT_EQ(m_supervisor->DeleteListLength(), 0);
        m_supervisor.reset();
    }
}

// One pass of events reports every insertion before any removal.
TEST_F(SupervisorTest, OnePassInsertsSlotFourBeforeRemovingSlotOne)
{
    Serve({"Sim A", "Sim B"});
    SetNames({"Sim A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\nAllowReaderRemoval=1\n"));
    m_events.Take();
    SetNames({"Sim B"});
    m_supervisor->DetectReaders(2);
    EXPECT_EQ(m_events.Take(),
              (std::vector<std::string>{"insert 4", "insert 5", "insert 6", "card- 1", "remove 1", "card- 2",
                                        "remove 2", "card- 3", "remove 3"}));
}

TEST_F(SupervisorTest, AThirtyThirdReaderIsRefused)
{
    const std::vector<std::string> names = Numbered("Sim ", 33);
    Serve(names);
    SetNames(names);
    TraceCapture trace;
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    std::vector<std::string> expected(names.begin(), names.begin() + 32);
    EXPECT_EQ(Names(), expected);
    EXPECT_TRUE(trace.Contains("Supervisor - Too many readers (32)"));
}

TEST_F(SupervisorTest, AcceptedAndDeniedPrefixesFilterTheReaders)
{
    struct Case
    {
        const char* settings;
        std::vector<std::string> admitted;
    };
    const std::vector<std::string> listed = {"Alpha 1", "Beta 2", "alpha 3", "Gamma 4", "Alpha Bad 5"};
    const Case cases[] = {
        {"", listed},
        {"Accepted=Alpha;Gamma\n", {"Alpha 1", "Gamma 4", "Alpha Bad 5"}},
        {"Accepted=Alpha;Gamma\nDenied=Alpha Bad\n", {"Alpha 1", "Gamma 4"}},
        {"Denied=Beta;alpha\n", {"Alpha 1", "Gamma 4", "Alpha Bad 5"}},
        // Entries after an empty one are not read.
        {"Accepted=Beta;;Gamma\n", {"Beta 2"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        Serve(listed);
        SetNames(listed);
        ASSERT_TRUE(Start(std::string("[SmartCardReader]\nPoll=0\n") + c.settings));
        EXPECT_EQ(Names(), c.admitted);
        // A refused reader changes no position.
        SetNames({"Zeta 9"});
        m_supervisor->DetectReaders(1);
        EXPECT_EQ(Names(), c.admitted);
        m_supervisor->Finalize();
        m_supervisor.reset();
    }
}

TEST_F(SupervisorTest, RemoveExternalReaderTakesThePositionOfTheSlotId)
{
    Serve({"Sim A", "Sim B"});
    SetNames({"Sim A", "Sim B"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    m_events.Take();
    EXPECT_FALSE(m_supervisor->RemoveExternalReader(97));
    EXPECT_FALSE(m_supervisor->RemoveExternalReader(0));
    EXPECT_TRUE(m_events.Take().empty());
    EXPECT_TRUE(m_supervisor->RemoveExternalReader(6));
    EXPECT_EQ(Names(), std::vector<std::string>{"Sim A"});
    EXPECT_EQ(m_events.Take(), (std::vector<std::string>{"card- 4", "remove 4", "card- 5", "remove 5",
                                                         "card- 6", "remove 6"}));
    EXPECT_FALSE(m_supervisor->RemoveExternalReader(5));
}

// A refused slot insertion removes the position again, and the slots of it
// that were inserted before are withdrawn in the same pass.
TEST_F(SupervisorTest, AFailedInsertionWithdrawsThePosition)
{
    Serve({"Sim A"});
    SetNames({"Sim A"});
    m_events.failInsert = {2};
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(m_events.Take(), (std::vector<std::string>{"insert 1", "insert 2", "card- 1", "remove 1",
                                                         "card- 2", "remove 2", "card- 3", "remove 3"}));
}

TEST_F(SupervisorTest, CardsComingAndGoingAreSignalled)
{
    cardsim::Card card(cardsim::GenericIsoCard(1));
    Serve({"Sim A", "Sim B"});
    SetNames({"Sim A", "Sim B"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    m_events.Take();
    ReaderAt(1)->Insert(&card);
    m_supervisor->DetectCards();
    EXPECT_EQ(m_events.Take(), std::vector<std::string>{"card+ 4"});
    m_supervisor->DetectCards();
    EXPECT_TRUE(m_events.Take().empty());
    ReaderAt(1)->Remove();
    m_supervisor->DetectCards();
    EXPECT_EQ(m_events.Take(), std::vector<std::string>{"card- 4"});
}

// A login on slot 5 reaches the slots at the same place of the positions
// whose token has the same cache id, and a logoff follows it there.
TEST_F(SupervisorTest, ALoginPropagatesToTheSameTokenAtTheSamePlace)
{
    ProfileScript same;
    same.pinCount = 2;
    same.cacheId = "SAME";
    ProfileScript other = same;
    other.cacheId = "OTHER";
    {
        std::lock_guard<std::mutex> hold(g_scriptsLock);
        g_scripts = {{"Sim 0", &same}, {"Sim 1", &same}, {"Sim 2", &same}, {"Sim 3", &other}};
    }
    std::vector<std::unique_ptr<cardsim::Card>> cards;
    for (int i = 0; i < 4; ++i)
    {
        cards.push_back(std::make_unique<cardsim::Card>(cardsim::GenericIsoCard(1)));
        cardsim::InProcessReaders::Add("Sim " + std::to_string(i), cards.back().get());
    }
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    SetNames(Numbered("Sim ", 4));
    m_supervisor->DetectReaders(2);
    for (int p = 0; p < 4; ++p)
        m_supervisor->PositionHandler(p)->SetProfileMaker(&ProfileByReader);
    m_supervisor->DetectCards();

    auto cached = [&](CK_SLOT_ID slot)
    {
        CBuffer out;
        HandlerSC* handler = m_supervisor->PositionHandler(static_cast<int>((slot - 1) / 3));
        if (handler->GetCachedPin(slot, CKU_USER, &out) != CKR_OK)
            return std::string();
        return std::string(reinterpret_cast<const char*>(out.data), out.length);
    };
    HandlerSC* handler = m_supervisor->PositionHandler(1);
    ASSERT_EQ(handler->SetCachedPin(5, CKU_USER, handler_test::Bytes("1234"), 4), CKR_OK);
    TraceCapture trace;
    m_supervisor->UpdateLoginStatus(5);
    EXPECT_EQ(cached(2), "1234");
    EXPECT_EQ(cached(8), "1234");
    EXPECT_EQ(cached(11), "");
    EXPECT_EQ(cached(1), "");
    EXPECT_EQ(cached(7), "");
    EXPECT_TRUE(trace.Contains("Supervisor - Automatic logon user for slot 8: 'Sim 2'"));
    EXPECT_FALSE(trace.Contains("1234"));

    ASSERT_EQ(handler->SetCachedPin(5, CKU_USER, nullptr, 0), CKR_OK);
    m_supervisor->UpdateLoginStatus(5);
    EXPECT_EQ(cached(2), "");
    EXPECT_EQ(cached(8), "");
    EXPECT_TRUE(trace.Contains("Supervisor - Automatic logoff for slot 2: 'Sim 0'"));
}

// A profile that takes its time to record a login, so that a card removal
// may come in the middle of it when nothing keeps it out.
class SlowLoginProfile : public ScriptedProfile
{
public:
    using ScriptedProfile::ScriptedProfile;
    void SetStateFlag(uint8_t mask, bool set) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ScriptedProfile::SetStateFlag(mask, set);
    }
};

CProfile* SlowProfileByReader(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    std::lock_guard<std::mutex> hold(g_scriptsLock);
    auto found = g_scripts.find(card->reader->Name());
    if (index != 0 || found == g_scripts.end())
        return nullptr;
    return new SlowLoginProfile(card, cache, found->second);
}

// Logins and logoffs are carried over to the other reader while its card
// comes and goes: the detection frees that handler's profiles and PIN cache
// meanwhile, so the propagation must use them under the handler lock only
// (AddressSanitizer sees a freed profile, ThreadSanitizer an access outside
// the lock).
TEST_F(SupervisorTest, LoginsPropagateWhileTheOtherCardComesAndGoes)
{
    ProfileScript same;
    same.cacheId = "SAME";
    {
        std::lock_guard<std::mutex> hold(g_scriptsLock);
        g_scripts = {{"Sim 0", &same}, {"Sim 1", &same}};
    }
    cardsim::Card first(cardsim::GenericIsoCard(1));
    cardsim::Card second(cardsim::GenericIsoCard(1));
    cardsim::InProcessReaders::Add("Sim 0", &first);
    cardsim::InProcessReaders::Add("Sim 1", &second);
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    SetNames({"Sim 0", "Sim 1"});
    m_supervisor->DetectReaders(2);
    for (int p = 0; p < 2; ++p)
        m_supervisor->PositionHandler(p)->SetProfileMaker(&SlowProfileByReader);
    m_supervisor->DetectCards();
    HandlerSC* source = m_supervisor->PositionHandler(0);
    HandlerSC* target = m_supervisor->PositionHandler(1);
    ASSERT_TRUE(target->IsPresent(4));

    std::atomic<bool> stop{false};
    // The simulated reader takes the card's protocol at an insertion: the
    // card goes in and out under the handler lock, as a driver's Open
    // would see it.
    const auto put = [&](cardsim::Card* card)
    {
        target->Lock();
        ReaderAt(1)->Insert(card);
        target->Unlock(HANDLER_UNLOCK_PLAIN);
    };
    std::thread mover(
        [&]
        {
            while (!stop)
            {
                put(nullptr);
                m_supervisor->DetectCards();
                put(&second);
                m_supervisor->DetectCards();
            }
        });
    const std::string pin = "1234";
    for (int round = 0; round < 100; ++round)
    {
        if (round % 2 == 0)
            ASSERT_EQ(source->Login(1, CKU_USER, handler_test::Bytes(pin), pin.size()), CKR_OK);
        else
            ASSERT_EQ(source->Logout(1), CKR_OK);
        m_supervisor->UpdateLoginStatus(1);
    }
    stop = true;
    mover.join();
    // The card is back in the end, and a login reaches it again.
    ASSERT_TRUE(target->IsPresent(4));
    ASSERT_EQ(source->Login(1, CKU_USER, handler_test::Bytes(pin), pin.size()), CKR_OK);
    m_supervisor->UpdateLoginStatus(1);
    EXPECT_TRUE(target->CheckLogin(4, CKU_USER, handler_test::Bytes(pin), pin.size()));
    ASSERT_EQ(source->Logout(1), CKR_OK);
    m_supervisor->UpdateLoginStatus(1);
    EXPECT_FALSE(target->CheckLogin(4, HANDLER_USER_ANY)) << "a logoff leaves no login behind";
}

// Finalize waits for a caller that holds a position, and the handler is
// freed only once it is released.
TEST_F(SupervisorTest, FinalizeWaitsForAHeldPosition)
{
    Serve({"Sim A"});
    SetNames({"Sim A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    HandlerSC* held = m_supervisor->AcquireHandler(1);
    ASSERT_NE(held, nullptr);
    bool busy = false;
    EXPECT_EQ(m_supervisor->AcquireHandler(1, nullptr, &busy), nullptr);
    EXPECT_TRUE(busy);

    std::atomic<bool> released{false};
    std::thread holder(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Still usable while Finalize waits.
            EXPECT_NE(held->Reader(), nullptr);
            released = true;
            m_supervisor->ReleaseHandler(held);
        });
    TraceCapture trace;
    m_supervisor->Finalize();
    EXPECT_TRUE(released);
    holder.join();
    EXPECT_TRUE(trace.Contains("Supervisor - Reader Sim A in use"));
    EXPECT_EQ(m_supervisor->DeleteListLength(), 0);
}

TEST_F(SupervisorTest, AHandlerHeldPastFinalizeIsFreedAtItsRelease)
{
    Serve({"Sim A"});
    SetNames({"Sim A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\nAllowReaderRemoval=1\n"));
    HandlerSC* held = m_supervisor->AcquireHandler(2);
    ASSERT_NE(held, nullptr);
    // The reader vanishes while the handler is held: it goes to the delete
    // list and stays there after its delay while it is held.
    SetNames({});
    m_supervisor->DetectReaders(2);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(m_supervisor->DeleteListLength(), 1);
    EXPECT_NE(held->Reader(), nullptr);
    m_supervisor->Finalize();
    EXPECT_EQ(m_supervisor->DeleteListLength(), 1);
    m_supervisor->ReleaseHandler(held);
    EXPECT_EQ(m_supervisor->DeleteListLength(), 0);
}

TEST_F(SupervisorTest, SmartCardResetLogsTheReaderOff)
{
    cardsim::Card card(cardsim::GenericIsoCard(1));
    Serve({"Sim A"}, &card);
    SetNames({"Sim A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    HandlerSC* handler = m_supervisor->PositionHandler(0);
    ASSERT_EQ(handler->SetCachedPin(1, CKU_USER, handler_test::Bytes("1234"), 4), CKR_OK);
    TraceCapture trace;
    m_supervisor->SmartCardReset("Sim B");
    CBuffer pin;
    EXPECT_EQ(handler->GetCachedPin(1, CKU_USER, &pin), CKR_OK);
    EXPECT_EQ(pin.length, 4u);
    m_supervisor->SmartCardReset("Sim A");
    EXPECT_TRUE(trace.Contains("Supervisor - Automatic logoff for slot 1"));
    CBuffer after;
    handler->GetCachedPin(1, CKU_USER, &after);
    EXPECT_EQ(after.length, 0u);
}

// A reader whose connection the test ends, as a PC/SC reader whose context
// died: it keeps its name and stays listed.
class DroppableReader : public cardsim::SimReader
{
public:
    using SimReader::SimReader;
    bool IsConnected() override { return !m_dropped.load() && SimReader::IsConnected(); }
    void Drop()
    {
        m_dropped = true;
        NoteConnectionChange();
    }

private:
    std::atomic<bool> m_dropped{false};
};

std::mutex g_droppableLock;
std::vector<DroppableReader*> g_droppable;

CReader* MakeDroppable(const char* name)
{
    auto* reader = new DroppableReader(nullptr, name);
    std::lock_guard<std::mutex> hold(g_droppableLock);
    g_droppable.push_back(reader);
    return reader;
}

TEST_F(SupervisorTest, AReaderWhoseConnectionEndedGetsANewPositionFromTheSameList)
{
    ReaderSetFactory(&MakeDroppable);
    SetNames({"Drop A"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    EXPECT_FALSE(m_supervisor->DetectReaders(2));
    m_events.Take();
    {
        std::lock_guard<std::mutex> hold(g_droppableLock);
        ASSERT_EQ(g_droppable.size(), 1u);
        g_droppable[0]->Drop();
        g_droppable.clear();
    }
    // The list is the same, the reader behind the name is not.
    EXPECT_TRUE(m_supervisor->DetectReaders(2));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Drop A", "Drop A"}));
    EXPECT_EQ(m_events.Take(), (std::vector<std::string>{"insert 4", "insert 5", "insert 6"}));
    EXPECT_FALSE(m_supervisor->DetectReaders(2));
    std::lock_guard<std::mutex> hold(g_droppableLock);
    g_droppable.clear();
}

// Holds the Supervisor lock on a thread of its own, as a card operation on
// any reader does, until it is let go.
class LockHolder
{
public:
    explicit LockHolder(CCritical& lock)
        : m_thread(
              [this, &lock]
              {
                  lock.Lock();
                  std::unique_lock<std::mutex> hold(m_mutex);
                  m_held = true;
                  m_changed.notify_all();
                  m_changed.wait(hold, [&] { return m_release; });
                  lock.Unlock();
              })
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_changed.wait(hold, [&] { return m_held; });
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_release = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_release = false;
    std::thread m_thread;
};

class SupervisorDetectionThreads : public SupervisorTest
{
};

// A slot-list detection whose reader list is the one the Supervisor
// settled on does not wait for the lock; one that finds a new reader does,
// and adds it once the lock is free.
TEST_F(SupervisorDetectionThreads, AnUnchangedListPassesAHeldLockAndANewReaderWaitsForIt)
{
    Serve({"Sim A", "Sim B", "Sim C"});
    SetNames({"Sim A", "Sim B"});
    ASSERT_TRUE(Start("[SmartCardReader]\nPoll=0\n"));
    EXPECT_FALSE(m_supervisor->DetectReaders(2));
    m_events.Take();
    std::future<bool> same, changed;
    LockHolder holder(m_supervisor->Lock());
    same = std::async(std::launch::async, [&] { return m_supervisor->DetectReaders(2); });
    EXPECT_EQ(same.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    SetNames({"Sim A", "Sim B", "Sim C"});
    changed = std::async(std::launch::async, [&] { return m_supervisor->DetectReaders(2); });
    EXPECT_EQ(changed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    holder.Release();
    EXPECT_FALSE(same.get());
    EXPECT_TRUE(changed.get());
    EXPECT_EQ(Names(), (std::vector<std::string>{"Sim A", "Sim B", "Sim C"}));
    EXPECT_EQ(m_events.Take(), (std::vector<std::string>{"insert 7", "insert 8", "insert 9"}));
    // One more detection under the lock settles on the three.
    EXPECT_FALSE(m_supervisor->DetectReaders(2));
    LockHolder again(m_supervisor->Lock());
    same = std::async(std::launch::async, [&] { return m_supervisor->DetectReaders(2); });
    EXPECT_EQ(same.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    again.Release();
    EXPECT_FALSE(same.get());
}

} // namespace

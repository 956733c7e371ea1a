/*
 * Tests CCritical and its counting subclass against threads of one process, against forked
 * children that open the same lock name, and with application mutex callbacks installed. Contender
 * turns "kept out" and "let in" into timed checks on a second thread, while bytes sent through
 * SignalPipe put the steps of parent and child in order. A child hands its verdict back as an exit
 * code, which the parent reads with Wait. The named tests declare a NameCleanup before their
 * locks, so the locks are destroyed first and the shared object is removed last. The callback
 * tests run in children, so the callbacks they install and the counts in g_hooks do not reach the
 * parent.
 */
#include "foundation/util/CCritical.h"
#include "platform/support/NamedObjects.h"

#include "foundation/trace/Trace.h"
#include "platform/NamedMutex.h"
#include "platform/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Checks inside a forked child: report on stderr and leave with 1.
#define CHILD_CHECK(condition)                                                                               \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #condition);         \
            return 1;                                                                                        \
        }                                                                                                    \
    } while (0)

std::string UniqueName(const char* what)
{
    return std::string("Global\\uvn0crit-") + std::to_string(getpid()) + "-" + what;
}

// Removes the shared object behind a lock name when the test ends.
struct NameCleanup
{
    explicit NameCleanup(std::string n) : name(std::move(n)) {}
    ~NameCleanup() { NamedMutexRemove(name.c_str()); }
    std::string name;
};

// Polls every millisecond until the flag is set or the limit has passed. The flag is read once
// more for the result, so one set right at the deadline still counts.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return flag;
}

// A thread that takes the lock, says so, and releases it when told.
class Contender
{
public:
    // The thread starts inside the initializer list and may run before the constructor returns. It
    // uses the lock by reference, so the lock must be declared before the Contender and outlive
    // it.
    explicit Contender(CCritical& lock)
        : m_thread(
              [this, &lock]
              {
                  // The result is stored before m_entered is raised, so whoever sees the flag may
                  // read the result. The flag only says that Lock returned; whether it succeeded
                  // is in LockResult.
                  m_lockResult = lock.Lock();
                  m_entered = true;
                  while (!m_leave)
                      std::this_thread::sleep_for(1ms);
                  // The lock belongs to the thread that took it, so this thread stays alive until
                  // told to leave and does the Unlock itself.
                  m_unlockResult = lock.Unlock();
              })
    {
    }
    ~Contender() { Finish(); }
    // True when the contender got in within the time.
    bool Entered(std::chrono::milliseconds limit) { return WaitFor(m_entered, limit); }
    // May be called twice: after the first join the thread is no longer joinable, so the
    // destructor's call has nothing left to wait for. Release the lock under test beforehand, or a
    // contender still waiting in Lock keeps the join from returning.
    void Finish()
    {
        m_leave = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    CK_RV LockResult() const { return m_lockResult; }
    // Read this only after Finish, since the join is what makes the thread's last write visible
    // here.
    CK_RV UnlockResult() const { return m_unlockResult; }

private:
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_leave{false};
    // 99 stands for "not run yet", so a result that was not written cannot pass for CKR_OK.
    CK_RV m_lockResult = 99;
    CK_RV m_unlockResult = 99;
    // Must stay the last member: members are initialized in the order of declaration, and the
    // running thread uses the flags and results above at once.
    std::thread m_thread;
};

// Runs each test body twice, with a shared name for true and a null name for false, so both kinds
// of lock are held to the same rules.
class CCriticalKinds : public ::testing::TestWithParam<bool>
{
protected:
    // The running test's name, including its "/Named" or "/Unnamed" suffix, becomes part of the
    // lock name. The whole must stay within 63 characters, or the lock is built unnamed and the
    // IsNamed check fails.
    CCriticalKinds() : m_cleanup(UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
    }
    // The pointer belongs to m_cleanup and is good for as long as the fixture lives.
    const char* LockName() const { return GetParam() ? m_cleanup.name.c_str() : nullptr; }

private:
    NameCleanup m_cleanup;
};

INSTANTIATE_TEST_SUITE_P(NamedAndUnnamed, CCriticalKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// Three Locks by one thread need three Unlocks: after two of them the depth has gone from 3 to 1
// and the contender must still be waiting.
TEST_P(CCriticalKinds, OnlyTheLastOfNestedUnlocksReleases)
{
    CCritical lock(LockName());
    EXPECT_EQ(GetParam(), lock.IsNamed());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CKR_OK, lock.Lock());
    Contender other(lock);
    EXPECT_EQ(CKR_OK, lock.Unlock());
    EXPECT_EQ(CKR_OK, lock.Unlock());
    // A short wait will do for "kept out", as a slow machine can only make this check pass. The
    // "let in" checks get 5000 ms because there slowness would make them fail.
    EXPECT_FALSE(other.Entered(100ms));
    EXPECT_EQ(CKR_OK, lock.Unlock());
    EXPECT_TRUE(other.Entered(5000ms));
    // The contender holds the lock now, so this thread is no longer the owner and its fourth
    // Unlock is refused.
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Unlock());
    other.Finish();
    EXPECT_EQ(CKR_OK, other.LockResult());
    EXPECT_EQ(CKR_OK, other.UnlockResult());
}

TEST_P(CCriticalKinds, UnlockByAnotherThreadChangesNothing)
{
    CCritical lock(LockName());
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Unlock()); // held by nobody
    ASSERT_EQ(CKR_OK, lock.Lock());
    CK_RV foreign = 99;
    // Joined on the spot, so the result is written before it is checked.
    std::thread([&] { foreign = lock.Unlock(); }).join();
    EXPECT_EQ(CKR_GENERAL_ERROR, foreign);
    // The refused Unlock must not have lowered the depth; if it had, this contender would get in
    // while the test thread still counts as the owner.
    Contender other(lock);
    EXPECT_FALSE(other.Entered(100ms));
    EXPECT_EQ(CKR_OK, lock.Unlock());
    EXPECT_TRUE(other.Entered(5000ms));
}

TEST(CCritical, TwoUnnamedLocksNeverExclude)
{
    CCritical first;
    CCritical second;
    ASSERT_EQ(CKR_OK, first.Lock());
    Contender other(second);
    // The answer is kept and the first lock released before the test ends. Should the two locks
    // ever share state, the contender could then still get in and its join would not hang.
    const bool entered = other.Entered(5000ms);
    EXPECT_EQ(CKR_OK, first.Unlock());
    EXPECT_TRUE(entered);
}

// Two separate objects of one name must act as one lock even between threads of the same process.
TEST(CCritical, LocksOfOneNameExcludeInsideTheProcess)
{
    NameCleanup name(UniqueName("inprocess"));
    CCritical first(name.name.c_str());
    CCritical second(name.name.c_str());
    ASSERT_EQ(CKR_OK, first.Lock());
    Contender other(second);
    EXPECT_FALSE(other.Entered(100ms));
    EXPECT_EQ(CKR_OK, first.Unlock());
    EXPECT_TRUE(other.Entered(5000ms));
}

TEST(CCritical, NamedLocksExcludeAcrossProcesses)
{
    NameCleanup name(UniqueName("processes"));
    CCritical lock(name.name.c_str());
    ASSERT_EQ(CKR_OK, lock.Lock());
    SignalPipe fromChild;
    ChildProcess child(
        [&]
        {
            // The child opens the lock by name instead of using the object copied by the fork, so
            // the exclusion has to come from the shared mutex.
            CCritical theirs(name.name.c_str());
            // Sent right before Lock, so that the silence checked next means the child is waiting
            // and not merely slow to start.
            fromChild.Send('T');
            CHILD_CHECK(theirs.Lock() == CKR_OK);
            fromChild.Send('E');
            CHILD_CHECK(theirs.Unlock() == CKR_OK);
            return 0;
        });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ('T', fromChild.Receive());
    // Receive gives -1 when no byte arrives within the 150 ms.
    EXPECT_EQ(-1, fromChild.Receive(150)); // kept out while the parent holds it
    EXPECT_EQ(CKR_OK, lock.Unlock());
    EXPECT_EQ('E', fromChild.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST(CCritical, NameTooLongForTheFieldGivesAProcessLocalLock)
{
    // Pads the unique prefix to exactly 63 characters, the longest name that is kept. With process
    // id 4242 the prefix has 21 characters and 42 times 'n' is added.
    const std::string longest = UniqueName("") + std::string(63 - UniqueName("").size(), 'n');
    NameCleanup cleanup(longest);
    ASSERT_EQ(63u, longest.size());
    CCritical named(longest.c_str());
    EXPECT_TRUE(named.IsNamed());
    EXPECT_EQ(longest, named.Name());

    // At 64 characters the name is dropped as a whole, not cut: a cut name would equal the longest
    // one and the two locks would exclude each other.
    const std::string tooLong = longest + "x";
    NameCleanup cleanupToo(tooLong);
    CCritical local(tooLong.c_str());
    EXPECT_FALSE(local.IsNamed());
    EXPECT_STREQ("", local.Name());
    for (const char* unnamed : {static_cast<const char*>(nullptr), ""})
        EXPECT_FALSE(CCritical(unnamed).IsNamed());

    // Another process building a lock of the same long name is not kept out.
    ASSERT_EQ(CKR_OK, local.Lock());
    // If the long name were shared after all, the child would block in Lock while the parent waits
    // for it here, since the parent unlocks only afterwards.
    ChildProcess child(
        [&]
        {
            CCritical theirs(tooLong.c_str());
            CHILD_CHECK(theirs.Lock() == CKR_OK);
            CHILD_CHECK(theirs.Unlock() == CKR_OK);
            return 0;
        });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(CKR_OK, local.Unlock());
}

TEST(CCritical, AbandonedNamedLockIsHeldAndReported)
{
    NameCleanup name(UniqueName("abandoned"));
    SignalPipe held, go;
    ChildProcess quitter(
        [&]
        {
            CCritical theirs(name.name.c_str());
            CHILD_CHECK(theirs.Lock() == CKR_OK);
            held.Send('H');
            // Keeps the child alive and holding the lock until the parent has opened the same
            // name.
            go.Receive();
            // _exit runs no destructors, so the lock object gets no chance to release the mutex on
            // the way out.
            _exit(0); // ends holding it
            return 1;
        });
    ASSERT_EQ('H', held.Receive());
    // Built while the holder runs: the named lock lives on with this handle.
    CCritical lock(name.name.c_str());
    go.Send('G');
    ASSERT_EQ(0, quitter.Wait());
    // CKR_DEVICE_ERROR here still means that the caller owns the lock. The error tells of the dead
    // holder, and an Unlock is due as after CKR_OK.
    EXPECT_EQ(CKR_DEVICE_ERROR, lock.Lock());
    // Held all the same: another process stays out until the paired Unlock.
    SignalPipe fromChild;
    ChildProcess waiter(
        [&]
        {
            CCritical theirs(name.name.c_str());
            fromChild.Send('T');
            CHILD_CHECK(theirs.Lock() == CKR_OK);
            fromChild.Send('E');
            CHILD_CHECK(theirs.Unlock() == CKR_OK);
            return 0;
        });
    ASSERT_EQ('T', fromChild.Receive());
    EXPECT_EQ(-1, fromChild.Receive(150));
    EXPECT_EQ(CKR_OK, lock.Unlock());
    EXPECT_EQ('E', fromChild.Receive());
    EXPECT_EQ(0, waiter.Wait());
    // The abandonment is reported once; after the paired Unlock the lock works normally again.
    EXPECT_EQ(CKR_OK, lock.Lock());
    EXPECT_EQ(CKR_OK, lock.Unlock());
}

// Shows the other meaning of CKR_DEVICE_ERROR: the wait itself failed and nothing is held. The
// following Unlock tells the cases apart, with CKR_OK after an abandoned lock and
// CKR_GENERAL_ERROR here.
TEST(CCritical, FailedWaitLeavesNoOwner)
{
    NameCleanup name(UniqueName("unrecoverable"));
    // Make the mutex unusable: its holder dies and the next holder releases
    // it without repairing it.
    NamedMutex* raw = NamedMutexOpen(name.name.c_str());
    ASSERT_NE(nullptr, raw);
    // The child takes the mutex and exits without unlocking; its exit code is 0 only if the lock
    // call succeeded.
    ChildProcess child([&] { return pthread_mutex_lock(NamedMutexNative(raw)) == 0 ? 0 : 1; });
    ASSERT_EQ(0, child.Wait());
    // EOWNERDEAD gives the mutex to the caller. Unlocking it without pthread_mutex_consistent
    // makes it permanently unusable, so later lock calls fail with ENOTRECOVERABLE.
    ASSERT_EQ(EOWNERDEAD, pthread_mutex_lock(NamedMutexNative(raw)));
    ASSERT_EQ(0, pthread_mutex_unlock(NamedMutexNative(raw)));
    CCritical lock(name.name.c_str());
    NamedMutexClose(raw); // the lock's handle keeps the mutex
    EXPECT_EQ(CKR_DEVICE_ERROR, lock.Lock());
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Unlock()); // nothing to release
    // Neither is the failure remembered as a hold that nesting could build on.
    EXPECT_EQ(CKR_DEVICE_ERROR, lock.Lock());
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Unlock());
}

TEST(CCritical, LockWithoutHandleAnswersFive)
{
    // An object of the name that others may open is refused, so the lock
    // gets no handle.
    NameCleanup name(UniqueName("nohandle"));
    char object[300];
    ASSERT_TRUE(NamedMutexObjectName(name.name.c_str(), object, sizeof(object)));
    // O_EXCL makes the open fail if the object already exists, so the test is sure to work on one
    // it made itself.
    const int fd = open(NamedObjectTestPath(object).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open is reduced by the umask; fchmod sets 0666 exactly.
    ASSERT_EQ(0, fchmod(fd, 0666));
    close(fd);
    CCriticalCounter lock(name.name.c_str());
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Lock());
    EXPECT_EQ(CKR_GENERAL_ERROR, lock.Unlock());
    uint64_t value = 0;
    EXPECT_TRUE(lock.Increment(&value)); // callers carry on unguarded
    EXPECT_EQ(1u, value);
}

TEST(CCritical, LiveCountFollowsConstructionAndDestruction)
{
    // Compared with a starting value because other locks, such as the trace's own, may already
    // exist in this process. The counter adds one like a plain lock.
    const int64_t before = CriticalLiveCount();
    {
        CCritical a;
        CCriticalCounter b;
        EXPECT_EQ(before + 2, CriticalLiveCount());
    }
    EXPECT_EQ(before, CriticalLiveCount());
}

// Lets a test put the counter next to its limit.
class PresetCounter : public CCriticalCounter
{
public:
    // Writes without taking the lock, so call it only while no other thread uses the counter.
    void Preset(uint64_t value) { m_counter = value; }
};

// The counter stays between 0 and 0xFFFFFFFF although its values are passed as uint64_t: a
// Decrement at 0 and an Increment at the top leave it unchanged, and the latter returns false.
TEST(CCriticalCounter, CountsWithinItsLimits)
{
    PresetCounter counter;
    uint64_t value = 99;
    counter.Decrement();
    EXPECT_TRUE(counter.Increment(&value));
    EXPECT_EQ(1u, value); // the decrement at 0 stayed at 0
    EXPECT_TRUE(counter.Increment());
    EXPECT_TRUE(counter.Increment(&value));
    EXPECT_EQ(3u, value);
    counter.Decrement();
    // Down from 3 to 2 and up again to 3.
    EXPECT_TRUE(counter.Increment(&value));
    EXPECT_EQ(3u, value);

    counter.Preset(0xFFFFFFFE);
    EXPECT_TRUE(counter.Increment(&value));
    EXPECT_EQ(0xFFFFFFFFu, value);
    EXPECT_FALSE(counter.Increment(&value));
    EXPECT_EQ(0xFFFFFFFFu, value);
}

TEST(CCriticalCounter, ThreadsNeverLoseAnIncrement)
{
    CCriticalCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                    counter.Increment();
            });
    for (auto& t : threads)
        t.join();
    // The total is read through one more Increment: 4 threads times 2000 gives 8000, plus this
    // call makes 8001.
    uint64_t value = 0;
    counter.Increment(&value);
    EXPECT_EQ(8001u, value);
}

// The application's lock functions, counting their calls.
struct HookCalls
{
    int create = 0, destroy = 0, lock = 0, unlock = 0;
    // Any value but CKR_OK makes HookLock return it without touching the mutex.
    CK_RV lockResult = CKR_OK;
};
// Global because the callbacks receive only the mutex. Each child works on its own copy after the
// fork, so its counts start at 0.
HookCalls g_hooks;

CK_RV HookCreate(CK_VOID_PTR_PTR mutex)
{
    ++g_hooks.create;
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV HookDestroy(CK_VOID_PTR mutex)
{
    ++g_hooks.destroy;
    // The cast back to the type made in HookCreate is needed for the delete; the lock itself
    // handles the mutex only as an untyped pointer.
    delete static_cast<std::mutex*>(mutex);
    return CKR_OK;
}
// Counts failed calls too. std::mutex is not recursive, so a nested Lock passed on to this hook by
// the same thread would be an error; CCritical has to absorb the nesting.
CK_RV HookLock(CK_VOID_PTR mutex)
{
    ++g_hooks.lock;
    if (g_hooks.lockResult != CKR_OK)
        return g_hooks.lockResult;
    static_cast<std::mutex*>(mutex)->lock();
    return CKR_OK;
}
CK_RV HookUnlock(CK_VOID_PTR mutex)
{
    ++g_hooks.unlock;
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

// The application's callbacks are only taken while no lock exists, which a
// forked child of a test that holds none provides.
TEST(CriticalSetExternalMutexes, TakesAllFourCallbacksOrNone)
{
    ASSERT_EQ(0, CriticalLiveCount()) << "this test needs a process without locks";
    ChildProcess child(
        []
        {
            CK_C_INITIALIZE_ARGS partial{};
            partial.CreateMutex = HookCreate;
            partial.LockMutex = HookLock;
            // Two of the four callbacks are refused as bad arguments, while a structure with none
            // of them, or a null pointer, means the internal mutexes.
            CHILD_CHECK(CriticalSetExternalMutexes(&partial) == CKR_ARGUMENTS_BAD);
            CK_C_INITIALIZE_ARGS none{};
            CHILD_CHECK(CriticalSetExternalMutexes(&none) == CKR_OK);
            CHILD_CHECK(CriticalSetExternalMutexes(nullptr) == CKR_OK);
            {
                CCritical internal;
                CHILD_CHECK(internal.Lock() == CKR_OK && internal.Unlock() == CKR_OK);
            }
            CHILD_CHECK(g_hooks.create == 0 && g_hooks.lock == 0);

            CK_C_INITIALIZE_ARGS all{HookCreate, HookDestroy, HookLock, HookUnlock, 0, nullptr};
            CHILD_CHECK(CriticalSetExternalMutexes(&all) == CKR_OK);
            {
                CCritical lock;
                CHILD_CHECK(g_hooks.create == 1);
                CHILD_CHECK(lock.Lock() == CKR_OK && lock.Lock() == CKR_OK); // nesting stays inside
                CHILD_CHECK(g_hooks.lock == 1);
                // Going from depth 2 to 1 does not call the application; the next Unlock, from 1
                // to 0, does.
                CHILD_CHECK(lock.Unlock() == CKR_OK && g_hooks.unlock == 0);
                CHILD_CHECK(lock.Unlock() == CKR_OK && g_hooks.unlock == 1);

                // A lock function that fails leaves the lock unheld.
                g_hooks.lockResult = 0x1A0; // CKR_MUTEX_BAD
                CHILD_CHECK(lock.Lock() == 0x1A0);
                // The callback's error came back unchanged and no owner was recorded, so this
                // Unlock is refused before it reaches the hook and the count stays at 1.
                CHILD_CHECK(lock.Unlock() == CKR_GENERAL_ERROR && g_hooks.unlock == 1);
                g_hooks.lockResult = CKR_OK;

                // With a lock in existence the callbacks cannot be changed.
                CHILD_CHECK(CriticalSetExternalMutexes(&partial) == CKR_OK);
                // The answer is CKR_OK although nothing changes. Even the partial set gets it, so
                // the check for existing locks comes before the check of the arguments.
                CHILD_CHECK(CriticalSetExternalMutexes(nullptr) == CKR_OK);
            }
            // The lock was still destroyed through the application's callback, which confirms that
            // the calls above did not replace the set.
            CHILD_CHECK(g_hooks.destroy == 1);
            return 0;
        });
    EXPECT_EQ(0, child.Wait());
}

// The trace callback has no context argument, so the target vector is passed through this pointer;
// while it is null, lines are dropped.
std::vector<std::string>* g_lines = nullptr;

void CollectLine(const char* line, int32_t length)
{
    if (g_lines)
        g_lines->emplace_back(line, static_cast<size_t>(length));
}

TEST(CriticalSetExternalMutexes, RefusesOnceALockExists)
{
    ChildProcess child(
        []
        {
            std::vector<std::string> lines;
            g_lines = &lines;
            TraceSetCallback(CollectLine); // the trace builds its own lock
            CCritical existing;
            CK_C_INITIALIZE_ARGS partial{};
            partial.CreateMutex = HookCreate;
            partial.LockMutex = HookLock;
            CK_C_INITIALIZE_ARGS all{HookCreate, HookDestroy, HookLock, HookUnlock, 0, nullptr};
            for (const CK_C_INITIALIZE_ARGS* args :
                 {&partial, &all, static_cast<CK_C_INITIALIZE_ARGS*>(nullptr)})
                CHILD_CHECK(CriticalSetExternalMutexes(args) == CKR_OK);
            // One line for each refused call and no others: the lock built above must not trace
            // anything itself.
            CHILD_CHECK(lines.size() == 3);
            for (const auto& line : lines)
                CHILD_CHECK(line.find("Critical - INTERNAL ERROR, external pointers disabled") !=
                            std::string::npos);
            // A lock built after the refusals must use the internal mutex as well, which the zero
            // hook counts confirm.
            CCritical later;
            CHILD_CHECK(later.Lock() == CKR_OK && later.Unlock() == CKR_OK);
            CHILD_CHECK(g_hooks.create == 0 && g_hooks.lock == 0);
            // Detached while the vector still exists, since g_lines points to a local of this
            // function.
            TraceSetCallback(nullptr);
            return 0;
        });
    EXPECT_EQ(0, child.Wait());
}

} // namespace

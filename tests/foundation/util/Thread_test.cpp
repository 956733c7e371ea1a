/*
 * Runs real threads to check starting, polling and identifying them. The polling test holds its
 * routine in a loop through a shared Work, so that it is surely still running at the first wait,
 * then releases it and polls until the end is reported.
 */
#include "foundation/util/Thread.h"

#include "platform/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

struct Work
{
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    // Not atomic: it is written before ran is set, so a reader that has seen ran as true may read
    // it.
    void* seen = nullptr;
};

uint32_t WaitForRelease(void* parameter)
{
    auto* work = static_cast<Work*>(parameter);
    work->seen = parameter;
    work->ran = true;
    while (!work->release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
}

TEST(Thread, WaitReportsRunningUntilTheRoutineEnds)
{
    Work work;
    ThreadHandle* thread = StartThread(WaitForRelease, &work);
    ASSERT_NE(nullptr, thread);
    const auto before = Clock::now();
    EXPECT_FALSE(WaitThread(thread));
    // A poll of a running thread pauses the caller, as dialog timers expect.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(330));
    EXPECT_TRUE(work.ran);
    EXPECT_EQ(&work, work.seen);

    work.release = true;
    // At most 29 unfinished polls are accepted, roughly ten seconds at the pause measured above.
    int polls = 0;
    while (!WaitThread(thread))
        ASSERT_LT(++polls, 30);
}

TEST(Thread, NullHandleIsNotWaitedFor)
{
    // A null handle also gives false, but without the pause, hence a limit below 330 ms.
    const auto before = Clock::now();
    EXPECT_FALSE(WaitThread(nullptr));
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(nullptr, StartThread(nullptr, nullptr));
}

TEST(Thread, IdsAreTheKernelThreadIds)
{
    const uint64_t main = CurrentThreadId();
    EXPECT_EQ(static_cast<uint64_t>(gettid()), main);
    EXPECT_EQ(main, CurrentThreadId());
    std::set<uint64_t> ids{main};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated.
    std::vector<uint64_t> seen(4);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = CurrentThreadId(); });
    for (auto& t : threads)
        t.join();
    ids.insert(seen.begin(), seen.end());
    EXPECT_EQ(5u, ids.size());
    EXPECT_EQ(0u, ids.count(0));

    // A forked child's thread is a new thread with an id of its own.
    ChildProcess child(
        [main]
        {
            // An id remembered from before the fork would still equal main, which this comparison
            // catches.
            const uint64_t id = CurrentThreadId();
            return id != main && id == static_cast<uint64_t>(gettid()) ? 0 : 1;
        });
    EXPECT_EQ(0, child.Wait());
}

} // namespace

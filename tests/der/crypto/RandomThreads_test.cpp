// The random generator on several threads at once: every thread draws from
// a generator of its own, seeded from the process-wide one, so that no two
// threads share a stream, a RandomSeed on one thread makes the others
// reseed, and a thread whose generator is already gone (its thread-local
// objects being destroyed) is still served.

#include "der/crypto/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace
{
typedef std::array<uint8_t, 32> Block;

// Waits for the threads, then: no thread failed a call, and no block was
// drawn twice, within a thread or across them.
void JoinAndExpectDistinct(std::vector<std::thread>& threads, const std::vector<std::vector<Block>>& drawn,
                           const std::vector<int>& failures)
{
    for (std::thread& thread : threads)
        thread.join();
    std::set<Block> all;
    size_t count = 0;
    for (size_t t = 0; t < drawn.size(); ++t)
    {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        all.insert(drawn[t].begin(), drawn[t].end());
        count += drawn[t].size();
    }
    EXPECT_EQ(all.size(), count);
}

// Threads that start drawing at the same moment, each past its own reseed
// interval of 4096 requests, while one of them keeps seeding: every call
// succeeds and no 32-byte block comes twice, within a thread or across them.
TEST(RandomThreads, ConcurrentDrawsNeverRepeatABlock)
{
    constexpr int kThreads = 4, kDraws = 4500, kSeedEvery = 300;
    std::vector<std::vector<Block>> drawn(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                drawn[t].resize(kDraws);
                start.arrive_and_wait();
                for (int i = 0; i < kDraws; ++i)
                {
                    if (RandomGenerate(drawn[t][i].data(), 32) != CKR_OK)
                        ++failures[t];
                    if (t == 0 && i % kSeedEvery == 0 && RandomSeed(drawn[t][i].data(), 8) != CKR_OK)
                        ++failures[t];
                }
            });
    JoinAndExpectDistinct(threads, drawn, failures);
}

// Rounds in lock step: one thread seeds while the others wait, then every
// thread draws, so that each draw after the first round follows a seeding
// by another thread (or by itself) and goes through the reseed from the
// process-wide generator.
TEST(RandomThreads, EveryThreadDrawsAfterAnotherSeeds)
{
    constexpr int kThreads = 4, kRounds = 12;
    std::vector<std::vector<Block>> drawn(kThreads, std::vector<Block>(kRounds));
    std::vector<int> failures(kThreads, 0);
    std::barrier step(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int r = 0; r < kRounds; ++r)
                {
                    if (r % kThreads == t)
                    {
                        const uint8_t data[4] = {uint8_t(t), uint8_t(r), 0x5a, 0xa5};
                        // An empty seed on some rounds: system entropy only.
                        if (RandomSeed(r % 3 ? data : nullptr, r % 3 ? sizeof(data) : 0) != CKR_OK)
                            ++failures[t];
                    }
                    step.arrive_and_wait();
                    if (RandomGenerate(drawn[t][r].data(), 32) != CKR_OK)
                        ++failures[t];
                    step.arrive_and_wait();
                }
            });
    JoinAndExpectDistinct(threads, drawn, failures);
}

// A thread-local object made before the thread's first request is destroyed
// after the thread's generator: its destructor's requests still get fresh
// bytes.
struct LateDrawer
{
    Block* out = nullptr;
    CK_RV* generated = nullptr;
    CK_RV* seeded = nullptr;
    ~LateDrawer()
    {
        if (!out)
            return;
        *seeded = RandomSeed(nullptr, 0);
        *generated = RandomGenerate(out->data(), 32);
    }
};
thread_local LateDrawer t_lateDrawer;

TEST(RandomThreads, RequestsAfterTheThreadsGeneratorIsGone)
{
    Block early, late;
    late.fill(0xa5);
    CK_RV earlyRv = CKR_GENERAL_ERROR, lateRv = CKR_GENERAL_ERROR, seedRv = CKR_GENERAL_ERROR;
    std::thread(
        [&]
        {
            t_lateDrawer.out = &late;
            t_lateDrawer.generated = &lateRv;
            t_lateDrawer.seeded = &seedRv;
            earlyRv = RandomGenerate(early.data(), 32);
        })
        .join();
    EXPECT_EQ(earlyRv, CKR_OK);
    EXPECT_EQ(seedRv, CKR_OK);
    ASSERT_EQ(lateRv, CKR_OK);
    Block untouched;
    untouched.fill(0xa5);
    EXPECT_NE(late, untouched);
    EXPECT_NE(late, early);
}
} // namespace

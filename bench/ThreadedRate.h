// Throughput of an operation run by several threads at once, for the module
// benches that compare ours with a peer (or with itself under load): the
// paired slices of PairedRate.h with a number of threads per side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "bench/PairedRate.h"

// Operations per second of op(thread) run by `threads` threads together
// over about `seconds`.
inline double ThreadsRate(const std::function<void(int)>& op, int threads, double seconds)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                size_t done = 0;
                while (!stop.load(std::memory_order_relaxed))
                {
                    op(t);
                    ++done;
                }
                count += done;
            });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(count) / elapsed;
}

// Ours against theirs, each run by `threads` threads, in alternating slices.
inline Comparison CompareInThreads(const std::function<void(int)>& ours,
                                   const std::function<void(int)>& theirs, int threads)
{
    ours(0);
    theirs(0);
    return CompareSlices([&](bool mine, double seconds)
                         { return ThreadsRate(mine ? ours : theirs, threads, seconds); });
}

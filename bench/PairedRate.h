// Paired throughput measurement shared by the benchmarks that compare our
// code with OpenSSL's: short slices of the two alternate, so that a change in
// the machine's load hits both alike, and the median of the paired ratios is
// reported.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// Seconds that one comparison takes in all (set from the command line).
inline double g_seconds = 2.0;

// Operations per second of op over about `seconds`.
inline double Rate(const std::function<void()>& op, double seconds)
{
    using Clock = std::chrono::steady_clock;
    size_t count = 0;
    size_t batch = 1;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds)
    {
        for (size_t i = 0; i < batch; ++i)
            op();
        count += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed < seconds / 10)
            batch *= 2;
    }
    return (double)count / elapsed;
}

struct Comparison
{
    double ours;   // best slice
    double theirs; // best slice
    double ratio;  // median of the paired slices
};

// The paired slices of one comparison: rate(ours, seconds) gives the rate
// of our side (true) or theirs (false) over one slice.
template <typename SliceRate> Comparison CompareSlices(SliceRate&& rate)
{
    constexpr int kSlices = 9;
    const double slice = g_seconds / (2 * kSlices);
    std::vector<double> ratios;
    Comparison c{0, 0, 0};
    for (int i = 0; i < kSlices; ++i)
    {
        const double a = rate(true, slice);
        const double b = rate(false, slice);
        c.ours = std::max(c.ours, a);
        c.theirs = std::max(c.theirs, b);
        ratios.push_back(a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    c.ratio = ratios[kSlices / 2];
    return c;
}

// Each side once to warm up, then the paired slices.
inline Comparison Compare(const std::function<void()>& ours, const std::function<void()>& theirs)
{
    ours();
    theirs();
    return CompareSlices([&](bool mine, double seconds) { return Rate(mine ? ours : theirs, seconds); });
}

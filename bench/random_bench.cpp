// Speed of the process-wide random generator against OpenSSL's RAND_bytes
// in the same run: requests of 32 bytes (an ECDSA nonce or a P-256 private
// key), 48 bytes (P-384) and 4096 bytes, each at 1 and at 4 threads (the
// rate is the sum over the threads).  Prints requests per second and the
// ratio ours / OpenSSL (above 1 is faster): the median over alternating
// slices of the two, and the best rate of each.
//
//   random_bench [seconds per comparison, default 2]

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "der/crypto/Random.h"

#include "bench/ThreadedRate.h"

namespace
{
constexpr int kMaxThreads = 4;
std::atomic<int> g_failures{0};

void Row(size_t length)
{
    std::vector<std::vector<uint8_t>> ours(kMaxThreads, std::vector<uint8_t>(length));
    std::vector<std::vector<uint8_t>> theirs(kMaxThreads, std::vector<uint8_t>(length));
    const auto mine = [&](int t)
    {
        if (RandomGenerate(ours[t].data(), static_cast<int64_t>(length)) != CKR_OK)
            ++g_failures;
    };
    const auto openssl = [&](int t)
    {
        if (RAND_bytes(theirs[t].data(), static_cast<int>(length)) != 1)
            ++g_failures;
    };
    for (int threads : {1, kMaxThreads})
    {
        const Comparison c = CompareInThreads(mine, openssl, threads);
        char name[64];
        snprintf(name, sizeof(name), "random %zu bytes, %d thread%s", length, threads,
                 threads == 1 ? "" : "s");
        printf("%-32s ours %11.1f/s  OpenSSL %11.1f/s  ratio %.2f\n", name, c.ours, c.theirs, c.ratio);
        fflush(stdout);
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && atof(argv[1]) > 0)
        g_seconds = atof(argv[1]);
    for (size_t length : {size_t(32), size_t(48), size_t(4096)})
        Row(length);
    if (g_failures)
        printf("%d requests failed\n", g_failures.load());
    return g_failures ? 1 : 0;
}

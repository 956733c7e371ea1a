// The curve contexts and base-point tables are built on first use, once per
// process: threads that all start on the same curves at once get correct
// signatures.  A program of its own, so that the first use really is
// concurrent.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccOracle.h"

using namespace ecc_oracle;

// The workers only record signatures; the OpenSSL check runs on the main thread after every join,
// when no thread writes the vector any more and a failed ASSERT can still end the test.
TEST(EccThreads, ConcurrentFirstUseSignsCorrectly)
{
    struct Job
    {
        const char* name;
        int nid;
    } jobs[] = {{"secp256r1", NID_X9_62_prime256v1}, {"secp384r1", NID_secp384r1}};
    struct Work
    {
        Curve curve;
        Key key;
        Bytes d, hash;
        size_t bytes;
    };
    std::vector<Work> work;
    for (const Job& j : jobs)
    {
        Work w{Curve(EccCurveFromName(j.name)), TestKey(j.nid), {}, {}, 0};
        ASSERT_TRUE(w.curve);
        w.bytes = w.curve->bytes;
        w.d = BnToBytes(EC_KEY_get0_private_key(w.key.get()), w.bytes);
        w.hash = RandomBytes(w.bytes);
        work.push_back(std::move(w));
    }
    constexpr int kThreads = 6, kRounds = 3;
    // One slot per thread and round, sized before any thread starts. Thread 2 in round 1 writes
    // slot 2 * 3 + 1 = 7, so no two threads share an element and no lock is needed.
    std::vector<Bytes> signatures(kThreads * kRounds);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ++ready;
                // Nobody signs until all six have counted in, which makes the first calls overlap.
                while (ready < kThreads)
                    std::this_thread::yield();
                for (int r = 0; r < kRounds; ++r)
                {
                    // In round 0 the even threads take secp256r1 and the odd ones secp384r1, three
                    // on each.
                    const Work& w = work[(t + r) % work.size()];
                    Bytes s(2 * w.bytes);
                    // A failed signing leaves the slot empty, which the size check below reports.
                    if (EcdsaSign(s.data(), w.d.data(), nullptr, w.hash.data(), w.hash.size(), w.curve.get()))
                        signatures[t * kRounds + r] = s;
                }
            });
    }
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
    {
        for (int r = 0; r < kRounds; ++r)
        {
            const Work& w = work[(t + r) % work.size()];
            const Bytes& s = signatures[t * kRounds + r];
            ASSERT_EQ(s.size(), 2 * w.bytes) << t << " " << r;
            Sig sig(ECDSA_SIG_new());
            // ECDSA_SIG_set0 takes ownership of r and s, hence release().
            ECDSA_SIG_set0(sig.get(), BnFromBytes(s.data(), w.bytes).release(),
                           BnFromBytes(s.data() + w.bytes, w.bytes).release());
            EXPECT_EQ(ECDSA_do_verify(w.hash.data(), static_cast<int>(w.hash.size()), sig.get(), w.key.get()),
                      1)
                << t << " " << r;
        }
    }
}

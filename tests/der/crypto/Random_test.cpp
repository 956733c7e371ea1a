// The random generator: its HMAC_DRBG core against OpenSSL's HMAC-DRBG fed
// with the same entropy, and the process-wide generator's behaviour: exact
// lengths, distinct streams in forked children (the threads' own streams
// are in RandomThreads_test.cpp).
#include "der/crypto/CHmacDrbg.h"
#include "der/crypto/OpenSslOracle.h"
#include "der/crypto/Random.h"
#include "platform/CryptoApi.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
Bytes Counting(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + 3 * i);
    return b;
}

// OpenSSL's HMAC-DRBG asks its parent for 32 bytes of entropy and 16 of
// nonce at 256-bit strength; both sides get the same bytes.  Every case has
// a personalization string, since OpenSSL puts a text of its own in place
// of an empty one.
TEST(HmacDrbg, MatchesOpenSsl)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    const Bytes entropy = Counting(0x10, 32), nonce = Counting(0x80, 16), reseed = Counting(0x33, 32);
    const struct
    {
        Bytes personal, reseed, additional;
        size_t length;
    } cases[] = {
        {Counting(1, 1), {}, {}, 64},
        {Counting(1, 20), {}, {}, 100},
        {Counting(5, 32), reseed, {}, 32},
        {Counting(7, 9), {}, Counting(9, 40), 33},
        {Counting(7, 9), reseed, Counting(9, 40), 77},
    };
    for (const auto& c : cases)
    {
        const Bytes expected = oracle.HmacDrbg(entropy, nonce, c.personal, c.reseed, c.additional, c.length);
        ASSERT_EQ(expected.size(), c.length) << "OpenSSL's HMAC-DRBG could not be driven";
        CHmacDrbg drbg;
        drbg.Instantiate(entropy.data(), entropy.size(), nonce.data(), nonce.size(), c.personal.data(),
                         c.personal.size());
        if (!c.reseed.empty())
            drbg.Reseed(c.reseed.data(), c.reseed.size(), nullptr, 0);
        Bytes out(c.length);
        ASSERT_TRUE(drbg.Generate(out.data(), out.size(), c.additional.data(), c.additional.size()));
        EXPECT_EQ(ToHex(out), ToHex(expected)) << "personal " << c.personal.size() << " reseed "
                                               << c.reseed.size() << " additional " << c.additional.size();
    }
}

TEST(HmacDrbg, RefusesWithoutStateOrOverLimit)
{
    CHmacDrbg drbg;
    uint8_t out[8] = {};
    EXPECT_FALSE(drbg.Generate(out, sizeof(out)));
    const Bytes seed(48, 1);
    drbg.Instantiate(seed.data(), 32, seed.data() + 32, 16, nullptr, 0);
    Bytes big(CHmacDrbg::kMaxRequest + 1);
    EXPECT_FALSE(drbg.Generate(big.data(), big.size()));
    EXPECT_TRUE(drbg.Generate(big.data(), CHmacDrbg::kMaxRequest));
}

TEST(Random, WritesExactlyTheLengthAsked)
{
    uint8_t buffer[14];
    std::fill(buffer, buffer + sizeof(buffer), 0xa5);
    EXPECT_EQ(RandomGenerate(buffer, 13), CKR_OK);
    EXPECT_EQ(buffer[13], 0xa5);
    // 13 bytes all still 0xa5 has a chance of 2^-104.
    EXPECT_NE(std::count(buffer, buffer + 13, 0xa5), 13);

    std::fill(buffer, buffer + sizeof(buffer), 0xa5);
    EXPECT_EQ(RandomGenerate(buffer, 0), CKR_OK);
    EXPECT_EQ(RandomGenerate(buffer, -5), CKR_OK);
    EXPECT_EQ(std::count(buffer, buffer + sizeof(buffer), 0xa5), 14);
}

TEST(Random, SuccessiveCallsAndSeedingGiveNewBytes)
{
    std::set<Bytes> seen;
    for (int i = 0; i < 20; ++i)
    {
        Bytes b(16);
        ASSERT_EQ(RandomGenerate(b.data(), 16), CKR_OK);
        EXPECT_TRUE(seen.insert(b).second);
        const uint8_t seed[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(RandomSeed(i % 2 ? seed : nullptr, i % 2 ? 5 : 0), CKR_OK);
    }
    EXPECT_EQ(RandomInitialize(), CKR_OK);
    // A request longer than one DRBG call.
    Bytes big(3 * CHmacDrbg::kMaxRequest + 5);
    ASSERT_EQ(RandomGenerate(big.data(), static_cast<int64_t>(big.size())), CKR_OK);
    EXPECT_NE(Bytes(big.begin(), big.begin() + 64), Bytes(big.end() - 64, big.end()));
}

// A block of 32 bytes drawn on a new thread, which ends before the call
// returns.
Bytes DrawOnNewThread()
{
    Bytes bytes(32);
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread([&] { rv = RandomGenerate(bytes.data(), 32); }).join();
    return rv == CKR_OK ? bytes : Bytes();
}

// Children forked at the same moment from a parent whose generators are
// already running (its own thread's and another's) each get their own
// stream, on the thread that forked and on a new thread, and none repeats
// the parent's next output on either.
TEST(Random, ForkedChildrenDoNotShareTheStream)
{
    Bytes warm(8);
    ASSERT_EQ(RandomGenerate(warm.data(), 8), CKR_OK);
    ASSERT_EQ(DrawOnNewThread().size(), 32u);
    constexpr int kChildren = 4;
    int pipes[kChildren][2];
    pid_t pids[kChildren];
    for (int i = 0; i < kChildren; ++i)
    {
        ASSERT_EQ(pipe(pipes[i]), 0);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0)
        {
            Bytes bytes(32);
            bool ok = RandomGenerate(bytes.data(), 32) == CKR_OK;
            const Bytes threaded = DrawOnNewThread();
            ok = ok && threaded.size() == 32;
            bytes.insert(bytes.end(), threaded.begin(), threaded.end());
            ok = ok && write(pipes[i][1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            _exit(ok ? 0 : 1);
        }
        close(pipes[i][1]);
    }
    std::set<Bytes> streams;
    Bytes parent(32);
    ASSERT_EQ(RandomGenerate(parent.data(), 32), CKR_OK);
    streams.insert(parent);
    const Bytes parentThreaded = DrawOnNewThread();
    ASSERT_EQ(parentThreaded.size(), 32u);
    EXPECT_TRUE(streams.insert(parentThreaded).second);
    for (int i = 0; i < kChildren; ++i)
    {
        Bytes child(64);
        EXPECT_EQ(read(pipes[i][0], child.data(), child.size()), 64);
        close(pipes[i][0]);
        int status = 0;
        EXPECT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(streams.insert(Bytes(child.begin(), child.begin() + 32)).second)
            << "child " << i << " repeated another stream on the thread that forked";
        EXPECT_TRUE(streams.insert(Bytes(child.begin() + 32, child.end())).second)
            << "child " << i << " repeated another stream on a new thread";
    }
}

// A child made by the fork system call itself runs no fork handlers: the
// generator still sees the new process (by its process id) and reseeds, so
// that the child's next bytes are not the parent's next bytes.
TEST(Random, ChildWithoutForkHandlersReseeds)
{
    Bytes warm(8);
    ASSERT_EQ(RandomGenerate(warm.data(), 8), CKR_OK);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = static_cast<pid_t>(syscall(SYS_fork));
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // No allocation in this child: the C library's state was copied
        // without its fork handlers.
        uint8_t bytes[32];
        const bool ok = RandomGenerate(bytes, sizeof(bytes)) == CKR_OK &&
                        write(fds[1], bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Bytes parent(32), child(32);
    ASSERT_EQ(RandomGenerate(parent.data(), 32), CKR_OK);
    EXPECT_EQ(read(fds[0], child.data(), child.size()), 32);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ToHex(child), ToHex(parent));
}
} // namespace

TEST(Random, SystemProviderOpensAVerifyContext)
{
    uintptr_t provider = 0;
    ASSERT_TRUE(RandomAcquireProvider(&provider));
    uint8_t bytes[16] = {};
    EXPECT_TRUE(CryptGenRandom(provider, sizeof(bytes), bytes));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

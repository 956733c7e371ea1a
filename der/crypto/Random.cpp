#include "der/crypto/Random.h"

#include "platform/CryptoApi.h"

#include "der/crypto/CHmacDrbg.h"
#include "foundation/util/SecureWipe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Bytes taken from the system for each (re)seeding of the primary: twice
// the 128-bit security strength asked of SHA-256 HMAC_DRBG, plus a nonce at
// the start.  A thread's generator takes as much from the primary.
constexpr size_t kEntropyBytes = 32;
constexpr size_t kNonceBytes = 16;
// A generator reseeds (the primary from the system, a thread's generator
// from the primary) after this many requests or bytes.
constexpr uint64_t kReseedRequests = 4096;
constexpr uint64_t kReseedBytes = 1u << 20;

// The primary generator and its bookkeeping, only under g_lock.
std::mutex g_lock;
CHmacDrbg g_primary;
uint64_t g_primaryGeneration = 0;
pid_t g_primaryPid = 0;
uint64_t g_primaryBytes = 0;
bool g_forkHandlers = false;

// Read without the lock by every request, written rarely (under the lock):
// on a line of their own, away from the lock's.
struct alignas(64) Stamps
{
    // Bumped in a child after fork: a generator seeded under an older value
    // is a copy of the parent's.
    std::atomic<uint64_t> generation{0};
    // Bumped by every RandomSeed: a generator seeded under an older value
    // has not taken in the caller's data.
    std::atomic<uint64_t> epoch{0};
};
Stamps g_stamps;

// One thread's generator, seeded from the primary under the stamps of that
// moment.  The DRBG's destructor wipes K and V when the thread ends.
struct ThreadGenerator
{
    ~ThreadGenerator();
    CHmacDrbg drbg;
    uint64_t generation = 0;
    uint64_t epoch = 0;
    pid_t pid = 0;
    uint64_t bytes = 0;
};
thread_local ThreadGenerator t_generator;
// Set once the thread's generator is destroyed (the thread is ending, or
// the process exits on this thread): later requests of the thread, say
// from other thread-local destructors, are served by the primary.  Plain
// data, so it outlives every thread-local object of the thread.
thread_local bool t_generatorGone = false;

ThreadGenerator::~ThreadGenerator()
{
    t_generatorGone = true;
}

// Process id, thread id and time only separate instances; the seed carries
// all the entropy.
struct Personalization
{
    uint64_t pid;
    uint64_t tid;
    uint64_t nanoseconds;
};

Personalization Personal()
{
    return {static_cast<uint64_t>(getpid()), static_cast<uint64_t>(syscall(SYS_gettid)),
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
}

bool ReadDevUrandom(uint8_t* out, size_t length)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = read(fd, out + done, length - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(fd);
    return done == length;
}

// The operating system's generator; blocks only until the kernel's pool
// has been initialised once after boot.
bool ReadSystemRandom(uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == ENOSYS)
            return ReadDevUrandom(out + done, length - done);
        else
            return false;
    }
    return true;
}

// Fork safety: the lock is held across fork, so that the child never finds
// it taken by a thread that does not exist there.  The child's new
// generation makes the primary reseed from the system and every thread's
// generator (in the child only the forking thread's exists) reseed from it
// before its next output.
void ForkPrepare()
{
    g_lock.lock();
}
void ForkParent()
{
    g_lock.unlock();
}
void ForkChild()
{
    g_stamps.generation.fetch_add(1, std::memory_order_release);
    g_lock.unlock();
}

// With the lock held.
void PrimarySeededLocked()
{
    g_primaryGeneration = g_stamps.generation.load(std::memory_order_relaxed);
    g_primaryPid = getpid();
    g_primaryBytes = 0;
}

bool InstantiatePrimaryLocked()
{
    if (!g_forkHandlers)
        g_forkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
    uint8_t seed[kEntropyBytes + kNonceBytes];
    if (!ReadSystemRandom(seed, sizeof(seed)))
        return false;
    const Personalization personal = Personal();
    g_primary.Instantiate(seed, kEntropyBytes, seed + kEntropyBytes, kNonceBytes,
                          reinterpret_cast<const uint8_t*>(&personal), sizeof(personal));
    SecureWipe(seed, sizeof(seed));
    PrimarySeededLocked();
    return true;
}

bool ReseedPrimaryLocked(const uint8_t* data, size_t length)
{
    uint8_t entropy[kEntropyBytes];
    if (!ReadSystemRandom(entropy, sizeof(entropy)))
        return false;
    g_primary.Reseed(entropy, sizeof(entropy), data, length);
    SecureWipe(entropy, sizeof(entropy));
    PrimarySeededLocked();
    return true;
}

// Fills length bytes (at most CHmacDrbg::kMaxRequest) from the primary,
// instantiating it first, or reseeding it when this is a new process or its
// interval has run out.
bool DrawPrimaryLocked(uint8_t* out, size_t length)
{
    if (!g_primary.Instantiated())
    {
        if (!InstantiatePrimaryLocked())
            return false;
    }
    else if (g_primaryGeneration != g_stamps.generation.load(std::memory_order_relaxed) ||
             g_primaryPid != getpid() || g_primary.ReseedCounter() > kReseedRequests ||
             g_primaryBytes > kReseedBytes)
    {
        if (!ReseedPrimaryLocked(nullptr, 0))
            return false;
    }
    if (!g_primary.Generate(out, length))
        return false;
    g_primaryBytes += length;
    return true;
}

// Seed material for a thread's generator, drawn from the primary, and the
// stamps it was drawn under; wiped with the object.
struct ThreadSeed
{
    ~ThreadSeed() { SecureWipe(bytes, sizeof(bytes)); }
    uint8_t bytes[kEntropyBytes + kNonceBytes];
    uint64_t generation = 0;
    uint64_t epoch = 0;
};

// With the lock held.  The stamps are read under the lock that their
// writers hold, so the seed has taken in every RandomSeed of its epoch.
bool DrawThreadSeedLocked(ThreadSeed& seed)
{
    if (!DrawPrimaryLocked(seed.bytes, sizeof(seed.bytes)))
        return false;
    seed.generation = g_stamps.generation.load(std::memory_order_relaxed);
    seed.epoch = g_stamps.epoch.load(std::memory_order_relaxed);
    return true;
}

// Instantiates the thread's generator from the seed on first use, reseeds
// it after that.
void ApplyThreadSeed(ThreadGenerator& generator, const ThreadSeed& seed)
{
    const Personalization personal = Personal();
    const uint8_t* extra = reinterpret_cast<const uint8_t*>(&personal);
    if (generator.drbg.Instantiated())
        generator.drbg.Reseed(seed.bytes, kEntropyBytes, extra, sizeof(personal));
    else
        generator.drbg.Instantiate(seed.bytes, kEntropyBytes, seed.bytes + kEntropyBytes, kNonceBytes, extra,
                                   sizeof(personal));
    generator.generation = seed.generation;
    generator.epoch = seed.epoch;
    generator.pid = static_cast<pid_t>(personal.pid);
    generator.bytes = 0;
}

// Ready to generate without the lock: seeded, and reseeded from the primary
// when this is a new process, RandomSeed was called since, or the interval
// has run out.
bool ThreadReady(ThreadGenerator& generator)
{
    if (generator.drbg.Instantiated() &&
        generator.generation == g_stamps.generation.load(std::memory_order_acquire) &&
        generator.epoch == g_stamps.epoch.load(std::memory_order_acquire) && generator.pid == getpid() &&
        generator.drbg.ReseedCounter() <= kReseedRequests && generator.bytes <= kReseedBytes)
        return true;
    ThreadSeed seed;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!DrawThreadSeedLocked(seed))
            return false;
    }
    ApplyThreadSeed(generator, seed);
    return true;
}

// Requests of a thread whose generator is gone, from the primary.
CK_RV GenerateFromPrimary(uint8_t* out, size_t length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    while (length)
    {
        const size_t take = length < CHmacDrbg::kMaxRequest ? length : CHmacDrbg::kMaxRequest;
        if (!DrawPrimaryLocked(out, take))
            return CKR_FUNCTION_FAILED;
        out += take;
        length -= take;
    }
    return CKR_OK;
}
} // namespace

CK_RV RandomInitialize()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_primary.Instantiated())
        return CKR_OK;
    return InstantiatePrimaryLocked() ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV RandomGenerate(uint8_t* out, int64_t length)
{
    if (length <= 0 || !out)
        return CKR_OK;
    if (t_generatorGone)
        return GenerateFromPrimary(out, static_cast<size_t>(length));
    ThreadGenerator& generator = t_generator;
    size_t remaining = static_cast<size_t>(length);
    while (remaining)
    {
        if (!ThreadReady(generator))
            return CKR_FUNCTION_FAILED;
        const size_t take = remaining < CHmacDrbg::kMaxRequest ? remaining : CHmacDrbg::kMaxRequest;
        if (!generator.drbg.Generate(out, take))
            return CKR_FUNCTION_FAILED;
        out += take;
        remaining -= take;
        generator.bytes += take;
    }
    return CKR_OK;
}

CK_RV RandomSeed(const uint8_t* data, int64_t length)
{
    const size_t n = data && length > 0 ? static_cast<size_t>(length) : 0;
    ThreadSeed seed;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_primary.Instantiated() && !InstantiatePrimaryLocked())
            return CKR_FUNCTION_FAILED;
        if (!ReseedPrimaryLocked(data, n))
            return CKR_FUNCTION_FAILED;
        // Every other thread's generator reseeds before its next output.
        g_stamps.epoch.fetch_add(1, std::memory_order_release);
        if (t_generatorGone)
            return CKR_OK;
        // This thread's at once, so that its next output has the data.
        if (!DrawThreadSeedLocked(seed))
            return CKR_FUNCTION_FAILED;
    }
    ApplyThreadSeed(t_generator, seed);
    return CKR_OK;
}

bool RandomAcquireProvider(uintptr_t* provider)
{
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        !CryptAcquireContextA(&handle, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    if (provider)
        *provider = handle;
    else
        CryptReleaseContext(handle, 0);
    return true;
}

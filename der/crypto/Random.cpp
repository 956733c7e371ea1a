#include "der/crypto/Random.h"

#include "platform/CryptoApi.h"

#include "der/crypto/CHmacDrbg.h"
#include "foundation/util/SecureWipe.h"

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
// Bytes taken from the system for each (re)seeding: twice the 128-bit
// security strength asked of SHA-256 HMAC_DRBG, plus a nonce at the start.
constexpr size_t kEntropyBytes = 32;
constexpr size_t kNonceBytes = 16;
// Reseed from the system after this many requests or bytes.
constexpr uint64_t kReseedRequests = 4096;
constexpr uint64_t kReseedBytes = 1u << 20;

std::mutex g_lock;
CHmacDrbg g_drbg;
pid_t g_pid = 0;
uint64_t g_bytesSinceSeed = 0;
bool g_forked = false;
bool g_forkHandlers = false;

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
// it taken by a thread that does not exist there, and the child reseeds
// before its first output.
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
    g_forked = true;
    g_lock.unlock();
}

// With the lock held.
bool InstantiateLocked()
{
    if (!g_forkHandlers)
        g_forkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
    uint8_t seed[kEntropyBytes + kNonceBytes];
    if (!ReadSystemRandom(seed, sizeof(seed)))
        return false;
    // Process id, thread id and time only separate instances; the seed
    // carries all the entropy.
    struct
    {
        uint64_t pid;
        uint64_t tid;
        uint64_t nanoseconds;
    } personal = {static_cast<uint64_t>(getpid()), static_cast<uint64_t>(syscall(SYS_gettid)),
                  static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    g_drbg.Instantiate(seed, kEntropyBytes, seed + kEntropyBytes, kNonceBytes,
                       reinterpret_cast<const uint8_t*>(&personal), sizeof(personal));
    SecureWipe(seed, sizeof(seed));
    g_pid = getpid();
    g_bytesSinceSeed = 0;
    g_forked = false;
    return true;
}

bool ReseedLocked(const uint8_t* data, size_t length)
{
    uint8_t entropy[kEntropyBytes];
    if (!ReadSystemRandom(entropy, sizeof(entropy)))
        return false;
    g_drbg.Reseed(entropy, sizeof(entropy), data, length);
    SecureWipe(entropy, sizeof(entropy));
    g_pid = getpid();
    g_bytesSinceSeed = 0;
    g_forked = false;
    return true;
}

// Ready to generate: instantiated, and reseeded when this is a new process
// or the interval has run out.
bool ReadyLocked()
{
    if (!g_drbg.Instantiated())
        return InstantiateLocked();
    if (g_forked || g_pid != getpid() || g_drbg.ReseedCounter() > kReseedRequests ||
        g_bytesSinceSeed > kReseedBytes)
        return ReseedLocked(nullptr, 0);
    return true;
}
} // namespace

CK_RV RandomInitialize()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_drbg.Instantiated())
        return CKR_OK;
    return InstantiateLocked() ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV RandomGenerate(uint8_t* out, int64_t length)
{
    if (length <= 0 || !out)
        return CKR_OK;
    std::lock_guard<std::mutex> guard(g_lock);
    size_t remaining = static_cast<size_t>(length);
    while (remaining)
    {
        if (!ReadyLocked())
            return CKR_FUNCTION_FAILED;
        const size_t take = remaining < CHmacDrbg::kMaxRequest ? remaining : CHmacDrbg::kMaxRequest;
        if (!g_drbg.Generate(out, take))
            return CKR_FUNCTION_FAILED;
        out += take;
        remaining -= take;
        g_bytesSinceSeed += take;
    }
    return CKR_OK;
}

CK_RV RandomSeed(const uint8_t* data, int64_t length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_drbg.Instantiated() && !InstantiateLocked())
        return CKR_FUNCTION_FAILED;
    const size_t n = data && length > 0 ? static_cast<size_t>(length) : 0;
    return ReseedLocked(data, n) ? CKR_OK : CKR_FUNCTION_FAILED;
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

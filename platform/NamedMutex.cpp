// Named mutexes over POSIX shared memory; see NamedMutex.h.
//
// Creation: every opener opens (or creates) the object and then takes an
// flock on it.  Under that flock the first opener sizes the object and
// initialises the mutex, and marks it ready; later openers find it ready and
// only map it.  An opener that dies while initialising releases the flock with
// its descriptors, and the next opener, finding the object not ready,
// initialises it again - nobody can have used a mutex that was never marked
// ready.
//
// The objects are never unlinked by the processes that use them: a Windows
// named mutex vanishes with its last handle, but here no process can tell
// whether another is about to open the name, and unlinking under it would
// split one lock into two.  They are small and there are few names.
#include "platform/NamedMutex.h"

#include "platform/NamedObjectFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kMagic = 0x554D5458; // "UMTX", layout version 1
constexpr uint32_t kReady = 1;

struct SharedBlock
{
    uint32_t magic;
    std::atomic<uint32_t> ready;
    pthread_mutex_t mutex;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the ready flag is shared between processes");

bool InitialiseMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

bool LockCreation(int fd, int operation)
{
    while (flock(fd, operation) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Maps the object and makes sure its mutex is initialised; runs under the
// creation flock.
SharedBlock* MapBlock(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return nullptr;
    if (info.st_size < static_cast<off_t>(sizeof(SharedBlock)) && ftruncate(fd, sizeof(SharedBlock)) != 0)
        return nullptr;
    void* address = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    auto* block = static_cast<SharedBlock*>(address);
    if (block->ready.load(std::memory_order_acquire) == kReady)
    {
        if (block->magic == kMagic)
            return block;
        errno = EPROTO;
    }
    else if (InitialiseMutex(&block->mutex))
    {
        block->magic = kMagic;
        block->ready.store(kReady, std::memory_order_release);
        return block;
    }
    munmap(address, sizeof(SharedBlock));
    return nullptr;
}

} // namespace

struct NamedMutex
{
    SharedBlock* block = nullptr;
    // Levels held through this handle; changed only by the holding thread.
    std::atomic<int64_t> held{0};
};

bool NamedMutexObjectName(const char* name, char* out, size_t size)
{
    return NamedObjectFileName("mutex", name, out, size);
}

NamedMutex* NamedMutexOpen(const char* name)
{
    char object[NAME_MAX + 2];
    if (!NamedMutexObjectName(name, object, sizeof(object)))
    {
        errno = EINVAL;
        return nullptr;
    }
    auto* mutex = new (std::nothrow) NamedMutex;
    if (!mutex)
    {
        errno = ENOMEM;
        return nullptr;
    }
    const int fd = shm_open(object, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        if (NamedObjectCheckOwnership(fd) && LockCreation(fd, LOCK_EX))
        {
            mutex->block = MapBlock(fd);
            const int saved = errno;
            LockCreation(fd, LOCK_UN);
            errno = saved;
        }
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    if (!mutex->block)
    {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

NamedMutexWaitResult NamedMutexWait(NamedMutex* mutex)
{
    if (!mutex)
        return NamedMutexWaitResult::Failed;
    int rc;
    while ((rc = pthread_mutex_lock(&mutex->block->mutex)) == EINTR)
    {
    }
    if (rc == 0)
    {
        mutex->held.fetch_add(1, std::memory_order_relaxed);
        return NamedMutexWaitResult::Acquired;
    }
    if (rc == EOWNERDEAD)
    {
        // The holder died; whatever it guarded may be half-done, which the
        // caller learns from the result.  The mutex itself is usable again.
        pthread_mutex_consistent(&mutex->block->mutex);
        mutex->held.fetch_add(1, std::memory_order_relaxed);
        return NamedMutexWaitResult::Abandoned;
    }
    return NamedMutexWaitResult::Failed;
}

NamedMutexWaitResult NamedMutexWaitTimed(NamedMutex* mutex, uint32_t timeoutMs)
{
    if (!mutex)
        return NamedMutexWaitResult::Failed;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = pthread_mutex_clocklock(&mutex->block->mutex, CLOCK_MONOTONIC, &deadline)) == EINTR)
    {
    }
    if (rc == 0)
    {
        mutex->held.fetch_add(1, std::memory_order_relaxed);
        return NamedMutexWaitResult::Acquired;
    }
    if (rc == EOWNERDEAD)
    {
        pthread_mutex_consistent(&mutex->block->mutex);
        mutex->held.fetch_add(1, std::memory_order_relaxed);
        return NamedMutexWaitResult::Abandoned;
    }
    return NamedMutexWaitResult::Failed;
}

bool NamedMutexRelease(NamedMutex* mutex)
{
    if (!mutex)
        return false;
    if (pthread_mutex_unlock(&mutex->block->mutex) != 0)
        return false;
    mutex->held.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void NamedMutexClose(NamedMutex* mutex)
{
    if (!mutex)
        return;
    // A mutex still held through this handle stays mapped: the thread's list
    // of held robust mutexes points into the mapping, and the kernel walks it
    // when the thread ends to hand the mutex on as abandoned, as Windows does
    // for a mutex whose owner ends.
    if (mutex->held.load(std::memory_order_relaxed) == 0)
        munmap(mutex->block, sizeof(SharedBlock));
    delete mutex;
}

pthread_mutex_t* NamedMutexNative(NamedMutex* mutex)
{
    return mutex ? &mutex->block->mutex : nullptr;
}

bool NamedMutexRemove(const char* name)
{
    char object[NAME_MAX + 2];
    if (!NamedMutexObjectName(name, object, sizeof(object)))
        return false;
    return shm_unlink(object) == 0;
}

// Named mutexes in files of the user's object folder; see NamedMutex.h.
//
// Creation: an opener goes through the object-file layer, under whose opener
// lock the first handle sizes the object and initialises the mutex; later
// openers find it in use and only map it.  An opener that dies while
// initialising leaves no handle behind, so the next one initialises it
// again - nobody can have used a mutex whose object had no handle.
//
// As a Windows named mutex vanishes with its last handle, the object's name
// goes with its last handle; a handle closed while its mutex is held stays
// open until the process ends (see NamedMutexClose).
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

#if defined(__SANITIZE_THREAD__)
#define UVN_TELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UVN_TELL_TSAN 1
#endif
#endif
#ifdef UVN_TELL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace
{

constexpr uint32_t kMagic = 0x554D5458; // "UMTX", layout version 1

struct SharedBlock
{
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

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

// Maps the object and, for a fresh one, initialises its mutex; runs under
// the opener lock.
SharedBlock* MapBlock(int fd, bool fresh)
{
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedBlock)) != 0))
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return nullptr;
    if (info.st_size < static_cast<off_t>(sizeof(SharedBlock)))
    {
        errno = EPROTO;
        return nullptr;
    }
    void* address = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    auto* block = static_cast<SharedBlock*>(address);
    if (fresh ? InitialiseMutex(&block->mutex) : block->magic == kMagic)
    {
        block->magic = kMagic;
        return block;
    }
    munmap(address, sizeof(SharedBlock));
    errno = EPROTO;
    return nullptr;
}

} // namespace

struct NamedMutex
{
    NamedObjectFile file;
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
    auto* mutex = new (std::nothrow) NamedMutex;
    if (!mutex)
    {
        errno = ENOMEM;
        return nullptr;
    }
    const NamedObjectOpenResult opened = NamedObjectFileOpen("mutex", name, true, &mutex->file);
    if (opened != NamedObjectOpenResult::Failed)
    {
        mutex->block = MapBlock(mutex->file.fd, opened == NamedObjectOpenResult::Fresh);
        NamedObjectFileOpened(mutex->file);
        const int saved = errno;
        if (!mutex->block)
            NamedObjectFileClose(mutex->file);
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
    pthread_mutex_t* native = &mutex->block->mutex;
#ifdef UVN_TELL_TSAN
    // ThreadSanitizer (gcc 12's) has no interceptor for
    // pthread_mutex_clocklock: told as a lock with a time limit, it sees
    // the mutex taken and its release as the holder's.
    __tsan_mutex_pre_lock(native, __tsan_mutex_try_lock);
#endif
    int rc;
    while ((rc = pthread_mutex_clocklock(native, CLOCK_MONOTONIC, &deadline)) == EINTR)
    {
    }
#ifdef UVN_TELL_TSAN
    const bool held = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(native, __tsan_mutex_try_lock | (held ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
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
    // A mutex still held through this handle stays mapped and its object
    // open: the thread's list of held robust mutexes points into the
    // mapping, and the kernel walks it when the thread ends to hand the mutex
    // on as abandoned, as Windows does for a mutex whose owner ends; the
    // next opener must find that mutex, not a new one.  Mapping and
    // descriptor then go with the process.
    if (mutex->held.load(std::memory_order_relaxed) == 0)
    {
        munmap(mutex->block, sizeof(SharedBlock));
        NamedObjectFileClose(mutex->file);
    }
    delete mutex;
}

pthread_mutex_t* NamedMutexNative(NamedMutex* mutex)
{
    return mutex ? &mutex->block->mutex : nullptr;
}

bool NamedMutexRemove(const char* name)
{
    char object[NAME_MAX + 2], path[PATH_MAX];
    if (!NamedMutexObjectName(name, object, sizeof(object)) ||
        !NamedObjectFilePath(object, path, sizeof path))
        return false;
    return unlink(path) == 0;
}

// Named manual-reset events over POSIX shared memory; see NamedEvent.h.
#include "platform/NamedEvent.h"

#include "platform/NamedObjectFile.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Keeps an event flag in a memory-mapped file, so that processes opening the same name share one
// block. Creating and opening both run through OpenEvent, which gets a locked file from the
// object-file layer, sizes and initialises it when fresh, maps it, and then lets other openers in.
// Set, reset and wait read or change the flag under the block's mutex, and waiters sleep on its
// condition variable. A handle must not be used during or after its close.
constexpr uint32_t kMagic = 0x55455632; // "UEV2", layout version 2 (the reset kind)

struct SharedEvent
{
    // Tested when an existing object is opened; a change to the fields below needs a new kMagic,
    // or processes would read each other's block wrongly.
    uint32_t magic;
    uint32_t signalled;
    // 1: a wait that sees the event signalled clears it (auto-reset).
    uint32_t autoReset;
    uint32_t reserved;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
};

// Runs for a fresh object while OpenEvent still holds the opener lock, so no other opener can see
// a half-built block.
bool Initialise(SharedEvent* block, bool autoReset)
{
    pthread_mutexattr_t mutexAttributes;
    pthread_condattr_t condAttributes;
    if (pthread_mutexattr_init(&mutexAttributes) != 0)
        return false;
    if (pthread_condattr_init(&condAttributes) != 0)
    {
        pthread_mutexattr_destroy(&mutexAttributes);
        return false;
    }
    // The attributes must be set before the two init calls that read them. The monotonic clock has
    // to match the one NamedEventWait builds its deadline from.
    const bool ok = pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_condattr_setpshared(&condAttributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_condattr_setclock(&condAttributes, CLOCK_MONOTONIC) == 0 &&
                    pthread_mutex_init(&block->mutex, &mutexAttributes) == 0 &&
                    pthread_cond_init(&block->changed, &condAttributes) == 0;
    pthread_condattr_destroy(&condAttributes);
    pthread_mutexattr_destroy(&mutexAttributes);
    block->signalled = 0;
    block->autoReset = autoReset ? 1 : 0;
    block->magic = kMagic;
    return ok;
}

// Locks the event's mutex; a holder that died left only the flag, which is
// consistent at every instant, so the mutex is simply made usable again.
bool Lock(SharedEvent* block)
{
    const int rc = pthread_mutex_lock(&block->mutex);
    // EOWNERDEAD means this thread now owns the mutex. Unlocking it without marking it consistent
    // would make it unusable for everyone.
    if (rc == EOWNERDEAD)
        return pthread_mutex_consistent(&block->mutex) == 0;
    return rc == 0;
}

} // namespace

struct NamedEvent
{
    NamedObjectFile file;
    SharedEvent* block = nullptr;
};

namespace
{

NamedEvent* OpenEvent(const char* name, bool create, bool autoReset)
{
    NamedObjectFile file;
    const NamedObjectOpenResult opened = NamedObjectFileOpen("event", name, create, &file);
    const int fd = file.fd;
    if (opened == NamedObjectOpenResult::Failed)
        return nullptr;
    SharedEvent* block = nullptr;
    struct stat info;
    bool sized = fstat(fd, &info) == 0;
    // Only a fresh object may be resized, as others may have an existing one mapped. Cutting to 0
    // first makes the regrown bytes read as zero.
    if (sized && opened == NamedObjectOpenResult::Fresh &&
        info.st_size != static_cast<off_t>(sizeof(SharedEvent)))
        sized = ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(SharedEvent)) == 0;
    else if (sized && info.st_size < static_cast<off_t>(sizeof(SharedEvent)))
    {
        errno = EPROTO;
        sized = false;
    }
    if (sized)
    {
        void* address = mmap(nullptr, sizeof(SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address != MAP_FAILED)
        {
            block = static_cast<SharedEvent*>(address);
            // An existing block keeps its stored kind; autoReset counts only when the block is
            // initialised here.
            const bool ready = opened == NamedObjectOpenResult::Fresh ? Initialise(block, autoReset)
                                                                      : block->magic == kMagic;
            if (!ready)
            {
                munmap(address, sizeof(SharedEvent));
                block = nullptr;
                errno = EPROTO;
            }
        }
    }
    // Drops the opener lock, on failure too. Doing so before Initialise has finished would let
    // another opener test an unwritten magic.
    NamedObjectFileOpened(file);
    NamedEvent* event = block ? new (std::nothrow) NamedEvent : nullptr;
    if (!event)
    {
        // A mapped block here means that only the allocation failed. Otherwise errno still holds
        // the earlier cause, saved before the cleanup can change it.
        const int saved = block ? ENOMEM : errno;
        if (block)
            munmap(block, sizeof(SharedEvent));
        NamedObjectFileClose(file);
        errno = saved;
        return nullptr;
    }
    event->file = file;
    event->block = block;
    return event;
}

} // namespace

NamedEvent* NamedEventCreate(const char* name)
{
    return OpenEvent(name, true, false);
}

NamedEvent* NamedEventCreateAutoReset(const char* name)
{
    return OpenEvent(name, true, true);
}

NamedEvent* NamedEventOpen(const char* name)
{
    // The false kind is never stored: without create, the open never yields a fresh object.
    return OpenEvent(name, false, false);
}

bool NamedEventSet(NamedEvent* event)
{
    if (!event || !Lock(event->block))
        return false;
    // Changed under the mutex, so a waiter between its test and its sleep cannot miss it. Two sets
    // with no wait between them leave one signal, not two.
    event->block->signalled = 1;
    // An auto-reset event lets one waiter through; a manual-reset one all.
    if (event->block->autoReset)
        pthread_cond_signal(&event->block->changed);
    else
        pthread_cond_broadcast(&event->block->changed);
    pthread_mutex_unlock(&event->block->mutex);
    return true;
}

bool NamedEventReset(NamedEvent* event)
{
    if (!event || !Lock(event->block))
        return false;
    event->block->signalled = 0;
    pthread_mutex_unlock(&event->block->mutex);
    return true;
}

bool NamedEventWait(NamedEvent* event, uint32_t timeoutMs)
{
    if (!event || !Lock(event->block))
        return false;
    SharedEvent* block = event->block;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // One carry is enough, since the sum stays below two seconds. For example, 2500 ms from 10 s
    // 700000000 ns gives 12 s 1200000000 ns, carried to 13 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A wake-up proves nothing by itself: it may be spurious, or another wait may have cleared the
    // flag first. The deadline is absolute, so sleeping again does not extend the time limit.
    while (!block->signalled && timeoutMs != 0)
    {
        const int rc = timeoutMs == kNamedEventInfinite
                           ? pthread_cond_wait(&block->changed, &block->mutex)
                           : pthread_cond_timedwait(&block->changed, &block->mutex, &deadline);
        // The wait takes the mutex back before returning and can meet a dead holder just as Lock
        // does.
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&block->mutex);
        else if (rc == ETIMEDOUT)
            break;
        else if (rc != 0)
            break;
    }
    // Read again even after a timeout, so a set that arrived just at the deadline still counts.
    const bool signalled = block->signalled != 0;
    // Cleared under the same hold as the test, so two waiters cannot both take one set.
    if (signalled && block->autoReset)
        block->signalled = 0;
    pthread_mutex_unlock(&block->mutex);
    return signalled;
}

void NamedEventClose(NamedEvent* event)
{
    if (!event)
        return;
    // The mutex and condition variable are not destroyed, as other processes may still be using
    // them.
    munmap(event->block, sizeof(SharedEvent));
    NamedObjectFileClose(event->file); // drops the holder lock, the name with the last one
    delete event;
}

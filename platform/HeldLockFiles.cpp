#include "platform/HeldLockFiles.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace
{

// Descriptor + 1 per entry, 0 for a free one: changed without a lock, so
// that the child's handler never meets a lock of a thread that is gone.
constexpr int kEntries = 64;
constinit std::atomic<int> g_held[kEntries] = {};

void CloseCopiesInChild()
{
    for (std::atomic<int>& entry : g_held)
        if (const int value = entry.exchange(0); value > 0)
            close(value - 1);
}

} // namespace

void HeldLockFileAdd(int fd)
{
    static const bool registered = pthread_atfork(nullptr, nullptr, &CloseCopiesInChild) == 0;
    (void)registered;
    if (fd < 0)
        return;
    // A holder that finds no free entry keeps its lock as before.
    for (std::atomic<int>& entry : g_held)
    {
        int expected = 0;
        if (entry.compare_exchange_strong(expected, fd + 1))
            return;
    }
}

void HeldLockFileRemove(int fd)
{
    if (fd < 0)
        return;
    for (std::atomic<int>& entry : g_held)
    {
        int expected = fd + 1;
        if (entry.compare_exchange_strong(expected, 0))
            return;
    }
}

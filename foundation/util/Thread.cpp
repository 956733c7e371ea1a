/*
 * Runs worker threads on a heap handle that the starter and the new thread share, and gives each
 * thread its cached kernel id. ThreadMain stores the exit code and then raises the ended flag;
 * WaitThread polls that flag and joins and deletes the handle only once it is set. A handle that
 * is not polled to its end is not freed.
 */
#include "foundation/util/Thread.h"

#include <atomic>
#include <new>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

struct ThreadHandle
{
    pthread_t thread{};
    ThreadRoutine routine = nullptr;
    void* parameter = nullptr;
    uint32_t exitCode = 0;
    std::atomic<bool> ended{false};
};

namespace
{

void* ThreadMain(void* argument)
{
    auto* handle = static_cast<ThreadHandle*>(argument);
    handle->exitCode = handle->routine(handle->parameter);
    // Release pairs with the acquire in WaitThread: whoever sees ended also sees exitCode.
    handle->ended.store(true, std::memory_order_release);
    return nullptr;
}

// The cached id of a thread; a forked child starts over, as its thread has a
// new id while it inherits the parent's thread-local values.
thread_local uint64_t t_threadId = 0;

void ForgetThreadIdInChild()
{
    t_threadId = 0;
}

} // namespace

ThreadHandle* StartThread(ThreadRoutine routine, void* parameter)
{
    if (!routine)
        return nullptr;
    auto* handle = new (std::nothrow) ThreadHandle;
    if (!handle)
        return nullptr;
    handle->routine = routine;
    handle->parameter = parameter;
    if (pthread_create(&handle->thread, nullptr, ThreadMain, handle) != 0)
    {
        delete handle;
        return nullptr;
    }
    return handle;
}

bool WaitThread(ThreadHandle* thread)
{
    if (!thread)
        return false;
    if (!thread->ended.load(std::memory_order_acquire))
    {
        timespec pause{0, 333 * 1000 * 1000};
        // nanosleep writes the remaining time back, so an interrupted sleep goes on.
        while (nanosleep(&pause, &pause) != 0)
        {
        }
        return false;
    }
    pthread_join(thread->thread, nullptr);
    delete thread;
    return true;
}

uint64_t CurrentThreadId()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
    if (t_threadId == 0 || !registered)
        t_threadId = static_cast<uint64_t>(gettid());
    return t_threadId;
}

// The message queue of each thread: posts from any thread, messages sent
// from another thread (the sender waits until the owner has run them),
// WM_QUIT, and the wait of a message loop.
#include "platform/UiDialogState.h"

#include <chrono>

namespace
{

// Runs one message sent to this thread, if any; true when it did.
bool RunOneSent(UiThreadQueue& queue)
{
    UiSentMessage* sent = nullptr;
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        if (queue.sent.empty())
            return false;
        sent = queue.sent.front();
        queue.sent.pop_front();
    }
    const intptr_t result = UiDeliver(sent->message);
    UiThreadQueue* sender = sent->sender;
    std::lock_guard<std::mutex> hold(sender->lock);
    sent->result = result;
    sent->done = true;
    sender->wake.notify_all();
    return true;
}

bool IsHeadless()
{
    const UiBackend* backend = UiActiveBackend();
    return backend && std::string(backend->name) == "headless";
}

} // namespace

std::shared_ptr<UiThreadQueue> UiCurrentQueue()
{
    // The thread's dialogs hold it too, so posts to them stay safe while
    // the thread ends.
    thread_local std::shared_ptr<UiThreadQueue> current = std::make_shared<UiThreadQueue>();
    return current;
}

bool UiPostLocked(UiManager& manager, UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    UiDialogState* dialog = manager.DialogOf(window);
    if (!dialog)
        return false;
    if (message == WM_TIMER && window == dialog->handle)
    {
        // One WM_TIMER per timer waits at a time, as timers are not queued
        // up while the thread is busy.
        if (!dialog->timers.count(wParam) || !dialog->timersQueued.insert(wParam).second)
            return true;
    }
    UiThreadQueue& queue = *dialog->queue;
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.posted.push_back({window, message, wParam, lParam});
    queue.wake.notify_all();
    return true;
}

bool UiPostMessage(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    return UiPostLocked(manager, window, message, wParam, lParam);
}

void UiPostQuitMessage(int code)
{
    std::shared_ptr<UiThreadQueue> queue = UiCurrentQueue();
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->quit = true;
    queue->quitCode = code;
    queue->wake.notify_all();
}

intptr_t UiSendMessage(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<UiThreadQueue> target;
    {
        UiManager& manager = UiManagerState();
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog)
            return 0;
        if (dialog->owner != std::this_thread::get_id())
            target = dialog->queue;
    }
    if (!target)
        return UiDeliver({window, message, wParam, lParam});
    // Another thread's window: its owner runs the message; meanwhile this
    // thread runs what is sent to it, so that two threads sending to each
    // other do not wait for ever.
    std::shared_ptr<UiThreadQueue> self = UiCurrentQueue();
    UiSentMessage sent;
    sent.message = {window, message, wParam, lParam};
    sent.sender = self.get();
    {
        std::lock_guard<std::mutex> hold(target->lock);
        target->sent.push_back(&sent);
        target->wake.notify_all();
    }
    for (;;)
    {
        while (RunOneSent(*self))
            ;
        std::unique_lock<std::mutex> hold(self->lock);
        if (sent.done)
            return sent.result;
        self->wake.wait(hold, [&] { return sent.done || !self->sent.empty(); });
        if (sent.done)
            return sent.result;
    }
}

int UiWaitMessage(UiMsg& message, const std::function<bool()>& done)
{
    std::shared_ptr<UiThreadQueue> queue = UiCurrentQueue();
    const bool headless = IsHeadless();
    auto idleSince = std::chrono::steady_clock::now();
    for (;;)
    {
        if (RunOneSent(*queue))
            continue;
        if (done && done())
            return 2;
        {
            std::lock_guard<std::mutex> hold(queue->lock);
            if (!queue->posted.empty())
            {
                message = queue->posted.front();
                queue->posted.pop_front();
            }
            else if (queue->quit)
            {
                queue->quit = false;
                message = {0, WM_QUIT, uintptr_t(queue->quitCode), 0};
                return 0;
            }
            else
                message.message = WM_NULL, message.window = 0;
        }
        if (message.message == WM_QUIT)
            return 0; // posted to a window, it still ends the loop
        if (message.window != 0 || message.message != WM_NULL)
        {
            if (message.message == WM_TIMER)
            {
                // A timer killed while its message waited sends nothing.
                UiManager& manager = UiManagerState();
                std::lock_guard<std::mutex> hold(manager.lock);
                UiDialogState* dialog = manager.DialogOf(message.window);
                if (!dialog || !dialog->timersQueued.erase(message.wParam))
                    continue;
            }
            if (message.message == WM_PAINT)
            {
                UiManager& manager = UiManagerState();
                std::lock_guard<std::mutex> hold(manager.lock);
                if (UiDialogState* dialog = manager.DialogOf(message.window))
                    dialog->paintQueued = false;
            }
            return 1;
        }
        if (headless && UiHeadlessStep())
        {
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        std::unique_lock<std::mutex> hold(queue->lock);
        auto ready = [&]
        { return !queue->posted.empty() || !queue->sent.empty() || queue->quit || queue->poked; };
        if (!headless)
        {
            // Ended dialogs and answered boxes notify this condition too.
            queue->wake.wait(hold, ready);
            queue->poked = false;
            continue;
        }
        if (queue->wake.wait_for(hold, std::chrono::milliseconds(50), ready))
            queue->poked = false;
        else if (std::chrono::steady_clock::now() - idleSince >
                 std::chrono::milliseconds(UiHeadlessStallTime()))
        {
            hold.unlock();
            UiHeadlessStalled();
            return -1;
        }
    }
}

int UiGetMessage(UiMsg* message)
{
    if (!message)
        return -1;
    if (!UiActiveBackend())
        return -1;
    const int result = UiWaitMessage(*message, nullptr);
    return result == 2 ? 1 : result;
}

intptr_t UiDispatchMessage(const UiMsg* message)
{
    if (!message || message->window == 0)
        return 0;
    return UiDeliver(*message);
}

// A server of the named trace channel on a thread of the test program, and
// the removal of a channel's named objects after a test.
#pragma once

#include "foundation/trace/TraceChannel.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/support/NamedObjects.h"

#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>

// Removes the mutex, events and mapping of a channel, so that test programs
// running one after another never meet an old object.
inline void RemoveChannelObjects(const std::string& channel)
{
    char name[128];
    char object[300];
    for (const char* suffix : {"0", "1", "2", "3", "alive"})
    {
        if (!HelperSharedObjectName(channel.c_str(), suffix, name, sizeof(name)))
            continue;
        NamedMutexRemove(name);
        if (NamedObjectFileName("event", name, object, sizeof(object)))
            unlink(NamedObjectTestPath(object).c_str());
        if (NamedObjectFileName("map", name, object, sizeof(object)))
            unlink(NamedObjectTestPath(object).c_str());
    }
}

// Opens the server side of a channel, sets its "-alive" event and answers
// every request with the handler until it is destroyed.
class ChannelServerThread
{
public:
    ChannelServerThread(const std::string& channel, SharedChannelHandler handler, void* context)
    {
        m_ok = HelperOpenSharedChannel(channel.c_str(), true, &m_channel);
        m_alive = TraceServerAliveEvent(true, channel.c_str());
        if (!m_ok || !m_alive)
            return;
        NamedEventSet(m_alive);
        m_thread = std::thread(
            [this, handler, context]
            {
                while (!m_stop)
                    SharedChannelServeOne(&m_channel, 20, handler, context);
            });
    }
    ~ChannelServerThread()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        NamedEventClose(m_alive);
        HelperCloseSharedChannel(&m_channel);
    }
    ChannelServerThread(const ChannelServerThread&) = delete;
    ChannelServerThread& operator=(const ChannelServerThread&) = delete;

    bool Ok() const { return m_ok && m_alive; }
    SharedChannel& Channel() { return m_channel; }

private:
    SharedChannel m_channel;
    NamedEvent* m_alive = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The cached-card server in a process of its own for the tests of its
// users: started before anything else of the test runs there; it ends with
// the stop command or when the test closes its pipe.
#pragma once

#include "client/CCacheStore.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "support/GlobalSettings.h"

#include <string>

#include <sys/wait.h>
#include <unistd.h>

class CachedCardServerProcess
{
public:
    CachedCardServerProcess()
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_end) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            close(m_end[1]);
            CCacheStore* store = nullptr;
            const char started = HelperStartCachedCardServer(&store) ? 1 : 0;
            (void)!write(ready[1], &started, 1);
            char ignored;
            (void)!read(m_end[0], &ignored, 1);
            HelperStopCachedCardServer(store);
            _exit(0);
        }
        close(ready[1]);
        close(m_end[0]);
        char started = 0;
        m_running = read(ready[0], &started, 1) == 1 && started == 1;
        close(ready[0]);
    }
    ~CachedCardServerProcess()
    {
        // The stop command ends the server at once (a server stopped by the
        // test already does not answer it).
        if (m_running)
            HelperStopCachedCardServer(nullptr);
        close(m_end[1]);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    CachedCardServerProcess(const CachedCardServerProcess&) = delete;
    CachedCardServerProcess& operator=(const CachedCardServerProcess&) = delete;
    bool Running() const { return m_running; }

private:
    pid_t m_pid = -1;
    int m_end[2] = {-1, -1};
    bool m_running = false;
};

// Settings of the process: a shared prefix of its own, so that the
// channel is not the one of another test program running at the same time.
class CachedCardSettings
{
public:
    explicit CachedCardSettings(GlobalSettings::Values values = {})
    {
        // The product prefix names the channel: it is settled before a
        // server process is forked, as every deliverable settles it first.
        ProductIdentityInit();
        m_settings.Install(true);
        values.emplace(GlobalSettings::Name{"SingleSignOn", "SharedPrefix"},
                       "T" + std::to_string(getpid()) + "-");
        m_settings = values;
        HelperResetSharedPrefix();
    }
    ~CachedCardSettings() { HelperResetSharedPrefix(); }
    GlobalSettings& Settings() { return m_settings; }

private:
    GlobalSettings m_settings;
};

// A small program over the token watcher: polls a watcher of the access
// mode every 333 ms, as the agent's token-event thread does, prints each
// change with the records, and runs the configured token-event commands
// (TokenEventRun "TaskbarEvent") for every token the watcher hands over.
//
//   token_watch --mode 1|2|3 [--polls N]
//
// Lines: "ready" once the watcher exists and has polled once; "change" and
// then "record: SLOTID PRESENT 'DESCRIPTION' 'SERIAL' 'LABEL'" per record;
// "event: INSERT|REMOVE SLOTID 'LABEL' 'SERIAL'" per callback.  It ends
// after N polls (without --polls: on SIGTERM or SIGINT).  Exit 0, 2 for bad
// arguments or a mode that creates no watcher.
#include "agent/TokenEvent.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

std::atomic<bool> g_stop{false};

void Stop(int)
{
    g_stop = true;
}

void PrintRecords(TokenEventWatcher* watcher)
{
    std::vector<TokenEventRecord> records;
    TokenEventGetList(watcher, records);
    for (const TokenEventRecord& record : records)
        std::printf("record: %llu %d '%s' '%s' '%s'\n", static_cast<unsigned long long>(record.slotId),
                    record.present, record.description, record.serialNumber, record.label);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long mode = 0;
    long polls = -1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--mode") == 0)
            mode = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--polls") == 0)
            polls = std::strtol(argv[i + 1], nullptr, 10);
        else
        {
            std::fprintf(stderr, "usage: token_watch --mode 1|2|3 [--polls N]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    TokenEventWatcher* watcher = TokenEventCreate(static_cast<uint32_t>(mode));
    if (!watcher)
    {
        std::fprintf(stderr, "token_watch: mode %lu creates no watcher\n", mode);
        return 2;
    }
    const TokenEventCallback callback = [](const TokenEventRecord& record)
    {
        std::printf("event: %s %llu '%s' '%s'\n", record.present ? "INSERT" : "REMOVE",
                    static_cast<unsigned long long>(record.slotId), record.label, record.serialNumber);
        TokenEventRun("TaskbarEvent", record);
    };
    for (long poll = 0; !g_stop && (polls < 0 || poll < polls); ++poll)
    {
        if (TokenEventPoll(watcher, callback))
        {
            std::printf("change\n");
            PrintRecords(watcher);
        }
        if (poll == 0)
            std::printf("ready\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
    }
    TokenEventFree(watcher);
    return 0;
}

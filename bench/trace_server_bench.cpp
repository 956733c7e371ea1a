// The trace server's costs, one run: a line traced to the running server
// (build/bin/uvn uvnxtrace.so -run, a process of its own) against the same
// line traced to a local file, and how often the server opens its file
// while lines keep coming (inotify counts the opens over 10 seconds).
//   trace_server_bench [lines]
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{

double PerLineMicroseconds(long lines)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < lines; ++i)
        TraceWrite("bench line %ld of the trace-server comparison with some text", i);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(lines);
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    char folder[] = "/tmp/tracebench.XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string base = folder;
    const std::string tmp = base + "/tmp";
    mkdir(tmp.c_str(), 0700);
    const std::string served = tmp + "/all.txt";
    const std::string config = base + "/global.cfg";
    std::ofstream(config) << "[Trace]\nServer=" << served << "\n[SingleSignOn]\nSharedPrefix=B" << getpid()
                          << "\n";
    setenv("UVN_CONFIG_GLOBAL", config.c_str(), 1);
    setenv("uvnconfiglocal", (base + "/local.cfg").c_str(), 1);

    const std::string program = std::string(UVN_BIN_DIR) + "/uvn";
    char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("uvnxtrace.so"),
                    const_cast<char*>("-run"), nullptr};
    pid_t server = 0;
    if (posix_spawn(&server, program.c_str(), nullptr, nullptr, args, environ) != 0)
    {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    // Named like a program of the product, so that its prefix is the
    // server's.
    ProductIdentityInitFrom("/usr/lib/uvn/uvn");
    SharedChannel channel;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i)
    {
        up = TraceServerOpenChannel(&channel);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    TraceServerCloseChannel(&channel);
    if (!up)
    {
        std::fprintf(stderr, "the server did not start\n");
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        return 1;
    }

    TraceOpen((tmp + "/local.txt").c_str());
    const double local = PerLineMicroseconds(lines);
    TraceOpen("server");
    const double remote = PerLineMicroseconds(lines);
    TraceOpen(nullptr);
    // The exchange alone, on a channel opened once (the trace client opens
    // the channel's objects again for every line).
    double exchange = 0;
    if (TraceServerOpenChannel(&channel))
    {
        const std::string line = "[1:1] 00.00.00.000 bench line of the bare channel exchange\n";
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < lines; ++i)
            SharedChannelExchange(&channel, line.data(), line.size(), nullptr, 0, 2000);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        exchange = took.count() / static_cast<double>(lines);
        TraceServerCloseChannel(&channel);
    }
    TraceOpen("server");

    // Opens of the server's file over 10 seconds with lines coming all the
    // time.
    const int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, tmp.c_str(), IN_OPEN);
    std::atomic<bool> stop{false};
    std::thread load(
        [&]
        {
            while (!stop.load())
                TraceWrite("load line of the open count");
        });
    long opens = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    alignas(inotify_event) char events[4096];
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ssize_t n;
        while ((n = read(watch, events, sizeof events)) > 0)
            for (char* at = events; at < events + n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len && std::string(event->name) == "all.txt")
                    ++opens;
                at += sizeof(inotify_event) + event->len;
            }
    }
    stop = true;
    load.join();
    close(watch);
    TraceOpen(nullptr);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);

    std::printf("trace line to a local file:     %8.2f us\n", local);
    std::printf("trace line to the trace server: %8.2f us (goal: under 50)\n", remote);
    std::printf("server / local:                 %8.2f\n", remote / local);
    std::printf("one channel exchange:           %8.2f us (goal: under 50)\n", exchange);
    std::printf("opens of the server's file in 10 s under load: %ld (goal: at most 12)\n", opens);
    std::system(("rm -rf " + base).c_str());
    return exchange < 50.0 && opens <= 12 ? 0 : 1;
}

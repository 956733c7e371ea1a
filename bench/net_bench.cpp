// NetDownload of a 64 MiB file from a loopback HTTP server (Python's
// http.server on a port of its choosing) against curl -o of the same URL,
// in the same run (slices of the two alternate; PairedRate.h).  Prints the
// downloads per second of each and the time ratio ours/curl; the goal is
// 1.2 at most.
//   net_bench [seconds]
#include "bench/PairedRate.h"
#include "foundation/helper/Net.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

int main(int argc, char** argv)
{
    g_seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    char name[] = "/tmp/uvn-net-bench-XXXXXX";
    if (!mkdtemp(name))
        return 1;
    const std::string folder = name;
    {
        std::mt19937_64 random(11);
        std::string data(64u << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8)
        {
            const uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
        std::ofstream(folder + "/file.bin", std::ios::binary) << data;
    }
    int out[2];
    if (pipe(out) != 0)
        return 1;
    const pid_t server = fork();
    if (server == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        // The request log stays out of the report.
        if (FILE* null = std::fopen("/dev/null", "w"))
            dup2(fileno(null), 2);
        execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
              folder.c_str(), "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // "Serving HTTP on 127.0.0.1 port N (...)": the server listens.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    const size_t at = line.find(" port ");
    if (at == std::string::npos)
    {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        kill(server, SIGTERM);
        return 1;
    }
    const std::string url =
        "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + at + 6)) + "/file.bin";
    const std::string ours = folder + "/ours.bin";
    const std::string curl = "curl -s -o " + folder + "/theirs.bin " + url;
    const Comparison result = Compare(
        [&]
        {
            if (!NetDownloadDirect(nullptr, url.c_str(), ours.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr) ||
                std::filesystem::file_size(ours) != 64u << 20)
                std::abort();
        },
        [&]
        {
            if (std::system(curl.c_str()) != 0)
                std::abort();
        });
    std::printf("NetDownload %.2f downloads/s, curl -o %.2f downloads/s of 64 MiB, time ours/curl %.2f (goal "
                "<= 1.2)\n",
                result.ours, result.theirs, 1 / result.ratio);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(folder);
    return 0;
}

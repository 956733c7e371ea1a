// The expansion of a gzip file of 16 MiB by ExpandGzipFile against gzip -dc
// of the same file into a file beside it, in the same run (slices of the
// two alternate; PairedRate.h).  Prints the files per second of each and
// the time ratio ours/gzip; the goal is 1.5 at most.
//   expand_bench [seconds]
#include "bench/PairedRate.h"
#include "foundation/helper/Expand.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1)
        g_seconds = std::atof(argv[1]);
    char name[] = "/tmp/uvn-expand-bench-XXXXXX";
    if (!mkdtemp(name))
        return 1;
    const std::string folder = name;
    // Blocks of random bytes between blocks of text: gzip keeps the first
    // and shrinks the second, so the gzip file is about 16 MiB.
    std::mt19937 random(7);
    std::string data;
    const std::string words = "the quick brown fox jumps over the lazy dog and runs off into the wood ";
    while (data.size() < 24u << 20)
    {
        for (int i = 0; i < 4096; ++i)
            data += static_cast<char>(random());
        for (int i = 0; i < 2048 / static_cast<int>(words.size()) + 1; ++i)
            data += words.substr(random() % 8);
    }
    std::ofstream(folder + "/data", std::ios::binary) << data;
    const std::string gz = folder + "/data.gz";
    if (std::system(("gzip -c " + folder + "/data > " + gz).c_str()) != 0)
    {
        std::fprintf(stderr, "gzip failed\n");
        return 1;
    }
    const auto gzSize = std::filesystem::file_size(gz);
    const std::string gunzip = "gzip -dc " + gz + " > " + folder + "/theirs";
    uint64_t size = 0;
    const Comparison c = Compare(
        [&]
        {
            if (!ExpandGzipFile(gz.c_str(), &size) || size != data.size())
                std::abort();
        },
        [&]
        {
            if (std::system(gunzip.c_str()) != 0)
                std::abort();
        });
    std::printf("gzip file %.1f MiB, expanded %.1f MiB\n", gzSize / 1048576.0, data.size() / 1048576.0);
    std::printf("ExpandGzipFile %.2f files/s, gzip -dc %.2f files/s, time ours/gzip %.2f (goal <= 1.5)\n",
                c.ours, c.theirs, 1 / c.ratio);
    std::filesystem::remove_all(folder);
    return 0;
}

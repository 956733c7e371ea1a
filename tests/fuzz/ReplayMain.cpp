// Replay driver for the fuzz targets when they are not built with
// libFuzzer: runs every file of the corpus folders given on the command
// line, then a bounded number of deterministic mutations of them (bit
// flips, length-byte values, insertions, deletions, cuts and splices), so
// the ordinary and the sanitizer builds exercise the parsers in CTest.
//
//   <target> [-runs=N] [-seed=S] folder...
//
// Each input is handed over in a heap block of exactly its size, so the
// address sanitizer sees any read past its end.  A failing input makes the
// program stop (trap or sanitizer report) after it was written to the file
// named by UVN_FUZZ_LAST (when set), for reproduction.
#include "tests/fuzz/FuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using Input = std::vector<uint8_t>;

void Run(const Input& input)
{
    if (const char* last = std::getenv("UVN_FUZZ_LAST"))
    {
        std::ofstream out(last, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    std::unique_ptr<uint8_t[]> block(new uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty())
        std::memcpy(block.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(block.get(), input.size());
}

// Values that move DER lengths across their interesting borders.
const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x88, 0xFF, 0x30, 0x04};

Input Mutate(const std::vector<Input>& corpus, std::mt19937& random)
{
    Input data = corpus[random() % corpus.size()];
    const unsigned steps = 1 + random() % 4;
    for (unsigned step = 0; step < steps; ++step)
    {
        const size_t size = data.size();
        switch (random() % 7)
        {
        case 0: // flip a bit
            if (size)
                data[random() % size] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
        case 1: // an interesting byte
            if (size)
                data[random() % size] = kInteresting[random() % sizeof(kInteresting)];
            break;
        case 2: // insert a byte
            data.insert(data.begin() + static_cast<long>(size ? random() % (size + 1) : 0),
                        static_cast<uint8_t>(random()));
            break;
        case 3: // delete a run
            if (size)
            {
                const size_t at = random() % size;
                const size_t n = 1 + random() % std::min<size_t>(8, size - at);
                data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
            }
            break;
        case 4: // cut the end
            if (size)
                data.resize(random() % size);
            break;
        case 5: // splice in a piece of another input
        {
            const Input& other = corpus[random() % corpus.size()];
            if (!other.empty())
            {
                const size_t from = random() % other.size();
                const size_t n = 1 + random() % std::min<size_t>(64, other.size() - from);
                const size_t at = size ? random() % (size + 1) : 0;
                data.insert(data.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                            other.begin() + static_cast<long>(from + n));
            }
            break;
        }
        default: // a random byte
            if (size)
                data[random() % size] = static_cast<uint8_t>(random());
            break;
        }
    }
    return data;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long runs = 20000;
    unsigned long seed = 1;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0)
        {
            runs = std::strtoul(arg.c_str() + 6, nullptr, 10);
            continue;
        }
        if (arg.rfind("-seed=", 0) == 0)
        {
            seed = std::strtoul(arg.c_str() + 6, nullptr, 10);
            continue;
        }
        std::error_code error;
        if (!std::filesystem::is_directory(arg, error))
            continue; // a missing folder adds nothing
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(arg, error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end()); // the same order on every run
        for (const auto& file : files)
        {
            std::ifstream in(file, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    corpus.emplace_back(); // the empty input
    std::printf("replay: %zu corpus inputs, %lu mutations\n", corpus.size(), runs);
    for (const Input& input : corpus)
        Run(input);
    std::mt19937 random(static_cast<uint32_t>(seed));
    for (unsigned long i = 0; i < runs; ++i)
        Run(Mutate(corpus, random));
    std::printf("replay: done\n");
    return 0;
}

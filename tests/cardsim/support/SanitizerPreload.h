// The environment of a peer tool that loads the built module in an
// instrumented tree: under AddressSanitizer or ThreadSanitizer (its runtime
// is mapped into this program) the module needs the runtime loaded first in
// the tool, and the tool's own allocations are not ours to check.  Asked at
// run time, so that a file compiled without instrumentation asks too.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace cardsim::test
{

// LD_PRELOAD (and for AddressSanitizer ASAN_OPTIONS) for the runtime;
// nothing in the plain tree.
inline std::vector<std::pair<std::string, std::string>> SanitizerEnvironment()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find('/');
        if (at == std::string::npos)
            continue;
        if (line.find("libasan.so") != std::string::npos)
            return {{"LD_PRELOAD", line.substr(at)}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        if (line.find("libtsan.so") != std::string::npos)
            return {{"LD_PRELOAD", line.substr(at)}};
    }
    return {};
}

} // namespace cardsim::test

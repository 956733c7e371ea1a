// Running the PKCS#11 tools of OpenSC and GnuTLS (and openssl) from a test
// as a user would: a shell command with its output and exit status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

struct ToolRun
{
    int status;
    std::string output;
};

inline bool HaveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Under AddressSanitizer (its runtime is mapped into this program) the
// module needs the runtime loaded first, and the tools' own allocations are
// not ours to check.  Asked at run time: the instrumented tree links this
// file compiled without instrumentation.
inline std::string SanitizerPrefix()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return "LD_PRELOAD='" + line.substr(at) + "' ASAN_OPTIONS=detect_leaks=0 ";
    }
    return "";
}

inline ToolRun RunTool(const std::string& command)
{
    ToolRun run{-1, ""};
    FILE* pipe = popen((SanitizerPrefix() + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

// Independent results for the encoding tests: runs a command-line tool
// (base64, xxd, iconv, openssl) with given bytes on its standard input and
// collects its standard output.  Also deterministic test bytes and a private
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace oracle
{
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A temporary folder removed with the object; its path ends in '/'.
class TempFolder
{
public:
    TempFolder()
    {
        char name[] = "/tmp/uvn-encoding-XXXXXX";
        const char* made = mkdtemp(name);
        path_ = made ? std::string(made) + "/" : std::string();
    }
    ~TempFolder()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The standard output of the shell command run with input on its standard
// input.  The test fails when the tool is missing or ends with an error.
inline std::string Run(const std::string& command, const std::string& input = std::string())
{
    TempFolder folder;
    std::string inputPath = folder.Path() + "input";
    WriteFile(inputPath, input);
    std::string line = "(" + command + ") < '" + inputPath + "'";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
    {
        ADD_FAILURE() << "cannot run: " << line;
        return std::string();
    }
    std::string output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "tool failed (is it installed?): " << command;
    return output;
}

// Deterministic pseudo-random bytes: the raw mt19937 sequence is the same on
// every platform.
inline std::string Bytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, 0);
    for (char& c : bytes)
        c = static_cast<char>(generator() >> 24);
    return bytes;
}

// Replaces every LF by CR LF.
inline std::string ToCrLf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Frees a malloc block handed out by the code under test.
struct Freer
{
    void operator()(void* block) const { free(block); }
};
} // namespace oracle

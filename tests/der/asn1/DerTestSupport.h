// Shared pieces of the DER tests: byte helpers, a private temporary folder,
// the `openssl` command as oracle (its asn1parse listing parsed into rows),
// and a capture of the trace lines the coders write.
#pragma once

#include "support/TraceCapture.h"

#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dertest
{

using ::TraceCapture;

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are dropped before pairing, so spaces may stand anywhere. "30
// 0" leaves the digits 300 and gives the single byte 0x30, because an odd last digit has no
// partner.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Written as i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap for
    // an empty string.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

inline Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A file that cannot be opened reads as an empty vector; no error is raised here.
inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A temporary folder removed with the object; its path ends in '/'.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp replaces the X characters in place, so the name has to be a writable local
        // array. The result points into that array and is copied into m_path before the
        // constructor returns.
        char name[] = "/tmp/uvn-der-XXXXXX";
        const char* made = mkdtemp(name);
        // An empty path records that no folder was made, and the destructor tests for it.
        m_path = made ? std::string(made) + "/" : std::string();
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    // Each folder has one owner. With two copies, the first destructor would delete the folder
    // while the other object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + name; }

private:
    std::string m_path;
};

struct CommandResult
{
    int status = -1;    // exit status, -1 when it could not run
    std::string output; // standard output and standard error
};

// Runs a shell command and collects what it prints.
inline CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    // The parentheses make the redirection cover the whole command, not just the last part of a
    // pipeline or list.
    const std::string line = "(" + command + ") 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        result.output.append(chunk, got);
    // Called after the read loop has reached end of file, since the stream is gone afterwards.
    // pclose returns a wait status, not an exit code: a command ended by a signal fails WIFEXITED
    // and is reported as -1.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs a command that must succeed.
inline std::string MustRun(const std::string& command)
{
    const CommandResult result = RunCommand(command);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The caller therefore goes on with whatever output there was.
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

// One line of `openssl asn1parse`.
struct ParsedElement
{
    uint64_t offset = 0;
    unsigned depth = 0;
    uint64_t headerLength = 0;
    uint64_t length = 0;
    bool constructed = false;
    std::string type;  // "SEQUENCE", "OBJECT", "cont [ 0 ]", ...
    std::string value; // text after the ':' of a primitive, trimmed
};

// The elements of a DER file as `openssl asn1parse` lists them.
inline std::vector<ParsedElement> Asn1Parse(const std::string& file, const std::string& options = "")
{
    // -i indents the type names by depth, which is why the type is trimmed below. The file name
    // stands in single quotes, so it must not contain one.
    const std::string text = MustRun("openssl asn1parse -inform DER -i -in '" + file + "' " + options);
    std::vector<ParsedElement> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        ParsedElement row;
        unsigned long long offset = 0, header = 0, length = 0;
        unsigned depth = 0;
        // Room for the five characters of "cons:" or "prim:" and the terminating zero.
        char kind[8] = {};
        int consumed = 0;
        // %n is not counted in the result, so 5 means that every field was read. A line such as
        // "4:d=1 hl=2 l=1 prim: INTEGER :01" matches; other output, such as messages from standard
        // error, is skipped.
        if (std::sscanf(line.c_str(), " %llu:d=%u hl=%llu l=%llu %5s%n", &offset, &depth, &header, &length,
                        kind, &consumed) < 5)
            continue;
        row.offset = offset;
        row.depth = depth;
        row.headerLength = header;
        row.length = length;
        row.constructed = std::string(kind) == "cons:";
        std::string rest = line.substr(static_cast<size_t>(consumed));
        // The first colon after the kind separates type from value: "INTEGER :01" gives INTEGER
        // and 01. Without a colon the whole rest is the type.
        const size_t colon = rest.find(':');
        std::string type = colon == std::string::npos ? rest : rest.substr(0, colon);
        if (colon != std::string::npos)
            row.value = rest.substr(colon + 1);
        auto trim = [](std::string& s)
        {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
                s.pop_back();
            size_t start = s.find_first_not_of(' ');
            s = start == std::string::npos ? std::string() : s.substr(start);
        };
        trim(type);
        const std::string dump = "[HEX DUMP]";
        // For contents shown as hex the marker comes before the colon, so it lands in the type.
        // Removing it lets a test compare with plain "OCTET STRING".
        if (type.size() >= dump.size() && type.compare(type.size() - dump.size(), dump.size(), dump) == 0)
        {
            type.erase(type.size() - dump.size());
            trim(type);
        }
        trim(row.value);
        row.type = type;
        rows.push_back(row);
    }
    return rows;
}

} // namespace dertest

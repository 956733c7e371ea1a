// Test helpers for version records: building a record and a module file
// that carries it, made by binutils' objcopy from a program without one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// A record: the mark, the name and value pairs, the closing empty name.
inline std::string MakeVersionRecord(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string record("UVNVERSION1", 12);
    for (const auto& [name, value] : entries)
    {
        record.append(name).push_back('\0');
        record.append(value).push_back('\0');
    }
    record.push_back('\0');
    return record;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a copy of /bin/true with the record added as section .uvn_version.
inline bool MakeModuleWithRecord(const std::string& record, const std::string& path)
{
    const std::string blob = path + ".record";
    if (!WriteBytes(blob, record))
        return false;
    const std::string command = "objcopy --add-section .uvn_version='" + blob + "' /bin/true '" + path + "'";
    const bool made = std::system(command.c_str()) == 0;
    std::remove(blob.c_str());
    return made;
}

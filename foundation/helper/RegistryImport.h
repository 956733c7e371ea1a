// Reading of registry export (".reg") files into the steps that importing
// them takes; RegistryImportFile (RegistryHelper.h) reads a file with it and
// applies the steps.
//
// Accepted: a header line "REGEDIT4" or "Windows Registry Editor Version
// 5.00" (lines before the first key are ignored), UTF-8 (with or without
// byte-order mark), the ANSI code page, or UTF-16 LE (with byte-order mark,
// or recognised by its zero bytes); CR LF, LF or CR line ends; ";" comment
// lines; lines continued by a final "\".
//   [root\key]         creates the key         [-root\key]  deletes its tree
//   "name"="text"      REG_SZ ("\" escapes the next character)
//   @=...              the default value       "name"=-     deletes the value
//   "name"=dword:1a    REG_DWORD of 1 to 8 hex digits
//   "name"=hex:01,ff   REG_BINARY              "name"=hex(N):..  type N (hex)
// In version 5 files the bytes of hex(1), hex(2) and hex(7) are UTF-16 LE
// text, which becomes the system's text (UTF-8); REGEDIT4 bytes are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RegistryFileStep
{
    enum class Kind
    {
        CreateKey,
        DeleteKey,
        SetText,  // "text" notation: a REG_SZ that is expanded on import
        SetValue, // typed data
        DeleteValue
    };
    Kind kind = Kind::CreateKey;
    std::string keyPath; // with root name, no final "\"
    std::string name;    // value name, "@" for the default value
    uint32_t type = 0;
    std::string data; // the text, or the bytes of typed data
    size_t line = 0;  // where the step stands in the file (from 1)
};

// Reads the file content into steps; false with the number of the bad
// line (from 1) when some line is not understood.
bool RegistryParseExportFile(const char* bytes, size_t size, std::vector<RegistryFileStep>& steps,
                             size_t* errorLine);

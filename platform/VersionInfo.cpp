/*
 * Embeds a version record in the module and reads such records back, from memory or from an ELF
 * file on disk. Both ways end in VersionInfoParse, which checks the mark, splits the texts and
 * fills a VersionInfo only when the whole record is good. For a file, ReadRecordSection first
 * finds the section by name, checking each offset and size against the file size before it reads.
 * VersionInfoQueryString then works on the parsed result alone. Failures, exceptions while parsing
 * or reading included, come back as false.
 */
#include "platform/VersionInfo.h"

#include <bit>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Two steps are needed: # does not expand its argument, so the outer macro lets UVN_VERSION_MAJOR
// become 6 before the inner one quotes it.
#define UVN_VERSION_TEXT2(x) #x
#define UVN_VERSION_TEXT(x) UVN_VERSION_TEXT2(x)
#define UVN_VERSION_DOTTED                                                                                   \
    UVN_VERSION_TEXT(UVN_VERSION_MAJOR)                                                                      \
    "." UVN_VERSION_TEXT(UVN_VERSION_MINOR) "." UVN_VERSION_TEXT(UVN_VERSION_PATCH) "." UVN_VERSION_TEXT(    \
        UVN_VERSION_BUILD)

namespace
{
constexpr char kSectionName[] = ".uvn_version";
constexpr char kMark[] = "UVNVERSION1";
// A record is small; anything larger is not ours.
constexpr uint64_t kMaxRecord = 64 * 1024;
// Bounds the allocation for section names, since the size comes from the file being read.
constexpr uint64_t kMaxNameTable = 1024 * 1024;

// The record of this module.  Kept in its own section so that readers of the
// file find it without running the module.
__attribute__((section(".uvn_version"), used, aligned(8))) const char kRecord[] =
    "UVNVERSION1\0"
    "\\FileVersion\0" UVN_VERSION_DOTTED "\0"
    "\\ProductVersion\0" UVN_VERSION_DOTTED "\0"
    "\\Translation\0" UVN_VERSION_TRANSLATION "\0"
    "CompanyName\0" UVN_VERSION_COMPANY "\0"
    "ProductName\0" UVN_VERSION_PRODUCT "\0"
    "FileDescription\0" UVN_VERSION_PRODUCT "\0"
    "FileVersion\0" UVN_VERSION_DOTTED "\0"
    "ProductVersion\0" UVN_VERSION_DOTTED "\0"
    "SpecialBuild\0" UVN_VERSION_SPECIAL_BUILD "\0"
    "\0";

bool ParseDotted(const std::string& text, uint32_t& ms, uint32_t& ls)
{
    uint32_t parts[4] = {};
    size_t part = 0;
    bool digit = false;
    for (char c : text)
    {
        if (c == '.')
        {
            // The fourth dot fails here, before part could index past the array.
            if (!digit || ++part == 4)
                return false;
            digit = false;
        }
        else if (c >= '0' && c <= '9')
        {
            parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
            // Checked after each digit, so a part never exceeds 65535 before the next
            // multiplication and cannot wrap, and it fits its 16-bit half.
            if (parts[part] > 0xFFFF)
                return false;
            digit = true;
        }
        else
            return false;
    }
    if (!digit)
        return false;
    ms = parts[0] << 16 | parts[1];
    ls = parts[2] << 16 | parts[3];
    return true;
}

// Takes exactly eight digits, which fill the 32 bits: "040904b0" gives 0x040904B0. After a bad
// digit value holds a partial number, so callers must look at the result first.
bool ParseHex32(const char* text, size_t length, uint32_t& value)
{
    if (length != 8)
        return false;
    value = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        uint32_t nibble;
        if (c >= '0' && c <= '9')
            nibble = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            nibble = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            nibble = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value << 4 | nibble;
    }
    return true;
}

// pread may deliver less than asked, so the loop goes on from where it stopped; reaching the end
// of the file early counts as failure.
bool ReadExactly(int fd, void* data, uint64_t size, uint64_t offset)
{
    auto* bytes = static_cast<char*>(data);
    while (size)
    {
        const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// True when [offset, offset + size) lies within a file of fileSize bytes.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize)
{
    // Subtracting after the first comparison avoids offset + size, which could wrap around to a
    // small number and pass.
    return offset <= fileSize && size <= fileSize - offset;
}

// Finds our section in a 64-bit ELF file of this machine's byte order.
bool ReadRecordSection(int fd, uint64_t fileSize, std::string& record)
{
    Elf64_Ehdr header;
    if (!InFile(0, sizeof header, fileSize) || !ReadExactly(fd, &header, sizeof header, 0))
        return false;
    const unsigned char nativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    // The table is read straight into Elf64_Shdr records, so class, byte order and entry size must
    // match exactly. The last test makes the index of the name table valid for the lookup below.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != nativeData || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
        return false;
    // e_shnum has 16 bits, so the table stays below 4 MiB and the product cannot overflow.
    const uint64_t tableSize = uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (!InFile(header.e_shoff, tableSize, fileSize))
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadExactly(fd, sections.data(), tableSize, header.e_shoff))
        return false;
    const Elf64_Shdr& namesHeader = sections[header.e_shstrndx];
    if (namesHeader.sh_type != SHT_STRTAB || namesHeader.sh_size > kMaxNameTable ||
        !InFile(namesHeader.sh_offset, namesHeader.sh_size, fileSize))
        return false;
    std::string names(namesHeader.sh_size, '\0');
    if (!ReadExactly(fd, names.data(), names.size(), namesHeader.sh_offset))
        return false;
    for (const Elf64_Shdr& section : sections)
    {
        // A NOBITS section occupies no bytes in the file, so its offset and size say nothing about
        // readable data.
        if (section.sh_name >= names.size() || section.sh_type == SHT_NOBITS)
            continue;
        const char* name = names.data() + section.sh_name;
        // strnlen stops at the end of the name table even when the last name has no NUL. The equal
        // length keeps longer names with the same beginning from matching.
        if (strnlen(name, names.size() - section.sh_name) != sizeof kSectionName - 1 ||
            std::memcmp(name, kSectionName, sizeof kSectionName - 1) != 0)
            continue;
        // The first section of that name decides; a bad one ends the search.
        if (section.sh_size > kMaxRecord || !InFile(section.sh_offset, section.sh_size, fileSize))
            return false;
        record.assign(section.sh_size, '\0');
        return ReadExactly(fd, record.data(), record.size(), section.sh_offset);
    }
    return false;
}
} // namespace

bool VersionInfoParse(const char* data, size_t size, VersionInfo& info)
{
    // Filled separately and moved out at the end, so info stays untouched when the record turns
    // out to be damaged.
    VersionInfo result;
    size_t position = 0;
    // The next NUL-terminated text, or false when the record ends without one.
    auto next = [&](std::string& text)
    {
        if (position >= size)
            return false;
        const void* end = std::memchr(data + position, 0, size - position);
        if (!end)
            return false;
        const size_t length = static_cast<const char*>(end) - (data + position);
        text.assign(data + position, length);
        position += length + 1;
        return true;
    };
    try
    {
        std::string name, value;
        if (!data || !next(name) || name != kMark)
            return false;
        while (true)
        {
            if (!next(name))
                return false;
            // Only an empty name ends the record; an empty value is accepted, and bytes after the
            // end are ignored.
            if (name.empty())
                break;
            if (!next(value))
                return false;
            if (name == "\\FileVersion")
            {
                if (!ParseDotted(value, result.fileVersionMS, result.fileVersionLS))
                    return false;
            }
            else if (name == "\\ProductVersion")
            {
                if (!ParseDotted(value, result.productVersionMS, result.productVersionLS))
                    return false;
            }
            else if (name == "\\Translation")
            {
                if (!ParseHex32(value.data(), value.size(), result.translation))
                    return false;
                result.hasTranslation = true;
            }
            else
                result.strings.emplace_back(name, value);
        }
        info = std::move(result);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool VersionInfoOfOwnModule(VersionInfo& info)
{
    return VersionInfoParse(kRecord, sizeof kRecord, info);
}

bool VersionInfoOfFile(const char* path, VersionInfo& info)
{
    if (!path || !*path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    // Allocation may throw while the file is open; catching it here lets control reach close.
    try
    {
        struct stat status
        {
        };
        std::string record;
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            ReadRecordSection(fd, static_cast<uint64_t>(status.st_size), record))
            found = VersionInfoParse(record.data(), record.size(), info);
    }
    catch (...)
    {
        found = false;
    }
    close(fd);
    return found;
}

// For "\StringFileInfo\040904B0\ProductName" the eight digits are compared as a number and the
// name without regard to case. The first matching string wins, and value is left alone when
// nothing matches.
bool VersionInfoQueryString(const VersionInfo& info, const char* subBlock, std::string& value)
{
    static constexpr char kPrefix[] = "\\StringFileInfo\\";
    constexpr size_t prefixLength = sizeof kPrefix - 1;
    if (!subBlock || !info.hasTranslation || strncasecmp(subBlock, kPrefix, prefixLength) != 0)
        return false;
    const char* code = subBlock + prefixLength;
    const char* slash = std::strchr(code, '\\');
    uint32_t translation = 0;
    if (!slash || !ParseHex32(code, static_cast<size_t>(slash - code), translation) ||
        translation != info.translation)
        return false;
    for (const auto& [name, text] : info.strings)
        if (strcasecmp(name.c_str(), slash + 1) == 0)
        {
            value = text;
            return true;
        }
    return false;
}

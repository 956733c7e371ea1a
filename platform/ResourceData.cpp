/*
 * Stores resource entries as one block at the end of a file, with a footer behind it that tells
 * where the block begins. Encoding writes the entries one after another and adds the footer;
 * decoding starts from the footer, steps back by the block size and reads the entries forward.
 * ResourceDataRead fetches just the footer and then the tail, so the content in front is not
 * loaded. A file without a footer is valid and has no resources, while a footer with a bad block
 * is an error.
 */
#include "platform/ResourceData.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char kMagic[8] = {'U', 'V', 'N', 'R', 'S', 'R', 'C', '1'};
// Block size, entry count, a reserved number and the mark: 8 + 4 + 4 + 8 = 24 bytes.
constexpr size_t kFooterSize = 8 + 4 + 4 + sizeof kMagic;

char Fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Lowest byte first, as Cursor::Take reads it: 0x0102 in 2 bytes becomes 02 01.
void Put(std::string& out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A bounds-checked reader over the entries.
struct Cursor
{
    const std::string& data;
    size_t at;
    size_t end;

    bool Take(size_t bytes, uint64_t& value)
    {
        // Compares by subtraction, since at + bytes could overflow. This needs at <= end, which
        // holds as at moves only after a passed check.
        if (end - at < bytes)
            return false;
        value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += bytes;
        return true;
    }
    bool TakeText(size_t bytes, std::string& text)
    {
        if (end - at < bytes)
            return false;
        text.assign(data, at, bytes);
        at += bytes;
        return true;
    }
};

// The footer at the end of tail: the block size and entry count; false when
// there is no footer.
bool ReadFooter(const std::string& tail, uint64_t& blockSize, uint64_t& count)
{
    // The size test comes first; the pointer arithmetic of the comparison depends on it.
    if (tail.size() < kFooterSize ||
        std::memcmp(tail.data() + tail.size() - sizeof kMagic, kMagic, sizeof kMagic))
        return false;
    Cursor cursor{tail, tail.size() - kFooterSize, tail.size()};
    uint64_t reserved = 0;
    return cursor.Take(8, blockSize) && cursor.Take(4, count) && cursor.Take(4, reserved);
}

// Entries are added as they are read, so callers must clear the list on failure. No space is
// reserved from count: each entry takes at least 16 bytes, so a false count runs out of data and
// fails.
bool DecodeEntries(const std::string& data, size_t start, size_t end, uint64_t count,
                   std::vector<ResourceEntry>& entries)
{
    Cursor cursor{data, start, end};
    for (uint64_t i = 0; i < count; ++i)
    {
        ResourceEntry entry;
        uint64_t type, id, language, nameLength, size;
        if (!cursor.Take(4, type) || !cursor.Take(4, id) || !cursor.Take(2, language) ||
            !cursor.Take(2, nameLength) || nameLength > RESOURCE_NAME_MAX ||
            !cursor.TakeText(nameLength, entry.name.text) || !cursor.Take(4, size) ||
            !cursor.TakeText(size, entry.data))
            return false;
        // An entry needs a text or a number other than 0 as its name.
        if (nameLength == 0 && id == 0)
            return false;
        entry.type = static_cast<uint32_t>(type);
        entry.name.id = nameLength ? 0 : static_cast<uint32_t>(id);
        entry.language = static_cast<uint16_t>(language);
        entries.push_back(std::move(entry));
    }
    // Bytes left over mean that the block size and the entry count disagree.
    return cursor.at == end;
}

// Gathers short reads until size bytes are in; reaching the end of the file earlier is a failure.
bool ReadAt(int fd, std::string& out, uint64_t offset, size_t size)
{
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// A number matches only the same number, and texts are compared with a-z folded.
bool ResourceName::operator==(const ResourceName& other) const
{
    if (IsNumber() || other.IsNumber())
        return IsNumber() && other.IsNumber() && id == other.id;
    if (text.size() != other.text.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (Fold(text[i]) != Fold(other.text[i]))
            return false;
    return true;
}

std::string ResourceName::Display() const
{
    return IsNumber() ? std::to_string(id) : text;
}

const ResourceEntry* ResourceDataFind(const std::vector<ResourceEntry>& entries, uint32_t type,
                                      const ResourceName& name, uint16_t language)
{
    // The exact language returns at once; otherwise the neutral entry wins, then the first match.
    // With languages 7, neutral and 9 stored, asking for 12 gives neutral, and without that entry
    // 7. The pointer is valid only while the vector is unchanged.
    const ResourceEntry* neutral = nullptr;
    const ResourceEntry* any = nullptr;
    for (const ResourceEntry& entry : entries)
    {
        if (entry.type != type || !(entry.name == name))
            continue;
        if (entry.language == language)
            return &entry;
        if (entry.language == RESOURCE_LANGUAGE_NEUTRAL && !neutral)
            neutral = &entry;
        if (!any)
            any = &entry;
    }
    return neutral ? neutral : any;
}

std::string ResourceDataEncode(const std::vector<ResourceEntry>& entries)
{
    // No entries means no footer either, so appending the result leaves a file as it was.
    if (entries.empty())
        return std::string();
    std::string block;
    for (const ResourceEntry& entry : entries)
    {
        Put(block, entry.type, 4);
        Put(block, entry.name.IsNumber() ? entry.name.id : 0, 4);
        Put(block, entry.language, 2);
        Put(block, entry.name.text.size(), 2);
        block += entry.name.text;
        Put(block, entry.data.size(), 4);
        block += entry.data;
    }
    // Taken before the footer is added, which it must not count. One numbered entry with 5 data
    // bytes gives 16 + 5 = 21, and 45 bytes in all.
    const uint64_t size = block.size();
    Put(block, size, 8);
    Put(block, entries.size(), 4);
    Put(block, 0, 4);
    block.append(kMagic, sizeof kMagic);
    return block;
}

bool ResourceDataDecode(const std::string& file, std::vector<ResourceEntry>& entries, uint64_t& blockStart)
{
    entries.clear();
    blockStart = file.size();
    uint64_t blockSize = 0, count = 0;
    if (!ReadFooter(file, blockSize, count))
        return true;
    // ReadFooter has shown that the file holds a footer, so the subtraction cannot wrap.
    if (blockSize > RESOURCE_BLOCK_MAX || blockSize > file.size() - kFooterSize)
        return false;
    const size_t end = file.size() - kFooterSize;
    // In a file of 145 bytes with a block of 21, end is 121 and start is 100, the length of the
    // content in front.
    const size_t start = end - static_cast<size_t>(blockSize);
    if (!DecodeEntries(file, start, end, count, entries))
    {
        entries.clear();
        return false;
    }
    blockStart = start;
    return true;
}

bool ResourceDataRead(const char* path, std::vector<ResourceEntry>& entries, uint64_t* contentSize)
{
    entries.clear();
    if (!path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const uint64_t fileSize = ok ? static_cast<uint64_t>(info.st_size) : 0;
    uint64_t blockStart = fileSize;
    std::string footer;
    uint64_t blockSize = 0, count = 0;
    if (ok && fileSize >= kFooterSize && ReadAt(fd, footer, fileSize - kFooterSize, kFooterSize) &&
        ReadFooter(footer, blockSize, count))
    {
        // The block and its footer, decoded as the tail of the file.
        std::string tail;
        // The order matters: the offset is worked out only after the block size is known to fit in
        // the file.
        ok = blockSize <= RESOURCE_BLOCK_MAX && blockSize <= fileSize - kFooterSize &&
             ReadAt(fd, tail, fileSize - kFooterSize - blockSize,
                    static_cast<size_t>(blockSize) + kFooterSize);
        uint64_t start = 0;
        // The tail is exactly block and footer, so its block must start at 0; another start means
        // the footer read the second time differs from the first.
        ok = ok && ResourceDataDecode(tail, entries, start) && start == 0;
        if (ok)
            blockStart = fileSize - tail.size();
    }
    close(fd);
    if (!ok)
        entries.clear();
    // Also set on failure once the file is open, then to the full size of a regular file or to 0.
    // The early returns above leave it untouched.
    if (contentSize)
        *contentSize = blockStart;
    return ok;
}

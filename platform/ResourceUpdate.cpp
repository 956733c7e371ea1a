/*
 * Collects changes to a module file's resource block in memory and puts them on disk by replacing
 * the whole file. Begin loads the present entries, Update edits that list, and End writes the
 * file's content plus the encoded list to a temporary file that is renamed over the old one.
 * Update and End refuse to run unless a Begin succeeded, and End closes the update whatever its
 * outcome.
 */
#include "platform/ResourceUpdate.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// write may take fewer bytes than asked, so the rest is offered again; size 0 succeeds without a
// call.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the first count bytes of source to target.
bool CopyPrefix(int source, int target, uint64_t count)
{
    char buffer[65536];
    uint64_t offset = 0;
    while (offset < count)
    {
        const size_t want =
            count - offset < sizeof buffer ? static_cast<size_t>(count - offset) : sizeof buffer;
        // A result of 0 means the file is now shorter than count, which fails the copy. 100000
        // bytes go as 65536 and then 34464.
        const ssize_t n = pread(source, buffer, want, static_cast<off_t>(offset));
        if (n <= 0 || !WriteAll(target, buffer, static_cast<size_t>(n)))
            return false;
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The file's content followed by the block, through a new file renamed
// over it.
bool ReplaceBlock(const std::string& path, uint64_t contentSize, const std::string& block)
{
    const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return false;
    struct stat info;
    if (fstat(source, &info) != 0)
    {
        close(source);
        return false;
    }
    std::string temp = path + ".XXXXXX";
    const int target = mkostemp(temp.data(), O_CLOEXEC);
    if (target < 0)
    {
        close(source);
        return false;
    }
    // mkostemp creates the file with mode 0600, so the old permission bits are copied over; the
    // flush must come before the rename, or a crash could leave the name on incomplete data.
    bool ok = CopyPrefix(source, target, contentSize) && WriteAll(target, block.data(), block.size()) &&
              fchmod(target, info.st_mode & 07777) == 0 && fsync(target) == 0;
    close(source);
    // close stands first so that it runs even when ok is already false.
    ok = close(target) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

} // namespace

bool CResourceUpdate::Begin(const char* path, bool deleteExisting)
{
    // A failed Begin also ends any update that was open before.
    m_open = false;
    m_entries.clear();
    if (!path || !ResourceDataRead(path, m_entries))
        return false;
    if (deleteExisting)
        m_entries.clear();
    m_path = path;
    m_open = true;
    return true;
}

bool CResourceUpdate::Update(uint32_t type, const ResourceName& name, uint16_t language, const void* data,
                             size_t size)
{
    if (!m_open)
        return false;
    // Erasing before appending replaces the entry of the same key; a changed entry moves to the
    // end of the list.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->type == type && it->name == name && it->language == language)
        {
            m_entries.erase(it);
            break;
        }
    // Empty data stays as an entry: it marks the resource as removed, which
    // hides what the module carries compiled in.
    m_entries.push_back(
        ResourceEntry{type, name, language,
                      data && size ? std::string(static_cast<const char*>(data), size) : std::string()});
    return true;
}

bool CResourceUpdate::End(bool discard)
{
    if (!m_open)
        return false;
    m_open = false;
    if (discard)
        return true;
    // The content is measured again: the file may have changed since Begin.
    std::vector<ResourceEntry> current;
    uint64_t contentSize = 0;
    // Only contentSize is used from this read: block entries written by others since Begin are
    // replaced by m_entries.
    if (!ResourceDataRead(m_path.c_str(), current, &contentSize))
        return false;
    return ReplaceBlock(m_path, contentSize, ResourceDataEncode(m_entries));
}

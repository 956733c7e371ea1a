// Named shared memory over POSIX shared-memory objects; see SharedMemory.h.
#include "platform/SharedMemory.h"

#include "platform/NamedObjectFile.h"

#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Owns both the open object file and its mapping; size is the mapped length, which can exceed what
// the caller asked for.
struct SharedMemory
{
    NamedObjectFile file;
    void* data = nullptr;
    size_t size = 0;
};

namespace
{

// Serves both create and open; an open passes size 0, so a block of any length above zero is
// accepted.
SharedMemory* OpenBlock(const char* name, size_t size, bool create)
{
    if (create && size == 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    NamedObjectFile file;
    const NamedObjectOpenResult opened = NamedObjectFileOpen("map", name, create, &file);
    const int fd = file.fd;
    if (opened == NamedObjectOpenResult::Failed)
        return nullptr;
    bool ok = true;
    if (opened == NamedObjectOpenResult::Fresh)
        // Emptying first zeroes whatever a stale object of the name held.
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    else
    {
        struct stat info;
        ok = fstat(fd, &info) == 0;
        // A request for 4096 bytes fails on a block of 100, but on one of 8192 it succeeds and
        // maps all 8192.
        if (ok && (info.st_size <= 0 || static_cast<size_t>(info.st_size) < size))
        {
            errno = EINVAL;
            ok = false;
        }
        if (ok)
            size = static_cast<size_t>(info.st_size);
    }
    void* data = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    NamedObjectFileOpened(file);
    SharedMemory* memory = data != MAP_FAILED ? new (std::nothrow) SharedMemory : nullptr;
    if (!memory)
    {
        // Saved first, because the clean-up calls can change errno. If the mapping succeeded, what
        // failed was the allocation of the handle.
        const int saved = data != MAP_FAILED ? ENOMEM : errno;
        if (data != MAP_FAILED)
            munmap(data, size);
        NamedObjectFileClose(file);
        errno = saved;
        return nullptr;
    }
    // From here the handle owns the file and the mapping, and SharedMemoryClose releases them.
    memory->file = file;
    memory->data = data;
    memory->size = size;
    return memory;
}

} // namespace

SharedMemory* SharedMemoryCreate(const char* name, size_t size)
{
    return OpenBlock(name, size, true);
}

SharedMemory* SharedMemoryOpen(const char* name)
{
    return OpenBlock(name, 0, false);
}

// The pointer is valid only until SharedMemoryClose unmaps the block.
void* SharedMemoryData(SharedMemory* memory)
{
    return memory ? memory->data : nullptr;
}

size_t SharedMemorySize(const SharedMemory* memory)
{
    return memory ? memory->size : 0;
}

// Null is accepted and ignored.
void SharedMemoryClose(SharedMemory* memory)
{
    if (!memory)
        return;
    munmap(memory->data, memory->size);
    NamedObjectFileClose(memory->file); // drops the holder lock, the name with the last one
    delete memory;
}

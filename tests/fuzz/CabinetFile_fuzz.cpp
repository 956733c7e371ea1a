// Fuzz target of the cabinet extraction: whatever the bytes, the
// extraction stays inside its folder and its buffers, and a cabinet it
// accepts wrote the size it reports.  The files together may hold 1 MiB.
#include "foundation/helper/Expand.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

uint64_t g_written = 0;
std::string g_cabinet;

int CountFile(const char* path, const struct stat* status, int type, FTW*)
{
    if (type == FTW_F && g_cabinet != path)
        g_written += static_cast<uint64_t>(status->st_size);
    return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*)
{
    chmod(path, 0700);
    return remove(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char folder[] = "/tmp/uvn-cabinet-fuzz-XXXXXX";
    if (!mkdtemp(folder))
        return 0;
    g_cabinet = std::string(folder) + "/in.cab";
    if (FILE* file = std::fopen(g_cabinet.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        uint64_t expanded = 0;
        const bool ok = ExpandCabinet(g_cabinet.c_str(), &expanded, 1u << 20);
        g_written = 0;
        nftw(folder, &CountFile, 16, FTW_PHYS);
        FUZZ_CHECK(!ok || expanded == g_written);
        FUZZ_CHECK(g_written <= (1u << 20));
    }
    nftw(folder, &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}

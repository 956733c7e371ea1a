// A program over the network transfers of the main library: downloads a URL
// into a file or uploads a file to a URL, as the download dialog and the
// update check do.
//
//   net_fetch [options] URL FILE        downloads URL into FILE
//   net_fetch --upload [options] URL FILE
//                                       uploads FILE to URL
// Options: --user NAME, --password TEXT, --flags TEXT ("passive"),
// --cancel-after N (the progress callback cancels after N blocks),
// --progress (each progress call printed as "progress <done> <total>").
//
// Trace lines go to standard error.  Exits with 0 when the transfer
// succeeded, else 1 and "error <n>" on standard error (the last error);
// 64 for a wrong command line.
#include "agent/NetLdap.h"
#include "foundation/helper/Net.h"
#include "foundation/trace/Trace.h"
#include "platform/LastError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void PrintTrace(const char* line, int32_t length)
{
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line);
}

struct Progress
{
    long cancelAfter = -1;
    long calls = 0;
    bool print = false;
};

bool OnProgress(void* data, uint64_t done, uint64_t total)
{
    Progress& progress = *static_cast<Progress*>(data);
    ++progress.calls;
    if (progress.print)
        std::printf("progress %llu %llu\n", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total));
    return progress.cancelAfter >= 0 && progress.calls >= progress.cancelAfter;
}

} // namespace

int main(int argc, char** argv)
{
    TraceSetCallback(&PrintTrace);
    NetLdapInstall();
    bool upload = false;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* flags = nullptr;
    Progress progress;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i)
    {
        const std::string option = argv[i];
        if (option == "--upload")
            upload = true;
        else if (option == "--progress")
            progress.print = true;
        else if (i + 1 < argc && option == "--user")
            user = argv[++i];
        else if (i + 1 < argc && option == "--password")
            password = argv[++i];
        else if (i + 1 < argc && option == "--flags")
            flags = argv[++i];
        else if (i + 1 < argc && option == "--cancel-after")
            progress.cancelAfter = std::strtol(argv[++i], nullptr, 10);
        else
            break;
    }
    if (argc - i != 2)
    {
        std::fprintf(stderr, "usage: net_fetch [--upload] [--user NAME] [--password TEXT] [--flags TEXT] "
                             "[--cancel-after N] [--progress] URL FILE\n");
        return 64;
    }
    const bool ok = upload ? NetUpload(nullptr, argv[i], argv[i + 1], user, password, nullptr, flags,
                                       &OnProgress, &progress)
                           : NetDownload(nullptr, argv[i], argv[i + 1], user, password, nullptr, flags,
                                         &OnProgress, &progress);
    if (!ok)
    {
        std::fprintf(stderr, "error %u\n", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    return 0;
}

// Fuzz target of the trace server's channel messages: the bytes are the
// shared block as a client left it (length field, then text).  Whatever
// they hold, a trace line is taken into a buffer that never passes its
// room, and a command's reply is written in the block's own form with a
// length that matches its text.  Commands that change files ("-enable",
// "-disable", "-clear", "-copy") are kept from the server, so that inputs
// cannot move files of the machine; the rule of their file names is
// fuzzed on its own.
#include "tests/fuzz/FuzzTarget.h"
#include "traceserver/CTraceServer.h"
#include "traceserver/TraceServerChannel.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace
{

std::string g_folder;

// The server stops and its folder goes when the run ends.
void RemoveFolder()
{
    std::filesystem::remove_all(g_folder);
}

class FuzzServer : public CTraceServer
{
public:
    size_t Command(const char* command, size_t length, char* reply, size_t replySize) override
    {
        for (const char* word : {"-active", "-script", "-tpm"})
            if (length >= std::strlen(word) && strncasecmp(command, word, std::strlen(word)) == 0)
                return CTraceServer::Command(command, length, reply, replySize);
        // The file commands' texts go only through the file-name rule.
        if (length > 6)
            TraceServerFileAllowed(std::string(command + 6, length - 6).c_str());
        reply[0] = 0;
        return 0;
    }
};

FuzzServer& Server()
{
    static FuzzServer* server = []
    {
        // The server writes into a folder of its own, rolling over at 1 MiB.
        char folder[] = "/tmp/tracefuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(folder) != nullptr);
        g_folder = folder;
        std::atexit(RemoveFolder);
        const std::string tmp = std::string(folder) + "/tmp";
        mkdir(tmp.c_str(), 0700);
        const std::string config = std::string(folder) + "/global.cfg";
        std::ofstream(config) << "[Trace]\nServer=" << tmp << "/fuzz.txt\nMaxSize=1\n";
        setenv("UVN_CONFIG_GLOBAL", config.c_str(), 1);
        auto* made = new FuzzServer();
        FUZZ_CHECK(made->Open());
        return made;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<unsigned char> block(SHARED_CHANNEL_SIZE);
    if (size > block.size())
        return 0;
    std::memset(block.data(), 0, block.size());
    std::memcpy(block.data(), data, size);
    const std::vector<unsigned char> before(block.begin(), block.begin() + (size < 8 ? 8 : size));
    TraceServerHandleMessage(Server(), block.data(), block.size());
    FUZZ_CHECK(Server().Buffered() <= TRACE_SERVER_BUFFER_SIZE);
    const uint32_t length =
        (uint32_t(before[0]) << 24) | (uint32_t(before[1]) << 16) | (uint32_t(before[2]) << 8) | before[3];
    const bool command = length != 0 && uint64_t(length) + 4 <= SHARED_CHANNEL_SIZE && before[4] == '-';
    if (command)
    {
        const uint32_t answered =
            (uint32_t(block[0]) << 24) | (uint32_t(block[1]) << 16) | (uint32_t(block[2]) << 8) | block[3];
        FUZZ_CHECK(answered <= TRACE_SERVER_REPLY_ROOM);
        FUZZ_CHECK(answered == 0 || std::memchr(block.data() + 4, 0, answered) == nullptr);
    }
    else
        // A line or an ignored text leaves the block as it was.
        FUZZ_CHECK(std::memcmp(block.data(), before.data(), before.size() < size ? before.size() : size) ==
                   0);
    return 0;
}

// A program of ours that checks a signed message as an outside program
// does: it loads build/bin/uvn.so with dlopen and calls its export
// VerifyData, with output room of the message's length.  The configuration
// comes from UVN_CONFIG_GLOBAL and uvnconfiglocal.
//
//   verify_data --in MESSAGE.der --out CONTENT [--room N]
//
// Prints "VerifyData: 0xN"; on 0 the content is written to the output file.
// Exits with 0 when the program ran through (whatever VerifyData said), 1 on
// a failure of its own.
#include "ProgramSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

using namespace program;

typedef CK_RV (*VerifyDataFunction)(const uint8_t* message, uint64_t length, uint8_t* output,
                                    uint64_t* outputLength);

int Run(const std::string& in, const std::string& out, long room)
{
    CallMessageExport("VerifyData", in, out, room,
                      [](void* function, const Bytes& message, uint8_t* output, uint64_t* length) {
                          return reinterpret_cast<VerifyDataFunction>(function)(
                              message.data(), message.size(), output, length);
                      });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string in, out;
    long room = -1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string word = argv[i];
        if (word == "--in")
            in = argv[i + 1];
        else if (word == "--out")
            out = argv[i + 1];
        else if (word == "--room")
            room = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (in.empty() || out.empty())
    {
        std::fprintf(stderr, "usage: %s --in MESSAGE.der --out CONTENT [--room N]\n", argv[0]);
        return 2;
    }
    try
    {
        return Run(in, out, room);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "verify_data: %s\n", failure.what());
        return 1;
    }
}

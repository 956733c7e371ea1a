// A program of ours that opens an encrypted message as an outside program
// does: it loads build/bin/uvn.so with dlopen and calls its export
// DecryptData (no certificate given: the recipient's key is looked for on
// the tokens).  The configuration comes from UVN_CONFIG_GLOBAL and
// uvnconfiglocal.
//
//   decrypt_data --in MESSAGE.der --out CONTENT [--pin PIN] [--fallback]
//                [--room N]
//
// The output room is the message's length unless --room says otherwise.
// Prints "DecryptData: 0xN"; on 0 the content is written to the output
// file.  Exits with 0 when the program ran through (whatever DecryptData
// said), 1 on a failure of its own.
#include "ProgramSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

using namespace program;

typedef CK_RV (*DecryptDataFunction)(void* reserved, void* record, const char* pin, int fallback,
                                     const uint8_t* message, uint64_t length, uint8_t* output,
                                     uint64_t* outputLength);

int Run(const std::string& in, const std::string& out, const std::string* pin, bool fallback, long room)
{
    CallMessageExport("DecryptData", in, out, room,
                      [&](void* function, const Bytes& message, uint8_t* output, uint64_t* length)
                      {
                          return reinterpret_cast<DecryptDataFunction>(function)(
                              nullptr, nullptr, pin ? pin->c_str() : nullptr, fallback ? 1 : 0,
                              message.data(), message.size(), output, length);
                      });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string in, out, pin;
    bool havePin = false, fallback = false, bad = false;
    long room = -1;
    for (int i = 1; i < argc && !bad; ++i)
    {
        const std::string word = argv[i];
        if (word == "--fallback")
            fallback = true;
        else if (i + 1 < argc && word == "--in")
            in = argv[++i];
        else if (i + 1 < argc && word == "--out")
            out = argv[++i];
        else if (i + 1 < argc && word == "--pin")
        {
            pin = argv[++i];
            havePin = true;
        }
        else if (i + 1 < argc && word == "--room")
            room = std::strtol(argv[++i], nullptr, 10);
        else
            bad = true;
    }
    if (bad || in.empty() || out.empty())
    {
        std::fprintf(stderr, "usage: %s --in MESSAGE.der --out CONTENT [--pin PIN] [--fallback] [--room N]\n",
                     argv[0]);
        return 2;
    }
    try
    {
        return Run(in, out, havePin ? &pin : nullptr, fallback, room);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "decrypt_data: %s\n", failure.what());
        return 1;
    }
}

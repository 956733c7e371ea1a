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

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

using namespace program;

typedef CK_RV (*VerifyDataFunction)(const uint8_t* message, uint64_t length, uint8_t* output,
                                    uint64_t* outputLength);

int Run(const std::string& in, const std::string& out, long room)
{
    const Bytes message = ReadFile(in);
    const std::string path = (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw Failure(std::string("cannot load the main library: ") + dlerror());
    auto verify = reinterpret_cast<VerifyDataFunction>(dlsym(library, "VerifyData"));
    if (!verify)
        throw Failure("the main library has no VerifyData");
    Bytes output(room >= 0 ? static_cast<size_t>(room) : message.size());
    uint64_t length = output.size();
    const CK_RV rv = verify(message.data(), message.size(), output.data(), &length);
    std::printf("VerifyData: 0x%lX\n", static_cast<unsigned long>(rv));
    if (rv == CKR_OK)
    {
        output.resize(length);
        WriteFile(out, output);
    }
    dlclose(library);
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

// A program of ours that asks for a smart card as a provider library does:
// it loads build/bin/uvn.so with dlopen and calls its export
// ShowDialogEx(0, 237, record), with the certificate of a file in the
// record when one is given.  The main library binds the module itself for
// the call.  The configuration comes from UVN_CONFIG_GLOBAL and
// uvnconfiglocal.
//
//   insert_card [--cert FILE.der]
//
// Prints "ShowDialogEx: N" and "slot: S" (the record's slot afterwards).
// The exit code is 0 when the program ran through (whatever ShowDialogEx
// said), 1 on a failure of its own.
#include "ProgramSupport.h"
#include "client/ShowDialogParams.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

using namespace program;

typedef int32_t (*ShowDialogExFunction)(UiWindow parent, uint32_t dialogId, ShowDialogParams* params);

int Run(const std::string& certificatePath)
{
    const Bytes certificate = certificatePath.empty() ? Bytes() : ReadFile(certificatePath);
    const std::string main = (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
    void* library = dlopen(main.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw Failure(std::string("cannot load the main library: ") + dlerror());
    auto show = reinterpret_cast<ShowDialogExFunction>(dlsym(library, "ShowDialogEx"));
    if (!show)
        throw Failure("the main library has no ShowDialogEx");
    ShowDialogParams params{};
    params.certificate = certificate.empty() ? nullptr : certificate.data();
    params.certificateLength = certificate.size();
    const int32_t result = show(0, SHOW_DIALOG_INSERT_CARD, &params);
    std::printf("ShowDialogEx: %d\nslot: %lu\n", result, static_cast<unsigned long>(params.slotId));
    dlclose(library);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string certificate;
    if (argc == 3 && std::string(argv[1]) == "--cert")
        certificate = argv[2];
    else if (argc != 1)
    {
        std::fprintf(stderr, "usage: %s [--cert FILE.der]\n", argv[0]);
        return 2;
    }
    try
    {
        return Run(certificate);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "insert_card: %s\n", failure.what());
        return 1;
    }
}

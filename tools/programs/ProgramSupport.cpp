/*
 * Runs the work of a command line program under a temporary configuration and gives it helpers for
 * PKCS #11 return codes, hex text, files and calls into the main library. RunConfigured writes the
 * configuration, points the environment at it, runs the work and removes the folder. The helpers
 * report trouble by throwing, and RunConfigured turns a std::exception into a message and the
 * result 1.
 */
#include "ProgramSupport.h"

#include "client/CWrapperPkcs11.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace program
{

void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK)
        throw Failure(std::string(step) + ": " + Pkcs11ReturnCodeName(rv));
}

void CheckInitialize(CK_RV rv)
{
    // The load error is asked for only after a failure. If there is none, Check below reports the
    // bare return code.
    const std::string why = rv == CKR_OK ? "" : WrapperPkcs11().LoadError();
    if (!why.empty())
        throw Failure(std::string("C_Initialize: ") + Pkcs11ReturnCodeName(rv) + " (" + why + ")");
    Check("C_Initialize", rv);
}

Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    // Takes two digits at a time, so "0A1B" gives 0A 1B. A pair that does not start with a number
    // makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Failure("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file)
        throw Failure("cannot write " + path);
}

std::string DefaultLibrary()
{
    char self[4096];
    // readlink adds no terminating zero, hence the byte kept free here and the zero set below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "";
    self[length] = 0;
    // Goes up from the program's folder: /opt/x/bin/tool gives /opt/x/bin/uvnp11.so.
    return (std::filesystem::path(self).parent_path().parent_path() / "bin/uvnp11.so").string();
}

namespace
{

// The temporary configuration the client and the module read.
std::string WriteConfiguration(const char* program, const Configuration& configuration)
{
    std::string folder = std::string("/tmp/") + program + "-XXXXXX";
    // mkdtemp replaces the X's in place, so folder holds the real name afterwards.
    if (!mkdtemp(folder.data()))
        throw Failure("cannot make a configuration folder");
    std::ofstream global(folder + "/global.cfg");
    global << "[Pkcs11]\n";
    if (!configuration.library.empty())
        global << "Library=" << configuration.library << "\n";
    // The else branch writes its first key before the new section header, so that it still belongs
    // to [Pkcs11].
    if (configuration.readers)
        global << "[SmartCardReader]\nDetect=60\nPoll=100\n";
    else
        global << "WaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
    std::ofstream local(folder + "/local.cfg");
    if (!configuration.token.empty())
        local << "[SoftToken]\n1=" << std::filesystem::absolute(configuration.token).string() << "\n";
    // Has to be done before the client or the module reads its configuration, so RunConfigured
    // calls this before the work.
    setenv("UVN_CONFIG_GLOBAL", (folder + "/global.cfg").c_str(), 1);
    setenv("uvnconfiglocal", (folder + "/local.cfg").c_str(), 1);
    return folder;
}

} // namespace

int RunConfigured(const char* program, const Configuration& configuration, const std::function<void()>& work)
{
    // Declared outside the try so that the handler can remove the folder; it is still empty if
    // writing the configuration threw.
    std::string folder;
    try
    {
        folder = WriteConfiguration(program, configuration);
        work();
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "%s: %s\n", program, failure.what());
        if (!folder.empty())
            std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}

void CallMessageExport(const char* name, const std::string& in, const std::string& out, long room,
                       const MessageCall& call)
{
    const Bytes message = ReadFile(in);
    const std::string path = (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw Failure(std::string("cannot load the main library: ") + dlerror());
    void* function = dlsym(library, name);
    if (!function)
        throw Failure(std::string("the main library has no ") + name);
    // A negative room means a buffer as large as the message.
    Bytes output(room >= 0 ? static_cast<size_t>(room) : message.size());
    uint64_t length = output.size();
    // length goes in as the room available and comes back as the size of the result, to which
    // output is cut below.
    const CK_RV rv = call(function, message, output.data(), &length);
    // The code is printed for a failed call too; that writes no file and does not throw.
    std::printf("%s: 0x%lX\n", name, static_cast<unsigned long>(rv));
    if (rv == CKR_OK)
    {
        output.resize(length);
        WriteFile(out, output);
    }
    dlclose(library);
}

} // namespace program

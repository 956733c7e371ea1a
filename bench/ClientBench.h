// The set-up of the benches that compare the PKCS#11 client with the
// module's own function list: the same module, soft token and session on
// both sides, in a private configuration of the bench's own.
#pragma once

#include "PairedRate.h"
#include "PrivateModule.h"
#include "client/CWrapperPkcs11.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>

// The slot of the soft token in the private configuration.
constexpr CK_SLOT_ID kBenchSoftToken = 100;

// Prints the failed step and its return code and exits with 1.
[[noreturn]] inline void Fail(const char* step, CK_RV rv)
{
    std::printf("%s failed: 0x%lX\n", step, static_cast<unsigned long>(rv));
    std::exit(1);
}

inline void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK)
        Fail(step, rv);
}

struct ClientBench
{
    std::string module;                 // the module both sides use
    std::filesystem::path folder;       // the private configuration, removed by the bench
    void* handle = nullptr;             // the module as the client loaded it
    CK_FUNCTION_LIST* direct = nullptr; // the module's own function list
    CK_SESSION_HANDLE session = 0;      // a read-write session on the soft token, opened by the client
};

// Reads --seconds N (into g_seconds, `seconds` without it) and --module PATH
// (the built module without it), writes a configuration with a soft token
// in a new folder /tmp/NAME-XXXXXX, initialises the client (which binds the
// module), takes the same module's own function list and opens a session on
// the soft token through the client.  Any failure ends the bench with 1.
// globalExtra is appended to the global configuration.
inline ClientBench StartClientBench(const char* name, int argc, char** argv, double seconds,
                                    CWrapperPkcs11& client, const std::string& globalExtra = "")
{
    ClientBench bench;
    g_seconds = seconds;
    bench.module = BuiltModulePath();
    for (int i = 1; i < argc; ++i)
    {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            g_seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--module") && i + 1 < argc)
            bench.module = argv[++i];
    }
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::exit(1);
    bench.folder = pattern;
    UsePrivateConfiguration(bench.folder,
                            "[Pkcs11]\nLibrary=" + bench.module +
                                "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n" + globalExtra,
                            "[SoftToken]\n1=" + (bench.folder / "bench.tkn").string() + "\n");

    Check("C_Initialize", client.C_Initialize(nullptr));
    bench.handle = dlopen(bench.module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto getList = bench.handle
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(bench.handle, "C_GetFunctionList"))
                       : nullptr;
    if (!getList || getList(&bench.direct) != CKR_OK)
        Fail("C_GetFunctionList", CKR_GENERAL_ERROR);
    Check("C_OpenSession", client.C_OpenSession(kBenchSoftToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                nullptr, &bench.session));
    return bench;
}

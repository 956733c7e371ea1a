// A PKCS#11 library loaded by a bench (ours or the peer it is measured
// against): opened with dlopen, its function list asked for.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

// The library's function list, or nullptr when it gives none; *handle is
// the opened library, or nullptr (with a message) when it cannot be loaded.
inline CK_FUNCTION_LIST* LoadPkcs11Library(const std::string& path, void** handle)
{
    *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr)
    {
        printf("cannot load %s: %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(*handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (get == nullptr || get(&functions) != CKR_OK)
        return nullptr;
    return functions;
}

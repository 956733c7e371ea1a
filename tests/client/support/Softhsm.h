// Where Debian installs softhsm2's PKCS#11 library, the second module the
// client tests run against.
#pragma once

#include <filesystem>
#include <string>

// The library's path; empty when softhsm2 is not installed.
inline std::string SofthsmLibrary()
{
    for (const char* candidate :
         {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
          "/usr/local/lib/softhsm/libsofthsm2.so"})
        if (std::filesystem::exists(candidate))
            return candidate;
    return "";
}

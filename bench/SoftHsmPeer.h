// softhsm2, the peer the soft-token benches are measured against: its
// library where Debian and a local build put it, and a private
// configuration with a token folder of the bench's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline std::string DefaultSoftHsm()
{
    for (const char* path :
         {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
          "/usr/local/lib/softhsm/libsofthsm2.so"})
        if (std::filesystem::exists(path))
            return path;
    return "libsofthsm2.so";
}

// softhsm2.conf in the folder, its tokens in folder/tokens, named through
// the environment before softhsm2 loads.
inline void ConfigureSoftHsm(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder / "tokens");
    std::ofstream(folder / "softhsm2.conf", std::ios::binary | std::ios::trunc)
        << "directories.tokendir = " + (folder / "tokens").string() +
               "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (folder / "softhsm2.conf").c_str(), 1);
}

// The built module for the benches that load it, and its private
// configuration: files in a folder of the bench's own, named through the
// environment before the module loads, so that no setting or token of the
// user's is touched.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// uvnp11.so in the bin folder beside the benches' folder of the build tree.
inline std::string BuiltModulePath()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path().parent_path() / "bin" / "uvnp11.so").string();
}

// global.cfg and local.cfg with the texts, the registry and the XDG folders
// in the folder; the soft-token switches of the environment off.
inline void UsePrivateConfiguration(const std::filesystem::path& folder, const std::string& global,
                                    const std::string& local = "")
{
    std::ofstream(folder / "global.cfg", std::ios::binary | std::ios::trunc) << global;
    std::ofstream(folder / "local.cfg", std::ios::binary | std::ios::trunc) << local;
    setenv("UVN_CONFIG_GLOBAL", (folder / "global.cfg").c_str(), 1);
    setenv("uvnconfiglocal", (folder / "local.cfg").c_str(), 1);
    setenv("UVN_REGISTRY", (folder / "registry").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    unsetenv("DeleteSoftToken");
    unsetenv("NewSoftToken");
}

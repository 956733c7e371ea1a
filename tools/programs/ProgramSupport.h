// What the small programs over the PKCS#11 client share: their failure
// type, the byte helpers, the module of this build tree and the temporary
// configuration they bind it through.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace program
{

using Bytes = std::vector<uint8_t>;

// A step that failed: the program prints it and exits with 1.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws a Failure naming the step and the return code unless rv is CKR_OK.
void Check(const char* step, CK_RV rv);
// Check of the client's C_Initialize: a module that could not be bound adds
// the path tried and why the load failed.
void CheckInitialize(CK_RV rv);

Bytes FromHex(const std::string& hex);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);

// The module of this build tree: bin/uvnp11.so beside the program's folder
// (whether it is there or not).
std::string DefaultLibrary();

// What the temporary configuration holds.
struct Configuration
{
    std::string library;  // [Pkcs11] Library; no entry when empty
    std::string token;    // a soft-token file registered under [SoftToken]
    bool readers = false; // the smart-card readers on (a card behind pcscd)
};

// Writes the configuration into a new folder /tmp/PROGRAM-XXXXXX, points
// UVN_CONFIG_GLOBAL and uvnconfiglocal at it and runs the program's work.
// A Failure (or any exception) is printed as "PROGRAM: what" on stderr.
// The folder is removed in every case; returns the exit code, 0 or 1.
int RunConfigured(const char* program, const Configuration& configuration, const std::function<void()>& work);

} // namespace program

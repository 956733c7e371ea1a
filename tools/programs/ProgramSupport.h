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

// How a message export of the main library is called: the function found
// by its name, the message, and the output room with its length.
using MessageCall =
    std::function<CK_RV(void* function, const Bytes& message, uint8_t* output, uint64_t* length)>;

// Reads the message in, loads the main library (uvn.so beside the module)
// with dlopen as an outside program does and calls its export NAME through
// call, with output room of room bytes (the message's length when room is
// negative).  Prints "NAME: 0xN"; on 0 writes the output to out.  Throws a
// Failure when the library or the export is missing.
void CallMessageExport(const char* name, const std::string& in, const std::string& out, long room,
                       const MessageCall& call);

} // namespace program

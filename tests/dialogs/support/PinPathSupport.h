// What the tests of the PIN path share: a soft token of the module of this
// tree with two key pairs, their certificates and a CA certificate (made
// once per test program by tests/client/make-cert-token.sh through
// pkcs11-tool and OpenSSL), a configuration that registers it, and a
// recorder program that tells how it was started.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pin_test
{

using Bytes = std::vector<uint8_t>;

// The token's slot and PIN.
constexpr CK_SLOT_ID kSlot = 100;
constexpr char kPin[] = "135790";

// The token made for this program: its file and the DER of its RSA
// certificate (key pair id 01), EC certificate (02) and CA certificate (03,
// no key pair).  Empty with a reason when it could not be made.
struct SharedToken
{
    std::string file;
    Bytes rsa, ec, ca;
    std::string failure;
};
const SharedToken& Token();

// The configuration of a test: the module of this tree, no readers, the
// token registered in the local configuration.  The global values are
// written through GlobalSettings.
class TokenConfiguration
{
public:
    // False (with the reason) when the token could not be made.
    bool Install(std::string* failure);
    GlobalSettings global;
};

// A program that records each start in its folder: "runs.txt" gets a line,
// "argv.txt" its arguments one a line, "stdin.txt" what its standard input
// held (read only with readInput: a program that inherits the test's input
// leaves it alone), "geometry.txt" its UVN_UI_GEOMETRY.  With sleepSeconds
// it then sleeps.
class Recorder
{
public:
    Recorder(const ScopedTempFolder& folder, const std::string& name, bool readInput = true,
             unsigned sleepSeconds = 0);
    const std::string& Path() const { return m_path; }
    const std::string& Name() const { return m_name; }
    int Runs() const;
    std::vector<std::string> Argv() const;
    std::string Stdin() const;
    std::string Geometry() const;
    // Waits up to 10 seconds for n runs; true when they came.
    bool WaitForRuns(int n) const;

private:
    std::string m_folder;
    std::string m_name;
    std::string m_path;
};

std::string ReadText(const std::string& path);

} // namespace pin_test

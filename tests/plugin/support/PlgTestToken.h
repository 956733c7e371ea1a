// The token of an engine test that a peer (pkcs11-tool) checks too: a soft
// token of our module at slot 100, or a token of softhsm2 in a store of the
// test's own.
#pragma once

#include "client/support/Softhsm.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/support/PlgFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct PlgTestToken
{
    // The PKCS#11 module, the user PIN, pkcs11-tool's selection of the
    // token, and the slot the engine is pointed at (0: our soft token,
    // which the engine finds itself).
    std::string module, pin, selection;
    uint64_t slot = 0;
};

// Makes the token named label in the folder: ours (the file label.tkn
// registered in a local configuration of the folder; PIN 135790, set by
// the first login) or softhsm2's (PIN 4321, SO PIN 87654321).  skip says
// why the test cannot run (a tool is missing); a failure is fatal.
inline void PlgMakeTestToken(bool ours, const std::string& label, const std::filesystem::path& folder,
                             ScopedEnvironment& environment, PlgTestToken& token, std::string& skip)
{
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
    {
        skip = "pkcs11-tool missing";
        return;
    }
    if (ours)
    {
        token.module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
        std::ofstream(folder / "local.cfg")
            << "[SoftToken]\n1=" << (folder / (label + ".tkn")).string() << "\n";
        environment.Set("uvnconfiglocal", folder / "local.cfg");
        environment.Set("XDG_CACHE_HOME", folder / "cache");
        token.pin = "135790";
        token.selection = "--slot 100";
        return;
    }
    token.module = SofthsmLibrary();
    if (token.module.empty())
    {
        skip = "softhsm2 missing";
        return;
    }
    std::filesystem::create_directories(folder / "tokens");
    std::ofstream(folder / "softhsm2.conf") << "directories.tokendir = " << (folder / "tokens").string()
                                            << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    environment.Set("SOFTHSM2_CONF", folder / "softhsm2.conf");
    // softhsm2 also shows a token that is not initialised: the engine is
    // pointed at the slot of the one made here.
    bool made = false;
    const std::string output = PlgShellOutput(
        "softhsm2-util --init-token --free --label " + label + " --pin 4321 --so-pin 87654321 2>&1", &made);
    ASSERT_TRUE(made) << output;
    if (const size_t at = output.find("to slot "); at != std::string::npos)
        token.slot = std::strtoull(output.c_str() + at + 8, nullptr, 10);
    ASSERT_NE(token.slot, 0u);
    token.pin = "4321";
    token.selection = "--token-label " + label;
}

// The client over our module (build/bin/uvnp11.so) with a configuration of
// the test in a folder of its own: global.cfg names the module (readers
// off), local.cfg starts empty, so the soft-token root is the folder's
// "tokens/".  Start binds and initialises the client; the fixture ends it.
// Peer runs pkcs11-tool (another process) over the same module and
// configuration.
#pragma once

#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

class SoftTokenModule : public ::testing::Test
{
protected:
    static std::string ModulePath() { return std::string(UVN_BIN_DIR) + "/uvnp11.so"; }

    // The identity's defaults (the "uvn" names of the configuration and of
    // the module's variables), whatever a test before in this process made.
    void SetUp() override
    {
        ProductIdentityReset();
        Configure(ModulePath(), "");
    }
    void TearDown() override { Stop(); }

    // Writes the configuration: the library and more global lines.
    void Configure(const std::string& library, const std::string& globalLines)
    {
        std::ofstream(m_folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << library << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n"
            << globalLines;
        if (!std::ifstream(m_folder / "local.cfg"))
            std::ofstream(m_folder / "local.cfg");
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
    }
    void Start()
    {
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK) << m_trace.All();
        m_started = true;
    }
    // Also unbinds a module that a helper bound without Start.
    void Stop()
    {
        if (m_started)
            WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
        m_started = false;
    }

    std::string Local() const { return ReadText(m_folder / "local.cfg"); }
    void SetLocal(const std::string& text) { std::ofstream(m_folder / "local.cfg", std::ios::trunc) << text; }
    std::string Token(const std::string& name) const { return m_folder / ("tokens/" + name + ".tkn"); }

    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // pkcs11-tool over the module with the arguments (and the sanitizer's
    // runtime in an instrumented tree); its standard output.
    std::string Peer(const std::string& arguments) const
    {
        std::string command;
        for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
            command += name + "='" + value + "' ";
        command += "pkcs11-tool --module " + ModulePath() + " " + arguments + " 2>/dev/null";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return output;
        char chunk[4096];
        size_t length = 0;
        while ((length = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, length);
        pclose(pipe);
        return output;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    bool m_started = false;
};

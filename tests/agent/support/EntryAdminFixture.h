// What the tests of the main library's EntryAdmin share: the export of the
// built uvn.so (loaded once, as the launcher loads it), a configuration
// that binds the module of this build tree and traces to a file, and the
// trace each command adds to that file.
#pragma once

#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>

extern "C" typedef int (*EntryAdminExport)(void* window, void* instance, const char* commandLine, int show);

inline EntryAdminExport MainLibraryEntryAdmin()
{
    static void* const library = dlopen(UVN_BIN_DIR "/uvn.so", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<EntryAdminExport>(dlsym(library, "EntryAdmin")) : nullptr;
}

class EntryAdminTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("UVN_UI", "none");
        // The agent rows look for agent windows: only the test's own.
        m_environment.Set("XDG_RUNTIME_DIR", m_folder / "run");
        m_environment.Set("UVN_SHELL_RECORD", m_folder / "shell.txt");
        m_settings.Install(true);
        m_settings["Pkcs11/Library"] = UVN_BIN_DIR "/uvnp11.so";
        m_settings["Pkcs11/WaitForSmartCardService"] = "0";
        m_settings["SmartCardReader/Detect"] = "0";
        m_settings["Trace/File"] = m_folder / "trace.txt";
        m_entry = MainLibraryEntryAdmin();
        ASSERT_NE(m_entry, nullptr) << dlerror();
    }

    // Runs one command through the export; its result, and in m_trace what
    // the command added to the trace file.
    int Run(const char* commandLine)
    {
        const std::string before = ReadFile(m_folder / "trace.txt");
        const int result = m_entry(nullptr, nullptr, commandLine, 0);
        m_trace = ReadFile(m_folder / "trace.txt").substr(before.size());
        return result;
    }

    // Lines of the last command's trace that hold the text.
    size_t Lines(const std::string& text) const
    {
        std::istringstream in(m_trace);
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void WriteFile(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    ScopedEnvironment m_environment;
    ScopedTempFolder m_folder;
    GlobalSettings m_settings;
    EntryAdminExport m_entry = nullptr;
    std::string m_trace;
};

// What the engine tests share: the main library's identity for the test
// program, the trace lines the process writes while a test runs (collected
// through the plug-in API's own trace callback), and an engine handle over
// a configuration that binds the module of this build tree.
#pragma once

#include "plugin/PlgApi.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Runs a shell command without the sanitizer's runtime (the peers the
// tests run are not instrumented); its output and error text, and with ok
// whether it ended with 0.
inline std::string PlgShell(const std::string& command, bool* ok = nullptr)
{
    std::string text;
    FILE* pipe = popen(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (ok)
        *ok = status == 0;
    return text;
}

// The trace lines given to the host callback.
class HostTrace
{
public:
    static void Start()
    {
        Clear();
        PlgSetTraceCallback(&HostTrace::Record);
    }
    static void Stop() { PlgSetTraceCallback(nullptr); }
    static void Clear()
    {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().clear();
    }
    static std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> hold(Lock());
        return Lines();
    }
    // The lines that begin with the text.
    static std::vector<std::string> Starting(const std::string& start)
    {
        std::vector<std::string> lines;
        for (const std::string& line : All())
            if (line.compare(0, start.size(), start) == 0)
                lines.push_back(line);
        return lines;
    }
    // Lines that hold the text.
    static size_t Count(const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : All())
            count += line.find(text) != std::string::npos;
        return count;
    }
    static bool Has(const std::string& text) { return Count(text) > 0; }
    static std::string Text()
    {
        std::string all;
        for (const std::string& line : All())
            all += line;
        return all;
    }
    static void Record(const char* text, unsigned length)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().emplace_back(text, length);
    }

private:
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
};

// The standard output of a shell command; its exit status (0 or not) in
// *ok when asked.
inline std::string PlgShellOutput(const std::string& command, bool* ok = nullptr)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        if (ok)
            *ok = false;
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (ok)
        *ok = status == 0;
    return text;
}

// A configuration that binds the module of this build tree without waiting
// for readers, and gives the test program, a host without a page, the access
// mode "all".
inline void ConfigureModule(GlobalSettings& settings, bool withLibrary = true)
{
    settings.Install(true);
    settings["Plugin/Allowed"] = "plugin_tests,1";
    if (withLibrary)
        settings["Pkcs11/Library"] = UVN_BIN_DIR "/uvnp11.so";
    settings["Pkcs11/WaitForSmartCardService"] = "0";
    settings["SmartCardReader/Detect"] = "0";
}

// One engine handle, the trace collected while it lives.
class PlgHandleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        HostTrace::Start();
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
        ASSERT_NE(m_handle, nullptr);
        // A read of the level "all" builds the access tables and decides
        // the mode, so that the tests' own requests trace only themselves.
        PlgGetProperty(m_handle, "Allowed");
        ASSERT_TRUE(HostTrace::Has("Plg - Access mode 'all'")) << HostTrace::Text();
    }
    void TearDown() override
    {
        PlgFinalize(m_handle);
        HostTrace::Stop();
    }

    GlobalSettings m_settings;
    void* m_handle = nullptr;
};

// The binding tests' view of the recording engine libraries
// (tests/admin/modules/recordingplg.cpp): "uvn.so" (current names) and
// "vexlo.so" (legacy names) beside the test program, which is the module
// that holds the binding.  The fixture keeps both libraries loaded, so that
// their records outlive the binding's own unloads, chooses the product
// prefix (and so the current file name the binding looks for) per test,
// and gives each test its own global configuration.
#pragma once

#include "admin/CWeb.h"
#include "foundation/helper/ProductIdentity.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The folder of the running test program (the build tree's own: the
// instrumented tree links the plain tree's test objects).
inline std::string AdminTestsFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A binding that also lists the property writes it makes to itself through
// the virtual table.
class CWebSeen : public CWeb
{
public:
    void SetProperty(const char* name, const char* value) override
    {
        seen.push_back(std::string(name ? name : "(null)") + "=" + (value ? value : "(null)"));
        CWeb::SetProperty(name, value);
    }
    std::vector<std::string> seen;
};

class WebFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"/uvn.so", "/vexlo.so"})
        {
            void* library = dlopen((AdminTestsFolder() + name).c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            reinterpret_cast<void (*)()>(dlsym(library, "RecordingClear"))();
            m_libraries.push_back(library);
        }
        m_settings.Install();
        UsePrefix("uvn");
    }
    void TearDown() override
    {
        m_web.reset();
        ProductIdentityReset();
        for (void* library : m_libraries)
            dlclose(library);
        m_libraries.clear();
    }

    // The product prefix of the own module: the current library is then
    // prefix + ".so".
    void UsePrefix(const std::string& prefix)
    {
        ProductIdentityReset();
        ProductIdentityInitFrom((AdminTestsFolder() + "/" + prefix + ".so").c_str());
    }

    CWebSeen& Web()
    {
        if (!m_web)
            m_web = std::make_unique<CWebSeen>();
        return *m_web;
    }

    // The calls both libraries saw, the current library's first; with a
    // mark, only those made after it.
    using Mark = std::vector<size_t>;
    std::vector<std::string> Calls(const Mark& mark = {}) const
    {
        std::vector<std::string> lines;
        for (size_t i = 0; i < m_libraries.size(); ++i)
        {
            const std::vector<std::string> own = LibraryCalls(i);
            const size_t skip = i < mark.size() ? std::min(mark[i], own.size()) : 0;
            lines.insert(lines.end(), own.begin() + static_cast<std::ptrdiff_t>(skip), own.end());
        }
        return lines;
    }
    Mark MarkCalls() const
    {
        Mark mark;
        for (size_t i = 0; i < m_libraries.size(); ++i)
            mark.push_back(LibraryCalls(i).size());
        return mark;
    }

    GlobalSettings m_settings;
    TraceCapture m_trace;
    std::vector<void*> m_libraries;
    std::unique_ptr<CWebSeen> m_web;

private:
    std::vector<std::string> LibraryCalls(size_t i) const
    {
        std::vector<std::string> lines;
        auto log = reinterpret_cast<const char* (*)()>(dlsym(m_libraries[i], "RecordingLog"));
        std::istringstream text(log());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
};

// The set-up the tests of the helper functions share: a private folder per
// test with its own global ("global.cfg", holding one unrelated section so
// that the file exists) and local ("local.cfg") configuration named by the
// environment, more variables set for one test alone, and the small readers
// and name answers these tests use.
#pragma once

#include "foundation/config/ConfigLocation.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// The bytes of a file ("" when there is none).
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers a name callback (program path, principal name) with text, as the
// real ones do: false when it does not fit the buffer with its terminator.
inline bool CopyAnswer(const std::string& text, char* buffer, size_t size)
{
    if (text.size() >= size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

class HelperFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.emplace();
        m_folder.emplace();
        m_dir = m_folder->Path();
        ASSERT_FALSE(m_dir.empty());
        m_global = m_dir + "/global.cfg";
        m_local = m_dir + "/local.cfg";
        m_env->Set(CONFIG_GLOBAL_VARIABLE, m_global);
        m_env->Set("uvnconfiglocal", m_local);
        std::ofstream(m_global) << "[Other]\nKey=1\n";
    }
    void TearDown() override
    {
        // The variables as they were before the test, then the folder goes.
        m_env.reset();
        m_folder.reset();
    }

    // Sets or unsets a variable for this test alone.
    void SetVariable(const std::string& name, const std::string& value) { m_env->Set(name, value); }
    void UnsetVariable(const std::string& name) { m_env->Unset(name); }

    // The folder (no trailing "/") and its configuration files.
    std::string m_dir, m_global, m_local;

private:
    std::optional<ScopedEnvironment> m_env;
    std::optional<ScopedTempFolder> m_folder;
};

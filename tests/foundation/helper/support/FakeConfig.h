// An in-memory configuration for the helpers that read and write one: the
// values live in a shared state, so a test keeps looking at what a helper
// wrote after the helper has closed its configuration.
#pragma once

#include "foundation/helper/CConfigSeam.h"

#include <map>
#include <memory>
#include <string>

struct FakeConfigState
{
    std::string filePath; // empty: no local file
    std::map<std::string, std::map<std::string, std::string>> sections;
    int saves = 0;
    int opens = 0;
};

class FakeConfig : public CConfigSeam
{
public:
    explicit FakeConfig(std::shared_ptr<FakeConfigState> state) : m_state(std::move(state)) {}

    bool GetString(const char* section, const char* key, std::string& value) override
    {
        const auto s = m_state->sections.find(section);
        if (s == m_state->sections.end())
            return false;
        const auto k = s->second.find(key);
        if (k == s->second.end())
            return false;
        value = k->second;
        return true;
    }

    int SetString(const char* section, const char* key, const char* value) override
    {
        if (value)
            m_state->sections[section][key] = value;
        else
            m_state->sections[section].erase(key);
        return 0;
    }

    int Save() override
    {
        ++m_state->saves;
        return 0;
    }

    bool GetFilePath(std::string& path) override
    {
        path = m_state->filePath;
        return !path.empty();
    }

private:
    std::shared_ptr<FakeConfigState> m_state;
};

// Settings of a test kept in real configuration files: a private folder
// whose "global.cfg" the environment names as the global configuration of
// the process (with Install(true) also an empty "local.cfg" as the local
// one).  The file is written again at every change, so the code under test
// reads it through the configuration as it reads any other.  Remove (or the
// destructor) restores the variables and removes the folder.
#pragma once

#include "foundation/config/ConfigLocation.h"
#include "platform/support/TestEnvironment.h"

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

class GlobalSettings
{
public:
    using Name = std::pair<std::string, std::string>;
    using Values = std::map<Name, std::string>;

    class Entry
    {
    public:
        Entry(GlobalSettings& settings, Name name) : m_settings(settings), m_name(std::move(name)) {}
        Entry& operator=(const std::string& value)
        {
            m_settings.m_values[m_name] = value;
            m_settings.Write();
            return *this;
        }

    private:
        GlobalSettings& m_settings;
        Name m_name;
    };

    ~GlobalSettings() { Remove(); }

    // By section and key, or by "section/key".
    Entry operator[](Name name) { return Entry(*this, std::move(name)); }
    Entry operator[](const char* path)
    {
        const std::string text(path);
        const size_t slash = text.find('/');
        return Entry(*this,
                     {text.substr(0, slash), slash == std::string::npos ? "" : text.substr(slash + 1)});
    }
    GlobalSettings& operator=(const Values& values)
    {
        m_values = values;
        Write();
        return *this;
    }
    void clear()
    {
        m_values.clear();
        Write();
    }

    // Makes the files the configuration of the process, with no settings.
    void Install(bool local = false)
    {
        Remove();
        m_environment.emplace();
        m_folder.emplace();
        m_environment->Set(CONFIG_GLOBAL_VARIABLE, *m_folder / "global.cfg");
        if (local)
        {
            m_environment->Set("uvnconfiglocal", *m_folder / "local.cfg");
            std::ofstream(*m_folder / "local.cfg", std::ios::binary | std::ios::trunc);
        }
        Write();
    }
    void Remove()
    {
        m_values.clear();
        m_environment.reset();
        m_folder.reset();
    }

private:
    void Write() const
    {
        if (!m_folder)
            return;
        std::string text;
        const std::string* section = nullptr;
        for (const auto& [name, value] : m_values)
        {
            if (!section || name.first != *section)
                text += "[" + name.first + "]\n";
            section = &name.first;
            text += name.second + "=" + value + "\n";
        }
        std::ofstream(*m_folder / "global.cfg", std::ios::binary | std::ios::trunc) << text;
    }

    Values m_values;
    std::optional<ScopedEnvironment> m_environment;
    std::optional<ScopedTempFolder> m_folder;
};

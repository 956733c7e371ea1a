// Configuration files for the view's tests: a temp folder holding a local
// and a global configuration file, made the local and global configuration
// of the process through their environment variables.
#pragma once

#include "foundation/config/CConfigFile.h"
#include "platform/support/TestEnvironment.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file as it is on disk, "" when it is missing.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value of a file item, "<missing>" when it is not there.
inline std::string ItemValue(CConfigFile& item, const char* section, const char* key)
{
    char value[256];
    return item.GetValue(section, key, value, sizeof(value), false) == CKR_OK ? std::string(value)
                                                                              : std::string("<missing>");
}

// The text with CR LF line ends as the configuration files are written.
inline std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

class ConfigFiles
{
public:
    ConfigFiles()
    {
        m_local = m_folder / "local.cfg";
        m_global = m_folder / "global.cfg";
        m_environment.Set("uvnconfiglocal", m_local);
        m_environment.Set("UVN_CONFIG_GLOBAL", m_global);
    }

    void Local(const std::string& text) const { WriteText(m_local, text); }
    void Global(const std::string& text) const { WriteText(m_global, text); }
    const std::string& LocalPath() const { return m_local; }
    const std::string& GlobalPath() const { return m_global; }
    std::string operator/(const std::string& name) const { return m_folder / name; }
    ScopedEnvironment& Environment() { return m_environment; }

private:
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_local;
    std::string m_global;
};

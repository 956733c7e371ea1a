/*
 * Lets helpers written against CConfigSeam work on a CConfig. ConfigOpenSeamView returns a view
 * only after its file has been opened, so the other methods can count on an open configuration.
 * Values are read into a scratch buffer and copied to the caller's string, and exceptions from
 * those copies are turned into a false result.
 */
#include "foundation/config/ConfigSeamView.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigInternal.h"

#include <new>

using config_internal::Scratch;

namespace
{

class CConfigSeamView : public CConfigSeam
{
public:
    CK_RV Open(const char* path)
    {
        try
        {
            // Kept because Save needs the path to open the file again.
            m_path = path ? path : "";
        }
        catch (...)
        {
            return CKR_HOST_MEMORY;
        }
        return m_config.Open(1, m_path.c_str());
    }

    bool GetString(const char* section, const char* key, std::string& value) override
    {
        try
        {
            Scratch text(CONFIG_VALUE_SIZE);
            if (!text || m_config.GetString(section, key, text.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
                return false;
            // Assigned only after a successful read, so a default the caller put into value
            // survives a missing key.
            value = text.get();
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    int SetString(const char* section, const char* key, const char* value) override
    {
        // A null value removes the key, while an empty string is stored as a value.
        const CK_RV rc =
            value ? m_config.SetString(section, key, value, false) : m_config.Delete(section, key);
        return rc == CKR_OK ? 0 : static_cast<int>(rc);
    }

    // Writes the changes, then opens the file again for further use.
    int Save() override
    {
        const CK_RV rc = m_config.Close(true);
        // Reopened even when the close failed, so that the view stays usable. The close error is
        // returned first, because it tells that the changes may not have been written; a reopen
        // error shows only after a good close.
        const CK_RV reopened = m_config.Open(1, m_path.c_str());
        return rc != CKR_OK ? static_cast<int>(rc) : static_cast<int>(reopened);
    }

    bool GetFilePath(std::string& path) override
    {
        try
        {
            // The path comes from the configuration and not from m_path; null or empty gives false
            // and leaves the caller's string alone.
            const char* own = m_config.GetPath();
            if (!own || !*own)
                return false;
            path = own;
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

private:
    CConfig m_config;
    std::string m_path;
};

} // namespace

std::unique_ptr<CConfigSeam> ConfigOpenSeamView(const char* path)
{
    if (!path || !*path)
        return nullptr;
    // The nothrow form gives null when memory runs out, so that case joins the failed open below.
    // On a failed open the unique_ptr destroys the view.
    std::unique_ptr<CConfigSeamView> view(new (std::nothrow) CConfigSeamView());
    if (!view || view->Open(path) != CKR_OK)
        return nullptr;
    return view;
}

bool ConfigReadGlobalValue(const char* section, const char* key, std::string& value)
{
    try
    {
        CConfig config;
        if (config.OpenGlobal(0) != CKR_OK)
            return false;
        Scratch text(CONFIG_VALUE_SIZE);
        if (!text || config.GetString(section, key, text.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
            return false;
        value = text.get();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

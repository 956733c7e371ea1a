/*
 * Translates between the bool and int results of the seam and the CK_RV codes of the view. Reads
 * report every failure as false; writes and saves return 0 or the CK_RV as an int.
 */
#include "pkcs11/tokens/CConfigSeamAdapter.h"

#include "foundation/config/CConfig.h"

#include <new>

CConfigSeamAdapter::CConfigSeamAdapter(CConfig& config) : m_config(config) {}

CConfigSeamAdapter::~CConfigSeamAdapter() = default;

bool CConfigSeamAdapter::GetString(const char* section, const char* key, std::string& value)
{
    try
    {
        // Allocated once and reused by later reads; a failed allocation is tried again at the next
        // one.
        if (!m_scratch)
            m_scratch.reset(new (std::nothrow) char[CONFIG_VALUE_SIZE]);
        if (!m_scratch ||
            m_config.GetString(section, key, m_scratch.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
            return false;
        // The caller's string is assigned only after a successful read. The assignment can throw
        // when memory runs out, hence the catch.
        value = m_scratch.get();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

int CConfigSeamAdapter::SetString(const char* section, const char* key, const char* value)
{
    const CK_RV rv = value ? m_config.SetString(section, key, value, false) : m_config.Delete(section, key);
    return rv == CKR_OK ? 0 : static_cast<int>(rv);
}

int CConfigSeamAdapter::Save()
{
    const CK_RV rv = m_config.Save();
    return rv == CKR_OK ? 0 : static_cast<int>(rv);
}

bool CConfigSeamAdapter::GetFilePath(std::string& path)
{
    try
    {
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

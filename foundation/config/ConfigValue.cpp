/*
 * Reads or writes a single configuration value per call, for callers that keep no configuration
 * open. The functions that return a CK_RV open a CConfig of their own, do one operation and pass
 * its result through Finish, which closes it. When the open fails they return that error at once,
 * without Finish.
 */
#include "foundation/config/ConfigValue.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigInternal.h"

#include <cstdlib>
#include <cstring>

using config_internal::Scratch;

namespace
{

// The first failure of the read and the close, or 0.
CK_RV Finish(CConfig& config, CK_RV rc)
{
    // Closes even after a failed operation, whose error then wins over that of the close.
    const CK_RV closed = config.Close(true);
    return rc != CKR_OK ? rc : closed;
}

} // namespace

CK_RV ConfigGetString(const char* section, const char* key, char* buffer, size_t size)
{
    // Emptied before the open, so that the caller has a valid string even when the open fails. A
    // null buffer or a size of 0 is passed on as it is.
    if (buffer && size)
        buffer[0] = 0;
    CConfig config;
    const CK_RV rc = config.OpenLocalGlobal(0);
    if (rc != CKR_OK)
        return rc;
    // The argument is evaluated before Finish runs, so the value is read while the configuration
    // is still open.
    return Finish(config, config.GetString(section, key, buffer, size, true));
}

CK_RV ConfigGetInt(const char* section, const char* key, int64_t* out)
{
    CConfig config;
    const CK_RV rc = config.OpenLocalGlobal(0);
    if (rc != CKR_OK)
        return rc;
    return Finish(config, config.GetInt(section, key, out));
}

CK_RV ConfigGetBool(const char* section, const char* key, bool* out)
{
    CConfig config;
    CK_RV rc = config.OpenLocalGlobal(0);
    if (rc != CKR_OK)
        return rc;
    uint64_t number = 0;
    rc = config.GetUInt(section, key, &number);
    // 0 gives false and any other number true, such as 2. On failure out keeps its value, so a
    // default set beforehand holds.
    if (rc == CKR_OK && out)
        *out = number != 0;
    return Finish(config, rc);
}

CK_RV ConfigGetData(const char* name, char* out, size_t size)
{
    if (!out || size == 0)
        return CKR_ARGUMENTS_BAD;
    out[0] = 0;
    CConfig config;
    CK_RV rc = config.OpenLocalGlobal(0);
    if (rc != CKR_OK)
        return rc;
    uint8_t* bytes = nullptr;
    size_t count = 0;
    rc = config.GetData(name, &bytes, &count);
    if (rc == CKR_OK)
    {
        // The data need not end in a zero, so count bounds the search. The text stops at the first
        // zero byte: the four bytes "A", "B", 0, "C" give "AB".
        const size_t length = bytes ? strnlen(reinterpret_cast<const char*>(bytes), count) : 0;
        // One byte is kept for the terminator: with a size of 4, three characters fit, and four
        // give CKR_BUFFER_TOO_SMALL with out left empty.
        if (length < size)
        {
            std::memcpy(out, bytes, length);
            out[length] = 0;
        }
        else
            rc = CKR_BUFFER_TOO_SMALL;
    }
    // The bytes from GetData belong to this function and are released on success and failure
    // alike; free accepts null.
    std::free(bytes);
    return Finish(config, rc);
}

CK_RV ConfigSetLocalString(const char* section, const char* key, const char* value)
{
    CConfig config;
    const CK_RV rc = config.OpenLocal(1, false);
    if (rc != CKR_OK)
        return rc;
    // The change is written by the close inside Finish, so a failed write reaches the caller
    // through its result.
    return Finish(config, config.SetString(section, key, value, false));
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

/*
 * Reads configuration strings in the current language first and falls back to the plain key. The
 * constructor asks ConfigGetLanguageCode once, converts the code to UTF-8 and keeps it as the
 * prefix, so a language function installed later does not change views that exist already. The
 * installed function is shared by the whole process.
 */
#include "foundation/config/CConfigLang.h"

#include "foundation/helper/CodePage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::atomic<ConfigLanguageCodeFunction> g_languageCode{nullptr};

// The default language of the system is English.
constexpr char kDefaultLanguageCode[] = "en";

} // namespace

void ConfigSetLanguageCodeFunction(ConfigLanguageCodeFunction function)
{
    g_languageCode.store(function);
}

bool ConfigGetLanguageCode(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    // One load serves both the test and the call, so another thread installing null cannot come
    // between them.
    const ConfigLanguageCodeFunction function = g_languageCode.load();
    if (function)
    {
        const bool found = function(buffer, size);
        buffer[size - 1] = 0;
        return found && buffer[0];
    }
    if (size < sizeof kDefaultLanguageCode)
        return false;
    std::memcpy(buffer, kDefaultLanguageCode, sizeof kDefaultLanguageCode);
    return true;
}

CConfigLang::CConfigLang() : m_prefix{}
{
    char code[64];
    if (!ConfigGetLanguageCode(code, sizeof code))
        return;
    char* utf8 = nullptr;
    AnsiToUtf8(code, &utf8);
    SetPrefix(utf8);
    std::free(utf8);
}

void CConfigLang::SetPrefix(const char* prefix)
{
    m_prefix[0] = 0;
    if (!prefix)
        return;
    // At most 16 bytes are examined, enough to tell that the prefix is too long. If bytes 14 to
    // 16, counted from 0, form one character, the cut at 15 moves back to 14.
    size_t length = strnlen(prefix, CONFIG_LANG_PREFIX_MAX + 1);
    if (length > CONFIG_LANG_PREFIX_MAX)
    {
        // Cut before a UTF-8 continuation byte so no character is split.
        length = CONFIG_LANG_PREFIX_MAX;
        while (length && (static_cast<unsigned char>(prefix[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(m_prefix, prefix, length);
    m_prefix[length] = 0;
}

CK_RV CConfigLang::GetString(const char* section, const char* key, char* out, size_t size, bool toAnsi)
{
    if (m_prefix[0] && key)
    {
        try
        {
            const std::string languageKey = std::string(m_prefix) + "_" + key;
            // Any failure here, not just a missing key, leads on to the plain key.
            const CK_RV rc = CConfig::GetString(section, languageKey.c_str(), out, size, toAnsi);
            if (rc == CKR_OK)
                return rc;
        }
        catch (...)
        {
            // Out of memory for the key: read the plain key.
        }
    }
    return CConfig::GetString(section, key, out, size, toAnsi);
}

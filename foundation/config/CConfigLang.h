// A configuration view for settings that may differ by user-interface
// language: every string read first tries the key prefixed with the current
// language code and "_" ("en_Title" before "Title"), so a configuration can
// hold a translated value beside the plain one.
//
// The typed getters of the view (GetInt, GetUInt, GetBool, GetStringW,
// ReadString, GetStringLang, GetStringVersioned, IsValue) read through
// GetString and so try the language key first as well; GetValueFrom and the
// getters built on it directly (GetIntFrom and its kin) do not.
#pragma once

#include "foundation/config/CConfig.h"

#include <cstddef>

// Longest language prefix, in bytes, without terminator.
#define CONFIG_LANG_PREFIX_MAX 15

class CConfigLang : public CConfig
{
public:
    // An empty view whose prefix is the current language's code.
    CConfigLang();

    // The value of prefix + "_" + key; when that is not found, of the key.
    CK_RV GetString(const char* section, const char* key, char* out, size_t size, bool toAnsi) override;

    const char* GetPrefix() const { return m_prefix; }
    // Replaces the prefix (cut to CONFIG_LANG_PREFIX_MAX bytes at a character
    // boundary); an empty prefix reads the plain keys only.
    void SetPrefix(const char* prefix);

private:
    char m_prefix[CONFIG_LANG_PREFIX_MAX + 1];
};

// Where the current language's code comes from (two lower-case letters such
// as "en", in the ANSI code page): the language component installs its own
// function; until then, and after null is installed, the code is that of the
// default language, "en".  The function fills buffer (size bytes) and
// returns true, or false when no language is set.
typedef bool (*ConfigLanguageCodeFunction)(char* buffer, size_t size);
void ConfigSetLanguageCodeFunction(ConfigLanguageCodeFunction function);
// The current language's code into buffer; true when there is one.
bool ConfigGetLanguageCode(char* buffer, size_t size);

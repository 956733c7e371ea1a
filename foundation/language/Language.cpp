/*
 * Routes string lookup, enumeration and selection through g_binding, a process-wide set of
 * function pointers that Bound fills on first use. LanguageInit also applies the configured
 * language. A successful LanguageSet stores the language's native name and clears the remembered
 * time locale, so that the next LanguageApplyTimeLocale searches the configuration again. The two
 * export functions select one enumerated language after another and look texts up in whichever is
 * current, so they change the selection of the whole process.
 */
#include "foundation/language/Language.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigLang.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TimeText.h"
#include "foundation/language/LanguageApi.h"
#include "foundation/language/LanguageSettingRows.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <strings.h>

namespace
{

// Starts zeroed: initialised is false and the pointers are null, which is the state Bound looks
// for and LanguageRelease restores.
LanguageBinding g_binding = {};

void TrimTrailingBlanks(char* text)
{
    // Only spaces go, not tabs or line breaks: "ab  " has n = 4, steps back to 2 and ends there.
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ')
        --n;
    text[n] = 0;
}

// Copies as many bytes as fit and always terminates: size 4 turns "English" into "Eng". The text
// must not be null.
void CopyCut(char* buffer, size_t size, const char* text)
{
    if (!buffer || size == 0)
        return;
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

LanguageBinding* Bound()
{
    if (!g_binding.initialised)
        LanguageInit(&g_binding, nullptr);
    return &g_binding;
}

// The configuration's language prefix: language string 2.
bool ConfigLanguageCode(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    // Calls the export directly instead of going through g_binding, so the configuration can ask
    // for the code before the binding is filled.
    GetStringByIdA(2, buffer, size);
    return buffer[0] != 0;
}

// Sets the LC_TIME locale; "default" is the user's default locale.
bool SetTimeLocale(const char* name)
{
    // For the empty name setlocale takes the locale from the environment. A null result means the
    // name was refused and the previous locale stays in force.
    return std::setlocale(LC_TIME, std::strcmp(name, "default") == 0 ? "" : name) != nullptr;
}

} // namespace

LanguageBinding* LanguageGetBinding()
{
    return &g_binding;
}

void LanguageInstallHooks()
{
    static std::atomic<bool> installed{false};
    // The exchange lets exactly one caller through, even when several threads arrive together.
    // LanguageRelease does not undo the hooks.
    if (installed.exchange(true))
        return;
    ConfigSetLanguageCodeFunction(ConfigLanguageCode);
    HelperSetTimeLocaleHook(LanguageApplyTimeLocale);
}

void LanguageUserLocaleName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    const char* value = nullptr;
    // The first variable that is set and not empty decides, and an empty one counts as unset. With
    // LC_ALL=C and LANG=sv_SE the result is empty, because "C" ends the search and then fails the
    // form test.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        value = std::getenv(variable);
        if (value && value[0])
            break;
        value = nullptr;
    }
    // "sv_SE.UTF-8" and the like: two letters, '_' and two letters.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The length test comes first so that indexes 0 to 5 can be read; index 5 may be the
    // terminator. "sv_SE" and "sv_SE@euro" pass, "C" and "sv_SEx" do not.
    if (!value || std::strlen(value) < 5 || !letter(value[0]) || !letter(value[1]) || value[2] != '_' ||
        !letter(value[3]) || !letter(value[4]) || (value[5] && value[5] != '.' && value[5] != '@'))
        return;
    // Five characters and the terminator are needed; a smaller buffer stays empty instead of
    // getting part of a name.
    if (size < 6)
        return;
    const char name[6] = {value[0], value[1], '-', value[3], value[4], 0};
    std::memcpy(buffer, name, sizeof name);
}

bool LanguageInit(LanguageBinding* binding, CConfig* config)
{
    if (!binding)
        binding = &g_binding;
    LanguageInstallHooks();
    // Set before the language is applied: LanguageSet below goes through Bound, which would
    // otherwise call this function again without end.
    binding->initialised = true;
    binding->library = LANGUAGE_OWN_FUNCTIONS;
    binding->getStringById = GetStringByIdA;
    binding->getStringByName = GetStringByNameA;
    binding->enumerate = EnumLanguageA;
    binding->set = SetLanguageA;
    binding->getId = GetLanguageID;

    char current[256] = {};
    if (config)
        CSettingsReader(config).Text(language_settings::kCurrent, current, sizeof current);
    else
    {
        // Local before global; the open's result only tells about the last
        // store tried, so the read itself decides.
        CConfig local;
        local.OpenLocalGlobal(0);
        CSettingsReader(&local).Text(language_settings::kCurrent, current, sizeof current);
    }
    if (strcasecmp(current, "auto") == 0)
    {
        // Overwrites "auto" in any case. When the environment names no locale, current becomes
        // empty and nothing is selected below.
        LanguageUserLocaleName(current, sizeof current);
        TraceWrite("Language - Auto language updated '%s'", current);
    }
    // A caller's own binding only has its name filled in here, yet the selection still applies to
    // the whole process, because set is SetLanguageA and that works on the one shared state.
    if (current[0])
    {
        // Applied through the process-wide binding, which is the one the
        // other functions read.
        if (binding == &g_binding)
            LanguageSet(current);
        else if (binding->set(current))
            binding->getStringById(1, binding->name, sizeof binding->name);
    }
    return true;
}

bool LanguageGetString(uintptr_t id, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    LanguageBinding* binding = Bound();
    if (!binding->getStringById)
    {
        TraceWrite("Language - No get string function available");
        return false;
    }
    binding->getStringById(id, buffer, size);
    // Trimmed before the suffix is added, so exactly one blank stands between text and suffix.
    TrimTrailingBlanks(buffer);
    const size_t length = std::strlen(buffer);
    // The longest suffix, " (E99)", has six characters, and the strict comparison keeps a byte for
    // the terminator: a buffer of 16 takes the suffix after a text of up to 9 bytes. An empty text
    // gets none, so the result stays false for it.
    if (length > 0 && length + 6 < size)
    {
        // Id 2005 gets " (E5)" and id 2105 gets " (M5)".
        if (id >= 2000 && id <= 2099)
            std::snprintf(buffer + length, size - length, " (E%d)", static_cast<int>(id - 2000));
        else if (id >= 2100 && id <= 2199)
            std::snprintf(buffer + length, size - length, " (M%d)", static_cast<int>(id - 2100));
    }
    return buffer[0] != 0;
}

bool LanguageGetStringByName(const char* name, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    LanguageBinding* binding = Bound();
    if (!binding->getStringByName || !name)
        return false;
    binding->getStringByName(name, buffer, size);
    TrimTrailingBlanks(buffer);
    return buffer[0] != 0;
}

bool LanguageGetTitle(uintptr_t id, char* buffer)
{
    if (!buffer)
        return false;
    LanguageGetString(id, buffer, LANGUAGE_TITLE_SIZE);
    TrimTrailingBlanks(buffer);
    const size_t length = std::strlen(buffer);
    const char* product = ProductIdentityAgentName();
    // The 3 stands for " - ". A text of 200 bytes and a product name of 52 make 255 and just fit;
    // with a name of 53 the title stays without the product.
    if (length > 0 && product && length + std::strlen(product) + 3 < LANGUAGE_TITLE_SIZE)
    {
        std::strcat(buffer, " - ");
        std::strcat(buffer, product);
    }
    return buffer[0] != 0;
}

bool LanguageEnum(char* buffer, size_t size, size_t* index)
{
    LanguageBinding* binding = Bound();
    if (binding->enumerate)
        return binding->enumerate(buffer, size, index);
    if (buffer && size)
        buffer[0] = 0;
    // Without an enumeration function the list consists of English alone: index 0 delivers it and
    // becomes 1, and the next call ends the list.
    if (!index || *index != 0)
        return false;
    CopyCut(buffer, size, "English");
    *index = 1;
    return true;
}

bool LanguageSet(const char* name)
{
    LanguageBinding* binding = Bound();
    if (!binding->set || !binding->set(name))
        return false;
    // String 1 is the native name, looked up in the language just selected. A refused name returns
    // above and leaves both the stored name and the time locale as they were.
    LanguageGetString(1, binding->name, sizeof binding->name);
    binding->timeLocale[0] = 0;
    return true;
}

bool LanguageGetName(char* buffer, size_t size)
{
    LanguageBinding* binding = Bound();
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    // The name is copied whole or not at all; "Svenska" needs a buffer of 8.
    if (std::strlen(binding->name) < size)
        std::strcpy(buffer, binding->name);
    return buffer[0] != 0;
}

void LanguageRelease()
{
    // LANGUAGE_OWN_FUNCTIONS is a marker and not a handle from dlopen, so it must not reach
    // dlclose.
    if (g_binding.library && g_binding.library != LANGUAGE_OWN_FUNCTIONS)
    {
        dlclose(g_binding.library);
        TraceWrite("Language - Library released");
    }
    g_binding = LanguageBinding{};
}

const char* LanguageGetLocaleName()
{
    // Reads g_binding without filling it; an empty binding counts as English.
    const uint16_t id = g_binding.getId ? g_binding.getId() : LANGUAGE_ENGLISH;
    switch (id)
    {
    case 1030:
        return "da_DK";
    case 1031:
        return "de_DE";
    case 1033:
        return "en_US";
    case 1035:
        return "fi_FI";
    case 1036:
        return "fr_FR";
    case 1045:
        return "pl_PL";
    case 1050:
    case 1053:
        return "sv_SE";
    case 2068:
        return "nn_NO";
    case 2070:
        return "pt_PT";
    default:
        // Null makes LanguageApplyTimeLocale skip the configuration and record that there is no
        // locale.
        return nullptr;
    }
}

bool LanguageApplyTimeLocale()
{
    LanguageBinding& binding = g_binding;
    // The search is already settled, or no language name is known yet. A remembered locale is set
    // again; the length test sorts out the "-" of a failed search and the empty text.
    if (!binding.name[0] || binding.timeLocale[0])
        return std::strlen(binding.timeLocale) >= 2 && SetTimeLocale(binding.timeLocale);

    const char* locale = LanguageGetLocaleName();
    if (locale)
    {
        std::string key = std::string("Locale-") + locale;
        // Zeroed, so that a configuration that cannot be opened leaves an empty list and the loop
        // does not run.
        char* list = static_cast<char*>(std::calloc(2560, 1));
        CConfig config;
        if (list && config.OpenGlobal(0) == CKR_OK)
            config.GetString(language_settings::kSection, key.c_str(), list, 2560, true);
        // Tries the names from left to right until setlocale accepts one: with "xx;default", a
        // refused "xx" leads on to the user's default locale.
        for (const char* field = list; field && *field;)
        {
            const char* end = std::strchr(field, ';');
            const size_t length = end ? static_cast<size_t>(end - field) : std::strlen(field);
            // 63 characters are what timeLocale holds beside its terminator.
            const std::string name(field, length < 63 ? length : 63);
            if (!name.empty() && SetTimeLocale(name.c_str()))
            {
                CopyCut(binding.timeLocale, sizeof binding.timeLocale, name.c_str());
                TraceWrite("Language - Updated locale '%s' for '%s'", binding.timeLocale, locale);
                std::free(list);
                return true;
            }
            // Steps over the ";", or onto the terminator after the last name, which ends the loop.
            field = end ? end + 1 : field + length;
        }
        std::free(list);
    }
    TraceWrite("Language - Locale for '%s' not found", locale ? locale : "");
    // The marker keeps later calls from repeating the search until LanguageSet clears it.
    CopyCut(binding.timeLocale, sizeof binding.timeLocale, "-");
    return false;
}

namespace
{

// A text with each carriage return and line feed written as \r and \n.
std::string EscapeLineBreaks(const char* text)
{
    // Keeps each text on one line of the export file; Unescape in the language operations turns
    // the two sequences back.
    std::string out;
    for (; *text; ++text)
    {
        if (*text == '\r')
            out += "\\r";
        else if (*text == '\n')
            out += "\\n";
        else
            out += *text;
    }
    return out;
}

// Both ends belong to the range. Ids without a text leave no line, and line feeds become blanks so
// that each text takes one line.
void WriteCodeRange(FILE* file, uintptr_t first, uintptr_t last)
{
    char text[256];
    for (uintptr_t id = first; id <= last; ++id)
    {
        if (!LanguageGetString(id, text, sizeof text))
            continue;
        for (char* c = text; *c; ++c)
            if (*c == '\n')
                *c = ' ';
        std::fprintf(file, "%s\r\n", text);
    }
}

} // namespace

void LanguageWriteStrings(const char* folder)
{
    if (!folder)
        return;
    const size_t folderLength = std::strlen(folder);
    // "out" and "out/" both lead to "out/strings_Dansk.txt".
    const bool separated =
        folderLength > 0 && (folder[folderLength - 1] == '/' || folder[folderLength - 1] == '\\');
    char name[64];
    size_t index = 0;
    while (LanguageEnum(name, sizeof name, &index))
    {
        // Has to come before the lookups, which read the current language.
        LanguageSet(name);
        const std::string path = std::string(folder) + (separated ? "" : "/") + "strings_" + name + ".txt";
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            continue;
        char code[16];
        // String 2 is the language code, so entries read like "DK_1000=...", the coded form that
        // the dynamic string lookup tries first.
        LanguageGetString(2, code, sizeof code);
        std::fprintf(file, "[Dynamic Strings]\r\n");
        char text[1024];
        for (uintptr_t id = 1000; id <= 2998; ++id)
        {
            // Texts of 2000 to 2199 carry their (E) or (M) suffix here too.
            if (LanguageGetString(id, text, sizeof text))
                std::fprintf(file, "%s_%.4d=%s\r\n", code, static_cast<int>(id),
                             EscapeLineBreaks(text).c_str());
        }
        std::fclose(file);
    }
}

void LanguageWriteCodes()
{
    char name[64];
    size_t index = 0;
    while (LanguageEnum(name, sizeof name, &index))
    {
        LanguageSet(name);
        const std::string path = std::string("codes_") + name + ".txt";
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            continue;
        // The error texts come first, then an empty line, then the result texts.
        WriteCodeRange(file, 2000, 2098);
        std::fprintf(file, "\r\n");
        WriteCodeRange(file, 2100, 2198);
        std::fclose(file);
    }
}
